#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"
#include "platform.h"
#include "process.h"
#include "temp_dir.h"

namespace {

// A directory of its own under /tmp, reachable for the ordinary user, with
// the files a case writes.
class TempDir : public support::TempDir {
  public:
    TempDir() : support::TempDir("online_test", 0755) {}
    void write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
        std::ofstream(sub(name)) << text;
        chmod(sub(name).c_str(), mode);
    }
};

// The mask text the kernel's online list gives for processors 0 to 255.
std::string mask_from_list(const std::string& list) {
    std::vector<bool> on(256, false);
    std::stringstream in(list);
    std::string range;
    while (std::getline(in, range, ',')) {
        if (range.empty() || range == "\n") continue;
        int lo = 0, hi = 0;
        if (sscanf(range.c_str(), "%d-%d", &lo, &hi) != 2) hi = lo;
        for (int i = lo; i <= hi && i < 256; ++i) on[i] = true;
    }
    std::string text;
    for (int i = 255; i >= 0; --i)
        if (on[i] || !text.empty()) text += on[i] ? '1' : '0';
    return text;
}

double seconds_since(const timespec& start) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

TEST(ProcessorsMask, KernelOnlineListOfThisMachine) {
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string list;
    std::getline(in, list);
    ASSERT_FALSE(list.empty());
    std::string expect = mask_from_list(list);
    EXPECT_EQ(expect, get_processors_mask());

    // The count of online processors agrees with the mask when all of them
    // lie below 256.
    std::string mask = get_processors_mask();
    if (sysconf(_SC_NPROCESSORS_CONF) <= 256) {
        EXPECT_EQ(static_cast<long>(std::count(mask.begin(), mask.end(), '1')), get_number_processors());
    }
}

TEST(ProcessorsMask, InjectedOnlineLists) {
    struct Row {
        const char* online;   // null: no online list at all
        const char* present;
        std::string expect;
    };
    const Row rows[] = {
        {"0\n", "0-7\n", "1"},
        {"2,5\n", "0-7\n", "100100"},
        {"\n", "0-7\n", ""},
        {"0-1,3\n", "0-3\n", "1011"},
        {"0-3,8\n", "0-15\n", "100001111"},
        {"3,300\n", "0-511\n", "1000"},  // ids above 255 are not in the text
        {"255\n", "0-255\n", "1" + std::string(255, '0')},
        {nullptr, "0-7\n", ""},          // unreadable list: nothing online
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.online != nullptr ? row.online : "(no list)");
        TempDir dir;
        ASSERT_FALSE(dir.path().empty());
        if (row.online != nullptr) dir.write("online", row.online);
        dir.write("present", row.present);
        set_cpu_sysfs_dir(dir.path().c_str());
        char* first = get_processors_mask();
        std::string got = first;
        set_cpu_sysfs_dir(nullptr);
        EXPECT_EQ(row.expect, got);
        // One buffer, rewritten by every call.
        EXPECT_EQ(first, get_processors_mask());
    }
}

TEST(NStrlen, NullAndStrings) {
    EXPECT_EQ(0, n_strlen(nullptr));
    EXPECT_EQ(0, n_strlen(""));
    EXPECT_EQ(13, n_strlen("system-report"));
}

TEST(PromQuery, NoDeviceLeavesDescriptorAtMinusOne) {
    if (access("/dev/openprom", F_OK) == 0) GTEST_SKIP() << "this machine has a PROM device";
    fd = 42;
    EXPECT_EQ(-1, prp_avail());
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(reinterpret_cast<char*>(oppbuf) + 4, get_prp());
}

namespace {

// A stand-in for the PROM device's answers: records what each request saw
// and answers as the row says.
struct PromRow {
    const char* name;
    bool next_fails;
    bool getprop_fails;
    const char* value;  // the property value the device writes (null: size 0)
    int expect;
};

const PromRow* prom_row;
std::vector<std::string> prom_log;  // "<request> size=<n> <what the data area held>"

uint32_t size_field(const void* buf) {
    uint32_t size;
    memcpy(&size, buf, sizeof size);
    return size;
}

int fake_prom(int, unsigned long request, void* arg) {
    auto* buf = static_cast<unsigned char*>(arg);
    char seen[96];
    if (request == 0x4f05) {
        uint32_t node;
        memcpy(&node, buf + 4, sizeof node);
        snprintf(seen, sizeof seen, "next size=%u node=%u", size_field(buf), node);
        prom_log.push_back(seen);
        if (prom_row->next_fails) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    if (request == 0x4f07) {
        // The name, and whether the rest of the record was cleared.
        size_t name_len = strnlen(reinterpret_cast<char*>(buf + 4), 512);
        bool rest_clear = true;
        for (size_t i = 4 + name_len; i < 516; ++i) rest_clear = rest_clear && buf[i] == 0;
        snprintf(seen, sizeof seen, "getprop size=%u name=%.*s clear=%d", size_field(buf),
                 static_cast<int>(name_len), reinterpret_cast<char*>(buf + 4), rest_clear ? 1 : 0);
        prom_log.push_back(seen);
        if (prom_row->getprop_fails) {
            errno = EINVAL;
            return -1;
        }
        uint32_t len = prom_row->value != nullptr ? static_cast<uint32_t>(strlen(prom_row->value) + 1) : 0;
        memset(buf + 4, 0, 512);
        if (len > 0) memcpy(buf + 4, prom_row->value, len);
        memcpy(buf, &len, sizeof len);
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

}  // namespace

// A device node is put in place in a private /dev; its two requests are
// answered by fake_prom, or by the system for a file that is no PROM.
TEST(PromQuery, RequestsAndResults) {
    const PromRow rows[] = {
        {"answers", false, false, "SUNW,report-42", 0},
        {"root node not reached", true, false, nullptr, -2},
        {"property unreadable", false, true, nullptr, -3},
        {"property empty", false, false, nullptr, -3},
    };
    int r = support::in_private_ns([&rows] {
        if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) return 90;
        int made = open("/dev/openprom", O_CREAT | O_WRONLY, 0644);
        if (made < 0) return 91;
        close(made);

        int step = 0;
        for (const PromRow& row : rows) {
            ++step;
            prom_row = &row;
            prom_log.clear();
            memset(oppbuf, 0xAA, sizeof oppbuf);  // stale content of an earlier answer
            set_prom_ioctl(fake_prom);
            int got = prp_avail();
            set_prom_ioctl(nullptr);
            auto fail = [&](const char* what) {
                fprintf(stderr, "row \"%s\": %s (result %d, requests:", row.name, what, got);
                for (const std::string& l : prom_log) fprintf(stderr, " [%s]", l.c_str());
                fprintf(stderr, ")\n");
                return step * 10;
            };
            if (got != row.expect) return fail("wrong result") + 1;
            if (fd < 0 || fcntl(fd, F_GETFD) != -1 || errno != EBADF) return fail("device left open") + 2;
            if (prom_log.empty() || prom_log[0] != "next size=512 node=0") return fail("next request") + 3;
            if (row.next_fails) {
                if (prom_log.size() != 1) return fail("property read after a failed move") + 4;
                continue;
            }
            if (prom_log.size() != 2 || prom_log[1] != "getprop size=512 name=system-report clear=1")
                return fail("property request") + 5;
            if (row.expect == 0 && strcmp(get_prp(), row.value) != 0) return fail("value") + 6;
        }

        // A file that is no PROM device refuses the first request.
        if (prp_avail() != -2) return 81;
        if (fcntl(fd, F_GETFD) != -1) return 82;
        return 0;
    });
    if (r == support::kNoNamespace) GTEST_SKIP() << "needs root namespaces";
    EXPECT_EQ(0, r);
}

// Each row is asked by root and by an ordinary user (65534).
TEST(PathOk, ReadableOpenableAndStattable) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    dir.write("readable", "x", 0644);
    dir.write("secret", "x", 0600);
    mkdir(dir.sub("open_dir").c_str(), 0755);
    mkdir(dir.sub("closed_dir").c_str(), 0700);
    ASSERT_EQ(0, mkfifo(dir.sub("fifo").c_str(), 0644));
    ASSERT_EQ(0, symlink("missing", dir.sub("dangling").c_str()));
    ASSERT_EQ(0, symlink("readable", dir.sub("link").c_str()));

    struct Row {
        std::string path;
        char as_root;
        char as_user;
    };
    const std::vector<Row> rows = {
        {dir.sub("readable"), 1, 1},
        {dir.sub("secret"), 1, 0},
        {dir.sub("open_dir"), 1, 1},
        {dir.sub("closed_dir"), 1, 0},
        {dir.sub("fifo"), 1, 1},  // no writer: answered at once
        {dir.sub("link"), 1, 1},
        {dir.sub("dangling"), 0, 0},
        {dir.sub("missing"), 0, 0},
        {"", 0, 0},
        {"/dev/null", 1, 1},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs root to ask as both users";

    for (bool as_user : {false, true}) {
        int results[2];
        ASSERT_EQ(0, pipe(results));
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(results[0]);
            alarm(20);  // a path that blocks ends the child instead of the run
            if (as_user && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) _exit(1);
            for (const Row& row : rows) {
                char c = static_cast<char>(path_ok(row.path.c_str()));
                if (write(results[1], &c, 1) != 1) _exit(2);
            }
            _exit(0);
        }
        close(results[1]);
        std::string got;
        char c;
        while (read(results[0], &c, 1) == 1) got += c;
        close(results[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_EQ(0, support::exit_code(status)) << (as_user ? "as user" : "as root");
        ASSERT_EQ(rows.size(), got.size());
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].path + (as_user ? " as user" : " as root"));
            EXPECT_EQ(as_user ? rows[i].as_user : rows[i].as_root, got[i]);
        }
    }
}

TEST(Msleep, ZeroReturnsAtOnce) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(0, msleep(0));
    EXPECT_LT(seconds_since(start), 0.5);
}

// At least the time asked for; the upper bound only catches a wait gone wrong.
TEST(Msleep, WaitsAtLeastTheTimeAsked) {
    for (int ms : {1, 20, 999, 1000, 1500}) {
        SCOPED_TRACE(ms);
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        EXPECT_EQ(0, msleep(ms));
        double waited = seconds_since(start);
        EXPECT_GE(waited, ms / 1000.0);
        EXPECT_LT(waited, ms / 1000.0 + 5.0);
    }
}

namespace {
void on_alarm(int) {}
}  // namespace

// A wait longer than an int of microseconds holds really waits (until a
// signal ends it: the failed wait is reported).
TEST(Msleep, LongWaitUntilInterrupted) {
    std::string got = support::child_result([] {
        support::StderrCapture err;
        struct sigaction sa {};
        sa.sa_handler = on_alarm;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
        itimerval timer{};
        timer.it_value.tv_usec = 200000;
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        setitimer(ITIMER_REAL, &timer, nullptr);
        int r = msleep(INT_MAX);
        bool waited = seconds_since(start) >= 0.15;
        return "returned " + std::to_string(r) + (waited ? "" : " early") + "\n" + err.text();
    });
    EXPECT_EQ(std::string("returned -1\nselect: ") + strerror(EINTR) + "\n", got);
}

TEST(Msleep, NegativeTimeFails) {
    testing::internal::CaptureStderr();
    int r = msleep(-1);
    std::string text = testing::internal::GetCapturedStderr();
    EXPECT_EQ(-1, r);
    EXPECT_EQ(std::string("select: ") + strerror(EINVAL) + "\n", text);
}
