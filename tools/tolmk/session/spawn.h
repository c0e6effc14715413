// The one way tolmk starts a process: argv[0] looked up as execvp does (a
// name without '/' is searched in PATH, or in the C library's default path
// when PATH is unset), standard input, output and error where asked, its
// own process group or not, and always default signal dispositions and an
// empty signal mask, whatever tolmk inherited. Whether exec succeeded is
// known when spawn() returns (a close-on-exec pipe carries the errno).
//
// With die_with_parent the child gets SIGKILL when tolmk dies (also when
// tolmk was already gone by the time the child asked for it), so a killed
// kernel leaves no test blocked on its queue. The request is tied to the
// thread that starts the child: call spawn() from a thread that lives as
// long as the child (main's, or a SpawnPool's starter). Not for signal
// handlers.
//
// The child shares tolmk's memory until it execs (clone with CLONE_VM and
// CLONE_VFORK, the calling thread held meanwhile): nothing of tolmk is
// copied, so a start costs the same however large tolmk has grown. The
// sanitizer builds, whose checks cannot follow a child onto another stack,
// fork instead.
#ifndef TOLMK_SESSION_SPAWN_H
#define TOLMK_SESSION_SPAWN_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolmk {

struct SpawnRequest {
    std::vector<std::string> argv;  // argv[0] is the program
    int stdin_fd = -1;              // -1: tolmk's own
    int stdout_fd = -1;
    int stderr_fd = -1;
    bool own_process_group = false;
    bool die_with_parent = true;
    // The one processor the child may run on, -1 for tolmk's own set. Set
    // before the exec, whatever tolmk's own set is (a sweep started under
    // taskset); a processor the kernel refuses leaves the child on
    // tolmk's set, for the program to find out.
    int cpu = -1;
    // >= 0: the program is this descriptor (checked by the caller), run by
    // execveat(fd, "", AT_EMPTY_PATH); argv[0] is then only its name. The
    // child clears close-on-exec on it, so that a script's interpreter can
    // open it (/dev/fd/N).
    int exec_fd = -1;
};

struct Spawned {
    pid_t pid = -1;  // > 0 when the program runs
    int error = 0;   // errno of the step that failed (exec, or the start: EAGAIN when no
                     // more processes can be made)
    bool exec_failed = false;  // the program itself could not be run
    std::string reason;  // "cannot run PROG: ..." when it does not run
};

Spawned spawn(const SpawnRequest& request);

// tolmk's exit code for a program that did not run: 127 not found, 126
// otherwise.
int exit_code_for_spawn_error(int error);

}  // namespace tolmk

#endif
