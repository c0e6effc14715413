/*
 * Checks processor binding against the running kernel: a binding is read back, a mask of several
 * processors reports none, and bad requests are refused. Bodies that change the affinity run in a
 * child and return 0 or the number of the step that failed. The refusals run in the test runner
 * itself, since each fails before any mask is set.
 */
#include <errno.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libtest/testinfo.h"
#include "platform.h"
#include "process.h"

namespace {

// Bodies run in a child so that binding changes stay out of the test runner.
using support::in_child;

// Goes through the whole range because online numbers can have gaps: with 0-3,8 online the result
// is 8. With none it is -1.
int last_online_cpu() {
    int last = -1;
    for (int i = 0; i < 4096; ++i)
        if (p_online(i, P_STATUS) == P_ONLINE) last = i;
    return last;
}

}  // namespace

TEST(ProcessorBind, BindThenQueryReportsTheProcessor) {
    int cpu = last_online_cpu();
    ASSERT_GE(cpu, 0);
    EXPECT_EQ(0, in_child([cpu] {
                  int prev = -5;
                  if (processor_bind(P_PID, P_MYID, cpu, &prev) != 0) return 1;
                  // -5 is neither a processor nor PBIND_NONE, so an output left unwritten is
                  // noticed.
                  int now = -5;
                  if (processor_bind(P_PID, getpid(), PBIND_QUERY, &now) != 0) return 2;
                  if (now != cpu) return 3;
                  if (sched_getcpu() != cpu) return 4;
                  return 0;
              }));
}

TEST(ProcessorBind, WideMaskIsNotBound) {
    EXPECT_EQ(0, in_child([] {
                  cpu_set_t all;
                  CPU_ZERO(&all);
                  for (int i = 0; i < CPU_SETSIZE; ++i)
                      if (p_online(i, P_STATUS) == P_ONLINE) CPU_SET(i, &all);
                  if (CPU_COUNT(&all) < 2) return 0;  // a one-processor machine is always bound
                  if (sched_setaffinity(0, sizeof all, &all) != 0) return 1;
                  int now = -5;
                  if (processor_bind(P_PID, P_MYID, PBIND_QUERY, &now) != 0) return 2;
                  return now == PBIND_NONE ? 0 : 3;
              }));
}

TEST(ProcessorBind, Refusals) {
    // The two bad processors fail the range check before the kernel is asked; 0x3fffffff is above
    // any pid Linux gives out.
    struct Case {
        const char* what;
        int idtype, id, cpu, err;
    } cases[] = {
        {"processor not configured", P_PID, P_MYID, 1 << 20, EINVAL},
        {"negative processor", P_PID, P_MYID, -7, EINVAL},
        {"no such process", P_PID, 0x3fffffff, PBIND_QUERY, ESRCH},
        {"id type other than P_PID", P_PGID, P_MYID, PBIND_QUERY, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        errno = 0;
        int obind = 0;
        EXPECT_EQ(-1, processor_bind(c.idtype, c.id, c.cpu, &obind));
        EXPECT_EQ(c.err, errno);
    }
}
