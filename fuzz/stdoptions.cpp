// The standard option parser on arbitrary command lines (the input split at
// NUL bytes into arguments), with the test's own sub-option parser and
// usage routine behind -o and -u. Every line either returns 0 or ends with
// an exit code the options can give, with the lines that go with it; the
// flags stay 0 or -1 and exactly one test mode is set.
#include <string.h>

#include <string>
#include <vector>

#include "support.h"
#include "zarvel.h"

namespace {

bool has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool flag(int f) { return f == 0 || f == -1; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset();
    std::vector<std::string> args = {"zarvel"};
    std::string all(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= all.size() && args.size() < 64;) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (size == 0) args.pop_back();
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const std::string& a : args) {
        storage.emplace_back(a.begin(), a.end());
        storage.back().push_back('\0');
    }
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    int result = -1;
    auto body = [&] { result = process_tolm_args(argc, argv.data(), process_args, routine_usage, test_options_msg); };
    std::string err;
    int code = fuzz::run(body, &err);
    const std::string detail = "exit " + std::to_string(code) + "\n" + err;

    fuzz::check(flag(verbose) && flag(debug) && flag(trace) && flag(core_file) && flag(run_on_error) &&
                    flag(exec_by_tolm) && flag(stress_mode) && flag(online) && flag(offline) && flag(connectivity),
                "every flag is 0 or -1");
    fuzz::check(online + offline + connectivity == -1, "exactly one test mode is set");
    switch (code) {
        case -1:
            fuzz::check(result == 0, "the parser returns 0 when it returns");
            fuzz::check(!has(err, "Invalid command argument"), "a line that is accepted is not reported", detail);
            break;
        case 0:
            fuzz::check(has(err, "\nUsage: zarvel [-scruvdtelnf]") && has(err, "\nStandard arguments:\n") &&
                            has(err, "Sub-options of zarvel"),
                        "-u lists the usage line, the standard arguments and the sub-options", detail);
            break;
        case 10:
            fuzz::check(run_on_error == 0 && has(err, "FATAL: \"Invalid sub-option value: "),
                        "a bad sub-option value ends with 10", detail);
            break;
        case 93:
            // The summary is a VERBOSE line: shown with -v only.
            fuzz::check(run_on_error != 0 && (verbose == 0 || has(err, "(run_on_error exit)")),
                        "under -r an end goes through test_end", detail);
            break;
        case 96:
            fuzz::check(run_on_error == 0 && has(err, "\nUsage: zarvel [-scruvdtelnf]") &&
                            has(err, "FATAL: \"Invalid command argument.\""),
                        "an invalid argument shows the usage line and ends with 96", detail);
            break;
        case 97:
            fuzz::check(exec_by_tolm != 0 && has(err, "ZEPHtolm.libtest.8011 FATAL: function ftok failed"),
                        "without the kernel's pid file a line under -s cannot be delivered", detail);
            break;
        default: fuzz::check(false, "the options end with a code from the table", detail);
    }
    return 0;
}
