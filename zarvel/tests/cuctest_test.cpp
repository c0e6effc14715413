// The CUC subtest's pieces and the bound tool runners, with the real tools.
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <functional>
#include <vector>

#include "pattern.h"
#include "platform.h"
#include "support.h"

namespace {

class Cuc : public zt::Fixture {
  protected:
    void TearDown() override {
        processor_bind_call = sys_processor_bind;
        snprintf(pathnm, sizeof pathnm, "/tmp/");
        zt::Fixture::TearDown();
    }
    // A pattern file of n bytes, written by gen_pat_file.
    std::string pattern(const std::string& name, int n) {
        std::string p = path(name);
        EXPECT_EQ(0, gen_pat_file(p.c_str(), n, 0));
        return p;
    }
};

// No child of this process is left, running or unreaped.
void expect_no_children() {
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(Cuc, WorkFileNames) {
    struct Case {
        int cpu;
        const char* p;
        const char* c;
    };
    const Case cases[] = {{0, "/tmp/zarvel.00.P", "/tmp/zarvel.00.C"},
                          {5, "/tmp/zarvel.05.P", "/tmp/zarvel.05.C"},
                          {12, "/tmp/zarvel.12.P", "/tmp/zarvel.12.C"},
                          {123, "/tmp/zarvel.123.P", "/tmp/zarvel.123.C"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpu);
        EXPECT_EQ(0, format_work_names(c.cpu));
        EXPECT_STREQ(c.p, pf_name);
        EXPECT_STREQ(c.c, cf_name);
    }
    EXPECT_STREQ("/tmp/zarvel.123.Z", zf_name);
    EXPECT_STREQ("/tmp/zarvel.123.U", uf_name);
}

TEST_F(Cuc, WorkFileNamesThatDoNotFitAreRefused) {
    // Cut to 49 characters, the four names would be one file.
    snprintf(test_name_buf, sizeof test_name_buf, "%s", std::string(40, 'z').c_str());
    EXPECT_EQ(-1, format_work_names(0));
    snprintf(test_name_buf, sizeof test_name_buf, "%s", std::string(37, 'z').c_str());
    EXPECT_EQ(0, format_work_names(0));  // "/tmp/" + 37 + ".00.P" is 49
}

TEST_F(Cuc, PatternFileHoldsExactlySizeBytes) {
    for (int size : {1024, 128 * 1024, 3 * 1024 * 1024}) {
        SCOPED_TRACE(size);
        std::string p = path("P");
        zt::spit(p, std::string(5 * 1024 * 1024, 'x'));  // an old, longer file is truncated
        EXPECT_EQ(0, gen_pat_file(p.c_str(), size, 0));
        std::string data = zt::slurp(p);
        ASSERT_EQ(static_cast<size_t>(size), data.size());
        std::vector<char> expected(static_cast<size_t>(size));
        fill_pattern(expected.data(), expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), data.begin()));
    }
}

// Whatever sits at the name is removed and a new file of ours made there:
// a link's target, a FIFO, a file with a second link keep what they hold.
TEST_F(Cuc, PatternFileReplacesWhateverIsAtItsName) {
    struct Row {
        const char* what;
        int (*plant)(const std::string& name, const std::string& target);
    } const rows[] = {
        {"link", [](const std::string& n, const std::string& t) { return symlink(t.c_str(), n.c_str()); }},
        {"hard link", [](const std::string& n, const std::string& t) { return link(t.c_str(), n.c_str()); }},
        {"FIFO", [](const std::string& n, const std::string&) { return mkfifo(n.c_str(), 0666); }},
        {"empty directory", [](const std::string& n, const std::string&) { return mkdir(n.c_str(), 0777); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string target = path("target"), name = path("P");
        zt::spit(target, "keep");
        ASSERT_EQ(0, row.plant(name, target));
        EXPECT_EQ(0, gen_pat_file(name.c_str(), 1024, 0));
        EXPECT_EQ("keep", zt::slurp(target));
        struct stat st {};
        ASSERT_EQ(0, lstat(name.c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(1u, st.st_nlink);
        EXPECT_EQ(1024u, zt::slurp(name).size());
        unlink(name.c_str());
    }
}

// Something that cannot be removed from the name (a directory with a file
// in it) ends the test as a pattern file that cannot be made.
TEST_F(Cuc, PatternFileNameThatCannotBeFreedEndsWith3) {
    std::string name = path("P");
    ASSERT_EQ(0, mkdir(name.c_str(), 0777));
    zt::spit(name + "/inside", "x");
    EXPECT_EXIT(gen_pat_file(name.c_str(), 1024, 0), testing::ExitedWithCode(3), "");
}

TEST_F(Cuc, MissingToolEndsTheTest) {
    const char* tools[] = {"compress", "no-such-tool", "cmp", ""};
    EXPECT_EXIT(bin_probe("/usr/bin/", tools), testing::ExitedWithCode(5), "");
    EXPECT_EXIT(bin_probe(nullptr, tools), testing::ExitedWithCode(2), "");
    EXPECT_EQ(0, bin_probe(bin_path, bin_list));
}

TEST_F(Cuc, RoundTripAndCompare) {
    int cpu = zt::some_cpu();
    std::string p = pattern("P", 64 * 1024), z = path("Z"), u = path("U"), c = path("C");
    EXPECT_EQ(0, compress_it(cpu, p.c_str(), z.c_str()));
    EXPECT_LT(0u, zt::slurp(z).size());
    EXPECT_EQ(0, uncompress_it(cpu, z.c_str(), u.c_str()));
    EXPECT_EQ(zt::slurp(p), zt::slurp(u));
    EXPECT_EQ(0, compare_it(cpu, p.c_str(), u.c_str(), c.c_str()));
    EXPECT_EQ("", zt::slurp(c));

    // One byte flipped: cmp -l lists it (offset from 1, octal values).
    std::string data = zt::slurp(u);
    data[100] = static_cast<char>(data[100] ^ 0x01);
    zt::spit(u, data);
    EXPECT_EQ(1, compare_it(cpu, p.c_str(), u.c_str(), c.c_str()));
    std::string listing = zt::slurp(c);
    EXPECT_NE(std::string::npos, listing.find("101")) << listing;
    expect_no_children();
}

TEST_F(Cuc, AnExistingOutputFileIsTruncated) {
    int cpu = zt::some_cpu();
    std::string p = pattern("P", 1024), c = path("C");
    zt::spit(c, std::string(10000, 'x'));
    EXPECT_EQ(0, compare_it(cpu, p.c_str(), p.c_str(), c.c_str()));
    EXPECT_EQ("", zt::slurp(c));
}

// A link planted at the name of a tool's output (which the runner opens by
// name, the test having made the file itself before): the file it points at
// is kept and the test ends. (The pattern file replaces a link: below.)
TEST_F(Cuc, FilesAreNotWrittenThroughALink) {
    int cpu = zt::some_cpu();
    std::string p = pattern("P", 1024);
    struct {
        const char* what;
        const char* name;
        int code;
        std::function<void(const char*)> write;
    } const rows[] = {
        // The child cannot open its output (8004, exit 3); the parent then
        // reports the tool's status 3 (8005) and ends with 4.
        {"tool output", "Z", 4, [&](const char* at) { compress_it(cpu, p.c_str(), at); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::string target = path(std::string("target-") + r.name), link = path(r.name);
        zt::spit(target, "keep");
        ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
        EXPECT_EXIT(r.write(link.c_str()), testing::ExitedWithCode(r.code), "");
        EXPECT_EQ("keep", zt::slurp(target));
    }
}

TEST_F(Cuc, CmpTroubleEndsTheTest) {
    int cpu = zt::some_cpu();
    std::string p = pattern("P", 1024);
    std::string missing = path("missing"), c = path("C");
    EXPECT_EXIT(compare_it(cpu, p.c_str(), missing.c_str(), c.c_str()), testing::ExitedWithCode(4), "");
}

int refuse_query_of_others(int idtype, int id, int processorid, int* obind) {
    if (processorid == PBIND_QUERY && id != P_MYID && id != getpid()) {
        errno = EPERM;
        return -1;
    }
    return sys_processor_bind(idtype, id, processorid, obind);
}

TEST_F(Cuc, FailedBindingQueryReturns22AndReapsTheChild) {
    processor_bind_call = refuse_query_of_others;
    int cpu = zt::some_cpu();
    std::string p = pattern("P", 1024), c = path("C"), z = path("Z");
    testing::internal::CaptureStderr();
    EXPECT_EQ(22, compare_it(cpu, p.c_str(), p.c_str(), c.c_str()));
    EXPECT_EQ(22, compress_it(cpu, p.c_str(), z.c_str()));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("processor_bind(QUERY) failed: Operation not permitted\n")) << err;
    expect_no_children();
    // The tools ran to their end before the runners returned.
    EXPECT_LT(0u, zt::slurp(z).size());
    // data_test marks a runner's failure with 0x40.
    format_work_names(cpu);
    snprintf(pf_name, sizeof pf_name, "%s", p.c_str());
    snprintf(zf_name, sizeof zf_name, "%s", z.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(22 | 0x40, data_test(cpu));
    testing::internal::GetCapturedStderr();
    expect_no_children();
}

void on_alarm(int) {}

TEST_F(Cuc, InterruptedWaitsDoNotBreakThePass) {
    // A handler without SA_RESTART, firing every millisecond while the
    // runners wait for their tools.
    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &sa, &old));
    itimerval every_ms{{0, 1000}, {0, 1000}}, off{};
    int cpu = zt::some_cpu();
    std::string p = pattern("P", 4 * 1024 * 1024), z = path("Z"), u = path("U"), c = path("C");
    setitimer(ITIMER_REAL, &every_ms, nullptr);
    int r1 = compress_it(cpu, p.c_str(), z.c_str());
    int r2 = uncompress_it(cpu, z.c_str(), u.c_str());
    int r3 = compare_it(cpu, p.c_str(), u.c_str(), c.c_str());
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(0, r1);
    EXPECT_EQ(0, r2);
    EXPECT_EQ(0, r3);
    EXPECT_EQ(zt::slurp(p), zt::slurp(u));
    expect_no_children();
}

TEST_F(Cuc, RemoveEmAndCleanUp) {
    const char* names[] = {"P", "Z", "U", "C"};
    char* bufs[] = {pf_name, zf_name, uf_name, cf_name};
    auto make = [&] {
        for (int i = 0; i < 4; ++i) {
            snprintf(bufs[i], WORK_NAME_BUF, "%s", path(names[i]).c_str());
            zt::spit(bufs[i], "x");
        }
    };
    auto count = [&] {
        int n = 0;
        for (char* b : bufs) n += access(b, F_OK) == 0;
        return n;
    };
    make();
    remove_em();
    EXPECT_EQ(0, count());
    // Some files missing: rm complains, the DEBUG line is sent, and the
    // test goes on.
    zt::spit(pf_name, "x");
    debug = -1;
    testing::internal::CaptureStderr();
    remove_em();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, count());
    EXPECT_NE(std::string::npos, err.find("r_pid ")) << err;

    for (int mode : {RETAIN_SAVE, RETAIN_ONERROR}) {
        make();
        cpuopts.retain = mode;
        clean_up();
        EXPECT_EQ(4, count()) << "retain " << mode;
    }
    cpuopts.retain = RETAIN_PURGE;
    clean_up();
    EXPECT_EQ(0, count());
    expect_no_children();
}

}  // namespace
