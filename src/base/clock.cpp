/*
 * Reads the monotonic clock as seconds and scales the time since an origin to ticks.
 */
#include "base/clock.h"

#include <ctime>

double monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) +
           static_cast<double>(now.tv_nsec) / 1e9;
}

int32_t ticks(double origin)
{
    // The cast drops the fraction: one second is 18.2 ticks and gives 18.
    return static_cast<int32_t>((monotonic() - origin) * 1573040.0 / 86400.0);
}
