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
    "the old one or the whole backup. Refuses when the user base and the "
    "backup differ\n"
    "in length, unless --force; with --force a missing user base is\n"
    "created. While renewguard is at work on the user base, refuses with\n"
    "status 75 (try again later); no option overrides that.\n";

// The backup to put back: the one named, or the newest beside the user
// base; its descriptor, -1 after reporting it when there is none.
struct source {
    // Still -1 in putback when no backup was named, which is what makes it look for the newest.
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

// The user base to replace, open and holding the run lock, with its
// status; fd is -1 when there is none and --force allows that.
struct target {
    int fd = -1;
    struct stat st;
};

static int opencurrent(const bbs &b, bool force, target &t)
{
    if (b.base.dir >= 0 && !b.base.exists && force)
        return 0;
    t.fd = readbase("restore", b);
    if (t.fd < 0)
        return failed;
    if (fstat(t.fd, &t.st) != 0)
        return fail("restore: " + shownpath(b.base) + ": " + strerror(errno));
    return holdrun("restore", t.fd, shownpath(b.base), false);
}

static int putback(const restoreopts &o, const bbs &b, source &s,
                   const target &t)
{
    if (s.fd < 0 && !opennewest(b, s))
        return failed;
    if (t.fd >= 0 && t.st.st_size != s.st.st_size && !o.force)
        return fail("restore: " + shownpath(b.base) + " is " +
                    std::to_string(t.st.st_size) + " bytes and " + s.shown +
                    " " + std::to_string(s.st.st_size) +
                    "; give --force to restore it all the same");
    copytarget to{b.base.dir, b.base.name, shownpath(b.base), true, false};
    off_t len = 0;
    struct stat mode = t.fd >= 0 ? t.st : s.st;
    mode.st_size = s.st.st_size;
    std::string warning;
    if (!copyinto("restore", s.fd, s.shown, to, mode, len, warning))
        return failed;
    return emit("Restored " + to.shown + " from " + s.shown + " (written " +
                localtext(s.st.st_mtime) + ", " + howmany(len, "byte") + ")\n")
               ? 0
               : failed;
}

int restore(const restoreopts &o)
{
    static bbs b;
    source s;
    target t;
    if (!o.backup.empty() && !opennamed(o.backup, s))
        return failed;
    int status = failed;
    if (enterfolder(o.dir) && readbbs("restore", b)) {
        status = opencurrent(b, o.force, t);
        if (status == 0)
            status = putback(o, b, s, t);
    }
    for (int fd : {s.fd, t.fd}) {
        if (fd >= 0)
            close(fd); // t.fd's run lock with it
    }
    return status;
}
