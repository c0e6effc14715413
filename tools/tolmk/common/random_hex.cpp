/*
 * Draws up to 16 bytes and spells each as two digits, the high half first, so 0x3f gives "3f".
 */
#include "common/random_hex.h"

#include <stdint.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

namespace tolmk {

std::string random_hex(size_t bytes) {
    unsigned char raw[16] = {};
    // A request for 20 bytes is cut to 16; raw could not hold more.
    if (bytes > sizeof raw) bytes = sizeof raw;
    if (getrandom(raw, bytes, 0) != static_cast<ssize_t>(bytes)) {
        uint64_t mix = static_cast<uint64_t>(getpid()) ^ static_cast<uint64_t>(time(nullptr)) ^
                       reinterpret_cast<uintptr_t>(&raw);
        memcpy(raw, &mix, sizeof mix);
    }
    std::string text;
    for (size_t i = 0; i < bytes; ++i) {
        text += "0123456789abcdef"[raw[i] >> 4];
        text += "0123456789abcdef"[raw[i] & 15];
    }
    return text;
}

}  // namespace tolmk
