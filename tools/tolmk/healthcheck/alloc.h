// The allocations on this node, kept locally so that the gate, the sweep
// and the epilog need not ask slurmctld:
//   marks    /run/zarvel/alloc/<SLURM_JOB_ID> (directory 0700, file 0600,
//            root's), one line "cpus=<list> start=<unix seconds>" (the list
//            empty when not known), made by the prolog when the job is
//            allocated (PrologFlags=Alloc: with or without a step) and
//            removed by its epilog. A mark present: a job is allocated here.
//   history  /var/lib/zarvel/healthcheck.jobs, the jobs that ended here,
//            one line "<job>\t<start>\t<end>\t<cpus>", appended by the
//            epilog and cut to the newest max_jobs: the jobs that may have
//            been affected by a fault are read from it (status.h).
#ifndef TOLMK_HEALTHCHECK_ALLOC_H
#define TOLMK_HEALTHCHECK_ALLOC_H

#include <string>
#include <string_view>
#include <vector>

namespace tolmk::healthcheck {

constexpr const char* alloc_dir = "/run/zarvel/alloc";
// The jobs a prolog refused (same form as a mark): their epilog records
// nothing, as they never ran.
constexpr const char* refused_dir = "/run/zarvel/refused";
constexpr const char* jobs_file = "healthcheck.jobs";
constexpr size_t max_jobs = 1000;

struct JobRecord {
    std::string job;
    double start = 0;
    double end = 0;          // 0: still allocated
    std::vector<int> cpus;   // empty: not known
};

// A job id as Slurm gives it in SLURM_JOB_ID: digits only.
bool plain_job_id(std::string_view job);

std::string format_mark(const std::vector<int>& cpus, double start);
bool parse_mark(std::string_view text, JobRecord& out);

// A mark's name: a job id (digits, or JOB_TASK / JOB+OFFSET forms kept to
// digits, '_' and '+').
bool alloc_mark_name(std::string_view name);

// A mark of any job present.
bool allocation_present();
// The jobs with a mark (a regular file of root's), sorted.
std::vector<std::string> allocated_jobs();
// The same, of the marks in dir.
std::vector<std::string> allocated_jobs_in(const std::string& dir);

// Under dir (alloc_dir): make, read and remove job's mark. False with the
// reason (an absent mark: read and remove say so in error).
bool write_mark(const std::string& dir, const std::string& job, const std::vector<int>& cpus, double start,
                std::string& error);
bool read_mark(const std::string& dir, const std::string& job, JobRecord& out, std::string& error);
bool remove_mark(const std::string& dir, const std::string& job, std::string& error);
// Every mark in dir.
std::vector<JobRecord> read_marks(const std::string& dir);

// The history's text and lines (unreadable lines left out).
std::string format_job(const JobRecord& j);
std::vector<JobRecord> parse_jobs(std::string_view text);
// Appends j to the history in state_dir, under a lock of the file, and
// cuts it to the newest max_jobs when it has grown to twice that.
bool append_job(const std::string& state_dir, const JobRecord& j, std::string& error);
bool load_jobs(const std::string& state_dir, std::vector<JobRecord>& jobs, std::string& error);

// The processors of job's cgroup or cpuset, where slurmd made one (cgroup
// v2 or v1); empty when there is none.
std::vector<int> job_cpuset(const std::string& job);

}  // namespace tolmk::healthcheck

#endif
