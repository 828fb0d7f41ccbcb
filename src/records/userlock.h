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
// A restore or a configuration change holds a read lock on it.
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
