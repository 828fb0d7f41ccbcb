#include "records/users.h"

#include "records/io.h"
#include "records/locate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Why an open file is no user base; 0 when it is one.
static int notbase(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return EACCES;
    return 0;
}

// Checks the file just opened as fd and makes its reads block; gives fd,
// or -1 with errno saying why, closing it.
static int checkbase(int fd)
{
    if (fd < 0)
        return -1;
    struct stat st;
    int flags = fcntl(fd, F_GETFL);
    int e = fstat(fd, &st) != 0 ? errno : notbase(st);
    if (e == 0 && (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0))
        e = errno;
    if (e != 0) {
        close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// O_NONBLOCK: a FIFO in the user base's place must not stall the open
int openbase(const located &at, bool write)
{
    return checkbase(
        openlocated(at, (write ? O_RDWR : O_RDONLY) | O_NONBLOCK));
}

void attachusers(userfile &f, int fd)
{
    f.fd = fd;
    f.pos = 0;
    f.bufpos = 0;
    f.buflen = 0;
}

// Fills the read-ahead block from f.pos. False when the read failed.
static bool refill(userfile &f)
{
    f.bufpos = f.pos;
    ssize_t got = preadall(f.fd, f.buf, sizeof f.buf, f.bufpos);
    f.buflen = got < 0 ? 0 : static_cast<size_t>(got);
    return got >= 0;
}

static bool inblock(const userfile &f)
{
    return f.pos >= f.bufpos &&
           f.pos + usersize <= f.bufpos + static_cast<off_t>(f.buflen);
}

readresult readuser(userfile &f, USERS &u)
{
    if (!inblock(f)) {
        if (!refill(f))
            return readfailed;
        if (!inblock(f))
            return readend;
    }
    memcpy(&u, f.buf + (f.pos - f.bufpos), sizeof u);
    f.pos += usersize;
    return readfull;
}

void seekuser(userfile &f, int32_t x)
{
    f.pos = static_cast<off_t>(x) * usersize;
}

bool writepart(userfile &f, int32_t x, const USERS &u, size_t from, size_t to)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&u);
    return pwriteall(f.fd, p + from, to - from,
                     static_cast<off_t>(x) * usersize +
                         static_cast<off_t>(from));
}

void keepread(userfile &f, int32_t x, const USERS &u)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&u);
    off_t at = static_cast<off_t>(x) * usersize;
    off_t lo = std::max(at, f.bufpos);
    off_t hi = std::min(at + usersize, f.bufpos + static_cast<off_t>(f.buflen));
    if (lo < hi)
        memcpy(f.buf + (lo - f.bufpos), p + (lo - at),
               static_cast<size_t>(hi - lo));
}
