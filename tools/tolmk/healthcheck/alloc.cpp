/*
 * Keeps two kinds of record about jobs on this node: one small mark file per allocated job, and a
 * tab-separated list with a row per job with its start, end and CPUs. Marks are written, read and
 * removed by job id, and the id is checked before it becomes part of a path. Rows are appended
 * under a file lock, and the list is cut to its newest rows once it has grown well past max_jobs.
 * The format and parse functions are pairs: a change to one side needs the same change to the
 * other.
 */
#include "alloc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "common/atomic_file.h"
#include "common/lines.h"
#include "common/paths.h"
#include "common/read_file.h"
#include "common/safe_path.h"
#include "common/write_all.h"
#include "state.h"
#include "sweep/cpu_list.h"
#include "sweep/json.h"
#include "trust.h"

namespace tolmk::healthcheck {

namespace {

// Gives empty text when the file cannot be opened, which job_cpuset takes as a reason to try its
// next place.
std::string read_small(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text;
    read_up_to(fd, text, 64 * 1024);
    close(fd);
    return text;
}

}  // namespace

// Digits only, so an id joined to a directory can hold no "/" or ".." and, in job_cpuset's glob
// pattern, no wildcard.
bool plain_job_id(std::string_view job) {
    if (job.empty() || job.size() > 20) return false;
    for (char c : job)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string format_mark(const std::vector<int>& cpus, double start) {
    return "cpus=" + format_cpu_list(cpus) + " start=" + decimal_text(start) + "\n";
}

// "cpus=0-3 start=100" has " start=" at 8, so the list is the 3 characters from 5 and the number
// begins at 15. An empty list is accepted and leaves cpus empty. The job id is not in the text:
// the caller sets it. On false, out may be partly filled.
bool parse_mark(std::string_view text, JobRecord& out) {
    size_t at = 0;
    std::string line(next_line(text, at));
    if (!line.starts_with("cpus=")) return false;
    size_t sp = line.find(" start=");
    if (sp == std::string::npos) return false;
    const std::string list = line.substr(5, sp - 5);
    std::string why;
    out.cpus.clear();
    if (!list.empty() && !parse_cpu_list(list, out.cpus, why)) return false;
    return record_number(line.substr(sp + 7), out.start);
}

bool write_mark(const std::string& dir, const std::string& job, const std::vector<int>& cpus, double start,
                std::string& error) {
    if (!plain_job_id(job)) {
        error = "SLURM_JOB_ID is not a job id";
        return false;
    }
    // The parent comes first, as dir lies inside it. If either is refused, no mark is written.
    if (!state_directory(folder_of(dir), error) || !state_directory(dir, error)) return false;
    // The mode must stay without group and other bits, or read_mark would refuse the mark.
    return write_file_atomically(dir + "/" + job, format_mark(cpus, start), 0600, error);
}

bool read_mark(const std::string& dir, const std::string& job, JobRecord& out, std::string& error) {
    // Cleared first, so nothing of an earlier record remains in out when the read fails.
    out = JobRecord{};
    out.job = job;
    if (!plain_job_id(job)) {
        error = "SLURM_JOB_ID is not a job id";
        return false;
    }
    const std::string path = dir + "/" + job;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    std::string text;
    // The check is made on the open descriptor, so the file judged is the file read, even if the
    // name is replaced meanwhile. Any permission bit for group or others is enough for a refusal.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 077) != 0) {
        close(fd);
        error = path + " is not root's alone: not read";
        return false;
    }
    read_up_to(fd, text, 4096);
    close(fd);
    if (!parse_mark(text, out)) {
        error = path + " is not an allocation mark";
        return false;
    }
    return true;
}

// A mark that is not there counts as a failure too, so a second removal of the same job returns
// false.
bool remove_mark(const std::string& dir, const std::string& job, std::string& error) {
    if (!plain_job_id(job)) {
        error = "SLURM_JOB_ID is not a job id";
        return false;
    }
    const std::string path = dir + "/" + job;
    if (unlink(path.c_str()) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Marks that read_mark refuses are left out without a message, and the order is the directory's
// own, not sorted.
std::vector<JobRecord> read_marks(const std::string& dir) {
    std::vector<JobRecord> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        if (!plain_job_id(e->d_name)) continue;
        JobRecord j;
        std::string why;
        if (read_mark(dir, e->d_name, j, why)) out.push_back(j);
    }
    closedir(d);
    return out;
}

// Wider than plain_job_id: "123_4" passes here but not there, so such a mark shows up in
// allocated_jobs_in and not in read_marks. The first character must be a digit, which also rules
// out "." and "..".
bool alloc_mark_name(std::string_view name) {
    if (name.empty() || name.size() > 32 || name[0] < '0' || name[0] > '9') return false;
    for (char c : name)
        if ((c < '0' || c > '9') && c != '_' && c != '+') return false;
    return true;
}

std::vector<std::string> allocated_jobs_in(const std::string& dir) {
    std::vector<std::string> jobs;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return jobs;
    while (dirent* e = readdir(d)) {
        struct stat st;
        // A mark counts by its name, type and owner alone; its content is not read. Links are not
        // followed, so a link fails the regular-file test.
        if (alloc_mark_name(e->d_name) && fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == 0)
            jobs.emplace_back(e->d_name);
    }
    closedir(d);
    // Sorted as text, not by number: "10" comes before "9".
    std::sort(jobs.begin(), jobs.end());
    return jobs;
}

std::vector<std::string> allocated_jobs() { return allocated_jobs_in(alloc_dir); }

bool allocation_present() { return !allocated_jobs().empty(); }

// An empty CPU list is written as "-", which parse_jobs turns back into an empty list, so the
// fourth field is never blank.
std::string format_job(const JobRecord& j) {
    return j.job + "\t" + decimal_text(j.start) + "\t" + decimal_text(j.end) + "\t" +
           (j.cpus.empty() ? "-" : format_cpu_list(j.cpus)) + "\n";
}

std::vector<JobRecord> parse_jobs(std::string_view text) {
    std::vector<JobRecord> out;
    size_t at = 0;
    while (at < text.size()) {
        std::string line(next_line(text, at));
        std::vector<std::string> f;
        // The last field is the one with no tab after it: "77", "100", "200" and "0-3" are cut at
        // the tabs at 2, 6 and 10, and the fourth runs to the end of the line.
        for (size_t b = 0;;) {
            size_t tab = line.find('\t', b);
            f.push_back(line.substr(b, tab == std::string::npos ? std::string::npos : tab - b));
            if (tab == std::string::npos) break;
            b = tab + 1;
        }
        JobRecord j;
        std::string why;
        // A line that does not parse is skipped and the others are kept, so one damaged row does
        // not lose the list.
        if (f.size() != 4 || !plain_job_id(f[0]) || !record_number(f[1], j.start) || !record_number(f[2], j.end)) continue;
        if (f[3] != "-" && !parse_cpu_list(f[3], j.cpus, why)) continue;
        j.job = f[0];
        out.push_back(j);
    }
    return out;
}

// The cut replaces the file rather than changing it in place, so a lock may turn out to be on a
// file the path no longer names. The inode comparison finds that out before anything is written,
// and after three such attempts the job is given up.
bool append_job(const std::string& state_dir, const JobRecord& j, std::string& error) {
    const std::string path = state_dir + "/" + jobs_file;
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = open_own_file(path, O_RDWR | O_APPEND, error);
        if (fd < 0) return false;
        flock(fd, LOCK_EX);
        // Cut and replaced by another epilog while this one waited: again.
        struct stat held, now;
        if (fstat(fd, &held) != 0 || stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino) {
            close(fd);
            continue;
        }
        const int err = write_all(fd, format_job(j));
        bool ok = err == 0;
        if (!ok) error = "cannot write " + path + ": " + (err > 0 ? strerror(err) : "nothing written");
        // The size, taken before this row was added, is only a cheap hint at 40 bytes a row; the
        // count of parsed rows decides. With a max_jobs of 100, more than 8000 bytes leads to a
        // count, and 201 rows are cut to the last 100. Cutting to half the bound keeps rewrites
        // rare.
        if (ok && static_cast<size_t>(held.st_size) > 2 * max_jobs * 40) {
            std::string text;
            // The append left the offset at the end; without going back the read would find
            // nothing. The row just written is read as well and so is among those kept.
            lseek(fd, 0, SEEK_SET);
            read_up_to(fd, text, 16u << 20);
            std::vector<JobRecord> jobs = parse_jobs(text);
            if (jobs.size() > 2 * max_jobs) {
                std::string kept;
                for (size_t k = jobs.size() - max_jobs; k < jobs.size(); ++k) kept += format_job(jobs[k]);
                ok = write_file_atomically(path, kept, 0600, error);
            }
        }
        // Closed only after the replacement, as closing gives up the lock: one who waited for it
        // then sees the new inode and starts again.
        close(fd);
        return ok;
    }
    error = path + " kept changing: the job is not recorded";
    return false;
}

bool load_jobs(const std::string& state_dir, std::vector<JobRecord>& jobs, std::string& error) {
    jobs.clear();
    const std::string path = state_dir + "/" + jobs_file;
    std::string text;
    if (!read_own_record(path, 16u << 20, text, error)) return false;
    jobs = parse_jobs(text);
    return true;
}

// Tries the system.slice path first, then whatever the cpuset pattern matches, and returns the
// first list that parses. Empty means that none did or that the id was refused.
std::vector<int> job_cpuset(const std::string& job) {
    std::vector<int> cpus;
    if (!plain_job_id(job)) return cpus;
    std::vector<std::string> places = {"/sys/fs/cgroup/system.slice/slurmstepd.scope/job_" + job +
                                       "/cpuset.cpus.effective"};
    glob_t g{};
    const std::string v1 = "/sys/fs/cgroup/cpuset/slurm*/uid_*/job_" + job + "/cpuset.cpus";
    if (glob(v1.c_str(), GLOB_NOSORT, nullptr, &g) == 0)
        for (size_t k = 0; k < g.gl_pathc; ++k) places.emplace_back(g.gl_pathv[k]);
    globfree(&g);
    for (const std::string& p : places) {
        std::string text = read_small(p);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        std::string why;
        if (!text.empty() && parse_cpu_list(text, cpus, why)) return cpus;
        // A failed parse may have left some CPUs behind; they must not reach the caller as the
        // job's set.
        cpus.clear();
    }
    return cpus;
}

}  // namespace tolmk::healthcheck
