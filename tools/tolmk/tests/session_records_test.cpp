/*
 * Runs RecordReader against real System V message queues and checks which records its callback
 * gets, in what order, and how the reading ends. Each test builds a reader from a queue id and a
 * callback, sets any hook before start(), sends records, and calls finish() before it looks at
 * end(), count() or what the callback gathered. The callback runs on another thread than the
 * sends, so state used while the reader runs is guarded by a mutex, and the rest is read only
 * after finish().
 */
#include "session/records.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/msg.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private queue (no key another process could find), removed at the end.
class Queue {
public:
    Queue() : id_(msgget(IPC_PRIVATE, IPC_CREAT | 0600)) {}
    ~Queue() { remove(); }
    int id() const { return id_; }
    void remove() {
        // The id is kept after removal: when a test has removed the queue itself, the destructor's
        // call fails and the failure is ignored.
        if (id_ >= 0) msgctl(id_, IPC_RMID, nullptr);
    }
    // 0 when sent; errno otherwise.
    int send(int64_t type, const std::string& text, bool wait = false) const {
        // msgsnd wants a long type followed by the text, but a length that leaves the type out:
        // with an 8-byte long, "late" makes a 12-byte buffer and a length of 4.
        std::vector<char> rec(sizeof(long) + text.size());
        long t = static_cast<long>(type);
        memcpy(rec.data(), &t, sizeof t);
        memcpy(rec.data() + sizeof t, text.data(), text.size());
        // With IPC_NOWAIT a full queue gives EAGAIN at once, which is how a test can fill one
        // without blocking.
        return msgsnd(id_, rec.data(), text.size(), wait ? 0 : IPC_NOWAIT) == 0 ? 0 : errno;
    }

private:
    int id_;
};

struct Record {
    int64_t type;
    std::string text;
    bool operator==(const Record&) const = default;
};

TEST(RecordReader, EveryRecordSentBeforeTheEndIsReadInOrder) {
    Queue q;
    ASSERT_GE(q.id(), 0);
    std::vector<Record> got;
    tolmk::RecordReader reader(q.id(), [&](int64_t type, std::string_view text) {
        got.push_back({type, std::string(text)});
        return true;
    });
    reader.start();
    std::vector<Record> sent;
    for (int i = 0; i < 500; ++i) {
        // Types cycle from 1 to 12 (i = 11 gives 12, i = 12 gives 1 again); msgsnd refuses a type
        // below 1.
        sent.push_back({i % 12 + 1, "record " + std::to_string(i)});
        ASSERT_EQ(0, q.send(sent.back().type, sent.back().text, true));
    }
    // Records that look like the end mark but are not tolmk's own are
    // records like any other.
    sent.push_back({INT64_MAX, "tolmk end 00"});
    ASSERT_EQ(0, q.send(INT64_MAX, "tolmk end 00"));
    reader.finish();
    EXPECT_EQ(tolmk::RecordReader::End::drained, reader.end());
    EXPECT_EQ(sent, got);
    EXPECT_EQ(sent.size(), reader.count());
    EXPECT_TRUE(reader.ending());
}

// The idle hook runs once the queue is empty, before the reader waits:
// after the records already sent, never between them.
TEST(RecordReader, TheIdleHookRunsOnceTheQueueIsEmpty) {
    Queue q;
    ASSERT_GE(q.id(), 0);
    // Sent before start(), so the first idle can only come after all five.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(0, q.send(1, "early " + std::to_string(i)));
    std::mutex m;
    std::condition_variable cv;
    size_t taken = 0;
    std::vector<size_t> idle_at;  // records taken at each idle
    tolmk::RecordReader reader(q.id(), [&](int64_t, std::string_view) {
        std::lock_guard<std::mutex> hold(m);
        ++taken;
        return true;
    });
    reader.set_idle([&] {
        std::lock_guard<std::mutex> hold(m);
        idle_at.push_back(taken);
        cv.notify_all();
    });
    reader.start();
    {
        std::unique_lock<std::mutex> hold(m);
        // "late" must not be sent before the first idle, or the reader could take it in the same
        // run and the first count would be 6.
        cv.wait(hold, [&] { return !idle_at.empty(); });
    }
    ASSERT_EQ(0, q.send(1, "late"));
    {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return idle_at.back() == 6; });
    }
    reader.finish();
    EXPECT_EQ(5u, idle_at.front());
    // The hook may run more than once at the same count, so only the values are checked, not how
    // many there are.
    for (size_t at : idle_at) EXPECT_TRUE(at == 5 || at == 6) << at;
    EXPECT_EQ(6u, reader.count());
}

TEST(RecordReader, TheEndWaitsForRoomOnAFullQueue) {
    Queue q;
    ASSERT_GE(q.id(), 0);
    // The reader holds on to its first record until the queue is full.
    std::mutex m;
    std::condition_variable cv;
    bool full = false;
    size_t read = 0;
    tolmk::RecordReader reader(q.id(), [&](int64_t, std::string_view) {
        std::unique_lock<std::mutex> hold(m);
        cv.wait(hold, [&] { return full; });
        ++read;
        return true;
    });
    reader.start();
    size_t sent = 0;
    const std::string text(1000, 'x');
    while (q.send(4, text) == 0) ++sent;
    ASSERT_GT(sent, 2u);
    // finish() needs its own thread: the reader is held until full is set below, so a call from
    // here would never return.
    std::thread ender([&] { reader.finish(); });
    {
        std::lock_guard<std::mutex> hold(m);
        full = true;
    }
    cv.notify_all();
    ender.join();
    EXPECT_EQ(sent, read);
    EXPECT_EQ(tolmk::RecordReader::End::drained, reader.end());
}

TEST(RecordReader, StopsWhenTheCallbackSaysSoOrTheQueueGoes) {
    {
        Queue q;
        size_t calls = 0;
        // The second call returns false (2 < 2), so the other three records never reach the
        // callback.
        tolmk::RecordReader reader(q.id(), [&](int64_t, std::string_view) { return ++calls < 2; });
        reader.start();
        for (int i = 0; i < 5; ++i) ASSERT_EQ(0, q.send(4, "r"));
        reader.finish();
        EXPECT_EQ(tolmk::RecordReader::End::stopped, reader.end());
        EXPECT_EQ(2u, calls);
    }
    {
        Queue q;
        tolmk::RecordReader reader(q.id(), [&](int64_t, std::string_view) { return true; });
        bool prologue_ran = false;
        reader.set_prologue([&] {
            prologue_ran = true;
            return true;
        });
        reader.start();
        ASSERT_EQ(0, q.send(4, "r"));
        // "r" may or may not have been read by now, so count() is not checked here.
        q.remove();  // while the reader waits in msgrcv
        reader.finish();
        EXPECT_TRUE(prologue_ran);
        EXPECT_EQ(tolmk::RecordReader::End::queue_gone, reader.end());
    }
    {
        tolmk::RecordReader reader(-1, [&](int64_t, std::string_view) { return true; });
        reader.start();
        reader.finish();
        EXPECT_EQ(tolmk::RecordReader::End::queue_gone, reader.end());
        EXPECT_EQ(0u, reader.count());
    }
}

}  // namespace
