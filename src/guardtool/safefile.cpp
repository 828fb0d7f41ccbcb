// Files written so that a reader finds either the old one or the whole new
// one: a temporary file in the same folder, flushed, then renamed over the
// old name, and the folder flushed after it.
#include "guardtool/guardtool.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static std::string folderof(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool opentemp(tempfile &t, const std::string &final, mode_t mode)
{
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, &t.oldmask);
    t.final = final;
    t.path = final + ".guardtool-XXXXXX";
    t.fd = mkostemp(t.path.data(), O_CLOEXEC);
    if (t.fd >= 0 && fchmod(t.fd, mode) == 0)
        return true;
    droptemp(t);
    return false;
}

void droptemp(tempfile &t)
{
    int e = errno;
    if (t.fd >= 0) {
        close(t.fd);
        unlink(t.path.c_str());
    }
    t.fd = -1;
    sigprocmask(SIG_SETMASK, &t.oldmask, nullptr);
    errno = e;
}

// Flushes the folder that holds path, so that a rename in it lasts.
static bool syncfolder(const std::string &path)
{
    int fd = open(folderof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    int e = errno;
    if (close(fd) != 0 && ok)
        return false;
    errno = e;
    return ok;
}

bool committemp(tempfile &t)
{
    if (fsync(t.fd) != 0) {
        droptemp(t);
        return false;
    }
    int fd = t.fd;
    t.fd = -1;
    if (close(fd) != 0 || rename(t.path.c_str(), t.final.c_str()) != 0) {
        int e = errno;
        unlink(t.path.c_str());
        errno = e;
        droptemp(t);
        return false;
    }
    bool ok = syncfolder(t.final);
    droptemp(t);
    return ok;
}

int openregular(const std::string &p, struct stat &st)
{
    int fd = open(p.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0 && fstat(fd, &st) != 0)
        e = errno;
    else if (fd >= 0 && !S_ISREG(st.st_mode))
        e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (e == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    errno = e;
    return -1;
}
