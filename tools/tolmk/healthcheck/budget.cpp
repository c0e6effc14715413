/*
 * Checks before a run that LIMIT can hold the sweep. The timeout is settled first, since it sets
 * how long a hang takes to tell, and that time counts once for the sweep and once more for each
 * retest. An exact fit passes.
 */
#include "budget.h"

#include <stdio.h>

#include "sweep/deadline.h"
#include "sweep/options.h"

namespace tolmk::healthcheck {

double timeout_in_force(const Settings& s) {
    if (s.timeout) return static_cast<double>(*s.timeout);
    // The pass count and size of the zarvel options; options the sweep
    // would refuse are said when it starts, the defaults count here.
    SweepOptions o;
    std::string ignored;
    // The refusal's text is dropped and o replaced whole, so nothing a failed check wrote into it
    // counts.
    if (!check_zarvel_args(zarvel_options(s), o, ignored)) o = SweepOptions{};
    return default_timeout(o);
}

bool budget_fits(const Settings& s, std::string& error) {
    const double timeout = timeout_in_force(s);
    std::optional<double> duration;
    if (s.duration) duration = static_cast<double>(*s.duration);
    const double needed = sweep_time_needed(duration, timeout, static_cast<unsigned>(s.retest));
    if (needed <= static_cast<double>(s.limit)) return true;
    // For the message alone: the part of hang_time beyond the timeout, so the printed terms add
    // up.
    const double tell = hang_time(timeout) - timeout;
    char buf[512];
    snprintf(buf, sizeof buf,
             "LIMIT=%lu s cannot hold a hang found at the end of the sweep and its retests: DURATION %g + "
             "(1 + RETEST %lu) x (TIMEOUT %g%s + %g s to tell a hang) + %g s to start and end = %g s; raise LIMIT, or "
             "lower DURATION, TIMEOUT or RETEST",
             s.limit, duration.value_or(0), s.retest, timeout, s.timeout ? "" : " (the sweep's default)", tell,
             sweep_start_and_end, needed);
    error = buf;
    return false;
}

}  // namespace tolmk::healthcheck
