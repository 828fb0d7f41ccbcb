// A library preloaded into a program under test that makes its system calls
// on one file fail for real. Set in the environment:
//   FAULT_CALL   pread, pwrite, read, write, fsync, close or open
//   FAULT_AT     the call of that kind on the file that goes wrong (from 1)
//   FAULT_MODE   fail (default), eintr, or short (half the bytes)
//   FAULT_ERRNO  the errno of a failure, by number (default EIO)
//   FAULT_TIMES  how many calls in a row go wrong; 0: all from FAULT_AT on
//   FAULT_FILE   the file's name, any letter case (default users.bbs)
//   FAULT_LOG    a file that gets one line per call that went wrong
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

namespace
{

long calls = 0;

const char *setting(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool watchedname(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return strcasecmp(base, setting("FAULT_FILE", "users.bbs")) == 0;
}

bool watchedfd(int fd)
{
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len <= 0)
        return false;
    path[len] = '\0';
    return watchedname(path);
}

void logfault(const char *call, const char *mode)
{
    const char *log = getenv("FAULT_LOG");
    if (log == nullptr)
        return;
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    char line[128];
    int len = snprintf(line, sizeof line, "%s %ld %s\n", call, calls, mode);
    if (write(fd, line, static_cast<size_t>(len)) < 0) {
    }
    ::close(fd);
}

// What to do with this call: 0 go on, 'f' fail, 'e' EINTR, 's' short.
int decide(const char *call, bool watched)
{
    if (!watched || strcmp(call, setting("FAULT_CALL", "")) != 0)
        return 0;
    calls++;
    long at = atol(setting("FAULT_AT", "1"));
    long times = atol(setting("FAULT_TIMES", "1"));
    if (calls < at || (times > 0 && calls >= at + times))
        return 0;
    const char *mode = setting("FAULT_MODE", "fail");
    logfault(call, mode);
    if (strcmp(mode, "eintr") == 0)
        return 'e';
    if (strcmp(mode, "short") == 0)
        return 's';
    return 'f';
}

// Carries out a failure; false when the call should go ahead.
bool failed(int what)
{
    if (what == 'e') {
        errno = EINTR;
        return true;
    }
    if (what == 'f') {
        errno = atoi(setting("FAULT_ERRNO", "5"));
        return true;
    }
    return false;
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

size_t shortened(int what, size_t count)
{
    return what == 's' && count > 1 ? count / 2 : count;
}

} // namespace

extern "C" {

ssize_t pread(int fd, void *buf, size_t count, off_t off)
{
    int what = decide("pread", watchedfd(fd));
    if (failed(what))
        return -1;
    static auto real = next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
    return real(fd, buf, shortened(what, count), off);
}
ssize_t pread64(int fd, void *buf, size_t count, off_t off)
{
    return pread(fd, buf, count, off);
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t off)
{
    int what = decide("pwrite", watchedfd(fd));
    if (failed(what))
        return -1;
    static auto real =
        next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    return real(fd, buf, shortened(what, count), off);
}
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t off)
{
    return pwrite(fd, buf, count, off);
}

ssize_t read(int fd, void *buf, size_t count)
{
    int what = decide("read", watchedfd(fd));
    if (failed(what))
        return -1;
    static auto real = next<ssize_t (*)(int, void *, size_t)>("read");
    return real(fd, buf, shortened(what, count));
}

ssize_t write(int fd, const void *buf, size_t count)
{
    int what = decide("write", watchedfd(fd));
    if (failed(what))
        return -1;
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    return real(fd, buf, shortened(what, count));
}

int fsync(int fd)
{
    if (failed(decide("fsync", watchedfd(fd))))
        return -1;
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int close(int fd)
{
    bool watched = watchedfd(fd);
    static auto real = next<int (*)(int)>("close");
    if (failed(decide("close", watched))) {
        int e = errno;
        real(fd); // the descriptor is gone either way, as after EIO
        errno = e;
        return -1;
    }
    return real(fd);
}

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    if (failed(decide("open", watchedname(path))))
        return -1;
    static auto real = next<int (*)(const char *, int, ...)>("open");
    return real(path, flags, mode);
}
int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    return open(path, flags, mode);
}
}
