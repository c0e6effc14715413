// The job watch (job_watch.h) on a real directory: a step daemon's socket
// appearing there makes the descriptor readable and is "a job started";
// other files wake it but matter not; the limit answers with its own text.
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "healthcheck/alloc.h"
#include "healthcheck/job_watch.h"
#include "temp_dir.h"

namespace hc = tolmk::healthcheck;

namespace {

class JobWatch : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    void TearDown() override {
        for (int fd : sockets_) close(fd);
    }
    // A listening socket at NAME, as a step daemon makes one.
    void socket_at(const std::string& name) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets_.push_back(fd);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::string path = dir_ + "/" + name;
        ASSERT_LT(path.size(), sizeof a.sun_path);
        memcpy(a.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) << strerror(errno);
    }
    void plain_file(const std::string& name) { std::ofstream(dir_ + "/" + name) << "x"; }
    support::TempDir tmp_{"zarvel-jobwatch"};
    std::string dir_ = tmp_.path();
    std::vector<int> sockets_;
};

// Readable within ms milliseconds.
bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST_F(JobWatch, AStepSocketIsAJobOtherFilesAreNot) {
    struct Case {
        const char* name;
        bool socket;
        bool started;  // the watch's answer: a step's name is the sign (a short step may be gone by then)
        bool running;  // step_running: a socket by that name is there
    };
    const Case cases[] = {
        {"n1_12.0", true, true, true},
        {"n1_12.4294967291", true, true, true},  // a batch step
        {"n1_12.0.1", true, true, true},         // a part of a heterogeneous job
        {"n1_12.0", false, true, false},         // a plain file by that name
        {"cred_state", false, false, false},
        {"n1_12", true, false, false},
        {"slurmd.sock", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.socket ? " (socket)" : " (file)"));
        for (int fd : sockets_) close(fd);
        sockets_.clear();
        tmp_.clear();
        EXPECT_FALSE(hc::step_running(dir_));
        hc::JobWatch watch;
        std::string error;
        ASSERT_TRUE(watch.open(dir_, 0, error)) << error;
        EXPECT_FALSE(readable(watch.fd(), 0));
        if (c.socket)
            socket_at(c.name);
        else
            plain_file(c.name);
        ASSERT_TRUE(readable(watch.fd(), 10000));
        EXPECT_EQ(c.started ? "a job started" : "", watch.why("limit"));
        EXPECT_EQ(c.running, hc::step_running(dir_));
        // Answered: quiet until the next change.
        EXPECT_FALSE(readable(watch.fd(), 0));
    }
}

TEST_F(JobWatch, TheLimitAnswersWithItsText) {
    hc::JobWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(dir_, 0.2, error)) << error;
    ASSERT_TRUE(readable(watch.fd(), 30000));
    EXPECT_EQ("the sweep did not end within LIMIT=1 s", watch.why("the sweep did not end within LIMIT=1 s"));
    // No directory to watch: the limit alone.
    hc::JobWatch alone;
    ASSERT_TRUE(alone.open("", 0.2, error)) << error;
    ASSERT_TRUE(readable(alone.fd(), 30000));
    EXPECT_EQ("limit", alone.why("limit"));
}

TEST_F(JobWatch, AMissingDirectoryIsSaid) {
    hc::JobWatch watch;
    std::string error;
    EXPECT_FALSE(watch.open(dir_ + "/none", 0, error));
    EXPECT_NE(std::string::npos, error.find("cannot watch " + dir_ + "/none for jobs' steps: ")) << error;
    EXPECT_FALSE(hc::step_running(dir_ + "/none"));
}

}  // namespace

// The prolog's allocation marks (alloc.h): a job without a step is seen
// when its mark appears; other names in that directory are not a job.
TEST_F(JobWatch, AnAllocationMarkIsAJob) {
    const std::string alloc = dir_ + "/alloc";
    const std::string spool = dir_ + "/spool";
    std::filesystem::create_directory(alloc);
    std::filesystem::create_directory(spool);
    struct Case {
        const char* name;
        const char* why;
    } cases[] = {{"1234", "a job was allocated"}, {"77_3", "a job was allocated"}, {".1234.new", ""}, {"x", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hc::JobWatch watch;
        std::string error;
        ASSERT_TRUE(watch.open(spool, 0, error, alloc)) << error;
        std::ofstream(alloc + "/" + c.name) << "cpus= start=1\n";
        ASSERT_TRUE(readable(watch.fd(), 10000));
        EXPECT_EQ(c.why, watch.why("limit"));
        std::filesystem::remove(alloc + "/" + c.name);
    }
    EXPECT_TRUE(hc::alloc_mark_name("12345"));
    EXPECT_FALSE(hc::alloc_mark_name(""));
    EXPECT_FALSE(hc::alloc_mark_name("../1"));
}

// No prolog has run yet: the first mark comes with its directory.
TEST_F(JobWatch, TheMarksDirectoryMadeIsAJob) {
    const std::string spool = dir_ + "/spool";
    std::filesystem::create_directory(spool);
    hc::JobWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(spool, 0, error, dir_ + "/alloc")) << error;
    std::filesystem::create_directory(dir_ + "/other");
    ASSERT_TRUE(readable(watch.fd(), 10000));
    EXPECT_EQ("", watch.why("limit"));
    std::filesystem::create_directory(dir_ + "/alloc");
    ASSERT_TRUE(readable(watch.fd(), 10000));
    EXPECT_EQ("a job was allocated", watch.why("limit"));
}
