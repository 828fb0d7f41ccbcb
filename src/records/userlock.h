// Locks on the user base, as the BBS's own nodes take them: open file
// description locks (F_OFD_SETLK), which DOS emulators map DOS record
// locks onto, and which classic POSIX record locks conflict with. Never
// flock(2): an emulator takes a blocking flock around its own I/O, and
// ours would stall every node.
#pragma once

#include <cstdint>
#include <string>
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

// The holder as a message names it: "a run, an undo or an in-place
// restore", "a restore, a backup or a config set", or "another program"
// with "(process N)" where it is known; "" for no one.
std::string holdertext(const lockholder &h);
