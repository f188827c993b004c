/*
 * Keeps one process-wide set of periods and hands out copies, so a replacement affects only later
 * reads.
 */
#include "app/core/periods.h"

namespace lumivane {
namespace {

ConnectionPeriods &current()
{
    static ConnectionPeriods periods;
    return periods;
}

} // namespace

ConnectionPeriods connectionPeriods()
{
    return current();
}

void setConnectionPeriodsForTesting(const ConnectionPeriods &periods)
{
    current() = periods;
}

} // namespace lumivane
