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
// file from its start (a test writes the file). It only reads; nothing is
// ever written to the kernel log.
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
    // The hardware-error lines that arrived since the last call. A read
    // error ends the watch (active() is false after it).
    std::vector<KernelLine> read_new();

private:
    int fd_ = -1;
    bool device_ = false;
    std::string path_;
    std::string partial_;  // a regular file's last line without its newline
    HardwareErrors errors_;
};

}  // namespace tolmk

#endif
