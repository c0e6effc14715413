/*
 * Turns a command line into an Options value in one pass from left to right, then checks the
 * combination as a whole. parse_options cuts the name off each argument at its first '=';
 * option_value fetches a value and may move the shared index i onto the next argument, and
 * parse_count vets the numbers. The pass ends at "--" or at the first argument that is no option,
 * and what follows from i is the command. A failure is false with a reason in error; nothing is
 * printed here.
 */
#include "options.h"

namespace tolmk {

namespace {

// A count or size: decimal digits only, at most limit.
bool parse_count(const std::string& text, unsigned long limit, unsigned long& out) {
    // Ten digits make at most 9999999999, which a 64-bit unsigned long holds without wrapping, so
    // limit can be checked once at the end. Leading zeros count towards the ten: "0000000005" is
    // 5, while eleven characters are refused whatever their value.
    if (text.empty() || text.size() > 10) return false;
    unsigned long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > limit) return false;
    // Written on success alone; a refused text leaves the caller's number as it was.
    out = v;
    return true;
}

// This limit has ten digits itself, so parse_count's length check lets it through: 1000000000
// passes, and 1000000001 fails on the limit.
constexpr unsigned long max_count = 1000000000UL;

}  // namespace

bool option_value(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                  std::string& error) {
    const std::string& arg = args[i];
    if (arg.size() > name.size() && arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        return true;
    }
    if (i + 1 >= args.size()) {
        error = "option " + name + " needs a value";
        return false;
    }
    // Leaves i on the value, so the caller's own ++i goes on behind it. The next argument is taken
    // whatever it looks like: "--reply --force" makes "--force" the reply's text.
    value = args[++i];
    return true;
}

bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error) {
    // Replies are appended below, so an out that was used before must be emptied first.
    out = Options{};
    size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-') break;  // PROGRAM ("-" alone too)
        // Without an '=' find gives npos and substr the whole argument, so name equals arg;
        // "--stall=5" gives "--stall".
        std::string name = arg.substr(0, arg.find('='));
        bool takes_value = name == "--reply" || name == "--reply-other" || name == "--reply-size" ||
                           name == "--reply-when" || name == "--stall" || name == "--remove-queue-after";
        // Refuses "--force=1". From here on a flag's name equals arg, so the flag branches can
        // compare arg itself.
        if (!takes_value && name != arg) {
            error = "option " + name + " takes no value";
            return false;
        }
        std::string v;
        // arg stays bound to the option even when option_value moves i to the value, so the
        // comparisons below still see the option.
        if (takes_value && !option_value(args, i, name, v, error)) return false;
        unsigned long n = 0;
        if (arg == "-h" || arg == "--help") {
            out.help = true;
        } else if (arg == "--force") {
            out.force = true;
        } else if (arg == "--empty-pidfile") {
            out.empty_pidfile = true;
        } else if (arg == "--no-queue") {
            out.no_queue = true;
        } else if (arg == "--signal-only") {
            out.signal_only = true;
        } else if (arg == "--reply-empty") {
            out.replies.push_back({Reply::Kind::empty, "", 0});
        } else if (name == "--reply") {
            out.replies.push_back({Reply::Kind::text, v, 0});
        } else if (name == "--reply-other") {
            out.replies.push_back({Reply::Kind::other, v, 0});
        } else if (name == "--reply-size") {
            if (!parse_count(v, max_reply_size, n)) {
                error = "--reply-size wants a number of bytes from 0 to " + std::to_string(max_reply_size) +
                        ", not '" + v + "'";
                return false;
            }
            out.replies.push_back({Reply::Kind::sized, "", n});
        } else if (name == "--reply-when") {
            out.reply_when = v;
        } else if (name == "--stall" || name == "--remove-queue-after") {
            // A count of 0 is accepted and kept, and a repeated option overwrites the earlier one:
            // "--stall 3 --stall 5" leaves 5.
            if (!parse_count(v, max_count, n)) {
                error = name + " wants a number of records, not '" + v + "'";
                return false;
            }
            (name == "--stall" ? out.stall_after : out.remove_queue_after) = n;
        } else {
            error = "unknown option " + arg;
            return false;
        }
    }
    // Help needs no PROGRAM and skips the checks on combinations, but the loop has run to its end
    // first, so "--help --bogus" is still an error.
    if (out.help) return true;
    // i is now at PROGRAM, or at args.size() when there were options alone, which leaves the
    // command empty.
    out.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    if (out.command.empty()) {
        error = "no program to run";
        return false;
    }
    if (out.signal_only && !out.replies.empty()) {
        error = "--signal-only sends no reply records; drop it or the reply options";
        return false;
    }
    if (out.reply_when && !out.sends_replies()) {
        error = "--reply-when needs a reply option or --signal-only";
        return false;
    }
    // The two counts are tested for being given, not for their value, so "--no-queue --stall 0" is
    // refused too.
    if (out.no_queue && (out.sends_replies() || out.stall_after || out.remove_queue_after)) {
        error = "--no-queue leaves no records to reply to, stall on or count";
        return false;
    }
    return true;
}

// The help is fixed text apart from the parser, so an option or limit changed above must be
// changed here as well. In the raw string \n and \ooo stay as typed.
const char* usage_text() {
    return R"(usage: tolmk [options] [--] PROGRAM [ARGS...]
       tolmk sweep [options] [-- zarvel options]   (tolmk sweep -h)

Runs "PROGRAM -s ARGS..." as the suite kernel would: writes /tmp/tolm.pid,
creates the kernel's message queue (key from the pid file and 'A') and,
when it is missing, the reply queue (key from the pid file and 'K'), and
prints every record the test sends, one line each on standard output:

    <type word> <TYPE NAME> <text>

The type name is that of the message type (DEFAULT for any other value); in
the text \n, \t, \r and \\ are escaped by name and every other byte outside
printable ASCII as \ooo (three octal digits). The test's standard output
and standard error both go to tolmk's standard error, so standard output
holds records only. SIGINT, SIGTERM and SIGHUP are passed on to the test.
When the test has ended and its queue is drained, tolmk reports on standard
error what was left on the reply queue, removes the queues it made and the
pid file, and exits with the test's status.

Options:
  -h, --help              this text
  --force                 run even when /tmp/tolm.pid names a live process
                          (a pid file that is not a regular file, such as a
                          symbolic link, is never followed or removed)

Replies, sent once on the reply queue in the order given, then one SIGUSR2
to the test:
  --reply TEXT            a reply addressed to the test (repeatable)
  --reply-empty           a reply of empty text addressed to the test
  --reply-other TEXT      a reply addressed to another process (tolmk's own
                          pid); the test must leave it on the queue
  --reply-size N          a reply of N bytes (0 to 65536) addressed to the
                          test: the digits 0123456789 repeated, so byte i is
                          the digit i mod 10. A record's text area is 1096
                          bytes; a longer reply is sent whole, and a receiver
                          that asks for 1096 bytes without MSG_NOERROR gets
                          E2BIG and leaves it on the queue. Above the
                          system's msgmax (8192 by default) the reply cannot
                          be sent and tolmk says so.
  --reply-when SUBSTRING  send them after the first record whose text
                          contains SUBSTRING (default: after the first record)
  --signal-only           send SIGUSR2 without any reply record

Faults:
  --empty-pidfile         write /tmp/tolm.pid empty
  --no-queue              write the pid file but create no kernel queue
  --stall N               after N records, stop reading until the kernel
                          queue is full (less room than one 1096-byte record
                          is left and it has not changed for 50 ms, so a
                          sending test waits in msgsnd), then read on
  --remove-queue-after N  remove the kernel queue after N records and read
                          no more (records still on it are counted, not
                          printed); 0 removes it before the test starts

After each record tolmk prints it, then stalls, then removes the queue, then
sends the replies, as far as the options ask; so "--stall N
--remove-queue-after N" removes the queue while the test waits in msgsnd.

"tolmk sweep" tests many processors at once, one zarvel instance each, and
ends with a verdict table; "tolmk sweep -h" describes it. (A program named
"sweep" is therefore run as "tolmk -- sweep".)

Exit status: the test's status, 128 + N when signal N ended it; 2 on a
usage error; 125 when tolmk itself fails (pid file, queues, or standard
output, when records could not be written); 126 when PROGRAM cannot be
run; 127 when it is not found.
)";
}

}  // namespace tolmk
