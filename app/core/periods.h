#pragma once

#include <chrono>

namespace lumivane {

// The fixed periods of connecting and telemetry. Tests shorten them through the seam below.
struct ConnectionPeriods
{
    std::chrono::milliseconds stagePolling{500};
    std::chrono::milliseconds speedSampling{3000};
    std::chrono::milliseconds speedFeed{300};
    std::chrono::milliseconds serverChangePause{1000};
};

ConnectionPeriods connectionPeriods();
void setConnectionPeriodsForTesting(const ConnectionPeriods &periods);

} // namespace lumivane
