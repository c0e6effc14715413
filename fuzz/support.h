// Shared by the fuzz targets: the library's ends caught and turned into a
// value, standard error captured, and the test state put back between
// inputs, so that every input starts from the state main() leaves before
// test_init.
//
// The targets run in a private /tmp and IPC namespace (fuzz/run.sh): with
// -s the library reaches for /tmp/tolm.pid and the kernel's queue, which
// must never be the host's. init() refuses to run when the file exists.
#ifndef FUZZ_SUPPORT_H
#define FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace fuzz {

// Once, from LLVMFuzzerInitialize: exits caught, sanitizer reports kept on
// the real standard error, the test's message texts (zarvel.msg) loaded.
void init();

// The test state, the option record, the locks and the signal mask as the
// program has them before test_init.
void reset();

// Runs body with the library's ends caught. Returns -1 when body returned,
// else the exit code the library ended with. What the library wrote to
// standard error meanwhile is in *err.
int run(void (*body)(void*), void* arg, std::string* err);

template <class F>
int run(F& body, std::string* err) {
    return run([](void* p) { (*static_cast<F*>(p))(); }, &body, err);
}

// Stops the fuzzer with a report when a property does not hold.
void check(bool ok, const char* what, const std::string& detail = "");

// The processor this process is bound to, or -1 (the headed line shows it).
int bound_cpu();

}  // namespace fuzz

#endif
