// What the engine's own files share: the report formatter, and the wait
// for a record's lock within the run's budget.
#pragma once

#include "records/userlock.h"
#include "engine/run.h"

#include <string>

std::string formatted(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// One try at record x's lock. While another program holds it and the
// waits allow it (10 s a record, 60 s a run), waits a moment first and
// sets wait: the caller then tries again. Signals are not held meanwhile.
lockresult trylock(runstate &s, int32_t x, bool &wait);

// Counts record x as left locked for the next run.
void leftlocked(runstate &s, int32_t x);
