// restore: putting a backup of the user base back in its place, whole or
// not at all.
#include "guardtool/guardtool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char restoreusage[] =
    "usage: guardtool restore [DIR] [BACKUP] [--force]\n"
    "Puts the newest backup beside the user base (the one written last), or\n"
    "the file BACKUP, back in its place, and says which and when it was\n"
    "written. The copy is written unnamed in the user base's folder,\n"
    "flushed and then renamed over it, so the user base is always either\n"
    "the old one or the whole backup. Refuses when the user base and the backup differ\n"
    "in length, unless --force; with --force a missing user base is\n"
    "created.\n";

// The backup to put back: the one named, or the newest beside the user
// base; its descriptor, -1 after reporting it when there is none.
struct source {
    int fd = -1;
    std::string shown;
    struct stat st;
};

// Opens the backup named on the command line, before DIR is entered.
static bool opennamed(const std::string &named, source &s)
{
    s.fd = openregular(named, s.st);
    if (s.fd < 0) {
        fail("restore: " + hosttext(named) + ": " + strerror(errno));
        return false;
    }
    std::string full = foldername(s.fd);
    s.shown = hosttext(full.empty() ? named : full);
    return true;
}

static bool opennewest(const bbs &b, source &s)
{
    std::vector<backupfile> found = listbackups(b.base);
    if (found.empty()) {
        fail("restore: no backup of " + shownpath(b.base) + " beside it");
        return false;
    }
    const std::string &name = found.front().name;
    s.shown = shownin(b.base.dir, name);
    s.fd = openat(b.base.dir, name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int e = s.fd < 0                  ? errno
            : fstat(s.fd, &s.st) != 0 ? errno
            : S_ISREG(s.st.st_mode)   ? 0
                                      : EINVAL;
    if (e == 0)
        return true;
    if (s.fd >= 0)
        close(s.fd);
    s.fd = -1;
    fail("restore: " + s.shown + ": " + strerror(e));
    return false;
}

// The status of the user base to replace; missing is set, with nothing
// reported, when there is none and force allows that.
static bool current(const bbs &b, bool force, struct stat &st, bool &missing)
{
    missing = b.base.dir >= 0 && !b.base.exists && force;
    if (missing)
        return true;
    int fd = readbase("restore", b);
    if (fd < 0)
        return false;
    bool ok = fstat(fd, &st) == 0;
    if (!ok)
        fail("restore: " + shownpath(b.base) + ": " + strerror(errno));
    close(fd);
    return ok;
}

static int putback(const restoreopts &o, const bbs &b, source &s)
{
    struct stat now;
    bool missing;
    if (!current(b, o.force, now, missing))
        return failed;
    if (s.fd < 0 && !opennewest(b, s))
        return failed;
    if (!missing && now.st_size != s.st.st_size && !o.force)
        return fail("restore: " + shownpath(b.base) + " is " +
                    std::to_string(now.st_size) + " bytes and " + s.shown +
                    " " + std::to_string(s.st.st_size) +
                    "; give --force to restore it all the same");
    copytarget to{b.base.dir, b.base.name, shownpath(b.base), true, false};
    off_t len = 0;
    struct stat mode = missing ? s.st : now;
    mode.st_size = s.st.st_size;
    std::string warning;
    if (!copyinto("restore", s.fd, s.shown, to, mode, len, warning))
        return failed;
    return emit("Restored " + to.shown + " from " + s.shown +
                " (written " + localtext(s.st.st_mtime) + ", " +
                howmany(len, "byte") + ")\n")
               ? 0
               : failed;
}

int restore(const restoreopts &o)
{
    static bbs b;
    source s;
    if (!o.backup.empty() && !opennamed(o.backup, s))
        return failed;
    int status = failed;
    if (enterfolder(o.dir) && readbbs("restore", b))
        status = putback(o, b, s);
    if (s.fd >= 0)
        close(s.fd);
    return status;
}
