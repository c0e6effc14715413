// Processor and PROM queries, and two small helpers the suite's tests use:
// a string length that takes a null pointer, a check that a path can be
// read, and a wait in milliseconds. None of them sends a message.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libtest/testinfo.h"
#include "platform.h"

unsigned char oppbuf[516];
int fd = -1;

namespace {

// Layout of oppbuf, the PROM device's request record: a 32-bit size field
// (capacity of the data area going in, length of the answer coming back)
// and the data area.
constexpr size_t prom_data = sizeof(uint32_t);
constexpr uint32_t prom_capacity = 512;
static_assert(sizeof oppbuf == prom_data + prom_capacity);

// Requests of the PROM device: move to the node after the given one (after
// node 0: the root), and read a property of the current node.
constexpr unsigned long prom_next = 0x4f05;
constexpr unsigned long prom_getprop = 0x4f07;

constexpr const char* prom_device = "/dev/openprom";
constexpr const char* report_property = "system-report";

// Processor ids the mask covers, from the highest down to 0.
constexpr int mask_ids = 256;
char mask_buf[2048];
static_assert(sizeof mask_buf > mask_ids);

void set_prom_size(uint32_t size) { memcpy(oppbuf, &size, sizeof size); }

uint32_t prom_size() {
    uint32_t size;
    memcpy(&size, oppbuf, sizeof size);
    return size;
}

}  // namespace

char* get_processors_mask() {
    size_t len = 0;
    bool seen = false;
    for (int id = mask_ids - 1; id >= 0; --id) {
        // Any answer but "online", an error included, counts as offline.
        if (p_online(id, P_STATUS) == P_ONLINE) {
            mask_buf[len++] = '1';
            seen = true;
        } else if (seen) {
            mask_buf[len++] = '0';
        }
    }
    mask_buf[len] = '\0';
    return mask_buf;
}

int get_number_processors() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

int n_strlen(const char* s) { return s == nullptr ? 0 : static_cast<int>(strlen(s)); }

int prp_avail() {
    fd = open(prom_device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;

    set_prom_size(prom_capacity);
    memset(oppbuf + prom_data, 0, sizeof(uint32_t));  // node 0
    if (prom_ioctl(fd, prom_next, oppbuf) < 0) {
        close(fd);
        return -2;
    }

    // The whole record is cleared, so that an answer shorter than the data
    // area always ends with a NUL and keeps nothing of an earlier one.
    memset(oppbuf, 0, sizeof oppbuf);
    set_prom_size(prom_capacity);
    memcpy(oppbuf + prom_data, report_property, strlen(report_property) + 1);
    if (prom_ioctl(fd, prom_getprop, oppbuf) < 0 || prom_size() == 0) {
        close(fd);
        return -3;
    }
    close(fd);
    return 0;
}

char* get_prp() { return reinterpret_cast<char*>(oppbuf + prom_data); }

int path_ok(const char* path) {
    // Non-blocking, so that a FIFO without a writer (or a device that waits
    // for a line) answers at once instead of hanging the caller; no
    // controlling terminal is acquired by opening a terminal.
    int f = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (f < 0) return 0;
    struct stat st;
    if (stat(path, &st) != 0) {
        close(f);
        return 0;
    }
    close(f);
    return 1;
}

int msleep(int ms) {
    // Whole seconds go into the seconds field: a microsecond field of a
    // million or more is out of range, and ms * 1000 would overflow an int
    // for long waits.
    struct timeval timeout;
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    if (select(0, nullptr, nullptr, nullptr, &timeout) < 0) {
        perror("select");
        return -1;
    }
    return 0;
}
