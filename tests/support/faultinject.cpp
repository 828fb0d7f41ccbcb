// A library preloaded into a program under test that makes its system calls
// on one file fail for real. Set in the environment:
//   FAULT_CALL   pread, pwrite, read, write, fsync, fdatasync, close or open
//                (open and openat, but not an O_PATH open; copy_file_range
//                counts as a pread of its source and a write to its target)
//   FAULT_AT     the call of that kind on the file that goes wrong (from 1)
//   FAULT_MODE   fail (default); eintr; short (half the bytes); count (no
//                fault, only the log line); kill (SIGKILL instead of the
//                call); cut (a write goes as far as the first page boundary
//                inside it, as the kernel may leave it, then SIGKILL);
//                append (another program appends the file FAULT_APPEND to
//                the watched file just before the call); stop (SIGSTOP, then
//                the call, once the process goes on); signal (the signal
//                FAULT_SIGNAL, by number, then the call); hardlink or
//                symlink (an open only: the watched file is replaced by a
//                hard link to, or a symbolic link to, FAULT_TARGET just
//                before the open, as a link swapped in between a lookup
//                and its open); shortfail (half the bytes, and the next
//                call of the kind on the file, which carries on with the
//                rest, fails)
//   FAULT_ERRNO  the errno of a failure, by number (default EIO)
//   FAULT_TIMES  how many calls in a row go wrong; 0: all from FAULT_AT on
//   FAULT_FILE   the file's name, any letter case (default users.bbs), or
//                a shell pattern of it ("#* (deleted)" is an unnamed file)
//   FAULT_LOG    a file that gets one line per call that went wrong
//   FAULT_NOTMPFILE  when set, every open of an unnamed file (O_TMPFILE)
//                fails with EOPNOTSUPP, as on a file system without them
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

namespace
{

long calls = 0;
bool failnext = false; // the call after a shortfail fails

const char *setting(const char *name, const char *fallback)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : fallback;
}

bool watchedname(const char *path)
{
    const char *base = strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    return fnmatch(setting("FAULT_FILE", "users.bbs"), base, FNM_CASEFOLD) == 0;
}

// A descriptor opened with O_PATH only names a file: no call of interest
// is ever made on it.
bool watchedfd(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) != 0)
        return false;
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

// What to do with this call: 0 go on, 'f' fail, 'e' EINTR, 's' short, 'c'
// cut, 'a' append, 'h' a hard link or 'l' a symbolic link swapped in.
int decide(const char *call, bool watched)
{
    if (!watched || strcmp(call, setting("FAULT_CALL", "")) != 0)
        return 0;
    calls++;
    if (failnext) {
        failnext = false;
        logfault(call, "fail");
        return 'f';
    }
    long at = atol(setting("FAULT_AT", "1"));
    long times = atol(setting("FAULT_TIMES", "1"));
    if (calls < at || (times > 0 && calls >= at + times))
        return 0;
    const char *mode = setting("FAULT_MODE", "fail");
    logfault(call, mode);
    if (strcmp(mode, "count") == 0)
        return 0;
    if (strcmp(mode, "eintr") == 0)
        return 'e';
    if (strcmp(mode, "short") == 0)
        return 's';
    if (strcmp(mode, "shortfail") == 0) {
        failnext = true;
        return 's';
    }
    if (strcmp(mode, "kill") == 0)
        raise(SIGKILL);
    if (strcmp(mode, "stop") == 0 || strcmp(mode, "signal") == 0) {
        raise(mode[0] == 's' && mode[1] == 't'
                  ? SIGSTOP
                  : atoi(setting("FAULT_SIGNAL", "15")));
        return 0;
    }
    if (strcmp(mode, "cut") == 0)
        return 'c';
    if (strcmp(mode, "append") == 0)
        return 'a';
    if (strcmp(mode, "hardlink") == 0 || strcmp(mode, "symlink") == 0)
        return mode[0] == 'h' ? 'h' : 'l';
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

// Appends the file FAULT_APPEND to the file open as fd.
void appendto(int fd)
{
    char link[64], path[4096], chunk[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t len = readlink(link, path, sizeof path - 1);
    if (len <= 0)
        return;
    path[len] = '\0';
    int from = ::open(setting("FAULT_APPEND", "/dev/null"), O_RDONLY);
    int to = ::open(path, O_WRONLY | O_APPEND);
    ssize_t r;
    while (from >= 0 && to >= 0 &&
           (r = ::read(from, chunk, sizeof chunk)) > 0) {
        if (::write(to, chunk, static_cast<size_t>(r)) != r)
            break;
    }
    ::close(from);
    ::close(to);
}

// Puts a link to FAULT_TARGET in place of path in folder dir: a hard link
// for 'h', a symbolic link for 'l'.
void swapin(int what, int dir, const char *path)
{
    if (what != 'h' && what != 'l')
        return;
    const char *target = setting("FAULT_TARGET", "/dev/null");
    unlinkat(dir, path, 0);
    if (what == 'h')
        linkat(AT_FDCWD, target, dir, path, 0);
    else
        symlinkat(target, dir, path);
}

template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

size_t shortened(int what, size_t count)
{
    return what == 's' && count > 1 ? count / 2 : count;
}

// The bytes of a write at off that come before the first page boundary
// inside it: what a kill in the middle of the write can leave.
size_t uptopage(off_t off, size_t count)
{
    off_t page = sysconf(_SC_PAGESIZE);
    off_t boundary = (off / page + 1) * page;
    return boundary < off + static_cast<off_t>(count)
               ? static_cast<size_t>(boundary - off)
               : count;
}

} // namespace

extern "C" {

ssize_t pread(int fd, void *buf, size_t count, off_t off)
{
    int what = decide("pread", watchedfd(fd));
    if (failed(what))
        return -1;
    if (what == 'a')
        appendto(fd);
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
    if (what == 'c') {
        if (real(fd, buf, uptopage(off, count), off) < 0) {
        }
        raise(SIGKILL);
    }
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

// A copy in the kernel is a pread of the file it copies from and a write
// to the file it copies to.
ssize_t copy_file_range(int in, off_t *inat, int out, off_t *outat,
                        size_t count, unsigned flags)
{
    int reading = decide("pread", watchedfd(in));
    if (failed(reading))
        return -1;
    if (reading == 'a')
        appendto(in);
    int what = decide("write", watchedfd(out));
    if (failed(what))
        return -1;
    count = shortened(reading, count);
    static auto real =
        next<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>(
            "copy_file_range");
    return real(in, inat, out, outat, shortened(what, count), flags);
}

int fsync(int fd)
{
    if (failed(decide("fsync", watchedfd(fd))))
        return -1;
    static auto real = next<int (*)(int)>("fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    if (failed(decide("fdatasync", watchedfd(fd))))
        return -1;
    static auto real = next<int (*)(int)>("fdatasync");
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
    int what = decide("open", watchedname(path));
    if (failed(what))
        return -1;
    swapin(what, AT_FDCWD, path);
    static auto real = next<int (*)(const char *, int, ...)>("open");
    return real(path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    int what = (flags & O_PATH) == 0 ? decide("open", watchedname(path)) : 0;
    if (failed(what))
        return -1;
    swapin(what, dir, path);
    if ((flags & O_TMPFILE) == O_TMPFILE && getenv("FAULT_NOTMPFILE")) {
        errno = EOPNOTSUPP;
        return -1;
    }
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    return real(dir, path, flags, mode);
}
int openat64(int dir, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
    return openat(dir, path, flags, mode);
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
