// The command line of "tolmk PROGRAM": parsed into a plain record, without
// side effects, so that a unit test can call it directly. Options come
// first; the first argument that is not an option (or the one after "--")
// is the program, and everything after it belongs to the program.
#ifndef TOLMK_RUN_OPTIONS_H
#define TOLMK_RUN_OPTIONS_H

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

namespace tolmk {

// Largest reply --reply-size may ask for.
constexpr size_t max_reply_size = 65536;
// Largest record count --stall and --remove-queue-after take.
constexpr unsigned long max_record_count = 1000000000UL;

struct Reply {
    enum class Kind { text, empty, other, sized };
    Kind kind = Kind::text;
    std::string text;  // Kind::text and Kind::other
    size_t size = 0;   // Kind::sized
};

struct Options {
    bool help = false;
    bool version = false;
    bool force = false;
    bool empty_pidfile = false;
    bool no_queue = false;
    bool signal_only = false;
    std::vector<Reply> replies;  // in the order given
    std::optional<std::string> reply_when;
    std::optional<unsigned long> stall_after;
    std::optional<unsigned long> remove_queue_after;
    std::vector<std::string> command;  // PROGRAM, then its ARGS

    bool sends_replies() const { return signal_only || !replies.empty(); }
};

// Parses the arguments after argv[0]. Returns false with a one-line reason
// in error when they are not usable (the caller prints the short usage).
bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error);

// The text of --help, and the one line printed after a usage error.
std::string usage_text();
const char* short_usage();

}  // namespace tolmk

#endif
