// Starts processes from threads of its own, so that the caller goes on
// while each child execs: spawn() holds the thread that calls it until the
// child has exec'd, and a loop that starts hundreds of instances a second
// would spend most of its time held. Each starter is held only by its own
// start; starts of one caller run side by side.
//
// The starters live until end(): a child started with die_with_parent
// dies with the thread that started it, so end() comes only once every
// child has been waited for. Thread-safe: submit, take and end from one
// thread; the starters call notify from theirs.
#ifndef TOLMK_SESSION_SPAWN_POOL_H
#define TOLMK_SESSION_SPAWN_POOL_H

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "session/spawn.h"

namespace tolmk {

class SpawnPool {
public:
    struct Started {
        uint64_t tag = 0;  // the submit's
        Spawned spawned;
        double at = 0;  // when spawn() returned (seconds())
    };

    // notify: called on a starter after each start, outside the pool's lock.
    explicit SpawnPool(std::function<void()> notify) : notify_(std::move(notify)) {}
    ~SpawnPool() { end(); }
    SpawnPool(const SpawnPool&) = delete;
    SpawnPool& operator=(const SpawnPool&) = delete;

    // Makes up to n starters (more calls add none); how many run. 0: no
    // thread could be made, and the caller starts its children itself.
    size_t begin(size_t n);
    size_t threads() const { return threads_.size(); }
    // Starts request on a starter; close_after (>= 0) is closed once the
    // start is over (the child's end of a pipe).
    void submit(uint64_t tag, SpawnRequest request, int close_after = -1);
    // The starts over since the last call, in the order they ended.
    std::vector<Started> take();
    // Ends the starters once the starts submitted are over.
    void end();

private:
    struct Job {
        uint64_t tag = 0;
        SpawnRequest request;
        int close_after = -1;
    };
    void run();

    std::function<void()> notify_;
    std::mutex lock_;
    std::condition_variable work_;
    std::deque<Job> jobs_;
    std::vector<Started> done_;
    bool ending_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace tolmk

#endif
