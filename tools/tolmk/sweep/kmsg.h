// The kernel-log watch: which lines of the kernel log tell of a hardware
// error (machine checks, hardware-error reports, EDAC), and which
// processor a line names. Records of /dev/kmsg ("<prio>,<seq>,<usec>,
// <flags>;<text>", continuation lines starting with a blank) and plain
// lines (a file fed in its place) are both understood.
//
// KmsgWatch reads what is new: /dev/kmsg from the end of the log as it was
// at the start (only what the kernel logs during the sweep), a regular
// file from its start (a test writes the file). It only reads; nothing is
// ever written to the kernel log.
#ifndef TOLMK_SWEEP_KMSG_H
#define TOLMK_SWEEP_KMSG_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "round.h"

namespace tolmk {

// The line as a hardware-error line, or nothing when it is none.
std::optional<KernelLine> hardware_error(std::string_view record);

class KmsgWatch {
public:
    KmsgWatch() = default;
    KmsgWatch(const KmsgWatch&) = delete;
    KmsgWatch& operator=(const KmsgWatch&) = delete;
    ~KmsgWatch();

    // path empty: /dev/kmsg when it can be read, else no watch. "none": no
    // watch. Any other path must open; false with a reason when not.
    bool open(const std::string& path, std::string& error);
    bool active() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    // A descriptor to poll for new lines, or -1 when the watch must be
    // read on a tick instead (a regular file).
    int poll_fd() const { return device_ ? fd_ : -1; }
    // The hardware-error lines that arrived since the last call. A read
    // error ends the watch (active() is false after it).
    std::vector<KernelLine> read_new();

private:
    int fd_ = -1;
    bool device_ = false;
    std::string path_;
    std::string partial_;  // a regular file's last line without its newline
};

}  // namespace tolmk

#endif
