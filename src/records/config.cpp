#include "base/io.h"
#include "records/inform.h"
#include "records/locate.h"
#include "records/users.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Opens config.dat for reading: a regular file of one name only, and
// never an open that a FIFO left in its place could stall. at.st says what
// was found.
static int openconfig(located &at)
{
    if (!locate(AT_FDCWD, "config.dat", at))
        return -1;
    struct stat st;
    int fd = openplain(at, O_RDONLY, true, st);
    int e = errno;
    at.st = st;
    release(at);
    errno = e;
    return fd;
}

bool loadconfig(inform &n)
{
    located at;
    return loadconfig(n, at);
}

bool loadconfig(inform &n, located &at)
{
    int fd = openconfig(at);
    if (fd < 0)
        return false;
    inform got;
    memset(&got, 0, sizeof got);
    ssize_t len = readall(fd, &got, sizeof got);
    if (len < 0) {
        // a half-read configuration would renew users with zeros
        int e = errno;
        close(fd);
        errno = e;
        return false;
    }
    close(fd);
    memcpy(&n, &got, static_cast<size_t>(len));
    return true;
}

std::string userspath(const inform &n)
{
    return fieldtext(n.path) + "\\users.bbs";
}

int16_t textnumber(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool neg = *s == '-';
    if (*s == '+' || *s == '-')
        s++;
    uint16_t v = 0; // wraps modulo 65536, as the 16-bit fields store it
    for (; *s >= '0' && *s <= '9'; s++)
        v = static_cast<uint16_t>(v * 10 + (*s - '0'));
    return static_cast<int16_t>(neg ? static_cast<uint16_t>(-v) : v);
}
