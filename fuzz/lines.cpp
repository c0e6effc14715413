// The line formatter and sender (send_ipc_msg) stand-alone, with the saved-
// message list of a display grab: any type, status, instance, error count,
// message id and texts. The line written must be exactly the form its type
// asks for, built from the inputs and the fixed texts only, within the
// record's 1095 characters, with its ending kept.
#include <string.h>

#include <string>
#include <vector>

#include "internal.h"
#include "libtest/testinfo.h"
#include "support.h"

namespace {

constexpr size_t line_max = KMSG_TEXT - 1;  // 1095 characters and a NUL

// Types count from 1, so type 1 reads names[0]. The values -1, 0, 12 and 13 that the fuzzer can
// also draw give DEFAULT.
const char* type_name(int type) {
    static const char* const names[] = {"FATAL",   "ERROR", "WARNING", "INFO",    "LOGFILE", "CONSOLE",
                                        "VERBOSE", "DEBUG", "TRACE",   "SPECIAL", "COMMAND"};
    return type >= 1 && type <= 11 ? names[type - 1] : "DEFAULT";
}

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }

// A 9 in the form stands for one digit and any other character for itself. Only the shape is
// tested, so 99/99/99 99:99:99 passes too.
bool stamp_like(const std::string& s) {
    // "%x %X" in the C locale: mm/dd/yy HH:MM:SS
    static const char form[] = "99/99/99 99:99:99";
    if (s.size() != sizeof form - 1) return false;
    for (size_t i = 0; i < s.size(); ++i)
        if (form[i] == '9' ? (s[i] < '0' || s[i] > '9') : s[i] != form[i]) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first ten bytes hold the numbers and flags, and the texts start at byte 10. An input of
    // exactly ten bytes is run with empty texts.
    if (size < 10) return 0;
    fuzz::reset();
    const int type = data[0] % 15 - 1;  // -1 to 13: every form and two outside the table
    const unsigned flags = data[1];
    const bool roe = flags & 1, hold = flags & 2, no_subtest = flags & 4, from_send_message = flags & 8;
    const bool dot_slash = flags & 16, dev_prefix = flags & 32, long_device = flags & 64;
    // Both counts are kept below 8 so that errors above, at and below the retry count all come up
    // often.
    test_error = data[2] % 8;
    retry_count = data[3] % 8;
    int16_t instance;
    // Copied bytewise because the input has no alignment to rely on. The signed type lets negative
    // instances occur.
    memcpy(&instance, data + 4, 2);
    int32_t id;
    memcpy(&id, data + 6, 4);
    const int msgid = from_send_message ? -9999 : id;

    std::vector<std::string> field;
    std::string rest(reinterpret_cast<const char*>(data + 10), size - 10);
    // Splits at NUL bytes into at most four fields and drops what follows the fourth. The bytes
    // "a", NUL, "b" give text "a" and subtest "b".
    for (size_t start = 0; field.size() < 4;) {
        size_t end = rest.find('\0', start);
        field.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // Fields the input lacks become empty strings. This must come before the references below,
    // since growing the vector may move its strings.
    field.resize(4);
    const std::string& text = field[0];
    const std::string& subtest = field[1];
    std::string device = (dev_prefix ? "/dev/" : "") + field[2];
    std::string name = (dot_slash ? "./" : "") + field[3];

    run_on_error = roe ? -1 : 0;
    which_instance = instance;
    xgrab_lock = hold ? -1 : 0;
    // The long form points device_name straight at the local string, which therefore has to
    // outlive the run. The other form goes through the fixed buffer and is read back, so that the
    // expected line is built from what fitted.
    if (long_device) {
        device_name = device.data();
    } else {
        snprintf(device_name_buf, sizeof device_name_buf, "%s", device.c_str());
        device = device_name_buf;
    }
    snprintf(test_name_buf, sizeof test_name_buf, "%s", name.c_str());
    name = test_name_buf;

    auto body = [&] {
        // One lock spans the send and the release. A line kept back by the display grab is written
        // out here and the count cleared, so it reaches the captured output like a line sent
        // directly.
        LockGuard hold_line(mutex_ipcsend);
        send_ipc_msg(0, type, no_subtest ? nullptr : subtest.c_str(), msgid, text.c_str());
        if (msgsave_count > 0) {
            release_saved_msg();
            msgsave_count = 0;
        }
    };
    std::string out;
    int code = fuzz::run(body, &out);
    fuzz::check(code == -1, "a stand-alone line never ends the test", out);

    // The limit is passed only when the errors exceed the retries: 3 errors with 3 retries still
    // write the line, 4 do not.
    if (roe && type != FATAL && test_error > retry_count) {
        fuzz::check(out.empty(), "past the error limit only FATAL lines are written", out);
        return 0;
    }
    // Just one leading ./ goes, so "././x" is shown as "./x".
    const std::string shown_name = name.compare(0, 2, "./") == 0 ? name.substr(2) : name;
    fuzz::check(strcmp(test_name, shown_name.c_str()) == 0, "a leading ./ is dropped from the test name for good");
    const std::string text1024 = cut(text, 1024);
    std::string expected;
    switch (type) {
        case LOGFILE:
        case CONSOLE:
        case COMMAND: expected = text1024; break;
        case VERBOSE:
        case DEBUG: expected = text1024 + "\n"; break;
        // A trace line has no time stamp and keeps /dev/ in the device name. It is cut one
        // character short of the limit to leave room for the newline.
        case TRACE: expected = cut("@" + shown_name + " " + device + ": " + text1024, line_max - 1) + "\n"; break;
        default: {
            std::string ending = "\n";
            if (type == ERROR && roe) ending = " (run_on_error message " + std::to_string(test_error) + ")\n";
            std::string prefix = "ZEPHtolm." + shown_name;
            // The test is on the id, not on the flag that chose it, so a drawn id of -9999 is
            // expected in the same form. That form leaves the subtest out of the prefix and puts
            // it after the text.
            if (msgid == -9999)
                prefix += ".9999 ";
            else
                prefix += (no_subtest ? "" : "." + cut(subtest, 80)) + "." + std::to_string(msgid) + " ";
            // The time of the call cannot be predicted, so the stamp is taken from the output,
            // checked for shape and reused in the expected line. The min keeps substr from
            // throwing when the output is shorter than the prefix.
            std::string stamp = out.substr(std::min(out.size(), prefix.size()), 17);
            fuzz::check(stamp_like(stamp), "the headed line carries a time stamp", out);
            int cpu = fuzz::bound_cpu();
            std::string suffix;
            // Instance 3 on processor 2 gives the suffix ".3(P2)"; instance 0 and processor -1 add
            // nothing.
            if (which_instance != 0) suffix = "." + std::to_string(which_instance);
            if (cpu != -1) suffix += "(P" + std::to_string(cpu) + ")";
            std::string shown_device = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : device;
            std::string line = prefix + stamp + " " + shown_name + suffix + " " + shown_device + " " +
                               type_name(type) + ": " + text1024 + (msgid == -9999 && !no_subtest ? subtest : "");
            // The body is cut, not the ending. With " (run_on_error message 3)\n", which is 26
            // characters, at most 1069 characters of the body remain.
            expected = cut(line, line_max - ending.size()) + ending;
        }
    }
    fuzz::check(out == expected, "the line has the form of its type", "line:\n" + out + "\nexpected:\n" + expected);
    return 0;
}
