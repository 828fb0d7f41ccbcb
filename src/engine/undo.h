// Taking a run's renewals back, in the reverse of the run's order of
// writes, so that a power cut at any moment leaves every field the run's
// value or the old one and the date the run's, the old one or a stand-in
// that is expired whenever the old date is: first the dates (where a
// sector boundary cuts one, in the run's three flushed steps, a stand-in
// head, the old tail, the old head), flushed; then the values, flushed.
// A renewal is undone only where the record still holds, in each renewal
// field and its date, the value the run wrote or the old one; then, under
// the record's lock and from a fresh read, the old values go back and
// every other byte stays as it is now. The front lists the renewals and
// takes each one step on for each sweep, in undosweeps' order; the next
// undo finishes what a cut left.
#pragma once

#include "expiry/renewalfields.h"
#include "records/userlock.h"
#include "records/users.h"

#include <cstdint>
#include <string>

// A renewal to take back: its record and its renewal fields before the
// run (old) and as the run wrote them (now).
struct undoentry {
    int64_t record;
    renewalvalues old, now;
};

// The steps of an undo; check only reads, for a dry run.
enum undostep { undostandin, undotail, undodate, undovalues, undocheck };
constexpr undostep undosweeps[] = {undostandin, undotail, undodate, undovalues};

// Why a record is left as it is, for the front to say.
enum leftkind { notleft, leftlocked, leftgone, leftfield, leftdate };
struct undoleft {
    leftkind kind = notleft;
    const char *field = "";              // leftfield: holds neither value
    int64_t holds = 0, run = 0, old = 0; // its value, the run's, the old
    DATE date{};                         // leftdate: the date it holds
};
// Why record u, read afresh, may not be undone now (notleft when it may);
// after the dates (datesdone) its date must be the old one.
undoleft undoleftof(const USERS &u, const undoentry &e, bool datesdone);

// What a step did to a renewal.
struct undostepped {
    undoleft left;
    bool changed = false; // a write reached it; with check, one would
    bool done = false;    // its old values are on the file
    std::string name;     // its name as read; "" when none was
};

// The user base being undone.
struct undowriter {
    int fd = -1; // open for reading and writing
    lockwaits waits;
    std::string failure; // why a call failed; "" while none did
};

// Whether step k has anything to do for a renewal of record x that is
// neither left nor done.
bool undowants(undostep k, int64_t x);

// Takes e one step on, under its record's lock (none with check) and from
// a fresh read, into r. False when a call failed (w.failure says so).
bool undoonestep(undowriter &w, const undoentry &e, undostep k, undostepped &r);

// Flushes the user base after the sweep of step k. False, w.failure
// saying so, when the flush fails.
bool undoflushed(undowriter &w, undostep k);
