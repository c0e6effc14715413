// tolmk's command line: parsed into a plain record, without side effects,
// so that a unit test can call it directly. Options come first; the first
// argument that is not an option (or the one after "--") is the program,
// and everything after it belongs to the program.
#ifndef TOLMK_OPTIONS_H
#define TOLMK_OPTIONS_H

#include <stddef.h>

#include <optional>
#include <string>
#include <vector>

namespace tolmk {

// Largest reply --reply-size may ask for.
constexpr size_t max_reply_size = 65536;

struct Reply {
    enum class Kind { text, empty, other, sized };
    Kind kind = Kind::text;
    std::string text;  // Kind::text and Kind::other
    size_t size = 0;   // Kind::sized
};

struct Options {
    bool help = false;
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

// The value of option `name` given as args[i]: "--name=value", or the next
// argument (i then moves to it). False with a reason in error when missing.
bool option_value(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
                  std::string& error);

// Parses the arguments after argv[0]. Returns false with a one-line reason
// in error when they are not usable (the caller prints the usage).
bool parse_options(const std::vector<std::string>& args, Options& out, std::string& error);

// The text of -h.
const char* usage_text();

}  // namespace tolmk

#endif
