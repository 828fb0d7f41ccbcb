/*
 * Takes, queries and releases byte-range locks on the user base without blocking, and paces the
 * retries. The functions that take or release a lock go through setlock; after lockbusy a caller
 * asks waitagain or waitwithinrun, which sleep briefly or refuse another try. The lockwaits passed
 * along carries the time spent from one call to the next.
 */
#include "records/userlock.h"

#include "base/clock.h"
#include "records/users.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>

static lockresult setlock(int fd, short type, off_t start, off_t len)
{
    // Open file description locks require l_pid to be 0, which the zeroed struct provides.
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
        return lockheld;
    // POSIX lets a conflicting lock be reported with either errno.
    return errno == EAGAIN || errno == EACCES ? lockbusy : lockfailed;
}

lockresult lockrun(int fd, bool write)
{
    return setlock(fd, write ? F_WRLCK : F_RDLCK, runlockbyte, 1);
}

lockresult lockrecord(int fd, int64_t x)
{
    return setlock(fd, F_WRLCK, recordat(x), usersize);
}

void unlockrecord(int fd, int64_t x)
{
    // Unlocking must not overwrite the errno of an earlier failure.
    int e = errno;
    setlock(fd, F_UNLCK, recordat(x), usersize);
    errno = e;
}

// Asks with cmd whether a lock of type on the run-lock byte could be
// taken; fl gets the answer.
static bool asklock(int fd, int cmd, short type, struct flock &fl)
{
    fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = runlockbyte;
    fl.l_len = 1;
    return fcntl(fd, cmd, &fl) == 0;
}

// F_GETLK where the kernel has no open file description locks; both name
// the process of a classic lock, and neither that of one of ours
lockholder runlockholder(int fd, bool write)
{
    short type = write ? F_WRLCK : F_RDLCK;
    struct flock fl;
    if (!asklock(fd, F_OFD_GETLK, type, fl) && !asklock(fd, F_GETLK, type, fl))
        return {holdernone, 0};
    // An open file description lock is reported with l_pid -1, which becomes 0 here.
    pid_t pid = fl.l_pid > 0 ? fl.l_pid : 0;
    if (fl.l_type == F_UNLCK)
        return {holdernone, 0};
    if (fl.l_start != runlockbyte || fl.l_len != 1)
        return {holderother, pid};
    return {fl.l_type == F_WRLCK ? holderwriter : holderreader, pid};
}

lockresult lockpiece(int fd, off_t start, off_t len)
{
    return setlock(fd, F_RDLCK, start, len);
}

void unlockpiece(int fd, off_t start, off_t len)
{
    int e = errno;
    setlock(fd, F_UNLCK, start, len);
    errno = e;
}

off_t lockedfrom(int fd, off_t start, off_t len)
{
    struct flock fl = {};
    fl.l_type = F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type == F_UNLCK)
        return start;
    // A lock that begins before the piece is clipped to it: one at 500 with start 1016 gives 1016.
    return fl.l_start > start ? fl.l_start : start;
}

// Waits a moment and counts it.
static void waitamoment(lockwaits &w)
{
    double before = monotonic();
    timespec pause = {0, 5000000};
    nanosleep(&pause, nullptr);
    // The measured time is counted, as nanosleep can overrun or be cut short by a signal.
    double d = monotonic() - before;
    w.one += d;
    w.all += d;
}

bool waitagain(lockwaits &w)
{
    // Only the wait for the lock at hand is reset; once all reaches 60 seconds, each later call
    // refuses without sleeping.
    if (w.one >= recordwait || w.all >= runwait) {
        w.one = 0;
        return false;
    }
    waitamoment(w);
    return true;
}

bool waitwithinrun(lockwaits &w)
{
    if (w.all >= runwait) {
        w.one = 0;
        return false;
    }
    waitamoment(w);
    return true;
}

void donewaiting(lockwaits &w)
{
    w.one = 0;
}
