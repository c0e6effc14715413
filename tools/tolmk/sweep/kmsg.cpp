#include "kmsg.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <regex>

#include "common/lines.h"
#include "format.h"

namespace tolmk {

namespace {

// The record formats, compiled at the first line looked at rather than at
// every start of the program.
struct Formats {
    // A /dev/kmsg record's prefix, "<prio>,<seq>,<usec>,<flags>[,...];".
    const std::regex kmsg_prefix{R"(^(\d+),\d+,\d+,[^;]*;)"};
    // dmesg's time stamp.
    const std::regex dmesg_stamp{R"(^\[ *\d+\.\d+\] ?)"};
    // "mce: [Hardware Error]: ", "[Hardware Error]: " (the AMD decoder, older
    // kernels' machine checks) and "{N}[Hardware Error]: " (APEI).
    const std::regex hardware_error_prefix{R"(^(mce: |\{\d+\})?\[Hardware Error\]: )"};
    const std::regex mce_header{R"(^CPU (\d+): Machine Check)"};
    const std::regex amd_header{R"(^CPU:(\d+) \([0-9a-f]+:[0-9a-f]+:[0-9a-f]+\) MC\d+_STATUS\[)"};
    const std::regex mce_processor{R"(^PROCESSOR [0-9a-f]+:[0-9a-f]+ TIME \d+ SOCKET \d+ APIC ([0-9a-f]+) )"};
    // What the AMD decoder prints first, before the CPU line of a record.
    const std::regex amd_status{R"(^(Corrected|Deferred|Uncorrected|System Fatal)[ ,].*error)"};
    const std::regex apei_processor{R"(^ *(processor_id|Local APIC_ID): 0x([0-9a-f]+)\s*$)"};
    const std::regex edac_cpu{R"(^EDAC (\S+ )?MC\d+: CPU (\d+): Machine Check Event: )"};
    // The kernel's report of a user process's fault, "comm[pid]: segfault
    // at ...", "traps: comm[pid] trap ...", "comm[pid] general protection
    // fault ...", "comm[pid]: unhandled exception ..." (arm64): the process
    // name (at most 15 bytes, an escaped byte as \xNN) is the user's to
    // choose, and can read like the start of a hardware record.
    const std::regex user_fault{
        R"(^(traps: )?(\\x[0-9a-f]{2}|[^\n]){0,15}\[\d+\]:? (segfault at |trap |general protection |unhandled ))"};
    const std::regex edac_error{R"(^EDAC ((\S+ )?MC\d+: (\d+ [CU]E |HANDLING MCE MEMORY ERROR)|DEVICE\d+: [CU]E: ))"};
};

const Formats& formats() {
    static const Formats f;
    return f;
}

int to_cpu(const std::string& digits) {
    int v = -1;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return r.ec == std::errc() && v <= 65535 ? v : -1;
}

}  // namespace

std::map<unsigned long, int> apic_processors(std::string_view text) {
    std::map<unsigned long, int> out;
    int processor = -1;
    for (size_t at = 0; at < text.size();) {
        std::string_view line = next_line(text, at);
        if (line.empty()) processor = -1;  // the end of an entry
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view key = line.substr(0, colon);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        unsigned long v = 0;
        auto r = std::from_chars(value.data(), value.data() + value.size(), v);
        if (r.ec != std::errc()) continue;
        if (key == "processor") processor = static_cast<int>(v);
        else if (key == "apicid" && processor >= 0) out.emplace(v, processor);
    }
    return out;
}

int HardwareErrors::processor_of_apic(const std::string& hex) {
    if (machine_) {
        // Read once, when the first record that gives an APIC id arrives.
        machine_ = false;
        std::ifstream cpuinfo("/proc/cpuinfo");
        apic_ = apic_processors(std::string(std::istreambuf_iterator<char>(cpuinfo), {}));
    }
    unsigned long v = 0;
    auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (r.ec != std::errc()) return -1;
    auto it = apic_.find(v);
    return it == apic_.end() ? -1 : it->second;
}

std::optional<KernelLine> HardwareErrors::take(std::string_view record) {
    std::string line(record.substr(0, record.find('\n')));  // only the first line is the message
    // Every record format below has one of these in it: most lines of the
    // log are passed over without a pattern.
    if (line.find("[Hardware Error]: ") == std::string::npos && line.find("EDAC ") == std::string::npos) {
        record_prefix_.clear();
        return std::nullopt;
    }
    const Formats& f = formats();
    std::smatch m;
    if (std::regex_search(line, m, f.kmsg_prefix)) {
        // Facility 0 is the kernel's; whatever user space writes has another.
        int prio = to_cpu(m[1].str());
        line.erase(0, static_cast<size_t>(m.length(0)));
        if (prio < 0 || prio >= 8) {
            record_prefix_.clear();
            return std::nullopt;
        }
    }
    if (std::regex_search(line, m, f.dmesg_stamp)) line.erase(0, static_cast<size_t>(m.length(0)));
    KernelLine k{-1, line};

    // Before any hardware pattern: whatever the process name says.
    if (std::regex_search(line, f.user_fault)) {
        record_prefix_.clear();
        return std::nullopt;
    }
    if (std::regex_search(line, m, f.edac_cpu)) {
        record_prefix_.clear();
        k.cpu = to_cpu(m[2].str());
        return k;
    }
    if (std::regex_search(line, f.edac_error)) {
        record_prefix_.clear();
        return k;
    }
    if (!std::regex_search(line, m, f.hardware_error_prefix)) {
        record_prefix_.clear();
        return std::nullopt;
    }
    const std::string prefix = m[0].str();
    const bool apei = m[1].length() > 0 && line[0] == '{';
    const std::string rest = line.substr(prefix.size());
    if (apei) {
        // A GHES record names a processor only in a section's id line.
        record_prefix_.clear();
        if (std::regex_search(rest, m, f.apei_processor)) k.cpu = processor_of_apic(m[2].str());
        return k;
    }
    if (std::regex_search(rest, m, f.mce_header) || std::regex_search(rest, m, f.amd_header)) {
        record_prefix_ = prefix;
        record_cpu_ = k.cpu = to_cpu(m[1].str());
        return k;
    }
    if (std::regex_search(rest, m, f.mce_processor)) {
        const int cpu = processor_of_apic(m[1].str());
        k.cpu = cpu >= 0 ? cpu : prefix == record_prefix_ ? record_cpu_ : -1;
        return k;
    }
    // A notice of its own, or the first line of the next AMD record.
    if (rest.rfind("Machine check events logged", 0) == 0 || std::regex_search(rest, f.amd_status)) {
        record_prefix_.clear();
        return k;
    }
    if (prefix == record_prefix_) k.cpu = record_cpu_;
    return k;
}

std::optional<KernelLine> hardware_error(std::string_view record) { return HardwareErrors().take(record); }

std::string file_kernel_line(std::vector<Processor>& all, std::vector<KernelLine>& host, uint64_t& host_count,
                             const KernelLine& k) {
    for (Processor& p : all) {
        if (k.cpu < 0 || p.cpu != k.cpu) continue;
        ++p.kernel_count;
        if (p.kernel.size() < Processor::max_kernel_lines) p.kernel.push_back(k);
        return "cpu " + std::to_string(p.cpu) + " kernel: " + escape_text(k.text);
    }
    ++host_count;
    if (host.size() < Processor::max_kernel_lines) host.push_back(k);
    return "kernel: " + escape_text(k.text);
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
    regular_ = S_ISREG(st.st_mode);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    // Records that give an APIC id are mapped to the processor that has it.
    errors_ = HardwareErrors::of_this_machine();
    // Only what the kernel logs from now on.
    if (S_ISCHR(st.st_mode)) lseek(fd, 0, SEEK_END);
    fd_ = fd;
    path_ = name;
    return true;
}

namespace {

// A line longer than this is no record of the kernel's.
constexpr size_t max_line = 64 << 10;

bool may_be_hardware_error(std::string_view text) {
    return text.find("Hardware Error") != std::string_view::npos || text.find("EDAC ") != std::string_view::npos;
}

// The sequence number of a /dev/kmsg record, "<prio>,<seq>,...", or -1.
int64_t kmsg_seq(std::string_view record) {
    size_t comma = record.find(',');
    if (comma == std::string_view::npos) return -1;
    int64_t v = -1;
    const char* begin = record.data() + comma + 1;
    auto r = std::from_chars(begin, record.data() + record.size(), v);
    return r.ec == std::errc() && r.ptr != begin && *r.ptr == ',' ? v : -1;
}

}  // namespace

// The whole lines of text, the cheap test first: a stretch without either
// mark is passed over at once.
void KmsgWatch::take_lines(std::string_view text, std::vector<KernelLine>& out) {
    if (!may_be_hardware_error(text)) {
        if (!text.empty()) errors_.pass_over();
        return;
    }
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() : nl + 1;
        if (!may_be_hardware_error(line)) {
            errors_.pass_over();
            continue;
        }
        if (auto k = errors_.take(line)) out.push_back(*k);
    }
}

// At the end of a regular file: a file truncated is read again from its
// start, one put in its place (a rotation) from the start of the new one.
void KmsgWatch::follow() {
    struct stat now {}, named {};
    if (fstat(fd_, &now) == 0 && static_cast<uint64_t>(now.st_size) < offset_) {
        lseek(fd_, 0, SEEK_SET);
        offset_ = 0;
        partial_.clear();
        skipping_ = false;
        more_ = true;
        return;
    }
    if (stat(path_.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || (named.st_dev == dev_ && named.st_ino == ino_))
        return;
    int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        return;
    }
    // The old file's last line without its newline ends with it.
    if (!partial_.empty() && !skipping_) take_lines(partial_, pending_);
    partial_.clear();
    skipping_ = false;
    ::close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    more_ = true;
}

std::vector<KernelLine> KmsgWatch::read_new() {
    std::vector<KernelLine> out;
    out.swap(pending_);
    more_ = false;
    if (fd_ < 0) return out;
    static thread_local std::vector<char> buf(64 << 10);
    size_t taken = 0;
    while (taken < max_piece) {
        ssize_t n = read(fd_, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // EPIPE: records were overwritten before they were read; the next
        // record's sequence number tells how many.
        if (n < 0 && errno == EPIPE) {
            overran_ = true;
            continue;
        }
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
        if (n == 0 && regular_) {
            // more() tells the caller to come again at once when the file
            // was truncated or replaced.
            follow();
            return out;
        }
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
        offset_ += static_cast<uint64_t>(n);
        std::string_view got(buf.data(), static_cast<size_t>(n));
        if (device_ && got.find(';') != std::string_view::npos && got.find(';') < 64 && got[0] >= '0' &&
            got[0] <= '9') {
            // One read, one record.
            const int64_t seq = kmsg_seq(got);
            if (overran_ && seq >= 0 && last_seq_ >= 0 && seq > last_seq_ + 1)
                lost_ += static_cast<uint64_t>(seq - last_seq_ - 1);
            overran_ = false;
            if (seq >= 0) last_seq_ = seq;
            if (may_be_hardware_error(got.substr(0, got.find('\n')))) {
                if (auto k = errors_.take(got)) out.push_back(*k);
            } else {
                errors_.pass_over();
            }
            continue;
        }
        // The whole lines of the piece; the last, unfinished one waits.
        size_t last_nl = got.rfind('\n');
        if (last_nl == std::string_view::npos) {
            if (!skipping_) partial_.append(got);
            if (partial_.size() > max_line) {
                partial_.clear();
                skipping_ = true;
            }
            continue;
        }
        size_t first_nl = got.find('\n');
        if (skipping_) {
            // The rest of a line too long to be a record.
            skipping_ = false;
            errors_.pass_over();
        } else if (!partial_.empty()) {
            partial_.append(got.substr(0, first_nl));
            take_lines(partial_, out);
        } else {
            take_lines(got.substr(0, first_nl), out);
        }
        partial_.clear();
        if (first_nl < last_nl) take_lines(got.substr(first_nl + 1, last_nl - first_nl - 1), out);
        partial_.assign(got.substr(last_nl + 1));
    }
    if (taken >= max_piece) more_ = true;
    return out;
}

}  // namespace tolmk
