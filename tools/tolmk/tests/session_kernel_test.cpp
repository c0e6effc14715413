// The kernel's pid file and queues, made in a private /tmp and IPC
// namespace (support::in_private_ns), so the host's are never seen.
#include "session/kernel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "libtest/kernel_protocol.h"
#include "process.h"

namespace {

namespace kp = kernel_protocol;

key_t key_of(int letter) { return ftok(kp::PID_PATH, letter); }

// The queue under key: its id, owner and mode, or -1.
int queue_under(key_t key, uid_t* owner = nullptr, unsigned* mode = nullptr) {
    int q = msgget(key, 0);
    struct msqid_ds ds {};
    if (q < 0 || msgctl(q, IPC_STAT, &ds) != 0) return -1;
    if (owner != nullptr) *owner = ds.msg_perm.uid;
    if (mode != nullptr) *mode = ds.msg_perm.mode & 0777;
    return q;
}

void run(int (*body)()) {
    std::string reports;
    int r = support::in_private_ns(body, &reports);
    if (r == support::kNoNamespace) GTEST_SKIP() << "needs root for private namespaces";
    EXPECT_EQ(0, r) << reports;
}

TEST(Kernel, MakesItsFilesExclusivelyWithNoAccessForOthersAndRemovesThem) {
    run([] {
        tolmk::Kernel k;
        if (!k.open({})) return 1;
        struct stat st {};
        if (lstat(kp::PID_PATH, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0640 ||
            st.st_uid != geteuid())
            return 2;
        char buf[32] = {};
        int fd = open(kp::PID_PATH, O_RDONLY);
        if (fd < 0 || read(fd, buf, sizeof buf - 1) <= 0) return 3;
        close(fd);
        if (std::string(buf) != std::to_string(getpid()) + "\n") return 4;
        uid_t owner = 1;
        unsigned mode = 0;
        if (queue_under(key_of(kp::KERNEL_QUEUE_LETTER), &owner, &mode) != k.kernel_queue() || owner != geteuid() ||
            mode != 0660)
            return 5;
        if (queue_under(key_of(kp::REPLY_QUEUE_LETTER), &owner, &mode) != k.reply_queue() || mode != 0660) return 6;
        key_t kernel_key = key_of(kp::KERNEL_QUEUE_LETTER), reply_key = key_of(kp::REPLY_QUEUE_LETTER);
        k.close(0);
        if (access(kp::PID_PATH, F_OK) == 0) return 7;
        if (queue_under(kernel_key) >= 0 || queue_under(reply_key) >= 0) return 8;
        return 0;
    });
}

// Foreign queues and pid files: the end-to-end cases (tests/e2e/tolmk/
// session_test.cpp), where a user other than root plants them under keys
// of the pid file tolmk is about to make.

TEST(Kernel, TrustIsOwnerRootOrSelfAndNoAccessForOthers) {
    struct Row {
        uid_t owner, creator;
        unsigned mode;
        bool trusted;
    } rows[] = {
        {0, 0, 0660, true},      {1000, 1000, 0600, true},  // 1000: tolmk's user here
        {0, 1000, 0660, true},   {65534, 65534, 0600, false}, {0, 65534, 0600, false},
        {0, 0, 0666, false},     {0, 0, 0604, false},         {1000, 0, 0661, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.owner) + " " + std::to_string(r.creator) + " " + std::to_string(r.mode));
        EXPECT_EQ(r.trusted, tolmk::trusted_queue(r.owner, r.creator, r.mode, 1000));
    }
}

}  // namespace
