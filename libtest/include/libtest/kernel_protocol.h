// The wire protocol between a test and the suite kernel, in one place: the
// record that travels on the kernel's queue and on the reply queue, the
// message-type names, the pid file and the key letters of the two queues,
// and the headed line (its one formatter and its one parser).
//
// The library formats headed lines with format_headed_line (delivery.cpp);
// tolmk reads them back with parse_headed_line. Both are pure: no state, no
// allocation in the formatter, so the library may call it in a signal
// handler. The parser allocates (std::string) and is for the kernel side.
#ifndef LIBTEST_KERNEL_PROTOCOL_H
#define LIBTEST_KERNEL_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <string>
#include <string_view>

namespace kernel_protocol {

// The record: a signed 64-bit type word in the machine's byte order, then
// the text. Only the text's characters are sent (no NUL); the type word is
// the effective message type of the line.
constexpr int RECORD_SIZE = 1104;
constexpr int TEXT_SIZE = RECORD_SIZE - 8;

struct record {
    int64_t mtype;
    char mtext[TEXT_SIZE];
};
static_assert(sizeof(record) == RECORD_SIZE);

// The kernel writes this file; the queue keys are ftok(PID_PATH, letter).
constexpr const char* PID_PATH = "/tmp/tolm.pid";
constexpr int KERNEL_QUEUE_LETTER = 'A';  // the test sends its lines here
constexpr int REPLY_QUEUE_LETTER = 'K';   // the kernel sends replies here

// Message types, 1 to 11, by name; any other value shows as DEFAULT.
constexpr std::array<const char*, 11> TYPE_NAMES = {"FATAL",   "ERROR", "WARNING", "INFO",    "LOGFILE", "CONSOLE",
                                                    "VERBOSE", "DEBUG", "TRACE",   "SPECIAL", "COMMAND"};
constexpr const char* OTHER_TYPE_NAME = "DEFAULT";

constexpr const char* type_name(int64_t type) {
    return type >= 1 && type <= static_cast<int64_t>(TYPE_NAMES.size()) ? TYPE_NAMES[static_cast<size_t>(type - 1)]
                                                                         : OTHER_TYPE_NAME;
}

// The headed line:
//
//   ZEPHtolm.<test>[.<subtest>].<id> <stamp> <test><suffix> <device> <TYPE>: <text><ending>
//   ZEPHtolm.<test>.9999 <stamp> <test><suffix> <device> <TYPE>: <text><cause/action><ending>
//
// the second for the cause/action id. The suffix is ".<instance>",
// ".<instance>(P<processor>)", "(P<processor>)" or nothing (instance 0,
// processor -1). The stamp is the locale's date and time and may hold
// blanks. The ending is "\n" or the run-on-error note.
constexpr const char* LINE_PREFIX = "ZEPHtolm.";
constexpr int CAUSE_ACTION_ID = -9999;  // the id a cause/action line is sent with
constexpr int CAUSE_ACTION_SHOWN = 9999;  // and the id its line shows
constexpr size_t SUBTEST_MAX = 80;      // characters of the subtest a line shows
constexpr size_t LINE_TEXT_MAX = 1024;  // characters of the text a line shows

struct headed_fields {
    const char* test = "";
    const char* subtest = nullptr;  // null: no subtest part
    int id = 0;                     // CAUSE_ACTION_ID: the cause/action form
    const char* stamp = "";
    int instance = 0;               // 0: none
    int processor = -1;             // -1: not bound
    const char* device = "";
    const char* type_name = "";
    const char* text = "";
    const char* cause_action = nullptr;  // the cause/action form only
    const char* ending = "\n";
};

// Writes the line into out (room bytes, room > 0), always NUL-terminated.
// A line that does not fit loses the end of its text; its ending stays
// whole as long as the ending itself fits.
void format_headed_line(char* out, size_t room, const headed_fields& f);

// The instance suffix alone ("" , ".2", ".2(P5)", "(P5)").
void format_instance_suffix(char* out, size_t room, int instance, int processor);

// A headed line read back.
struct headed_line {
    std::string subtest;  // empty when the line has none
    long id = 0;          // as shown (9999 for a cause/action line)
    std::string stamp;
    int instance = 0;     // 0: no instance number in the line
    int processor = -1;   // -1: the test was not bound
    std::string device;
    std::string type_name;
    std::string text;     // with any cause/action text; without the final newline
};

// Parses line as a headed line of the test named test. False when it is
// not one (a line of another test, or a plain line such as CONSOLE). A
// line cut to fit its record (no final newline) is still one.
bool parse_headed_line(std::string_view line, std::string_view test, headed_line& out);

}  // namespace kernel_protocol

#endif
