// The test's sub-option parser (process_args, with set_test and set_pat) on
// arbitrary -o texts. Whatever the text, the parser either returns -1 or 0
// with the option record in a state the driver can use, or ends the test
// with the rejection message and exit code 10. set_test and set_pat are
// also checked on the text as a list, against the rules for lists.
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "support.h"
#include "zarvel.h"

namespace {

std::vector<std::string> pieces(const std::string& list) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = list.find('+', start);
        out.push_back(list.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) return out;
        start = p + 1;
    }
}

bool is(const std::string& piece, const char* a, const char* b) {
    return strcasecmp(piece.c_str(), a) == 0 || strcasecmp(piece.c_str(), b) == 0;
}

// set_test as the list rules say: the flags it leaves and its result.
int model_test(const std::string& list, int64_t flags[2]) {
    if (list.empty() || list.size() > 80) {
        flags[0] = flags[1] = 1;
        return 0;
    }
    for (const std::string& p : pieces(list)) {
        if (is(p, "CUC", "C"))
            flags[0] = 1;
        else if (is(p, "G0", "G"))
            flags[1] = 1;
        else if (is(p, "All", "A"))
            flags[0] = flags[1] = 1;
        else
            return -1;
    }
    return 0;
}

int model_pat(const std::string& list, int64_t* pat) {
    if (list.empty() || list.size() > 80) {
        *pat = 1;
        return 0;
    }
    for (const std::string& p : pieces(list)) {
        if (!is(p, "BASE", "B")) return -1;
        *pat = 1;
    }
    return 0;
}

void check_lists(const std::string& text) {
    int64_t flags[2] = {0, 0}, want[2] = {0, 0};
    int r = set_test(text.c_str(), flags);
    int expected = model_test(text, want);
    fuzz::check(r == expected && flags[0] == want[0] && flags[1] == want[1], "set_test follows the list rules", text);
    int64_t pat = -1, want_pat = -1;
    r = set_pat(text.c_str(), &pat);
    expected = model_pat(text, &want_pat);
    fuzz::check(r == expected && pat == want_pat, "set_pat follows the list rules", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::reset();
    // A command-line argument ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    check_lists(text);

    std::vector<char> arg(text.begin(), text.end());
    arg.push_back('\0');
    int result = 0;
    auto body = [&] { result = process_args(arg.data()); };
    std::string err;
    int code = fuzz::run(body, &err);

    fuzz::check(code == -1 || code == 10, "a bad sub-option ends the test with 10 and nothing else",
                "exit " + std::to_string(code) + "\n" + err);
    if (code == 10) {
        fuzz::check(err.find("FATAL: \"Invalid sub-option value: ") != std::string::npos,
                    "the end by sub-option shows the rejection message", err);
        return 0;
    }
    fuzz::check(result == -1 || result == 0, "the parser returns -1 or 0");
    fuzz::check(strnlen(cpuopts.dev, sizeof cpuopts.dev) < sizeof cpuopts.dev, "the device text is terminated");
    fuzz::check(device_name == device_name_buf && strnlen(device_name_buf, NAME_BUF) < NAME_BUF,
                "the device name stays in its buffer, terminated");
    fuzz::check(cpuopts.dev[0] == '\0' || strncmp(cpuopts.dev, "cpu", 3) == 0,
                "only a processor name becomes the device", cpuopts.dev);
    for (int64_t flag : cpuopts.test) fuzz::check(flag == 0 || flag == 1, "a selection flag is 0 or 1");
    fuzz::check(cpuopts.pat == -1 || cpuopts.pat == 1, "the pattern field is -1 or 1");
    fuzz::check(cpuopts.retain >= -1 && cpuopts.retain <= 2, "the retain mode is one of the three or not given");
    fuzz::check(cpuopts.size >= 0 && static_cast<unsigned long>(cpuopts.size) <= MAX_SIZE_KB,
                "the size in KB fits the byte count");
    return 0;
}
