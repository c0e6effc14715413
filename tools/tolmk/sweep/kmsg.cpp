#include "kmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tolmk {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The processor a line names: "CPU 3", "CPU: 3", "CPU3", "cpu 3" (not
// "cpus", not "cpu-unit", not inside a word).
int named_cpu(const std::string& low) {
    for (size_t at = low.find("cpu"); at != std::string::npos; at = low.find("cpu", at + 3)) {
        if (at > 0 && std::isalnum(static_cast<unsigned char>(low[at - 1]))) continue;
        size_t i = at + 3;
        if (i < low.size() && low[i] == ':') ++i;
        while (i < low.size() && low[i] == ' ') ++i;
        size_t digits = i;
        long v = 0;
        while (i < low.size() && std::isdigit(static_cast<unsigned char>(low[i])) && i - digits < 6)
            v = v * 10 + (low[i++] - '0');
        if (i == digits || (i < low.size() && std::isalnum(static_cast<unsigned char>(low[i])))) continue;
        return static_cast<int>(v);
    }
    return -1;
}

}  // namespace

std::optional<KernelLine> hardware_error(std::string_view record) {
    // A /dev/kmsg record: the text follows the first ';' of its prefix, and
    // only its first line is the message.
    size_t semi = record.find(';');
    if (semi != std::string_view::npos && semi < 64 &&
        record.substr(0, semi).find_first_not_of("0123456789,-+cC") == std::string_view::npos && semi > 0)
        record.remove_prefix(semi + 1);
    record = record.substr(0, record.find('\n'));
    std::string low = lower(record);
    static const char* const marks[] = {"machine check", "hardware error", "mce:", "edac ", "[hardware error]",
                                        "mce "};
    bool found = std::any_of(std::begin(marks), std::end(marks),
                             [&](const char* m) { return low.find(m) != std::string::npos; });
    if (!found) return std::nullopt;
    return KernelLine{named_cpu(low), std::string(record)};
}

KmsgWatch::~KmsgWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool KmsgWatch::open(const std::string& path, std::string& error) {
    if (path == "none") return true;
    const std::string name = path.empty() ? "/dev/kmsg" : path;
    int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (path.empty()) return true;  // the default watch only where it can be read
        error = "cannot read " + name + " for the kernel-log watch: " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || (!S_ISCHR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        if (path.empty()) return true;
        error = name + " is neither the kernel log nor a file";
        return false;
    }
    device_ = S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode);
    // Only what the kernel logs from now on.
    if (S_ISCHR(st.st_mode)) lseek(fd, 0, SEEK_END);
    fd_ = fd;
    path_ = name;
    return true;
}

std::vector<KernelLine> KmsgWatch::read_new() {
    std::vector<KernelLine> out;
    if (fd_ < 0) return out;
    char buf[8192];
    for (int reads = 0; reads < 4096; ++reads) {
        ssize_t n = read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // EPIPE: records were overwritten before they were read; go on.
        if (n < 0 && errno == EPIPE) continue;
        if (n < 0 && errno != EAGAIN) {
            // A log that cannot be read any more is watched no more, so
            // that its descriptor cannot keep the sweep's loop awake.
            ::close(fd_);
            fd_ = -1;
            break;
        }
        if (n == 0 && device_) {
            // A pipe whose writer is gone: nothing more will come.
            ::close(fd_);
            fd_ = -1;
        }
        if (n <= 0) break;
        std::string_view got(buf, static_cast<size_t>(n));
        if (device_ && got.find(';') != std::string_view::npos && got.find(';') < 64 && got[0] >= '0' &&
            got[0] <= '9') {
            // One read, one record.
            if (auto k = hardware_error(got)) out.push_back(*k);
            continue;
        }
        partial_.append(got);
        size_t nl;
        while ((nl = partial_.find('\n')) != std::string::npos) {
            if (auto k = hardware_error(std::string_view(partial_).substr(0, nl))) out.push_back(*k);
            partial_.erase(0, nl + 1);
        }
        if (partial_.size() > 8192) partial_.clear();  // no line is that long
    }
    return out;
}

}  // namespace tolmk
