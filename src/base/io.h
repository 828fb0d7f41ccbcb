// Whole reads and writes on a descriptor: every caller's one loop. EINTR
// is retried; a call that makes no progress ends a write with EIO.
// Async-signal-safe: a signal handler may use writeall.
#pragma once

#include <cstddef>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

// Reads up to len bytes, stopping early only at the end of the file. Gives
// how many arrived, or -1 with errno saying why.
ssize_t readall(int fd, void *p, size_t len);
ssize_t preadall(int fd, void *p, size_t len, off_t off);

// Writes every byte. False, errno saying why, when not all of them went out.
bool writeall(int fd, const void *p, size_t len);
bool pwriteall(int fd, const void *p, size_t len, off_t off);

// Opens name in folder dir (AT_FDCWD: the current one) with flags, and
// O_NONBLOCK, so that a FIFO in its place cannot stall the open, cleared
// again once it is open; keeps it only when it is a regular file. st gets
// its status. -1, errno saying why: EINVAL for a file that is not regular
// (st then says what it is).
int openregular(int dir, const char *name, int flags, struct stat &st,
                mode_t mode = 0);

// Opens folder name in folder dir (AT_FDCWD: the current one) to read its
// entries; closedir closes it. nullptr, errno saying why, when it cannot.
DIR *openfolder(int dir, const char *name);

// Opens /dev/null for reading and writing on each of descriptors 0, 1 and
// 2 that is closed, so that no file opened later becomes one of them and
// takes what is meant for standard output. Called first thing in main;
// false when one is closed and cannot be opened, and nothing is safe to do.
bool fillclosedstandard();

// A new unnamed file for reading and writing in $TMPDIR (an absolute
// path), or /tmp: gone when it is closed. -1, errno saying why, when none
// can be made there.
int opentempfile();
