// Start and end: the program's directory, the supported test modes, the
// fault-signal message, and the summary at the end.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "library.h"

namespace {

namespace fs = std::filesystem;
using support::ending;

class Lifecycle : public support::StateTest {};

// A scratch directory with files of given size and mode.
class Scratch {
  public:
    Scratch() {
        char tmpl[] = "/tmp/lifecycle_test.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    ~Scratch() { fs::remove_all(dir_); }
    // Creates missing parent directories, so "bin/prog" also makes bin. The chmod comes after the
    // write because the umask limits the mode of a new file; it sets the given bits exactly.
    std::string file(const std::string& name, const std::string& content, mode_t mode) const {
        std::string p = dir_ + "/" + name;
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << content;
        chmod(p.c_str(), mode);
        return p;
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

// The owner's execute bit decides: 0700 passes, while 0655 fails although group and others may
// execute. A link is judged by its target; a directory fails despite its 0755.
TEST_F(Lifecycle, CheckExeWantsANonEmptyRegularFileTheOwnerCanRun) {
    Scratch s;
    std::string good = s.file("good", "#!/bin/sh\n", 0755);
    symlink(good.c_str(), (s.dir() + "/link").c_str());
    mkdir((s.dir() + "/dir").c_str(), 0755);
    struct {
        std::string path;
        int expected;
    } const rows[] = {
        {good, 0},
        {s.file("owner-only", "x", 0700), 0},
        {s.file("empty", "", 0755), -1},
        {s.file("not-executable", "x", 0644), -1},
        {s.file("group-executable", "x", 0655), -1},
        {s.dir() + "/link", 0},
        {s.dir() + "/dir", -1},
        {s.dir() + "/missing", -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(r.expected, check_exe(r.path.c_str()));
    }
}

// check_path changes the working directory: each row runs in a child and
// reports the directory it ended in and what is left of argv[0].
std::string path_case(const std::string& argv0, const char* path, const std::string& start) {
    return support::child_result([&] {
        if (path != nullptr)
            setenv("PATH", path, 1);
        else
            unsetenv("PATH");
        if (chdir(start.c_str()) != 0) return std::string("chdir");
        // check_path shortens argv[0] in place, so it gets a writable, zero-terminated copy.
        std::vector<char> arg(argv0.begin(), argv0.end());
        arg.push_back('\0');
        char* argv[] = {arg.data(), nullptr};
        check_path(1, argv);
        return fs::current_path().string() + " " + argv[0];
    });
}

// The working directory becomes the directory of the program that runs
// (here the unit tests' own), however argv[0] names it and whatever the
// working directory and PATH hold: a program of the same name in the
// working directory or on PATH is not taken for it. argv[0] keeps its
// directory part cut off.
TEST_F(Lifecycle, CheckPathGoesToTheRunningProgramsDirectory) {
    Scratch s;
    const std::string d = s.dir();
    // Two decoys: bin/prog can be found through PATH, here/prog in the starting directory. Taking
    // either one would show as d/bin or d/here in the first part of the result, where self is
    // expected.
    s.file("bin/prog", "#!/bin/sh\n", 0755);
    s.file("here/prog", "x", 0755);
    const std::string self = fs::read_symlink("/proc/self/exe").parent_path().string();
    std::string pathlist = d + "/none:" + d + "/bin";
    struct {
        const char* what;
        std::string argv0;
        const char* path;
        std::string start;
        // The final directory, a blank, then argv[0] as left: "./prog" leaves ".", while a name
        // without a slash stays whole.
        std::string expected;
    } const rows[] = {
        {"absolute path", d + "/bin/prog", nullptr, "/", self + " " + d + "/bin"},
        {"relative path", "./prog", nullptr, d + "/here", self + " ."},
        {"bare name shadowed in the working directory", "prog", pathlist.c_str(), d + "/here", self + " prog"},
        {"bare name from PATH", "prog", pathlist.c_str(), "/", self + " prog"},
        {"bare name found nowhere", "nothing", nullptr, "/", self + " nothing"},
        {"unreachable directory", "/nonexistent/prog", nullptr, "/", self + " /nonexistent"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.expected, path_case(r.argv0, r.path, r.start));
    }
}

// test_modes is a set of bits; the rows give 1 for connectivity, 2 for online and 4 for offline,
// so 6 lists online and offline. A flag of -1 asks for a mode, and the test ends if its bit is
// missing: 3 with offline at -1 gives exit 96.
TEST_F(Lifecycle, UnsupportedModeEndsWith96ListingTheSupportedOnes) {
    struct {
        int modes, on, off, conn;
        const char* expected;  // empty: the test goes on
    } const rows[] = {
        {7, -1, 0, 0, ""},
        {4, 0, -1, 0, ""},
        {4, -1, 0, 0, "\"zarvel current test modes supported: offline(-f)\""},
        {3, 0, -1, 0, "\"zarvel current test modes supported: online(-l) connectivity(-n)\""},
        {6, 0, 0, -1, "\"zarvel current test modes supported: online(-l) offline(-f)\""},
        {0, -1, 0, 0, "\"zarvel current test modes supported:\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.modes);
        // The globals are set inside the lambda, which runs in a child, so this process keeps its
        // own values. The result starts with "returned" or with "exit" and the code, followed by
        // what went to standard error.
        std::string out = ending([&r] {
            test_modes = r.modes;
            online = r.on;
            offline = r.off;
            connectivity = r.conn;
            check_testmodes();
        });
        if (r.expected[0] == '\0')
            EXPECT_EQ("returned\n", out);
        else
            EXPECT_EQ(std::string("exit 96\nZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 FATAL: ") + r.expected + "\n", out);
    }
}

// A test name is text, not a format: "%s%n" must come out unchanged in all three places where the
// name appears. Read as a format, %s would fetch an argument nobody passed and %n would write
// through one.
TEST_F(Lifecycle, ModeListIsData) {
    snprintf(test_name_buf, sizeof test_name_buf, "%s", (std::string(70, 'n') + "%s%n").c_str());
    std::string out = ending([] {
        test_modes = 4;
        check_testmodes();
    });
    std::string list = "\"" + std::string(70, 'n') + "%s%n current test modes supported: offline(-f)\"";
    EXPECT_EQ("exit 96\nZEPHtolm." + std::string(70, 'n') + "%s%n.0 <stamp> " + std::string(70, 'n') +
                  "%s%n cpu-unit0 FATAL: " + list + "\n",
              out);
}

// The signal number shows twice, in the exit code and in brackets after the text: SIGILL, 4, gives
// exit 104 and "illegal instruction(4)". SIGUSR1 stands for signals without a text of their own.
TEST_F(Lifecycle, FaultSignalIsAFatalMessageWith100PlusTheSignal) {
    struct {
        int sig;
        const char* text;
    } const rows[] = {
        {SIGILL, "illegal instruction"},  {SIGTRAP, "trace trap"},
        {SIGFPE, "arithmetic exception"}, {SIGBUS, "bus error"},
        {SIGSEGV, "segmentation violation"}, {SIGSYS, "bad argument to system call"},
        {SIGUSR1, "unknown exception signal"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.sig);
        EXPECT_EQ("exit " + std::to_string(100 + r.sig) + "\nZEPHtolm.zarvel.0 <stamp> zarvel cpu-unit0 FATAL: \"" +
                      r.text + "(" + std::to_string(r.sig) + ")\"\n" + "cleanups 1",
                  ending([&r] {
                      try {
                          exception(r.sig);
                      } catch (const support::Exited& e) {
                          // Exited is thrown in place of a real exit, so the count can still be
                          // printed here; the rethrow lets ending report the code. A count of 1
                          // rules out both a skipped and a repeated clean_up.
                          fprintf(stderr, "cleanups %d", clean_up_calls);
                          throw;
                      }
                  }));
    }
}

// Both ways in give the same code; unlike in exception, the signal number does not enter it.
TEST_F(Lifecycle, FinishRunsCleanUpAndExitsWith98) {
    for (bool from_signal : {true, false}) {
        SCOPED_TRACE(from_signal);
        EXPECT_EQ("exit 98\ncleanups 1", ending([from_signal] {
                      try {
                          if (from_signal)
                              finish_sig(SIGINT);
                          else
                              finish();
                      } catch (const support::Exited&) {
                          fprintf(stderr, "cleanups %d", clean_up_calls);
                          throw;
                      }
                  }));
    }
}

// The error count alone decides the exit code: 0 without errors, otherwise 93. With run_on_error
// at 0, one error is "with errors" and three are "too many"; at -1 it adds a remark, but only if
// there were errors.
TEST_F(Lifecycle, SummaryAndExitCodeAtTheEnd) {
    struct {
        int errors, roe;
        const char* expected;
    } const rows[] = {
        {0, 0, "exit 0\n\"zarvel: Stopped successfully.\"\n"},
        {1, 0, "exit 93\n\"zarvel: Stopped with errors.\"\n"},
        {2, -1, "exit 93\n\"zarvel: Stopped with errors.\" (run_on_error exit)\n"},
        {3, 0, "exit 93\n\"zarvel: Stopped with too many errors!\"\n"},
        {0, -1, "exit 0\n\"zarvel: Stopped successfully.\"\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected);
        EXPECT_EQ(r.expected, ending([&r] {
                      verbose = -1;
                      test_error = r.errors;
                      run_on_error = r.roe;
                      test_end();
                  }));
    }
}

TEST_F(Lifecycle, EndDeliversHeldLinesAfterTheSummary) {
    EXPECT_EQ("exit 0\n\"zarvel: Stopped successfully.\"\nsecond\nfirst\nsaved 0", ending([] {
                  verbose = -1;
                  // A nonzero xgrab_lock starts the hold: the INFO lines go to msgsave_p instead
                  // of being printed. Setting it back to 0 prints nothing by itself; test_end
                  // delivers the lines, newest first.
                  xgrab_lock = -1;
                  tolm_message(0, CONSOLE, nullptr, 0, "dropped\n");  // not emitted during the hold
                  tolm_message(0, INFO, nullptr, 0, "first");
                  tolm_message(0, INFO, nullptr, 0, "second");
                  xgrab_lock = 0;
                  for (int i = 0; i < msgsave_count; ++i) {  // keep the text only, for the comparison
                      // The text starts 8 bytes into each saved record, and the bytes before it
                      // must stay as they are. The 6 skips "INFO: ", memmove allows source and
                      // target to overlap, and the added 1 moves the terminating zero too.
                      char* text = strstr(msgsave_p[i] + 8, "INFO: ") + 6;
                      memmove(msgsave_p[i] + 8, text, strlen(text) + 1);
                  }
                  try {
                      test_end();
                  } catch (const support::Exited&) {
                      fprintf(stderr, "saved %d", msgsave_count);
                      throw;
                  }
              }));
}

}  // namespace
