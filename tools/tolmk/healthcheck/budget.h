// The health check's time budget: LIMIT must hold DURATION and a hang
// found at its very end with every one of its retests, or a hang would be
// cut short by the limit instead of told (sweep/deadline.h,
// sweep_time_needed). Settings that cannot fit are refused.
#ifndef TOLMK_HEALTHCHECK_BUDGET_H
#define TOLMK_HEALTHCHECK_BUDGET_H

#include <string>

#include "settings.h"

namespace tolmk::healthcheck {

// The seconds an instance may go without progress: TIMEOUT, or the
// sweep's own default for the zarvel options in force.
double timeout_in_force(const Settings& s);

// False with the arithmetic in error when LIMIT cannot hold the sweep.
bool budget_fits(const Settings& s, std::string& error);

}  // namespace tolmk::healthcheck

#endif
