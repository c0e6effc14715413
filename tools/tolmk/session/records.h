// The record reader: takes every record off the kernel queue in arrival
// order, in a thread of its own (msgrcv cannot be polled), and hands each
// to one callback.
//
// The end of a run is a hand-shake, not a timeout: once every test has
// ended, finish() puts an end mark (tolmk's own record, with a random
// token) on the queue and waits for the reader's answer. Everything a test
// sent before it ended lies before the mark; after the mark the reader
// drains what is left without waiting and stops. The reader also stops when
// the callback says so or the queue goes away; finish() then only waits.
//
// The callback runs on the reader's thread, one record at a time. Not for
// signal handlers.
#ifndef TOLMK_SESSION_RECORDS_H
#define TOLMK_SESSION_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tolmk {

// Room for far more than a record's text, so that an oversized record is
// seen for what it is (MSG_NOERROR cuts only beyond this).
constexpr size_t record_receive_size = 65536;

class RecordReader {
public:
    // Returns false to stop reading (nothing more is taken off the queue).
    using Callback = std::function<bool(int64_t type, std::string_view text)>;

    enum class End {
        running,
        drained,     // finish() was called and the queue is empty
        stopped,     // the callback asked to stop
        queue_gone,  // the queue was removed
        failed,      // msgrcv failed otherwise (errno in end_errno())
    };

    RecordReader(int queue, Callback callback) : queue_(queue), callback_(std::move(callback)) {}
    RecordReader(const RecordReader&) = delete;
    RecordReader& operator=(const RecordReader&) = delete;
    ~RecordReader();  // finishes if the caller has not

    // Runs on the reader's thread before the first record is read (a fault
    // that acts at record 0); false: read nothing. Set before start().
    void set_prologue(std::function<bool()> prologue) { prologue_ = std::move(prologue); }
    // Runs on the reader's thread each time the queue is found empty,
    // before the reader waits for the next record (to write out what the
    // records so far made). Set before start().
    void set_idle(std::function<void()> idle) { idle_ = std::move(idle); }
    // Starts the thread. A queue of -1 (none) reads nothing. False when
    // the thread cannot be made (no more processes): end() is failed and
    // end_errno() says why.
    bool start();
    // Every test has ended: drain and stop; returns when the reader has.
    void finish();
    // Set once finish() has been called: for a callback that waits on the
    // tests (a stall), to stop waiting.
    bool ending() const { return ending_.load(); }

    uint64_t count() const { return count_.load(); }
    End end() const;
    int end_errno() const;

private:
    void run();
    void stop(End why, int err);

    const int queue_;
    Callback callback_;
    std::function<void()> idle_;
    std::function<bool()> prologue_;
    std::thread thread_;
    std::atomic<bool> ending_{false};
    std::atomic<uint64_t> count_{0};
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool stopped_ = false;
    uint64_t taken_ = 0;  // records taken off, the end mark included
    End end_ = End::running;
    int errno_ = 0;
    int64_t mark_type_ = 0;
    std::string mark_;
};

}  // namespace tolmk

#endif
