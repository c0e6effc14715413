// zarvel: checks the data paths of one processor. See zarvel(1).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "zarvel.h"
#include "zarvel_version.h"

namespace {

// The argument kinds of each of zarvel's message ids, for the library's
// check of the texts it would use as formats.
const char* message_kinds(int msgid) {
    const std::string_view* args = zarvel::message_args(msgid);
    return args != nullptr ? args->data() : nullptr;
}

// Whoever started the test may have left it conditions under which no run
// can succeed: SIGCHLD ignored (the tools' exit statuses are then lost, and
// waitpid fails), or a standard descriptor closed (the first file opened
// then takes its number, and a tool's output or a message line lands in
// the wrong file).
void sane_start() {
    signal(SIGCHLD, SIG_DFL);
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    pid_t mypid = getpid();
    sane_start();

    set_func_name("main");
    snprintf(versionid_buf, sizeof versionid_buf, "%s", ZARVEL_VERSION);
    versionid = versionid_buf;
    snprintf(test_name_buf, sizeof test_name_buf, "zarvel");
    test_name = test_name_buf;
    snprintf(subtest_name, sizeof subtest_name, "main");
    snprintf(device_name_buf, sizeof device_name_buf, "%s0", zarvel::DEVICE_PREFIX);
    device_name = device_name_buf;
    test_modes = 7;
    init_options();
    set_message_kinds(message_kinds);

    test_init(argc, argv, process_args, routine_usage, test_options_msg);

    if (getuid() != 0) tolm_fatal(zarvel::exit_code::REFUSED, nullptr, zarvel::msg::NOT_SUPERUSER);
    tolm_message(0, VERBOSE, nullptr, zarvel::msg::STARTING);
    errno = 0;

    bind_to_processor(mypid);
    apply_defaults();
    report_settings();
    int result = run_subtests();

    tolm_message(0, VERBOSE, nullptr, zarvel::msg::SUBTESTS_DONE);
    unlock_processor();
    // A failed subtest ends the test with its result, without a summary.
    if (result != 0) exit(result);
    test_end();
}
