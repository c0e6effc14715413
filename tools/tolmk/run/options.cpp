/*
 * Turns a command line into an Options value with one table of rows that serves both the parser
 * and the help, so an option's name, value and description are stated once. parse_options has
 * parse_option_table split the arguments, acts on the given options by their Id, and then refuses
 * combinations that contradict each other. usage_text sets three slices of the same table between
 * fixed passages. A failure is false with a reason in error; nothing is printed here.
 */
#include "run/options.h"

#include <array>
#include <span>

#include "common/numbers.h"
#include "common/option_table.h"

namespace tolmk {

namespace {

// An Id ties a table row to its case in parse_options. The numbers themselves carry no meaning,
// but a new row needs a case there: the switch has no default, so without one the option would be
// accepted and do nothing.
enum Id {
    HELP, VERSION, FORCE,
    REPLY, REPLY_EMPTY, REPLY_OTHER, REPLY_SIZE, REPLY_WHEN, SIGNAL_ONLY,
    EMPTY_PIDFILE, NO_QUEUE, STALL, REMOVE_QUEUE_AFTER,
};

// In the order of the help text: general, replies, faults.
constexpr std::array<OptionRow, 13> table{{
    {HELP, "help", 'h', nullptr, "this text"},
    {VERSION, "version", 0, nullptr, "tolmk's version and the version of zarvel\nit was built with"},
    {FORCE, "force", 0, nullptr,
     "run even when /tmp/tolm.pid names a live process\n"
     "(a pid file that is not a regular file, such as a\n"
     "symbolic link, is never followed)"},

    {REPLY, "reply", 0, "TEXT", "a reply addressed to the test (repeatable)"},
    {REPLY_EMPTY, "reply-empty", 0, nullptr, "a reply of empty text addressed to the test"},
    {REPLY_OTHER, "reply-other", 0, "TEXT",
     "a reply addressed to another process (tolmk's own\n"
     "pid); the test must leave it on the queue"},
    {REPLY_SIZE, "reply-size", 0, "N",
     "a reply of N bytes (0 to 65536) addressed to the\n"
     "test: the digits 0123456789 repeated, so byte i is\n"
     "the digit i mod 10. A record's text area is 1096\n"
     "bytes; a longer reply is sent whole, and a receiver\n"
     "that asks for 1096 bytes without MSG_NOERROR gets\n"
     "E2BIG and leaves it on the queue. Above the\n"
     "system's msgmax (8192 by default) the reply cannot\n"
     "be sent and tolmk says so."},
    {REPLY_WHEN, "reply-when", 0, "SUBSTRING",
     "send them after the first record whose text\n"
     "contains SUBSTRING (default: after the first record)"},
    {SIGNAL_ONLY, "signal-only", 0, nullptr, "send SIGUSR2 without any reply record"},

    {EMPTY_PIDFILE, "empty-pidfile", 0, nullptr, "write /tmp/tolm.pid empty"},
    {NO_QUEUE, "no-queue", 0, nullptr, "write the pid file but create no kernel queue"},
    {STALL, "stall", 0, "N",
     "after N records, stop reading until the kernel\n"
     "queue is full (less room than one 1096-byte record\n"
     "is left and it has not changed for 50 ms, so a\n"
     "sending test waits in msgsnd), then read on"},
    {REMOVE_QUEUE_AFTER, "remove-queue-after", 0, "N",
     "remove the kernel queue after N records and read\n"
     "no more (records still on it are counted, not\n"
     "printed); 0 removes it before the test starts"},
}};

// The slices go by position, rows 0 to 2, 3 to 8 and 9 to 12, and together cover the 13 rows. One
// more reply row would make the array 14 long, this middle slice 7 long and the start of faults
// 10; otherwise the help shows rows under the wrong heading.
const std::span<const OptionRow> general(table.data(), 3);
const std::span<const OptionRow> replies(table.data() + 3, 6);
const std::span<const OptionRow> faults(table.data() + 9, 4);

// Finds the row by id rather than by index, so it does not depend on the table's order. It lets
// options that share a case name themselves in an error.
std::string option_name(Id id) {
    for (const OptionRow& r : table)
        if (r.id == id) return std::string("--") + r.name;
    return "?";
}

}  // namespace

bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error) {
    out = Options{};
    ParsedCommandLine parsed;
    if (!parse_option_table(table, args, parsed, error)) return false;
    // Replies are appended in the order of parsed.options, while --reply-when and the counts are
    // overwritten, so the later of two wins.
    for (const GivenOption& o : parsed.options) {
        switch (o.id) {
            case HELP: out.help = true; break;
            case VERSION: out.version = true; break;
            case FORCE: out.force = true; break;
            case EMPTY_PIDFILE: out.empty_pidfile = true; break;
            case NO_QUEUE: out.no_queue = true; break;
            case SIGNAL_ONLY: out.signal_only = true; break;
            case REPLY_EMPTY: out.replies.push_back({Reply::Kind::empty, "", 0}); break;
            case REPLY: out.replies.push_back({Reply::Kind::text, o.value, 0}); break;
            case REPLY_OTHER: out.replies.push_back({Reply::Kind::other, o.value, 0}); break;
            case REPLY_SIZE: {
                auto n = parse_number<size_t>(o.value, 0, max_reply_size);
                // Asks whether there is a number at all, not whether it is nonzero: "--reply-size
                // 0" is valid and gives a sized reply of 0 bytes, while a value above
                // max_reply_size ends here.
                if (!n) {
                    error = "--reply-size wants a number of bytes from 0 to " + std::to_string(max_reply_size) +
                            ", not '" + o.value + "'";
                    return false;
                }
                out.replies.push_back({Reply::Kind::sized, "", *n});
                break;
            }
            case REPLY_WHEN: out.reply_when = o.value; break;
            case STALL:
            // Both counts have the same range and message; o.id then picks the field to set. A 0
            // is stored like any other count, which differs from the option not being given.
            case REMOVE_QUEUE_AFTER: {
                auto n = parse_number<unsigned long>(o.value, 0, max_record_count);
                if (!n) {
                    error = option_name(static_cast<Id>(o.id)) + " wants a number of records from 0 to " +
                            std::to_string(max_record_count) + ", not '" + o.value + "'";
                    return false;
                }
                (o.id == STALL ? out.stall_after : out.remove_queue_after) = *n;
                break;
            }
        }
    }
    // Neither needs a PROGRAM, so this comes before the command is checked. The values have been
    // checked by now, so "--help --stall x" is still an error.
    if (out.help || out.version) return true;
    out.command = parsed.operands;
    if (out.command.empty()) {
        error = "no program to run";
        return false;
    }
    if (out.signal_only && !out.replies.empty()) {
        error = "--signal-only sends no reply records; drop it or the reply options";
        return false;
    }
    // --reply-when merely picks the moment of sending, so alone it would have no effect.
    if (out.reply_when && !out.sends_replies()) {
        error = "--reply-when needs a reply option or --signal-only";
        return false;
    }
    // The counts are tested for being given, so "--no-queue --stall 0" is refused as well as
    // "--no-queue --stall 5".
    if (out.no_queue && (out.sends_replies() || out.stall_after || out.remove_queue_after)) {
        error = "--no-queue leaves no records to reply to, stall on or count";
        return false;
    }
    return true;
}

// One line for usage errors, where the full help would bury the reason printed before it. It ends
// in its own newline because fputs adds none.
const char* short_usage() {
    return "usage: tolmk [options] [--] PROGRAM [ARGS...]; tolmk --help tells more\n";
}

// Assembled anew on each call and returned by value. The passages are raw strings, so \n, \t and
// \ooo in them reach the reader as typed.
std::string usage_text() {
    std::string text = R"(usage: tolmk [options] [--] PROGRAM [ARGS...]
       tolmk sweep [options] [-- zarvel options]   (tolmk sweep -h)
       tolmk --version

Runs "PROGRAM -s ARGS..." as the suite kernel would: writes /tmp/tolm.pid,
creates the kernel's message queue (key from the pid file and 'A') and,
when it is missing, the reply queue (key from the pid file and 'K'), and
prints every record the test sends, one line each on standard output:

    <type word> <TYPE NAME> <text>

The type name is that of the message type (DEFAULT for any other value); in
the text \n, \t, \r and \\ are escaped by name and every other byte outside
printable ASCII as \ooo (three octal digits). The test's standard output
and standard error both go to tolmk's standard error, so standard output
holds records only. SIGINT, SIGTERM and SIGHUP are passed on to the test,
which starts with default signal dispositions and no signal blocked, and
is killed if tolmk itself dies. When the test has ended and its queue is
drained, tolmk reports on standard error what was left on the reply queue
(when anything was), removes the queues it made and the pid file, and
exits with the test's status.

The pid file and the queues are made afresh, root's (or tolmk's user's)
with no access for others; a pid file or queue of another user found
under those names is removed with a warning and never used.

Options:
)";
    text += option_table_help(general);
    text += R"(
Replies, sent once on the reply queue in the order given, then one SIGUSR2
to the test:
)";
    text += option_table_help(replies);
    text += "\nFaults:\n";
    text += option_table_help(faults);
    // The exit statuses here are typed out, not taken from the constants main returns, so a change
    // to EXIT_USAGE or EXIT_TOLMK_FAILED has to be repeated in this passage.
    text += R"(
After each record tolmk prints it, then stalls, then removes the queue, then
sends the replies, as far as the options ask; so "--stall N
--remove-queue-after N" removes the queue while the test waits in msgsnd.

"tolmk sweep" tests many processors at once, one zarvel instance each, and
ends with a verdict table; "tolmk sweep -h" describes it. (A program named
"sweep" is therefore run as "tolmk -- sweep".)

Exit status: the test's status, 128 + N when signal N ended it; 64 on a
usage error; 125 when tolmk itself fails (pid file, queues, or standard
output, when records could not be written); 126 when PROGRAM cannot be
run; 127 when it is not found.
)";
    return text;
}

}  // namespace tolmk
