// What every writer of renewal dates shares, a run and an undo of one: the
// steps in which a date that a sector boundary cuts reaches the disk, each
// of which reads as an expired date whatever the other part holds, and the
// wait for a record's lock.
#pragma once

#include "engine/made.h"
#include "records/userlock.h"
#include "records/users.h"

#include <cstddef>
#include <cstdint>

// The head of one date (its bytes before the cut) and the tail of another.
DATE spliced(const DATE &head, const DATE &tail);

// The bytes [at, upto) of the date that step to writes, for a date that a
// sector boundary cuts (cut) or another: the stand-in's head, then the
// tail, then the head; a date no boundary cuts goes whole in one step.
void stepbytes(datestep to, bool cut, size_t &at, size_t &upto);

// Record x's lock, waited for while another program holds it and the
// waits w allow it, a stop cutting the wait short: lockheld; lockbusy when
// it stayed locked; lockfailed, errno saying why.
lockresult waitrecordlock(int fd, int64_t x, lockwaits &w);
