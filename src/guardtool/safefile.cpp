// Files written so that a reader finds either the old one or the whole new
// one: written unnamed in the folder they go to, flushed, and only then
// given their name, with the folder flushed after it. Until that last step
// a stop (Ctrl-C, kill, a hang-up) ends us at once and leaves nothing.
#include "guardtool/safefiles.h"

#include "base/stops.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Gives t.fd a fresh temporary name in t.dir: a link to the unnamed file,
// or, with made set, a new file of that name. Retries while a name is
// taken.
static bool nametemp(tempfile &t, bool made, mode_t mode)
{
    // counts on from call to call, so that no two temporaries of this
    // process try the same name
    static unsigned serial = 0;
    for (int tries = 0; tries < 100; tries++) {
        char name[64];
        snprintf(name, sizeof name, ".guardtool-%ld-%u.tmp",
                 static_cast<long>(getpid()), serial++);
        bool ok;
        if (made) {
            t.fd = openat(t.dir, name,
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode);
            ok = t.fd >= 0;
        } else {
            char self[64];
            snprintf(self, sizeof self, "/proc/self/fd/%d", t.fd);
            ok = linkat(AT_FDCWD, self, t.dir, name, AT_SYMLINK_FOLLOW) == 0;
        }
        if (ok) {
            t.temp = name;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool opentemp(tempfile &t, int dir, const std::string &name, mode_t mode)
{
    catchstops();
    t.dir = dir;
    t.name = name;
    t.temp.clear();
    t.fd = openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (t.fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR ||
                     errno == EINVAL || errno == ENOENT)) {
        // no unnamed files here: a name, removed again on a stop
        sigset_t old;
        if (!holdstops(old)) {
            errno = EINTR;
            return false;
        }
        bool made = nametemp(t, true, mode);
        if (made && !removeonstop(t.dir, t.temp.c_str())) {
            unlinkat(t.dir, t.temp.c_str(), 0);
            errno = EMFILE;
            made = false;
        }
        releasestops(old);
        if (!made)
            t.fd = -1;
    }
    if (t.fd >= 0 && fchmod(t.fd, mode) == 0)
        return true;
    droptemp(t);
    return false;
}

void droptemp(tempfile &t)
{
    int e = errno;
    if (t.fd >= 0)
        close(t.fd);
    if (!t.temp.empty()) {
        unlinkat(t.dir, t.temp.c_str(), 0);
        keeponstop(t.dir, t.temp.c_str());
        t.temp.clear();
    }
    t.fd = -1;
    errno = e;
}

bool openscratch(scratchfile &s)
{
    const char *tmp = getenv("TMPDIR");
    if (tmp == nullptr || *tmp == '\0')
        tmp = "/tmp";
    s.dir = open(tmp, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.dir < 0)
        return false;
    if (opentemp(s.t, s.dir, "guardtool-scratch", 0600))
        return true;
    int e = errno;
    close(s.dir);
    s.dir = -1;
    errno = e;
    return false;
}

void dropscratch(scratchfile &s)
{
    droptemp(s.t);
    if (s.dir >= 0)
        close(s.dir);
    s.dir = -1;
}

bool syncfolder(int dir, const char *path)
{
    int fd = openat(dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok)
        return false;
    errno = e;
    return ok;
}

// Puts the named temporary file t under t.name: in place of a file there
// when replace is set (swapped with it, so that it can be swapped back),
// else only where nothing has the name. swapped says whether t.temp now
// names the file that was replaced.
static bool takename(tempfile &t, bool replace, bool &swapped)
{
    swapped = false;
    if (!replace) {
        if (linkat(t.dir, t.temp.c_str(), t.dir, t.name.c_str(), 0) != 0)
            return false;
        unlinkat(t.dir, t.temp.c_str(), 0);
        return true;
    }
    if (renameat2(t.dir, t.temp.c_str(), t.dir, t.name.c_str(),
                  RENAME_EXCHANGE) == 0) {
        swapped = true;
        return true;
    }
    if (errno != EINVAL && errno != ENOENT && errno != EOPNOTSUPP)
        return false;
    return renameat(t.dir, t.temp.c_str(), t.dir, t.name.c_str()) == 0;
}

// Takes the name back from a file that just got it, where that can be
// done: the old file returns when it was swapped out.
static void undoname(tempfile &t, bool replace, bool swapped)
{
    int e = errno;
    if (swapped)
        renameat2(t.dir, t.temp.c_str(), t.dir, t.name.c_str(),
                  RENAME_EXCHANGE);
    else if (!replace)
        unlinkat(t.dir, t.name.c_str(), 0);
    errno = e;
}

// Gives t its name, with the stop signals held: a temporary name first
// where it has none, then its own. False, errno saying why.
static bool place(tempfile &t, bool replace, bool &swapped)
{
    swapped = false;
    if (t.temp.empty() && !nametemp(t, false, 0))
        return false;
    int fd = t.fd;
    t.fd = -1;
    if (close(fd) != 0 && errno != EINTR)
        return false;
    return takename(t, replace, swapped);
}

bool nameopen(tempfile &t)
{
    if (fsync(t.fd) != 0)
        return false;
    sigset_t old;
    if (!holdstops(old)) {
        errno = EINTR;
        return false;
    }
    bool swapped;
    bool ok = (!t.temp.empty() || nametemp(t, false, 0)) &&
              takename(t, false, swapped) && syncfolder(t.dir, ".");
    int e = errno;
    if (!ok && !t.temp.empty())
        unlinkat(t.dir, t.temp.c_str(), 0);
    if (!t.temp.empty())
        keeponstop(t.dir, t.temp.c_str());
    t.temp.clear();
    releasestops(old);
    errno = e;
    return ok;
}

static void dropall(const std::vector<tempfile *> &files)
{
    for (tempfile *t : files)
        droptemp(*t);
}

bool committemps(const std::vector<tempfile *> &files, bool replace)
{
    for (tempfile *t : files) {
        if (fsync(t->fd) != 0) {
            dropall(files);
            return false;
        }
    }
    sigset_t old;
    if (!holdstops(old)) {
        dropall(files);
        errno = EINTR;
        return false;
    }
    std::vector<char> placed(files.size(), 0), swapped(files.size(), 0);
    bool ok = true;
    for (size_t i = 0; ok && i < files.size(); i++) {
        bool sw = false;
        ok = place(*files[i], replace, sw);
        placed[i] = ok;
        swapped[i] = sw;
    }
    ok = ok && syncfolder(files.front()->dir, ".");
    int e = errno;
    for (size_t i = 0; !ok && i < files.size(); i++) {
        if (placed[i])
            undoname(*files[i], replace, swapped[i]);
    }
    // after a swap the temporary name holds the file replaced; its removal
    // need not last, so the folder is not flushed again
    dropall(files);
    releasestops(old);
    errno = e;
    return ok;
}
