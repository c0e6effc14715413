#include "common/diag.h"

#include <signal.h>
#include <string.h>

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

namespace tolmk {

const char* signal_name(int sig) {
    static thread_local char name[16];
    const char* abbrev = sigabbrev_np(sig);
    snprintf(name, sizeof name, "SIG%s", abbrev != nullptr ? abbrev : "?");
    return name;
}

void diag(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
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
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t w = write(2, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
}

}  // namespace tolmk
