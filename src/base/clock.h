// The clock that measures how long things take.
#pragma once

#include <cstdint>

// Seconds on the monotonic clock, which no change of the date moves.
double monotonic();

// Whole ticks of the PC's timer, at 1,573,040 a day, since the monotonic
// clock read origin.
int32_t ticks(double origin);
