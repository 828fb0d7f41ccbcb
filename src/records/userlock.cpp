#include "records/userlock.h"

#include "records/users.h"

#include <cerrno>
#include <fcntl.h>

static lockresult setlock(int fd, short type, off_t start, off_t len)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    if (fcntl(fd, F_OFD_SETLK, &fl) == 0)
        return lockheld;
    return errno == EAGAIN || errno == EACCES ? lockbusy : lockfailed;
}

lockresult lockrun(int fd, bool write)
{
    return setlock(fd, write ? F_WRLCK : F_RDLCK, runlockbyte, 1);
}

lockresult lockrecord(int fd, int64_t x)
{
    return setlock(fd, F_WRLCK, static_cast<off_t>(x) * usersize, usersize);
}

void unlockrecord(int fd, int64_t x)
{
    int e = errno;
    setlock(fd, F_UNLCK, static_cast<off_t>(x) * usersize, usersize);
    errno = e;
}
