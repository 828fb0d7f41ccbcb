/*
 * Gathers partial reads and writes into whole ones, and opens files and folders so that a failed
 * check leaves no descriptor open. The four public transfer calls share two loops and differ only
 * in the offset they pass, where -1 stands for the descriptor's own position. An opener that
 * closes after a failure saves errno first, since close may overwrite it.
 */
#include "base/io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// off < 0: the descriptor's own position.
static ssize_t readsome(int fd, char *p, size_t len, off_t off)
{
    return off < 0 ? read(fd, p, len) : pread(fd, p, len, off);
}

static ssize_t writesome(int fd, const char *p, size_t len, off_t off)
{
    return off < 0 ? write(fd, p, len) : pwrite(fd, p, len, off);
}

static ssize_t readloop(int fd, void *p, size_t len, off_t off)
{
    char *s = static_cast<char *>(p);
    size_t got = 0;
    while (got < len) {
        // With len 10 and a first read of 4, the next call asks for 6 bytes at off + 4; without an
        // offset the kernel moves the position itself.
        ssize_t r = readsome(fd, s + got, len - got,
                             off < 0 ? off : off + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        // An error hides the count of bytes that arrived before it, though they are in p already.
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

static bool writeloop(int fd, const void *p, size_t len, off_t off)
{
    const char *s = static_cast<const char *>(p);
    size_t done = 0;
    while (done < len) {
        ssize_t r = writesome(fd, s + done, len - done,
                              off < 0 ? off : off + static_cast<off_t>(done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0) {
            errno = EIO; // no progress: the device took nothing
            return false;
        }
        done += static_cast<size_t>(r);
    }
    return true;
}

ssize_t readall(int fd, void *p, size_t len)
{
    return readloop(fd, p, len, -1);
}

ssize_t preadall(int fd, void *p, size_t len, off_t off)
{
    return readloop(fd, p, len, off);
}

bool writeall(int fd, const void *p, size_t len)
{
    return writeloop(fd, p, len, -1);
}

bool pwriteall(int fd, const void *p, size_t len, off_t off)
{
    return writeloop(fd, p, len, off);
}

int openregular(int dir, const char *name, int flags, struct stat &st,
                mode_t mode)
{
    int fd = openat(dir, name, flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    // st.st_mode is looked at only once fstat has filled st.
    int e = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
    int fl = e == 0 ? fcntl(fd, F_GETFL) : 0;
    if (e == 0 && (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0))
        e = errno;
    if (e == 0)
        return fd;
    close(fd);
    errno = e;
    return -1;
}

bool fillclosedstandard()
{
    // Going upward keeps every lower number open, so the lowest free one is fd itself.
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        int got = open("/dev/null", O_RDWR | O_NOCTTY); // the lowest free one
        if (got != fd) {
            if (got >= 0)
                close(got);
            return false;
        }
    }
    return true;
}

DIR *openfolder(int dir, const char *name)
{
    int fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dp = fd < 0 ? nullptr : fdopendir(fd);
    // Once fdopendir succeeds the stream owns fd, so it is closed here only on failure.
    if (dp == nullptr && fd >= 0) {
        int e = errno;
        close(fd);
        errno = e;
    }
    return dp;
}

int opentempfile()
{
    const char *dir = getenv("TMPDIR");
    if (dir == nullptr || *dir != '/')
        dir = "/tmp";
    int fd = open(dir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
    // Only a file system or kernel without O_TMPFILE leads on to a named file; any other error is
    // final.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR))
        return fd;
    std::string name = std::string(dir) + "/.renewguard-XXXXXX";
    fd = mkostemp(name.data(), O_CLOEXEC);
    // mkostemp has put the real name into the string, so this removes the file just made.
    if (fd >= 0)
        unlink(name.c_str());
    return fd;
}
