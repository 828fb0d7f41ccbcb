// The clock that measures how long things take.
#pragma once

// Seconds on the monotonic clock, which no change of the date moves.
double monotonic();
