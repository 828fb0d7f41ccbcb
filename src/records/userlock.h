// Locks on the user base, as the BBS's own nodes take them: open file
// description locks (F_OFD_SETLK), which DOS emulators map DOS record
// locks onto, and which classic POSIX record locks conflict with. Never
// flock(2): an emulator takes a blocking flock around its own I/O, and
// ours would stall every node.
#pragma once

#include <cstdint>
#include <sys/types.h>

// The byte a run holds a write lock on for as long as it works, far past
// any record (and not 2^32, which an emulator uses for DOS share modes).
// A run, an undo and an in-place restore hold a write lock on it; a
// restore, a backup and a change of the configuration a read lock.
constexpr off_t runlockbyte = static_cast<off_t>(1) << 62;

enum lockresult { lockheld, lockbusy, lockfailed };

// Takes the run lock on the open user base fd without waiting: a write
// lock for a run, a read lock for a restore or a change of the
// configuration. lockfailed leaves errno saying why.
lockresult lockrun(int fd, bool write);

// Takes a write lock on record x without waiting.
lockresult lockrecord(int fd, int64_t x);
// Gives record x's lock back.
void unlockrecord(int fd, int64_t x);

// Who holds a lock that keeps the run lock from being taken.
enum holderkind {
    holdernone,   // no one, now
    holderwriter, // a write lock on the run-lock byte alone: one of ours
    holderreader, // a read lock on it alone: one of ours
    holderother,  // another program's lock over more of the file
};
struct lockholder {
    holderkind kind;
    pid_t pid; // the holder's process, where the kernel tells it; else 0
};

// Asks the kernel which lock on the open user base fd keeps the run lock
// (a write lock with write, else a read lock) from being taken: one lock
// of those that stand in its way.
lockholder runlockholder(int fd, bool write);

// Takes a read lock on the len bytes from start without waiting, and
// gives it back: for a copy of whole records that no node is writing.
lockresult lockpiece(int fd, off_t start, off_t len);
void unlockpiece(int fd, off_t start, off_t len);
// Where in the len bytes from start a lock that keeps a read lock out
// begins; start when the kernel cannot tell.
off_t lockedfrom(int fd, off_t start, off_t len);

// How long a lock that another program holds is waited for: a node holds
// one for milliseconds, so at most recordwait seconds for one record (or
// piece) and runwait in all; after that each locked one gets one try.
constexpr double recordwait = 10.0;
constexpr double runwait = 60.0;
struct lockwaits {
    double one = 0; // seconds waited for the lock at hand
    double all = 0; // and for every lock so far
};
// After a try that found a lock busy: whether the waits allow another
// try, and if so a moment waited first. The next lock starts its own
// wait once this gives false, or with donewaiting after a lock taken.
bool waitagain(lockwaits &w);
void donewaiting(lockwaits &w);
// The same within what is left of runwait alone, with no limit for the
// lock at hand: for one come back to once all else is done.
bool waitwithinrun(lockwaits &w);
