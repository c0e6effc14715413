// The kernel-log watch: which lines of the kernel log are the kernel's
// hardware-error records, and which processor a record names. Only these
// count, by their real formats:
//   machine checks   "mce: [Hardware Error]: CPU 5: Machine Check: ..." and
//                    the lines of the same record after it (RIP, TSC,
//                    "PROCESSOR v:id TIME t SOCKET s APIC a ...")
//   AMD decoding     "[Hardware Error]: CPU:6 (17:31:0) MC3_STATUS[...]"
//                    and the lines after it
//   APEI (GHES)      "{1}[Hardware Error]: Hardware error from APEI Generic
//                    Hardware Error Source: 0" and its section lines
//                    ("processor_id: 0x...", "Local APIC_ID: 0x...")
//   EDAC             "EDAC MC0: 1 CE memory read error on ...", "EDAC sbridge
//                    MC0: CPU 2: Machine Check Event: ...", "EDAC DEVICE0: UE:"
// The processor is the record's own CPU field, or its APIC id mapped
// through /proc/cpuinfo; a record that names none (a memory controller's
// EDAC line, a GHES header) is the host's evidence. A process name, a
// report of a process's fault ("comm[pid]: segfault at ...", whatever the
// 15 bytes of comm read like, passed over before any record format), a
// thermal-throttle line ("Core temperature above threshold") or a line that
// user space wrote to the log never counts.
//
// Records of /dev/kmsg ("<prio>,<seq>,<usec>,<flags>;<text>", continuation
// lines starting with a blank), plain lines (a file fed in its place) and
// dmesg's lines ("[  12.345678] text") are understood.
//
// KmsgWatch reads what is new: /dev/kmsg from the end of the log as it was
// at the start (only what the kernel logs during the sweep), a regular
// file from its start (a test writes the file) to its end, following it
// when it grows, is truncated or is replaced by another file of the same
// name. Each call reads a bounded piece, so that a long log never holds
// up the sweep's loop; more() says whether there is more to read now.
// Most lines are passed over without being split out: a piece without
// either mark of a hardware-error line ("Hardware Error", "EDAC ") is
// not looked at line by line. It only reads; nothing is ever written to
// the kernel log.
#ifndef TOLMK_SWEEP_KMSG_H
#define TOLMK_SWEEP_KMSG_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "round.h"

namespace tolmk {

// The processor of each APIC id of a /proc/cpuinfo text (the "processor"
// and "apicid" fields of each entry); empty where the text has none.
std::map<unsigned long, int> apic_processors(std::string_view cpuinfo);

// Reads the kernel log's records in order: which are hardware-error
// records, and which processor each names. The lines after the first line
// of a machine-check record are part of that record.
class HardwareErrors {
public:
    explicit HardwareErrors(std::map<unsigned long, int> apic = {}) : apic_(std::move(apic)) {}
    // APIC ids mapped through this machine's /proc/cpuinfo, read when a
    // record first needs it.
    static HardwareErrors of_this_machine() {
        HardwareErrors e;
        e.machine_ = true;
        return e;
    }
    // The record as a hardware-error line, or nothing when it is none.
    std::optional<KernelLine> take(std::string_view record);
    // A record passed over unread, known to be none (it ends a
    // machine-check record going on, as take() would).
    void pass_over() { record_prefix_.clear(); }

private:
    int processor_of_apic(const std::string& hex);
    std::map<unsigned long, int> apic_;
    bool machine_ = false;  // apic_ is still to be read from /proc/cpuinfo
    std::string record_prefix_;  // of the machine-check record going on, or empty
    int record_cpu_ = -1;
};

// One line on its own, without APIC ids.
std::optional<KernelLine> hardware_error(std::string_view record);

// Files a hardware-error line under the processor it names among all, or
// else among the host's lines (the first few kept, all counted); the
// progress line that shows it.
std::string file_kernel_line(std::vector<Processor>& all, std::vector<KernelLine>& host, uint64_t& host_count,
                             const KernelLine& k);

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
    // The hardware-error lines that arrived since the last call, at most
    // about max_piece bytes of the log read. A read error ends the watch
    // (active() is false after it).
    std::vector<KernelLine> read_new();
    // The last read_new() stopped at its bound with more to read.
    bool more() const { return more_; }
    // Records of /dev/kmsg overwritten before they were read, since the
    // last call: "kernel log overran: N records lost" is the caller's.
    uint64_t take_lost() {
        uint64_t n = lost_;
        lost_ = 0;
        return n;
    }
    static constexpr size_t max_piece = 4 << 20;

private:
    void take_lines(std::string_view text, std::vector<KernelLine>& out);
    void follow();
    int fd_ = -1;
    bool device_ = false;
    bool regular_ = false;
    bool more_ = false;
    std::string path_;
    std::string partial_;  // the last line read without its newline
    bool skipping_ = false;  // within a line too long to be a record
    uint64_t offset_ = 0;  // of a regular file, read so far
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    int64_t last_seq_ = -1;  // of the last /dev/kmsg record read
    bool overran_ = false;   // EPIPE: the next record tells how many were lost
    uint64_t lost_ = 0;
    std::vector<KernelLine> pending_;  // found while following a replaced file
    HardwareErrors errors_;
};

}  // namespace tolmk

#endif
