// restore: putting a backup of the user base back in its place, whole or
// not at all.
#include "guardtool/commands.h"

#include "base/stops.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/runrecord.h"
#include "guardtool/safefiles.h"
#include "records/users.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char restoreusage[] =
    "Puts the newest backup beside the user base (the one written last), or\n"
    "the file BACKUP, back in its place, and says which and when it was\n"
    "written. The copy is written unnamed in the user base's folder,\n"
    "flushed and then renamed over it, so the user base is always either\n"
    "the old one or the whole backup. Refuses when the user base and the\n"
    "backup differ in length, unless --force; with --force a missing user\n"
    "base is created. While renewguard is at work on the user base,\n"
    "refuses with status 75 (try again later); no option overrides that.\n"
    "A user base with more than one name (hard links) is refused, since a\n"
    "new file would take only one of them, unless --in-place: the backup\n"
    "is then copied over the file itself, as a run writes it, so every name\n"
    "sees it; that is not atomic (stopped midway, by a crash, the file is\n"
    "part old, part backup), and Ctrl-C waits until it is done. While\n"
    "another process has the user base open (a BBS node still online),\n"
    "refuses with status 75 and names the processes, unless --even-if-open\n"
    "(such a node keeps writing to the old file).\n"
    "Exit status: 0 done; 2 an error; 75 busy: renewguard is at work on the\n"
    "user base, or another process has it open; 129, 130, 143 stopped by a\n"
    "hang-up, Ctrl-C or kill: the user base is as it was (--in-place first\n"
    "ends the copy under way).\n";

static const optionrow<restoreopts> restoreoptions[] = {
    flagoption("--force", &restoreopts::force),
    flagoption("--in-place", &restoreopts::inplace),
    flagoption("--even-if-open", &restoreopts::evenifopen),
};
static const operandrow<restoreopts> restoreoperands[] = {
    {"DIR", false, &restoreopts::dir},
    {"BACKUP", false, &restoreopts::backup},
};
const commandtable<restoreopts> restoretable = {
    "restore",
    restoreoptions,
    restoreoperands,
    {"put the newest (or the named) backup back"},
    restoreusage};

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
    std::string why;
    s.fd = openpath(AT_FDCWD, named, O_RDONLY, true, s.st, why);
    if (s.fd < 0) {
        fail("restore: " + hosttext(named) + why);
        return false;
    }
    std::string full = foldername(s.fd);
    s.shown = hosttext(full.empty() ? named : full);
    return true;
}

static bool opennewest(const bbs &b, source &s)
{
    std::vector<backupfile> found = listbackups(b.userbase);
    if (found.empty()) {
        fail("restore: no backup of " + shownpath(b.userbase) + " beside it");
        return false;
    }
    const std::string &name = found.front().name;
    s.shown = shownin(b.userbase.dir, name);
    // the run before this backup's was killed or cut off: this backup holds
    // the users it left half renewed, the one before it the base as it was
    if (found.size() > 1 &&
        recordstate(b.userbase.dir, runrecordname(found[1].name)) ==
            recordincomplete)
        warn("restore: the newest backup " + s.shown +
             " was taken after a run whose record " +
             shownin(b.userbase.dir, runrecordname(found[1].name)) +
             " is incomplete (the run was killed or cut off), so it may hold "
             "users that run left half renewed; " +
             shownin(b.userbase.dir, found[1].name) +
             " holds the user base as it was before that run");
    std::string why;
    s.fd = openpath(b.userbase.dir, name, O_RDONLY, true, s.st, why);
    if (s.fd >= 0)
        return true;
    fail("restore: " + s.shown + why);
    return false;
}

// The user base to replace, open and holding the run lock, with its
// status; fd is -1 when there is none and --force allows that.
struct target {
    int fd = -1;
    struct stat st;
};

// Opens the user base: for reading and with a read lock, or to be
// written in place, as a run opens it, with the run's write lock.
static int opencurrent(const bbs &b, const restoreopts &o, target &t)
{
    if (b.userbase.dir >= 0 && !b.userbase.exists && o.force && !o.inplace)
        return 0;
    t.fd = o.inplace && b.userbase.dir >= 0 ? openbase(b.userbase, true) : -1;
    if (o.inplace && t.fd < 0)
        fail("restore: the user base does not resolve: " +
             baseproblem(b, b.userbase.dir >= 0 ? errno : b.why));
    else if (!o.inplace)
        t.fd = readbase("restore", b);
    if (t.fd < 0)
        return statusfailed;
    if (fstat(t.fd, &t.st) != 0)
        return fail("restore: " + shownpath(b.userbase) + ": " +
                    strerror(errno));
    return holdrun("restore", t.fd, shownpath(b.userbase), o.inplace);
}

// Whether the restore may go on though the user base has other names or
// is open elsewhere; the status to end with when not.
static int mayreplace(const restoreopts &o, const bbs &b, const target &t)
{
    std::string shown = shownpath(b.userbase);
    if (t.fd < 0)
        return 0;
    if (t.st.st_nlink > 1 && !o.inplace)
        return fail("restore: " + shown + " has " +
                    std::to_string(t.st.st_nlink) +
                    " names (hard links); a new file in its place would "
                    "leave the others with the old data: give --in-place "
                    "to copy the backup over the file itself");
    if (o.evenifopen)
        return 0;
    holders h = openers(t.st);
    if (h.unseen < 0)
        warn("restore: /proc cannot be read: whether another process has " +
             shown + " open is not known");
    else if (h.unseen > 0)
        warn("restore: " + std::to_string(h.unseen) +
             (h.unseen == 1 ? " process is" : " processes are") +
             " not ours to look into: whether they have " + shown +
             " open is not known");
    if (h.found.empty())
        return 0;
    std::string list;
    for (const std::string &p : h.found)
        list += (list.empty() ? "" : ", ") + p;
    return fail("restore: " + shown + " is open in " +
                    (h.found.size() == 1 ? "process " : "processes ") + list +
                    (o.inplace
                         ? ", which may write to it during the restore"
                         : ", which would go on writing to the old file") +
                    ": stop the BBS node first, or give --even-if-open",
                statusbusy);
}

static int copyback(const restoreopts &o, const bbs &b, source &s,
                    const target &t, off_t &len)
{
    copytarget to{b.userbase.dir, b.userbase.name, shownpath(b.userbase), true,
                  nullptr};
    if (o.inplace) {
        sigset_t old;
        if (!holdstops(old)) // no stop midway: it would leave a mix
            return statusfailed;
        len = s.st.st_size;
        copyresult r = copyover(s.fd, t.fd, len);
        int e = errno;
        releasestops(old);
        if (r == copydone)
            return 0;
        return fail("restore: " +
                    (r == copyreadfault ? "reading " + s.shown
                                        : "writing " + to.shown) +
                    ": " + strerror(e));
    }
    struct stat mode = t.fd >= 0 ? t.st : s.st;
    mode.st_size = s.st.st_size;
    std::string warning;
    return copyinto("restore", s.fd, s.shown, to, mode, len, warning);
}

static int putback(const restoreopts &o, const bbs &b, source &s,
                   const target &t)
{
    if (s.fd < 0 && !opennewest(b, s))
        return statusfailed;
    if (t.fd >= 0 && t.st.st_size != s.st.st_size && !o.force)
        return fail("restore: " + shownpath(b.userbase) + " is " +
                    std::to_string(t.st.st_size) + " bytes and " + s.shown +
                    " " + std::to_string(s.st.st_size) +
                    "; give --force to restore it all the same");
    int status = mayreplace(o, b, t);
    off_t len = 0;
    if (status == 0)
        status = copyback(o, b, s, t, len);
    if (status != 0)
        return status;
    std::string names =
        o.inplace && t.st.st_nlink > 1
            ? "; all " + std::to_string(t.st.st_nlink) + " of its names see it"
            : "";
    say("Restored " + shownpath(b.userbase) + (o.inplace ? " in place" : "") +
        " from " + s.shown + " (written " + localtext(s.st.st_mtime) + ", " +
        howmany(len, "byte") + names + ")\n");
    return 0;
}

int restore(const restoreopts &o)
{
    bbs b;
    source s;
    target t;
    if (!o.backup.empty() && !opennamed(o.backup, s))
        return statusfailed;
    int status = statusfailed;
    if (enterfolder(o.dir) && readbbs("restore", b)) {
        status = opencurrent(b, o, t);
        if (status == 0)
            status = putback(o, b, s, t);
    }
    for (int fd : {s.fd, t.fd}) {
        if (fd >= 0)
            close(fd); // t.fd's run lock with it
    }
    return status;
}
