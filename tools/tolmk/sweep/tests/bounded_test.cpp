// What a long sweep holds: its rounds folded as they end, the memory it may
// use, and a kernel log read to its end however long.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "attribution.h"
#include "host.h"
#include "kmsg.h"
#include "temp_dir.h"

namespace {

tolmk::Round ended(size_t index, int exit_code, bool retest = false) {
    tolmk::Round r;
    r.index = index;
    r.number = static_cast<int>(index) + 1;
    r.retest = retest;
    r.state = tolmk::Round::State::ended;
    r.exit_code = exit_code;
    r.records = 3;
    r.passes = {{"CUC", 2, 2}};
    return r;
}

TEST(SweepFold, PassedRoundsBecomeCountsAndFailuresAreKeptUpToTheBound) {
    tolmk::Processor p;
    p.cpu = 4;
    const size_t bound = tolmk::Processor::max_failed_rounds;
    // Passed rounds with a failure (exit 4: a tool failure) every third
    // round, then the round still running.
    const size_t total = 3 * (bound + 4);
    size_t failed = 0;
    for (size_t k = 0; k < total; ++k) {
        const bool fails = k % 3 == 1;
        failed += fails;
        p.rounds.push_back(ended(k, fails ? 4 : 0));
    }
    tolmk::Round running;
    running.index = total;
    running.number = static_cast<int>(total) + 1;
    running.state = tolmk::Round::State::running;
    p.rounds.push_back(running);

    std::vector<int> gone = tolmk::fold_rounds(p, total);
    EXPECT_EQ(total - bound, gone.size());
    ASSERT_EQ(bound + 1, p.rounds.size());  // the failures kept and the running round
    EXPECT_EQ(1u, p.rounds.front().index);  // the first failure
    EXPECT_EQ(total - 2, p.rounds[bound - 1].index);  // the latest failure
    EXPECT_EQ(total, p.rounds.back().index);
    EXPECT_EQ(total - failed, p.folded);
    EXPECT_EQ(failed - bound, p.failures_dropped);
    EXPECT_EQ(total, p.rounds_ended());
    EXPECT_EQ(3 * (total - bound), p.folded_records);
    const std::vector<tolmk::Passes> passes = tolmk::total_passes(p);
    ASSERT_EQ(1u, passes.size());
    EXPECT_EQ(static_cast<long>(2 * total), passes[0].done);
    // Nothing more to fold until a later round's records come.
    EXPECT_TRUE(tolmk::fold_rounds(p, total).empty());
}

TEST(SweepFold, RetestsAndRoundsNotEndedStay) {
    tolmk::Processor p;
    p.rounds = {ended(0, 0), ended(1, 0, true)};
    EXPECT_EQ(std::vector<int>{1}, tolmk::fold_rounds(p, 5));
    ASSERT_EQ(1u, p.rounds.size());
    EXPECT_TRUE(p.rounds[0].retest);
    p.rounds.insert(p.rounds.begin(), tolmk::Round());  // waiting
    EXPECT_TRUE(tolmk::fold_rounds(p, 5).empty());
}

TEST(SweepMemory, TheRoomIsTheLeastOfMemAvailableAndTheCgroup) {
    EXPECT_EQ(2048u * 1024, tolmk::meminfo_available("MemTotal: 9 kB\nMemAvailable:    2048 kB\n").value_or(0));
    EXPECT_FALSE(tolmk::meminfo_available("MemTotal: 9 kB\n"));
    EXPECT_EQ("/a/b", tolmk::cgroup_path("1:name=x:/y\n0::/a/b\n").value_or(""));
    EXPECT_EQ("/", tolmk::cgroup_path("0::/\n").value_or(""));
    EXPECT_FALSE(tolmk::cgroup_path("12:memory:/v1\n"));
    EXPECT_EQ("/v1/x", tolmk::cgroup_path("0::/\n4:cpu,memory:/v1/x\n", "memory").value_or(""));
    EXPECT_FALSE(tolmk::cgroup_path("4:memoryx:/v1\n", "memory"));
    struct Row {
        const char* max;
        const char* current;
        long long room;  // -1: no limit
    } rows[] = {{"max\n", "100\n", -1}, {"3221225472\n", "1073741824\n", 2147483648LL}, {"100\n", "400\n", 0},
                {"100\n", "", 100}, {"", "5", -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.max) + "/" + r.current);
        std::optional<uint64_t> room = tolmk::cgroup_room(r.max, r.current);
        EXPECT_EQ(r.room, room ? static_cast<long long>(*room) : -1);
    }
    // 1 GB patterns: more than 3 GB each.
    EXPECT_GT(tolmk::instance_memory_bytes(1ULL << 30), 3ULL << 30);
}

TEST(SweepKmsg, ALongFileIsReadInPiecesToItsEnd) {
    support::TempDir dir("kmsg_test");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.sub("log");
    {
        std::ofstream f(path);
        std::string filler = "[  1.000000] EDAC-like but not: usb 1-1: new device number 3\n";
        for (size_t n = 0; n < 3 * tolmk::KmsgWatch::max_piece / filler.size(); ++n) f << filler;
        f << "mce: [Hardware Error]: CPU 7: Machine Check: 0 Bank 5: be00000000800400\n";
    }
    tolmk::KmsgWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(path, error)) << error;
    std::vector<tolmk::KernelLine> lines;
    int calls = 0;
    do {
        ++calls;
        for (const tolmk::KernelLine& k : watch.read_new()) lines.push_back(k);
    } while (watch.more());
    EXPECT_GE(calls, 3);  // a piece per call
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(7, lines[0].cpu);
}

TEST(SweepKmsg, AFileTruncatedOrReplacedIsFollowed) {
    support::TempDir dir("kmsg_test");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir.sub("log");
    std::ofstream(path) << "boot line\nmce: [Hardware Error]: CPU 1: Machine Check: 0\n";
    tolmk::KmsgWatch watch;
    std::string error;
    ASSERT_TRUE(watch.open(path, error)) << error;
    auto all = [&] {
        std::vector<int> cpus;
        do
            for (const tolmk::KernelLine& k : watch.read_new()) cpus.push_back(k.cpu);
        while (watch.more());
        return cpus;
    };
    EXPECT_EQ(std::vector<int>{1}, all());
    // Truncated and written again, as a copy-and-truncate rotation does.
    std::ofstream(path, std::ios::trunc) << "mce: [Hardware Error]: CPU 2: Machine Check: 0\n";
    EXPECT_EQ(std::vector<int>{2}, all());
    // Replaced by a new file of the same name; the old one's last line,
    // unfinished, still counts.
    std::ofstream(path, std::ios::app) << "mce: [Hardware Error]: CPU 3: Machine Check: 0";
    EXPECT_TRUE(all().empty());
    const std::string next = dir.sub("log.new");
    std::ofstream(next) << "mce: [Hardware Error]: CPU 4: Machine Check: 0\n";
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
    EXPECT_EQ((std::vector<int>{3, 4}), all());
}

}  // namespace
