// Local signs that a job is on the node, which need no call to slurmctld
// and work with any process tracking: slurmd starts a step daemon for every
// step of a job (the batch script's included), and each makes a socket
// NODE_JOB.STEP in SlurmdSpoolDir; the prolog run at allocation leaves a
// mark for a job with no step yet (alloc.h). The watch is an inotify
// descriptor on both directories, made before the sweep looks (and makes
// its one call to slurmctld, where the marks cannot show every allocation)
// so that no job between the two is missed. A limit (a timer) joins the
// same descriptor, so the sweep waits on one (SweepHooks).
#ifndef TOLMK_HEALTHCHECK_JOB_WATCH_H
#define TOLMK_HEALTHCHECK_JOB_WATCH_H

#include <string>

namespace tolmk::healthcheck {

// A step daemon's socket in dir now.
bool step_running(const std::string& dir);

class JobWatch {
public:
    JobWatch() = default;
    JobWatch(const JobWatch&) = delete;
    JobWatch& operator=(const JobWatch&) = delete;
    ~JobWatch();

    // Watches dir (empty: no watch) and ends after limit seconds (0: none);
    // with alloc, also the prolog's allocation marks there (alloc.h), which
    // show a job without a step (or alloc's making, when it is not there
    // yet). False with the reason when the watch cannot be made.
    bool open(const std::string& dir, double limit, std::string& error, const std::string& alloc = "");
    int fd() const { return epoll_; }
    // After fd() became readable: "a job started", "a job was allocated",
    // the limit's text, or empty (nothing that matters).
    std::string why(const std::string& limit_text);

private:
    int epoll_ = -1;
    int inotify_ = -1;
    int timer_ = -1;
    int alloc_wd_ = -1;
    int parent_wd_ = -1;  // alloc's directory, while alloc is not there
    std::string dir_, alloc_, alloc_name_;
};

}  // namespace tolmk::healthcheck

#endif
