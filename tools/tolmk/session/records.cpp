#include "session/records.h"

#include <errno.h>
#include <string.h>
#include <sys/msg.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "common/random_hex.h"

namespace tolmk {

namespace {

// The end mark: a type word no message type uses and a token no test can
// guess, so a record of a test is never taken for it.
constexpr int64_t end_mark_type = INT64_MAX;

std::string token() { return "tolmk end " + random_hex(16); }

}  // namespace

RecordReader::~RecordReader() { finish(); }

bool RecordReader::start() {
    mark_type_ = end_mark_type;
    mark_ = token();
    if (queue_ < 0) {
        stop(End::queue_gone, EINVAL);
        return true;
    }
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        stop(End::failed, e.code().value() != 0 ? e.code().value() : EAGAIN);
        return false;
    }
    return true;
}

void RecordReader::stop(End why, int err) {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    if (end_ == End::running) {
        end_ = why;
        errno_ = err;
    }
    changed_.notify_all();
}

void RecordReader::run() {
    std::vector<char> buf(sizeof(long) + record_receive_size);
    bool draining = false;
    if (prologue_ && !prologue_()) return stop(End::stopped, 0);
    for (;;) {
        ssize_t n = msgrcv(queue_, buf.data(), record_receive_size, 0,
                           MSG_NOERROR | (draining || idle_ ? IPC_NOWAIT : 0));
        if (n < 0 && errno == ENOMSG && !draining && idle_) {
            idle_();
            n = msgrcv(queue_, buf.data(), record_receive_size, 0, MSG_NOERROR);
        }
        if (n < 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == ENOMSG && draining) return stop(End::drained, 0);
            return stop(err == EIDRM || err == EINVAL ? End::queue_gone : End::failed, err);
        }
        long type = 0;
        memcpy(&type, buf.data(), sizeof type);
        std::string_view text(buf.data() + sizeof type, static_cast<size_t>(n));
        {
            std::lock_guard<std::mutex> hold(lock_);
            ++taken_;
            changed_.notify_all();
        }
        if (type == mark_type_ && text == mark_) {
            draining = true;
            continue;
        }
        count_.fetch_add(1);
        if (!callback_(type, text)) return stop(End::stopped, 0);
    }
}

void RecordReader::finish() {
    ending_.store(true);
    if (!thread_.joinable()) return;
    std::vector<char> mark(sizeof(long) + mark_.size());
    long type = static_cast<long>(mark_type_);
    memcpy(mark.data(), &type, sizeof type);
    memcpy(mark.data() + sizeof type, mark_.data(), mark_.size());
    {
        std::unique_lock<std::mutex> hold(lock_);
        bool sent = false;
        while (!stopped_) {
            if (sent) {
                changed_.wait(hold);
                continue;
            }
            // Never block in msgsnd: on a full queue, wait until the reader
            // has taken a record (or stopped) and try again.
            if (msgsnd(queue_, mark.data(), mark_.size(), IPC_NOWAIT) == 0) {
                sent = true;
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                uint64_t seen = taken_;
                changed_.wait(hold, [&] { return stopped_ || taken_ != seen; });
                continue;
            }
            // The queue is gone: the reader finds that out itself.
            if (errno == EIDRM || errno == EINVAL) {
                sent = true;
                continue;
            }
            // Anything else leaves the reader blocked for ever: take its
            // queue away, which ends the run's reading anyway.
            msgctl(queue_, IPC_RMID, nullptr);
            sent = true;
        }
    }
    thread_.join();
}

RecordReader::End RecordReader::end() const {
    std::lock_guard<std::mutex> hold(lock_);
    return end_;
}

int RecordReader::end_errno() const {
    std::lock_guard<std::mutex> hold(lock_);
    return errno_;
}

}  // namespace tolmk
