/*
 * Decides whether the host is to blame for a failed round, and words the reason. The round's host
 * and host_told fields are set either by note_host_line from a printed line or by check_work_dir
 * from statvfs; both leave a round alone that already has a trouble, so the first finding stays.
 * Lines must therefore be noted before check_work_dir runs, or the directory's state takes the
 * place of the tool's own message. host_trouble_of puts that finding before the exit code, and
 * host_reason turns the result into text.
 */
#include "host_evidence.h"

#include <algorithm>
#include <cctype>

#include "format.h"
#include "zarvel/facts.h"

namespace tolmk {

namespace {

namespace ec = zarvel::exit_code;
namespace ls = libtest_status;

// The line kept as evidence is cut to this.
constexpr size_t max_told = 200;
// A work directory with less room than this takes no work file.
constexpr unsigned long long min_free = 64 * 1024;

// The table is searched in order with only the line lowered, so an entry with a capital letter
// would never match.
struct Sign {
    const char* text;  // lower case
    HostTrouble trouble;
};

// The errno texts the tools, the shell, the loader and zarvel's messages
// print, and the words of their own out-of-memory messages.
constexpr Sign signs[] = {
    {"no space left on device", HostTrouble::no_space},
    {"disk quota exceeded", HostTrouble::quota},
    {"cannot allocate memory", HostTrouble::no_memory},
    {"memory exhausted", HostTrouble::no_memory},
    {"out of memory", HostTrouble::no_memory},
    {"failed to map segment from shared object", HostTrouble::no_memory},
    {"cannot open shared object file: error 12", HostTrouble::no_memory},
    {"too many open files", HostTrouble::files},
    {"cannot open shared object file: error 23", HostTrouble::files},
    {"cannot open shared object file: error 24", HostTrouble::files},
    {"file too large", HostTrouble::file_size},
    {"cannot fork", HostTrouble::processes},
};

// A round killed by a signal, or one with a data-error subtest, is not put down to a full
// directory, whatever its exit code.
bool space_explains(const Round& r) {
    if (r.state != Round::State::ended || r.term_signal != 0 || !r.data_error_subtest.empty()) return false;
    return r.exit_code == ec::SUBTEST_FAILED || r.exit_code == ec::SYSCALL || r.exit_code == ec::TOOL;
}

// The size test keeps a bare "/" whole, while "/tmp/" becomes "/tmp".
std::string work_dir_name() {
    std::string dir = zarvel::WORK_DIR;
    if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

}  // namespace

// The earliest table entry found wins, not the earliest words: "Cannot fork: Cannot allocate
// memory" gives no_memory, as that entry stands before "cannot fork".
HostTrouble trouble_in(std::string_view line) {
    std::string low(line);
    // A line may hold any bytes, and tolower is undefined for negative char values, hence the
    // cast.
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const Sign& s : signs)
        if (low.find(s.text) != std::string::npos) return s.trouble;
    // EAGAIN means a process limit only where a fork failed.
    if (low.find("resource temporarily unavailable") != std::string::npos && low.find("fork") != std::string::npos)
        return HostTrouble::processes;
    return HostTrouble::none;
}

std::optional<std::string> full_work_dir(const struct statvfs& st) {
    // A file system that does not count inodes reports zero for both fields; without the first
    // test it would look full.
    if (st.f_files > 0 && st.f_ffree == 0) return std::string("no inode free");
    // Widened before multiplying, so the product cannot overflow a 32-bit type. Three free blocks
    // of 4096 bytes give "12 KB free"; sixteen make exactly min_free, which still counts as room.
    const unsigned long long free = static_cast<unsigned long long>(st.f_bfree) * st.f_frsize;
    if (st.f_blocks > 0 && free < min_free) return std::to_string(free / 1024) + " KB free";
    return std::nullopt;
}

void note_host_line(Round& r, std::string_view line) {
    if (r.host != HostTrouble::none) return;
    HostTrouble t = trouble_in(line);
    if (t == HostTrouble::none) return;
    r.host = t;
    r.host_told = std::string(line.substr(0, max_told));
}

void check_work_dir(Round& r, const char* dir) {
    if (r.host != HostTrouble::none || !space_explains(r)) return;
    struct statvfs st {};
    if (statvfs(dir, &st) != 0) return;
    if (std::optional<std::string> full = full_work_dir(st)) {
        r.host = HostTrouble::no_space;
        r.host_told = work_dir_name() + ": " + *full + " right after";
    }
}

HostTrouble host_trouble_of(const Round& r) {
    if (r.host != HostTrouble::none) return r.host;
    if (r.state != Round::State::ended || r.term_signal != 0) return HostTrouble::none;
    // SYSCALL alone can be any failed call; only together with this first fatal id does it mean
    // memory.
    if (r.exit_code == ec::SYSCALL && r.first_fatal_id == zarvel::msg::PATTERN_ALLOC) return HostTrouble::no_memory;
    if (r.exit_code == ls::exit_byte(ls::NO_MEMORY) || r.exit_code == ls::exit_byte(ls::MSGFILE_NO_MEMORY))
        return HostTrouble::no_memory;
    return HostTrouble::none;
}

std::string host_reason(const Round& r) {
    std::string what;
    switch (host_trouble_of(r)) {
        case HostTrouble::none: return "";
        case HostTrouble::no_space: what = "no space left in " + work_dir_name(); break;
        case HostTrouble::quota: what = "disk quota exceeded in " + work_dir_name(); break;
        case HostTrouble::no_memory: what = "out of memory"; break;
        case HostTrouble::files: what = "too many open files"; break;
        case HostTrouble::processes: what = "no more processes (a fork failed)"; break;
        case HostTrouble::file_size: what = "file size limit reached"; break;
    }
    std::string told = r.host_told;
    // A trouble inferred from the message id or exit code has no noted line, so the first error
    // text stands in, then the bare exit code.
    if (told.empty() && r.has_error_text) told = r.first_error.substr(0, max_told);
    if (told.empty()) told = "exit " + std::to_string(r.exit_code);
    // The tool's line as it was printed, without its leading blank line
    // or surrounding blanks.
    told.erase(told.begin(), std::find_if(told.begin(), told.end(), [](char c) { return c != ' ' && c != '\t'; }));
    return "host: " + what + " (" + escape_text(told) + ")";
}

}  // namespace tolmk
