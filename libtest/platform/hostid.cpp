// Host id in place of sysinfo(SI_HW_SERIAL).
#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include "platform.h"

long tolm_sysinfo(int command, char* buf, long count) {
    if (command != SI_HW_SERIAL) {
        errno = EINVAL;
        return -1;
    }
    char text[16];
    // gethostid returns a long, so a negative id is cut to its low 32 bits; the ten digits at most
    // fit in text.
    int n = snprintf(text, sizeof text, "%u", static_cast<unsigned>(gethostid()) & 0xffffffffu);
    if (buf != nullptr && count > 0) snprintf(buf, static_cast<size_t>(count), "%s", text);
    return n + 1;
}
