/*
 * Jobs go from submit() through a locked queue to a free starter, which runs spawn() and leaves
 * the result in a second list for take(). One mutex guards both lists and the ending flag, but is
 * not held during the spawn or the callback. Children tied to their starter must be gone before
 * end() joins the threads.
 */
#include "session/spawn_pool.h"

#include <unistd.h>

#include <system_error>

#include "common/clock.h"

namespace tolmk {

size_t SpawnPool::begin(size_t n) {
    if (!threads_.empty()) return threads_.size();
    for (size_t k = 0; k < n; ++k) {
        try {
            threads_.emplace_back([this] { run(); });
        } catch (const std::system_error&) {
            // No more threads (the pids cgroup, the process limit): the
            // ones made do the starts, or the caller does.
            break;
        }
    }
    return threads_.size();
}

void SpawnPool::submit(uint64_t tag, SpawnRequest request, int close_after) {
    {
        std::lock_guard<std::mutex> hold(lock_);
        jobs_.push_back({tag, std::move(request), close_after});
    }
    work_.notify_one();
}

std::vector<SpawnPool::Started> SpawnPool::take() {
    std::vector<Started> out;
    std::lock_guard<std::mutex> hold(lock_);
    out.swap(done_);
    return out;
}

void SpawnPool::end() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        ending_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
}

void SpawnPool::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(lock_);
            work_.wait(hold, [this] { return ending_ || !jobs_.empty(); });
            // Leaving depends on the queue being empty, not on ending_ alone, so jobs submitted
            // before end() are still started.
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        Started s;
        s.tag = job.tag;
        s.spawned = spawn(job.request);
        s.at = seconds();
        // By now a started child has its own copy; while this one stayed open, a pipe's reader
        // would see no end of file.
        if (job.close_after >= 0) ::close(job.close_after);
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_.push_back(std::move(s));
        }
        if (notify_) notify_();
    }
}

}  // namespace tolmk
