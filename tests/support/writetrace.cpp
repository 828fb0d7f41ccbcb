// A library preloaded into a program under test that records, in the file
// WRITETRACE_FILE names, every call by which the program changed a file's
// bytes or length, flushed a file or a folder, or changed a name, in the
// order it made them (tracefile.h has the layout): enough to rebuild what
// a disk may hold after a power cut at any moment of the run. Only calls
// that succeeded are recorded, with what they did (a short write with the
// bytes it wrote). A call that changed files in a way the trace cannot
// say is recorded as unmodelled, and a trace that cannot be written ends
// the program with SIGABRT: a trace is whole or the test fails.
#include "tracefile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// Finds the next definition of name after this library in the search order, so a wrapper reaches
// the C library's function and not itself. F must be the exact type of that function, as the cast
// checks nothing.
template <typename F> F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Held from a call to the end of its entry, so that the trace has the
// order the calls took effect in; recursive, for a signal handler that
// writes while its thread is in a call.
pthread_mutex_t order = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// One of these lives from before the real call until the wrapper returns, and its destructor lets
// the lock go on every return path. The wrapper fills e right after the real call and copies it
// back to errno last, because the stat, open and write calls made while recording may set errno
// themselves.
struct held {
    int e = 0; // the call's errno, which recording must not change
    held()
    {
        pthread_mutex_lock(&order);
    }
    ~held()
    {
        pthread_mutex_unlock(&order);
    }
};

// Asked again on each call. With the variable unset or empty a wrapper goes straight to the real
// function, taking no lock and making no entry.
bool tracing()
{
    const char *f = getenv("WRITETRACE_FILE");
    return f != nullptr && *f != '\0';
}

[[noreturn]] void broken(const char *why)
{
    // The real write is used because this library's own write would try to record the message if
    // descriptor 2 were a regular file, and with a trace that fails would end up here again.
    static auto realwrite =
        next<ssize_t (*)(int, const void *, size_t)>("write");
    std::string text =
        std::string("writetrace: ") + why + ": " + strerror(errno) + "\n";
    // The empty body only uses the result: the program aborts next, whether or not the message got
    // out.
    if (realwrite(2, text.data(), text.size()) < 0) {
    }
    abort();
}

// Appends one entry to the trace, opened afresh each time so that no
// descriptor of ours can be closed or taken over by the program.
void record(uint32_t kind, uint32_t flags, traceid a, traceid b, int64_t off,
            int64_t len, const std::string &name, const std::string &name2,
            const void *data = nullptr, size_t datalen = 0)
{
    // These must be the real open and write. Through the wrappers each entry would itself be
    // recorded, which would make another entry, without end.
    static auto realopen = next<int (*)(const char *, int, ...)>("open");
    static auto realwrite =
        next<ssize_t (*)(int, const void *, size_t)>("write");
    tracehead h = {};
    h.magic = tracemagic;
    h.kind = kind;
    h.flags = flags;
    h.namelen = static_cast<uint32_t>(name.size());
    h.name2len = static_cast<uint32_t>(name2.size());
    h.a = a;
    h.b = b;
    h.off = off;
    h.len = len;
    h.datalen = datalen;
    // The entry is built whole in memory as header, name, name2 and data, back to back without
    // separators. A reader can split them only by namelen, name2len and datalen in the header, so
    // those must match what is appended here.
    std::string entry(reinterpret_cast<const char *>(&h), sizeof h);
    entry += name;
    entry += name2;
    if (datalen > 0)
        entry.append(static_cast<const char *>(data), datalen);
    // O_APPEND puts each entry after the ones before it although the file is opened anew, and
    // O_CREAT lets the first entry make the file.
    int fd = realopen(getenv("WRITETRACE_FILE"),
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        broken("opening the trace");
    // A short write goes on from where it stopped: with 100 bytes to write and 60 taken, done is
    // 60 and the next round offers 40.
    for (size_t done = 0; done < entry.size();) {
        ssize_t r = realwrite(fd, entry.data() + done, entry.size() - done);
        if (r < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, since a loop that makes no progress would never
        // end.
        if (r <= 0)
            broken("writing the trace");
        done += static_cast<size_t>(r);
    }
    // Some errors show only at close, so a failure here ends the program as a failed write does.
    if (close(fd) != 0)
        broken("closing the trace");
}

// The text travels in the name field; ids, offset and length stay zero.
void unmodelled(const std::string &what)
{
    record(traceunmodelled, 0, {}, {}, 0, 0, what, "");
}

// Always true, so that it can stand last in an && chain: id is filled only when the checks before
// it passed.
bool idof(const struct stat &st, traceid &id)
{
    id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

// The file open as fd when it is a regular one.
bool regularfd(int fd, traceid &id)
{
    // Pipes, sockets, terminals and folders give false, and so does a descriptor that fstat
    // refuses. Callers then make no entry for it.
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && idof(st, id);
}

// A path split into the folder it is in and its last part.
struct place {
    std::string folder, name;
};

place split(const char *path)
{
    // Trailing slashes go first, so "a/b/" gives "a" and "b". "x" gives "." and "x", and "/x"
    // gives "/" and "x". The size test keeps "/" itself from becoming empty; it gives "/" and an
    // empty name.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return {".", p};
    return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

// The folder that holds path, looked up from dir.
bool folderof(int dir, const char *path, traceid &id)
{
    struct stat st;
    // Links in the folder part are followed, so a folder has the same id by whatever path the
    // program reached it. An absolute path makes fstatat ignore dir.
    return fstatat(dir, split(path).folder.c_str(), &st, 0) == 0 &&
           idof(st, id);
}

// Where a write of n bytes that the kernel put at the end of fd went.
int64_t appendedat(int fd, ssize_t n)
{
    // Works only right after the write and under the lock, before the program's other threads can
    // grow the file through these wrappers: if 20 bytes brought the size to 120, they went to 100.
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size - n) : -1;
}

bool appending(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && (fl & O_APPEND) != 0;
}

// Records n bytes written to fd at off (-1: where the file offset was).
void wrote(int fd, const void *p, ssize_t n, int64_t off)
{
    // Needs the lock held and the real call already made. A failed write (-1) and an empty one (0)
    // leave no entry.
    traceid id;
    if (n <= 0 || !regularfd(fd, id))
        return;
    // The call has already moved the file offset past its bytes, so the start is n back: an offset
    // of 4096 after 96 bytes means they went to 4000. This holds for O_APPEND too, as such a write
    // leaves the offset at the new end.
    if (off < 0)
        off = static_cast<int64_t>(lseek(fd, 0, SEEK_CUR)) - n;
    record(tracewrite, 0, id, {}, off, 0, "", "", p, static_cast<size_t>(n));
}

std::string gathered(const struct iovec *iov, int count, ssize_t n)
{
    // Takes whole pieces until there are at least n bytes, then cuts the surplus. Pieces of 4 and
    // 6 bytes with n = 7 give 10 bytes, cut to 7, which is what a short writev wrote. n must not
    // be negative.
    std::string bytes;
    for (int i = 0; i < count && bytes.size() < static_cast<size_t>(n); i++)
        bytes.append(static_cast<const char *>(iov[i].iov_base),
                     iov[i].iov_len);
    bytes.resize(static_cast<size_t>(n));
    return bytes;
}

void lengthnow(int fd)
{
    // The length is read back from the file and not taken from the caller's arguments, because an
    // fallocate inside the file leaves its length as it was.
    struct stat st;
    traceid id;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && idof(st, id))
        record(tracelength, 0, id, {}, 0, st.st_size, "", "");
}

bool needsmode(int flags)
{
    // O_TMPFILE includes the bit of O_DIRECTORY, so all its bits are compared. A test for != 0
    // would take a plain open of a folder for one that carries a mode.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

// An open: the file it created, or the length its O_TRUNC cut.
int traceopen(int dir, const char *path, int flags, mode_t mode)
{
    static auto real = next<int (*)(int, const char *, int, ...)>("openat");
    bool unnamed = (flags & O_TMPFILE) == O_TMPFILE;
    // An open that can neither create nor cut a file changes nothing the trace holds, so it skips
    // the lock and the lookups.
    if (!tracing() || (!unnamed && (flags & (O_CREAT | O_TRUNC)) == 0))
        return real(dir, path, flags, mode);
    held h;
    struct stat st;
    // Has to be asked before the real open, after which the file exists either way. For O_TMPFILE
    // the path names a folder and the question does not arise.
    bool existed = unnamed || fstatat(dir, path, &st, 0) == 0;
    // The name is there but what it points to is not: a symbolic link to a missing file. O_CREAT
    // then makes the file where the link points, so the folder and name in path would be wrong for
    // the entry.
    bool dangling =
        !existed && fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = real(dir, path, flags, mode);
    h.e = errno;
    traceid folder, file;
    if (fd < 0 || !regularfd(fd, file)) {
        errno = h.e;
        return fd;
    }
    if (unnamed) {
        // Here path is itself the folder, so it is looked up as it stands and not through
        // folderof, which would give its parent.
        if (fstatat(dir, path, &st, 0) == 0 && idof(st, folder))
            record(tracetmpfile, 0, folder, file, 0, 0, "", "");
        else
            unmodelled("an unnamed file in a folder gone");
    } else if ((flags & O_CREAT) != 0 && !existed) {
        if (dangling || !folderof(dir, path, folder))
            unmodelled(std::string("a file made through a link: ") + path);
        else
            record(tracecreate, 0, folder, file, 0, 0, split(path).name, "");
    } else if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
        // Reached only by a file that was there before, as a new one is empty already and needs
        // just its create entry. O_CREAT on an existing file without O_TRUNC records nothing.
        record(tracelength, 0, file, {}, 0, 0, "", "");
    }
    errno = h.e;
    return fd;
}

// Called under the lock once mkdirat succeeded, since the new folder has no id before that. If
// either lookup fails the change is still noted, as unmodelled.
void madefolder(int dir, const char *path)
{
    struct stat st;
    traceid folder, made;
    if (folderof(dir, path, folder) &&
        fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && idof(st, made))
        record(tracecreate, tracefolder, folder, made, 0, 0, split(path).name,
               "");
    else
        unmodelled(std::string("a folder gone as it was made: ") + path);
}

void linked(int dir, const char *path)
{
    struct stat st;
    traceid folder, file;
    // The new name is not followed if it is a symbolic link, so the id is that of the very object
    // the name was given to.
    if (folderof(dir, path, folder) &&
        fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && idof(st, file))
        record(tracelink, 0, folder, file, 0, 0, split(path).name, "");
    else
        unmodelled(std::string("a link gone as it was made: ") + path);
}

} // namespace

extern "C" {

// The pattern of the wrappers below: pass through when not tracing, else take the lock, make the
// real call, keep its errno, record, and put errno back. Taking the lock after the call would let
// two threads' entries land in the other order than their writes.
ssize_t write(int fd, const void *buf, size_t count)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (!tracing())
        return real(fd, buf, count);
    held h;
    ssize_t r = real(fd, buf, count);
    h.e = errno;
    wrote(fd, buf, r, -1);
    errno = h.e;
    return r;
}

ssize_t pwrite(int fd, const void *buf, size_t count, off_t off)
{
    static auto real =
        next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (!tracing())
        return real(fd, buf, count, off);
    held h;
    ssize_t r = real(fd, buf, count, off);
    h.e = errno;
    // on Linux a pwrite to a file opened O_APPEND goes to its end
    wrote(fd, buf, r, appending(fd) ? appendedat(fd, r) : off);
    errno = h.e;
    return r;
}
// Forwards to pwrite above, which does the recording, so one call makes one entry. The other 64
// forms do the same.
ssize_t pwrite64(int fd, const void *buf, size_t count, off_t off)
{
    return pwrite(fd, buf, count, off);
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    static auto real =
        next<ssize_t (*)(int, const struct iovec *, int)>("writev");
    if (!tracing())
        return real(fd, iov, count);
    held h;
    ssize_t r = real(fd, iov, count);
    h.e = errno;
    // gathered turns n into a size, so a failed call's -1 must not get there.
    if (r > 0) {
        std::string bytes = gathered(iov, count, r);
        wrote(fd, bytes.data(), r, -1);
    }
    errno = h.e;
    return r;
}

ssize_t pwritev2(int fd, const struct iovec *iov, int count, off_t off,
                 int flags)
{
    static auto real =
        next<ssize_t (*)(int, const struct iovec *, int, off_t, int)>(
            "pwritev2");
    if (!tracing())
        return real(fd, iov, count, off, flags);
    held h;
    ssize_t r = real(fd, iov, count, off, flags);
    h.e = errno;
    if (r > 0) {
        std::string bytes = gathered(iov, count, r);
        // Either the descriptor's O_APPEND or this call's RWF_APPEND sends the bytes to the end,
        // whatever off says. Otherwise an off of -1 means the current file offset to pwritev2, and
        // wrote reads -1 the same way.
        bool end = appending(fd) || (flags & RWF_APPEND) != 0;
        wrote(fd, bytes.data(), r, end ? appendedat(fd, r) : off);
    }
    errno = h.e;
    return r;
}
ssize_t pwritev64v2(int fd, const struct iovec *iov, int count, off_t off,
                    int flags)
{
    return pwritev2(fd, iov, count, off, flags);
}
ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t off)
{
    return pwritev2(fd, iov, count, off, 0);
}
ssize_t pwritev64(int fd, const struct iovec *iov, int count, off_t off)
{
    return pwritev2(fd, iov, count, off, 0);
}

// The bytes copied are read from the source first, as it holds them.
ssize_t copy_file_range(int in, off_t *inat, int out, off_t *outat,
                        size_t count, unsigned flags)
{
    static auto real =
        next<ssize_t (*)(int, off_t *, int, off_t *, size_t, unsigned)>(
            "copy_file_range");
    if (!tracing())
        return real(in, inat, out, outat, count, flags);
    held h;
    struct stat st;
    // A null pointer means the descriptor's own offset. Both starts are taken before the real
    // call, which moves the offsets or the values pointed to.
    off_t from = inat != nullptr ? *inat : lseek(in, 0, SEEK_CUR);
    off_t to = outat != nullptr ? *outat : lseek(out, 0, SEEK_CUR);
    size_t have = 0;
    if (fstat(in, &st) == 0 && st.st_size > from)
        have = static_cast<size_t>(st.st_size - from);
    // The buffer is no longer than what the source still holds: 100 bytes, from = 90 and count =
    // 50 give 10. A huge count therefore does not ask for huge memory.
    std::string bytes(have < count ? have : count, '\0');
    // pread leaves the offset of in alone, so the real call still starts where the program
    // expects.
    ssize_t got =
        bytes.empty() ? 0 : pread(in, bytes.data(), bytes.size(), from);
    ssize_t r = real(in, inat, out, outat, count, flags);
    h.e = errno;
    // The copy is recorded only if all r bytes were read beforehand and both starts are known;
    // lseek gives -1 on failure.
    if (r > 0 && (got < r || from < 0 || to < 0))
        unmodelled("a copy_file_range whose bytes could not be read first");
    else if (r > 0)
        wrote(out, bytes.data(), r, to);
    errno = h.e;
    return r;
}

ssize_t sendfile(int out, int in, off_t *off, size_t count)
{
    static auto real = next<ssize_t (*)(int, int, off_t *, size_t)>("sendfile");
    if (!tracing())
        return real(out, in, off, count);
    held h;
    ssize_t r = real(out, in, off, count);
    h.e = errno;
    traceid id;
    // Data sent to a socket or pipe changes no file and leaves no entry.
    if (r > 0 && regularfd(out, id))
        unmodelled("a sendfile to a regular file");
    errno = h.e;
    return r;
}
ssize_t sendfile64(int out, int in, off_t *off, size_t count)
{
    return sendfile(out, in, off, count);
}

int ftruncate(int fd, off_t len)
{
    static auto real = next<int (*)(int, off_t)>("ftruncate");
    if (!tracing())
        return real(fd, len);
    held h;
    int r = real(fd, len);
    h.e = errno;
    // lengthnow is called only on success, and like every lookup here it comes after errno was
    // kept.
    if (r == 0)
        lengthnow(fd);
    errno = h.e;
    return r;
}
int ftruncate64(int fd, off_t len)
{
    return ftruncate(fd, len);
}

int truncate(const char *path, off_t len)
{
    static auto real = next<int (*)(const char *, off_t)>("truncate");
    if (!tracing())
        return real(path, len);
    held h;
    int r = real(path, len);
    h.e = errno;
    struct stat st;
    traceid id;
    // There is no descriptor, so the file is found by its path again. stat follows links, as
    // truncate does.
    if (r == 0 && stat(path, &st) == 0 && idof(st, id))
        record(tracelength, 0, id, {}, 0, st.st_size, "", "");
    else if (r == 0)
        unmodelled(std::string("a truncate of a file gone: ") + path);
    errno = h.e;
    return r;
}
int truncate64(const char *path, off_t len)
{
    return truncate(path, len);
}

int fallocate(int fd, int mode, off_t off, off_t len)
{
    static auto real = next<int (*)(int, int, off_t, off_t)>("fallocate");
    if (!tracing())
        return real(fd, mode, off, len);
    held h;
    int r = real(fd, mode, off, len);
    h.e = errno;
    traceid id;
    int zeroing = FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE;
    // A failed call, or one on something other than a regular file, leaves no entry.
    if (r != 0 || !regularfd(fd, id)) {
    } else if ((mode & ~(zeroing | FALLOC_FL_KEEP_SIZE)) != 0) {
        unmodelled("a fallocate of mode " + std::to_string(mode));
    } else {
        // Zeroing comes first and the length after it. A zero range at 8192 of 4096 bytes in a
        // file of 10000 gives a punch of 8192, 4096 and then a length of 12288. With KEEP_SIZE
        // alone there is no entry, as neither bytes nor length changed.
        if ((mode & zeroing) != 0)
            record(tracepunch, 0, id, {}, off, len, "", "");
        if ((mode & FALLOC_FL_KEEP_SIZE) == 0)
            lengthnow(fd);
    }
    errno = h.e;
    return r;
}
int fallocate64(int fd, int mode, off_t off, off_t len)
{
    return fallocate(fd, mode, off, len);
}

int posix_fallocate(int fd, off_t off, off_t len)
{
    static auto real = next<int (*)(int, off_t, off_t)>("posix_fallocate");
    if (!tracing())
        return real(fd, off, len);
    held h;
    int r = real(fd, off, len);
    // posix_fallocate hands back its error number as its result, so r is what tells success.
    if (r == 0)
        lengthnow(fd);
    return r;
}
int posix_fallocate64(int fd, off_t off, off_t len)
{
    return posix_fallocate(fd, off, len);
}

// A flush of fd by real (fsync or fdatasync), traced once it succeeded.
static int flushed(int (*real)(int), int fd)
{
    if (!tracing())
        return real(fd);
    held h;
    int r = real(fd);
    h.e = errno;
    struct stat st;
    traceid id;
    // Folders count as well as regular files, since flushing a folder is what makes the names in
    // it last. fsync and fdatasync leave the same kind of entry.
    if (r == 0 && fstat(fd, &st) == 0 &&
        (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && idof(st, id))
        record(traceflush, 0, id, {}, 0, 0, "", "");
    errno = h.e;
    return r;
}

int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    return flushed(real, fd);
}

int fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    return flushed(real, fd);
}

void sync()
{
    static auto real = next<void (*)()>("sync");
    if (!tracing())
        return real();
    held h;
    // sync has no result to test, so its entry is always made, and only after it returned.
    real();
    record(tracesyncall, 0, {}, {}, 0, 0, "", "");
}

int syncfs(int fd)
{
    static auto real = next<int (*)(int)>("syncfs");
    if (!tracing())
        return real(fd);
    held h;
    int r = real(fd);
    h.e = errno;
    if (r == 0)
        record(tracesyncall, 0, {}, {}, 0, 0, "", "");
    errno = h.e;
    return r;
}

// The mode an open's variadic argument carries, when its flags have one.
#define OPENMODE(flags)                                                        \
    mode_t mode = 0;                                                           \
    if (needsmode(flags)) {                                                    \
        va_list ap;                                                            \
        va_start(ap, flags);                                                   \
        mode = static_cast<mode_t>(va_arg(ap, int));                           \
        va_end(ap);                                                            \
    }

int openat(int dir, const char *path, int flags, ...)
{
    // OPENMODE is a macro because va_start works only inside the function that has the variadic
    // arguments. The mode is read only when the flags call for one, as reading an argument that
    // was not passed is undefined.
    OPENMODE(flags);
    return traceopen(dir, path, flags, mode);
}
int openat64(int dir, const char *path, int flags, ...)
{
    OPENMODE(flags);
    return traceopen(dir, path, flags, mode);
}
int open(const char *path, int flags, ...)
{
    OPENMODE(flags);
    return traceopen(AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...)
{
    OPENMODE(flags);
    return traceopen(AT_FDCWD, path, flags, mode);
}
// The checked forms that _FORTIFY_SOURCE calls where no mode is given.
int __open_2(const char *path, int flags)
{
    return traceopen(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char *path, int flags)
{
    return traceopen(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dir, const char *path, int flags)
{
    return traceopen(dir, path, flags, 0);
}
int __openat64_2(int dir, const char *path, int flags)
{
    return traceopen(dir, path, flags, 0);
}
int creat(const char *path, mode_t mode)
{
    // These flags are what creat stands for, so a new file gives a create entry and an existing
    // one a length of 0.
    return traceopen(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
int creat64(const char *path, mode_t mode)
{
    return creat(path, mode);
}

int mkdirat(int dir, const char *path, mode_t mode)
{
    static auto real = next<int (*)(int, const char *, mode_t)>("mkdirat");
    if (!tracing())
        return real(dir, path, mode);
    held h;
    int r = real(dir, path, mode);
    h.e = errno;
    if (r == 0)
        madefolder(dir, path);
    errno = h.e;
    return r;
}
int mkdir(const char *path, mode_t mode)
{
    return mkdirat(AT_FDCWD, path, mode);
}

int linkat(int olddir, const char *oldpath, int newdir, const char *newpath,
           int flags)
{
    static auto real =
        next<int (*)(int, const char *, int, const char *, int)>("linkat");
    if (!tracing())
        return real(olddir, oldpath, newdir, newpath, flags);
    held h;
    int r = real(olddir, oldpath, newdir, newpath, flags);
    h.e = errno;
    // Only the new name is recorded, as the old one stays. A file opened with O_TMPFILE and named
    // this way has the same id here as in its tmpfile entry, which ties the two together.
    if (r == 0)
        linked(newdir, newpath);
    errno = h.e;
    return r;
}
int link(const char *oldpath, const char *newpath)
{
    return linkat(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}

int symlinkat(const char *target, int dir, const char *path)
{
    static auto real =
        next<int (*)(const char *, int, const char *)>("symlinkat");
    if (!tracing())
        return real(target, dir, path);
    held h;
    int r = real(target, dir, path);
    h.e = errno;
    // A symbolic link always makes the trace unmodelled, even when nothing is ever written through
    // it.
    if (r == 0)
        unmodelled(std::string("a symbolic link made: ") + path);
    errno = h.e;
    return r;
}
int symlink(const char *target, const char *path)
{
    return symlinkat(target, AT_FDCWD, path);
}

int unlinkat(int dir, const char *path, int flags)
{
    static auto real = next<int (*)(int, const char *, int)>("unlinkat");
    if (!tracing())
        return real(dir, path, flags);
    held h;
    traceid folder;
    // The folder is looked up before the name goes. The entry has the folder and the name but no
    // id for what was removed, and rmdir leaves the same kind.
    bool found = folderof(dir, path, folder);
    int r = real(dir, path, flags);
    h.e = errno;
    if (r == 0 && found)
        record(traceunlink, 0, folder, {}, 0, 0, split(path).name, "");
    else if (r == 0)
        unmodelled(std::string("a name removed from a folder gone: ") + path);
    errno = h.e;
    return r;
}
int unlink(const char *path)
{
    return unlinkat(AT_FDCWD, path, 0);
}
int rmdir(const char *path)
{
    return unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}
int remove(const char *path)
{
    struct stat st;
    // lstat does not follow links, so a link to a folder is removed as a name and not as a folder.
    // If lstat fails, unlinkat runs without the flag and reports the error itself.
    bool folder = lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
    return unlinkat(AT_FDCWD, path, folder ? AT_REMOVEDIR : 0);
}

int renameat2(int olddir, const char *oldpath, int newdir, const char *newpath,
              unsigned flags)
{
    static auto real =
        next<int (*)(int, const char *, int, const char *, unsigned)>(
            "renameat2");
    if (!tracing())
        return real(olddir, oldpath, newdir, newpath, flags);
    held h;
    int r = real(olddir, oldpath, newdir, newpath, flags);
    h.e = errno;
    traceid from, to;
    // Turns the kernel's flags into the trace's own, so the file's layout does not hang on their
    // values. With RENAME_EXCHANGE both names live on, which a reader must tell from a plain
    // rename.
    uint32_t kept = (flags & RENAME_NOREPLACE ? tracenoreplace : 0) |
                    (flags & RENAME_EXCHANGE ? traceexchange : 0);
    if (r != 0) {
    } else if ((flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE)) != 0) {
        // Flags other than these two, such as RENAME_WHITEOUT, do something the entry cannot say.
        unmodelled("a rename with flags " + std::to_string(flags));
    } else if (folderof(olddir, oldpath, from) &&
               folderof(newdir, newpath, to)) {
        // a is the folder left and b the folder entered; for a rename inside one folder they are
        // equal. The two last parts go into name and name2 in the same order.
        record(tracerename, kept, from, to, 0, 0, split(oldpath).name,
               split(newpath).name);
    } else {
        unmodelled(std::string("a rename in a folder gone: ") + newpath);
    }
    errno = h.e;
    return r;
}
int renameat(int olddir, const char *oldpath, int newdir, const char *newpath)
{
    return renameat2(olddir, oldpath, newdir, newpath, 0);
}
int rename(const char *oldpath, const char *newpath)
{
    return renameat2(AT_FDCWD, oldpath, AT_FDCWD, newpath, 0);
}
}
