/*
 * Formats a message in memory, prefix and newline included, and hands it to write_all on
 * descriptor 2, past stdio's buffers.
 */
#include "common/diag.h"

#include <signal.h>
#include <string.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "common/write_all.h"

namespace tolmk {

const char* signal_name(int sig) {
    // One buffer per thread: the next call on the same thread overwrites the name handed out
    // before.
    static thread_local char name[16];
    const char* abbrev = sigabbrev_np(sig);
    snprintf(name, sizeof name, "SIG%s", abbrev != nullptr ? abbrev : "?");
    return name;
}

void diag(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // The measuring pass uses up its va_list, so it gets a copy.
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string line = "tolmk: ";
    if (n > 0) {
        std::string text(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<size_t>(n));
        line += text;
    }
    va_end(ap);
    line += '\n';
    // One write, so that lines from the two threads never mix.
    write_all(2, line);
}

}  // namespace tolmk
