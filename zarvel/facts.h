// What zarvel tells the world, in one place: its message ids (with the
// kinds of the arguments each is sent with), its exit codes, its subtests,
// the names of its work files, its sub-option names and retain letters.
//
// zarvel's code sends by these names, and tolmk reads zarvel's records,
// exit codes and work files by them, so the two cannot drift apart. The
// texts of the ids live in zarvel.msg (installation data); a unit test
// checks every id here against it. Header only, no code: safe to include
// anywhere, signal handlers included.
#ifndef ZARVEL_FACTS_H
#define ZARVEL_FACTS_H

#include <array>
#include <string_view>

#include "libtest/statuses.h"

namespace zarvel {

// Message ids. Beside each: the kinds of its arguments, in order, as the
// callers pass them ('i' int, 'l' long long, 's' string). A text whose
// conversions do not take exactly these is not used as a format.
struct message_fact {
    int id;
    std::string_view args;
};

namespace msg {
constexpr int STARTING = 1;           // ""    superuser, about to bind
constexpr int PASSES = 2;             // "s"   passes per subtest
constexpr int RUNNING = 3;            // "iss" pass count, subtest, pass tag
constexpr int SUBTESTS_DONE = 4;      // ""
constexpr int SIZE = 5;               // "s"   pattern size in KB
constexpr int PASS_GOOD = 13;         // "is"  pass, pass tag
constexpr int PASS_FAILED = 14;       // "is"  pass, pass tag
constexpr int PASS_INCOMPLETE = 15;   // "is"  pass, device
constexpr int RETAIN = 18;            // "s"   retain mode name
constexpr int SELECTED = 20;          // "s"   subtests, joined by '+'
constexpr int REPLY = 1999;           // "ls"  type word, text
constexpr int USAGE = 2000;           // "s"   test name
constexpr int DATA_ERROR = 6001;      // "is"  pass, device
constexpr int BAD_SUBOPTION = 8000;   // "ss"  name, value
constexpr int BIND_FAILED = 8002;     // "is"  processor, reason
constexpr int SYSCALL_FAILED = 8004;  // "ss"  step, reason
constexpr int TOOL_FAILED = 8005;     // "si"  tool, exit status
constexpr int NO_TOOL_LIST = 8007;    // ""
constexpr int TOOL_MISSING = 8008;    // "ss"  tool path, reason
constexpr int PATTERN_OPEN = 8010;    // "s"   path
constexpr int PATTERN_ALLOC = 8011;   // "is"  size, path
constexpr int PATTERN_WRITE = 8012;   // "is"  size, path
constexpr int NOT_SUPERUSER = 8013;   // ""
constexpr int WORK_DIR_UNSAFE = 8014; // "s"   work directory
constexpr int WORK_FILE = 8015;       // "ss"  work-file path, reason
constexpr int UNDER_TEST = 8016;      // "is"  processor, lock path
}  // namespace msg

constexpr std::array<message_fact, 26> messages{{
    {msg::STARTING, ""},
    {msg::PASSES, "s"},
    {msg::RUNNING, "iss"},
    {msg::SUBTESTS_DONE, ""},
    {msg::SIZE, "s"},
    {msg::PASS_GOOD, "is"},
    {msg::PASS_FAILED, "is"},
    {msg::PASS_INCOMPLETE, "is"},
    {msg::RETAIN, "s"},
    {msg::SELECTED, "s"},
    {msg::REPLY, "ls"},
    {msg::USAGE, "s"},
    {msg::DATA_ERROR, "is"},
    {msg::BAD_SUBOPTION, "ss"},
    {msg::BIND_FAILED, "is"},
    {msg::SYSCALL_FAILED, "ss"},
    {msg::TOOL_FAILED, "si"},
    {msg::NO_TOOL_LIST, ""},
    {msg::TOOL_MISSING, "ss"},
    {msg::PATTERN_OPEN, "s"},
    {msg::PATTERN_ALLOC, "is"},
    {msg::PATTERN_WRITE, "is"},
    {msg::NOT_SUPERUSER, ""},
    {msg::WORK_DIR_UNSAFE, "s"},
    {msg::WORK_FILE, "ss"},
    {msg::UNDER_TEST, "is"},
}};

// The argument kinds of an id, or nullptr when zarvel does not send it.
constexpr const std::string_view* message_args(int id) {
    for (const message_fact& m : messages)
        if (m.id == id) return &m.args;
    return nullptr;
}

// Exit codes of zarvel's own ends (the library's are libtest_status).
namespace exit_code {
constexpr int GOOD = 0;
constexpr int DATA_ERROR = 1;       // CUC: the data read back differs
constexpr int SUBTEST_FAILED = 2;   // g0 read non-zero; CUC pass not completed;
                                    // 8002 with another errno; 8007
constexpr int SYSCALL = 3;          // 8004, 8010, 8011, 8012; work files: 8014, 8015
constexpr int TOOL = 4;             // 8005
constexpr int REFUSED = 5;          // 8013, 8002 (EPERM, EINVAL, an id out of range,
                                    // not bound), 8008; 8016 (processor under test)
constexpr int BAD_SUBOPTION = 10;   // 8000
}  // namespace exit_code

// Subtests, in the order they run. A new subtest is a row here plus its
// code (its runner in zarvel's driver). For each:
//   name        in its records' subtest field, the SELECTED line (joined
//               by '+'), tolmk's passes and metrics;
//   letter      test= takes the name or this letter, either case;
//   fail_exit   the exit code its data error ends the run with;
//   error_id    the message id of its data-error record;
//   failure     what that data error means, in tolmk's words;
//   kind        which verdict outcome it is: a data difference, or a
//               register that read non-zero;
//   work_files  it makes the work files and takes the processor's lock: a
//               run that did not run it left none of its own.
enum class subtest_kind { data, zero_register };

struct subtest_fact {
    const char* name;
    char letter;
    int fail_exit;
    int error_id;
    const char* failure;
    subtest_kind kind;
    bool work_files;
};

constexpr std::array<subtest_fact, 2> SUBTESTS{{
    {"CUC", 'C', exit_code::DATA_ERROR, msg::DATA_ERROR, "CUC data difference", subtest_kind::data, true},
    {"g0", 'G', exit_code::SUBTEST_FAILED, msg::DATA_ERROR, "g0 register read non-zero", subtest_kind::zero_register,
     false},
}};

// The subtest of a name as records carry it (exactly), or nullptr: a name
// the table lacks is an unknown subtest, never another one.
constexpr const subtest_fact* subtest_named(std::string_view name) {
    for (const subtest_fact& t : SUBTESTS)
        if (name == t.name) return &t;
    return nullptr;
}

// Work files: "%s%s.%02d.%c" with the directory, the test name, the
// processor and one of the letters, e.g. /tmp/zarvel.00.P.
constexpr const char* WORK_DIR = "/tmp/";
constexpr const char* WORK_NAME_FORMAT = "%s%s.%02d.%c";
constexpr std::array<char, 4> WORK_LETTERS{'P', 'Z', 'U', 'C'};
constexpr char PATTERN_LETTER = 'P';
constexpr char COMPRESSED_LETTER = 'Z';
constexpr char UNCOMPRESSED_LETTER = 'U';
constexpr char LISTING_LETTER = 'C';
// The lock that gives one run at a time a processor's work files:
// "%s/%s.%02d.lock" with the lock directory, the test name and the
// processor, e.g. /run/zarvel/zarvel.00.lock. The directory is root's alone
// (made 0700 when missing), so no other user can take the name; the file is
// there while a run holds it, and after a run that was killed (the next run
// on the processor takes it over). Only a run of CUC takes it.
constexpr const char* LOCK_DIR = "/run/zarvel";
constexpr const char* LOCK_NAME_FORMAT = "%s/%s.%02d.lock";

// Sub-options inside -o, in the parser's token order.
constexpr std::array<const char*, 7> SUBOPTIONS{"dev", "count", "size", "retain", "cpuid", "pat", "test"};
constexpr const char* DEVICE_PREFIX = "cpu-unit";

// Retain modes: the value, and the first letter of retain= that picks it
// (compared without regard to case; only the first letter counts).
namespace retain {
constexpr int PURGE = 0;
constexpr int SAVE = 1;
constexpr int ONERROR = 2;
constexpr std::array<char, 3> letters{'p', 's', 'o'};
// The mode a retain= value selects, or -1.
constexpr int from_value(std::string_view v) {
    if (v.empty()) return -1;
    char c = v[0];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (int i = 0; i < static_cast<int>(letters.size()); ++i)
        if (letters[i] == c) return i;
    return -1;
}
}  // namespace retain

}  // namespace zarvel

#endif
