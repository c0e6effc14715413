/*
 * Turns new names in two directories, and a timer, into one descriptor to wait on and one text
 * that says why to stop. open() puts an inotify descriptor and a timerfd into an epoll set; when
 * fd() is readable, why() drains the events and picks the answer. step_running() is the direct
 * look at the directory, used on its own and again by why() when events were lost.
 */
#include "job_watch.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cmath>

#include "alloc.h"
#include "slurm.h"

namespace tolmk::healthcheck {

namespace {

// The name is tested first, so lstat runs only for names that can be a step's; a plain file or a
// link with such a name does not count.
bool socket_at(const std::string& dir, const char* name) {
    struct stat st;
    return step_socket_name(name) && lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// A directory that cannot be opened counts as no step running.
bool step_running(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(d))
        if (socket_at(dir, e->d_name)) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

// Also cleans up after an open() that failed half way, which leaves its descriptors in the
// members.
JobWatch::~JobWatch() {
    for (int fd : {epoll_, inotify_, timer_})
        if (fd >= 0) close(fd);
}

// To be called once per object: a second call would overwrite the open descriptors without closing
// them.
bool JobWatch::open(const std::string& dir, double limit, std::string& error, const std::string& alloc) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) {
        error = std::string("epoll_create1 failed: ") + strerror(errno);
        return false;
    }
    dir_ = dir;
    alloc_ = alloc;
    if (!dir.empty() || !alloc.empty()) {
        // Non-blocking, because why() reads until nothing is left.
        inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (inotify_ < 0 ||
            (!dir.empty() && inotify_add_watch(inotify_, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0)) {
            error = "cannot watch " + dir + " for jobs' steps: " + strerror(errno);
            return false;
        }
        if (!alloc.empty()) {
            alloc_wd_ = inotify_add_watch(inotify_, alloc.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            // Not made yet (no prolog has run since boot): the first mark
            // comes with the directory itself.
            const size_t slash = alloc.rfind('/');
            // For /run/x/alloc the parent /run/x is watched for the name "alloc". A slash at
            // position 0 is refused, as the parent's path would come out empty.
            if (alloc_wd_ < 0 && errno == ENOENT && slash != std::string::npos && slash > 0) {
                alloc_name_ = alloc.substr(slash + 1);
                parent_wd_ = inotify_add_watch(inotify_, alloc.substr(0, slash).c_str(),
                                               IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
            }
        }
        epoll_event ev{};
        // Level-triggered: the set stays readable until why() has read the events, so none is lost
        // between two waits.
        ev.events = EPOLLIN;
        ev.data.fd = inotify_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, inotify_, &ev);
    }
    if (limit > 0) {
        timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        itimerspec t{};
        t.it_value.tv_sec = static_cast<time_t>(limit);
        // The fraction goes into nanoseconds: a limit of 2.5 gives 2 s and 500000000 ns.
        t.it_value.tv_nsec = static_cast<long>((limit - std::floor(limit)) * 1e9);
        if (timer_ < 0 || timerfd_settime(timer_, 0, &t, nullptr) != 0) {
            error = std::string("cannot set the time limit: ") + strerror(errno);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = timer_;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
    }
    return true;
}

// Reads all pending events even once it has an answer, so that fd() does not stay readable for old
// ones. A started step replaces an allocation as the answer, and the time limit counts only when
// neither was seen.
std::string JobWatch::why(const std::string& limit_text) {
    std::string answer;
    if (inotify_ >= 0) {
        alignas(inotify_event) char buf[8192];
        for (;;) {
            ssize_t n = read(inotify_, buf, sizeof buf);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const inotify_event* e = reinterpret_cast<const inotify_event*>(buf + at);
                // A short step may be gone again by now: its name is the sign.
                if (parent_wd_ >= 0 && e->wd == parent_wd_) {
                    // The parent may get other entries too, so only the awaited directory's own
                    // name counts.
                    if (e->len > 0 && alloc_name_ == e->name && answer.empty()) answer = "a job was allocated";
                } else if (e->wd == alloc_wd_) {
                    if (e->len > 0 && alloc_mark_name(e->name) && answer.empty()) answer = "a job was allocated";
                } else if (e->len > 0 && step_socket_name(e->name)) {
                    answer = "a job started";
                }
                // The queue overflowed: a step may be among the lost events.
                if ((e->mask & IN_Q_OVERFLOW) && step_running(dir_)) answer = "a job started";
                // The overflow event carries no name, so the marks are looked up in the directory
                // itself; a step found just above keeps precedence.
                if ((e->mask & IN_Q_OVERFLOW) && answer.empty() && !alloc_.empty() && !allocated_jobs_in(alloc_).empty())
                    answer = "a job was allocated";
                // Records vary in length: len counts the name with its padding, so a 16-byte
                // header with a len of 16 moves on by 32.
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }
    if (answer.empty() && timer_ >= 0) {
        uint64_t expired = 0;
        if (read(timer_, &expired, sizeof expired) == static_cast<ssize_t>(sizeof expired) && expired > 0)
            answer = limit_text;
    }
    return answer;
}

}  // namespace tolmk::healthcheck
