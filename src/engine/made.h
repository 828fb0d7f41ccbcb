// The renewals a pass made, kept in record order for their dates: the
// newest piece in memory, the pieces before it in an unnamed temporary
// file outside the BBS folder, so that a run holds a piece however many
// users it renews.
#pragma once

#include "expiry/renewalfields.h"
#include "records/users.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

// A renewal the pass made: its values are written, its date is still to
// be. The date goes in steps where a sector boundary cuts it.
enum datestep {
    dateasstored, // the date as it was read under the lock
    datestandin,  // the first 7 bytes a stand-in's (still expired)
    datetail,     // and the last 2 the new date's
    datenew,      // the new date whole: the renewal is made
    dateleft,     // another program changed the record: left as it is
};
struct renewalmade {
    int32_t x; // the record
    DATE was;  // its date as it was read under the lock
    uint8_t step;
    renewalvalues now; // the renewal values it was given, its new date too
};

constexpr size_t madepiece = 4096; // renewals a piece
struct madelist {
    std::vector<renewalmade> piece; // the newest, not yet in the file
    int fd = -1;        // the file; -1 while there is none, -2: none to be
    int64_t infile = 0; // renewals in the file
};
// Adds r. A full piece goes to the file; where the file cannot be made or
// written, the pieces stay in memory.
void addmade(madelist &l, const renewalmade &r);
int64_t madecount(const madelist &l);
// Closes the file.
void dropmade(madelist &l);

// Each renewal in turn, to look at or change: after a change the caller
// sets changed, and the piece goes back to the file once the cursor moves
// past it, or at endmade.
struct madecursor {
    madelist *l;
    std::vector<renewalmade> buf{}; // the piece of the file read last
    int64_t first = -1;             // its first renewal; -1 for none
    int64_t at = 0;                 // the renewal nextmade gives next
    bool changed = false;           // buf is to be written back
    int error = 0;                  // the errno of a failed read or write
};
// The next renewal, or nullptr at the end or when the file failed
// (c.error).
renewalmade *nextmade(madecursor &c);
// Writes back what changed. False, errno set, when the file failed.
bool endmade(madecursor &c);
