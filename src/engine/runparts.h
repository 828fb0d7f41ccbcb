// What the engine's own files share: the report formatter and the texts
// of the failures both report, and the wait for a record's lock within
// the run's budget.
#pragma once

#include "engine/run.h"
#include "records/userlock.h"

#include <string>

std::string formatted(const char *format, ...)
    __attribute__((format(printf, 1, 2)));

// The failures both the pass and the writes of the dates report, with
// the record and the reason.
extern const char readfault[];
extern const char recordlockfault[];

// One try at record x's lock. While another program holds it and the
// waits allow it (10 s a record, 60 s a run), waits a moment first and
// sets wait: the caller then tries again. Signals are not held meanwhile.
lockresult trylock(runstate &s, int32_t x, bool &wait);

// Counts record x as left locked for the next run.
void leftlocked(runstate &s, int32_t x);

// The first of a renewal's writes, for record x read afresh as fresh
// under its lock: the renewal values now, the date left as stored; the
// renewal is remembered with now for its date. False, s.failure saying
// so, when they did not reach the file; they are then put back where the
// file still takes writes.
bool writevalues(runstate &s, int32_t x, const USERS &fresh,
                 const renewalvalues &now);

// Counts record x as changed by another program during the run.
void leftchanged(runstate &s, int32_t x);

// Waits for record x's lock within the run's budget, a stop cutting the
// wait short: lockheld, lockbusy when it stayed locked, or lockfailed
// (errno saying why).
lockresult waitlock(runstate &s, int32_t x);
