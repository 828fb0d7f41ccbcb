// The files beside the user base: copies of it, backups and run records
// named after it, each whole or not at all.
#include "guardtool/safefiles.h"

#include "base/io.h"
#include "base/stops.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "records/locate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

// Gives fd the owner and group of st where they differ, then st's mode
// again, since a change of owner may clear some of its bits. 0, or the
// errno of the step that failed.
static int ownas(int fd, const struct stat &st)
{
    struct stat now;
    if (fstat(fd, &now) != 0)
        return errno;
    // A failed fchown returns before the mode is set below, which is why givelike sets the mode
    // itself after EPERM.
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        fchown(fd, st.st_uid, st.st_gid) != 0)
        return errno;
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100644 becomes 0644.
    return fchmod(fd, st.st_mode & 07777) == 0 ? 0 : errno;
}

// What a copy that could not take st's owner says: it is ours.
static std::string ownernote(const std::string &shown, const struct stat &st,
                             int e)
{
    return shown + " is not given the user base's owner (user " +
           std::to_string(st.st_uid) + ", group " + std::to_string(st.st_gid) +
           "): " + strerror(e) +
           "; it is whole, with the user base's mode, and belongs to user " +
           std::to_string(geteuid()) + ", group " + std::to_string(getegid());
}

// Copies into a temporary file beside the target and gives it its name only after the content and
// owner are settled, so a failed copy does not leave a half-written file under that name.
int copyinto(const std::string &sub, int from, const std::string &what,
             const copytarget &to, const struct stat &st, off_t &len,
             std::string &warning)
{
    tempfile t;
    if (!opentemp(t, to.dir, to.name, st.st_mode & 07777))
        return fail(sub + ": creating a file beside " + to.shown + ": " +
                    strerror(errno));
    len = st.st_size;
    int64_t busyat = 0;
    // With to.live set, the copy deals with records locked by other programs and may end as
    // copybusy, busyat then naming the record. Otherwise the file is copied without regard to
    // locks.
    copyresult r = to.live != nullptr
                       ? copylive(from, t.fd, len, *to.live, busyat)
                       : copysparse(from, t.fd, len);
    int owned = r == copydone ? ownas(t.fd, st) : 0;
    // For a new file a missing right to change the owner is only a warning. In a replacement it
    // would change who owns the existing file, so it fails below.
    if (owned == EPERM && !to.replace) // a new copy may be ours
        warning = ownernote(to.shown, st, owned);
    else if (owned != 0) {
        // Turned into a write fault with its errno, so that the commit is skipped and the common
        // report at the end serves for it.
        r = copywritefault;
        errno = owned;
    }
    bool ok = r == copydone && committemps({&t}, to.replace);
    // Taken before droptemp, which may change errno.
    int e = errno;
    if (r != copydone)
        droptemp(t);
    // 128 plus the number from stoppedby follows the shell's way of reporting a program ended by a
    // signal.
    if (r == copystopped)
        return 128 + stoppedby();
    if (r == copybusy)
        return fail(sub + ": record " + std::to_string(busyat) + " of " + what +
                        " stayed locked by another program while it was "
                        "copied; nothing was written: try again",
                    statusbusy);
    // A failed commit arrives with r still copydone, so it is reported as a fault in writing.
    if (!ok)
        return fail(sub +
                    (r == copyreadfault ? ": reading " + what
                                        : ": writing " + to.shown) +
                    ": " + strerror(e));
    return 0;
}

int openbeside(const std::string &sub, const bbs &b, const std::string &name,
               besidefile &f)
{
    f.shown = shownin(b.userbase.dir, name);
    f.like = b.userbase.st;
    f.error = 0;
    // The mask leaves out execute and special bits, so a user base of mode 0755 starts this file
    // with 0644.
    if (opentemp(f.t, b.userbase.dir, name, f.like.st_mode & 0666))
        return 0;
    return fail(sub + ": creating " + f.shown + ": " + strerror(errno));
}

void putbeside(besidefile &f, const std::string &text)
{
    // The first error sticks: later texts are dropped, and callers may write several pieces and
    // learn of the failure at the commit.
    if (f.error == 0 && !writeall(f.t.fd, text.data(), text.size()))
        f.error = errno;
}

// The owner of the user base for f, or where that cannot be given, the
// user base's mode alone with warning saying so. 0, or the errno.
static int givelike(besidefile &f, std::string &warning)
{
    // An earlier write error goes first, and the owner of a file about to be dropped is left
    // alone.
    int e = f.error != 0 ? f.error : ownas(f.t.fd, f.like);
    if (e == EPERM) {
        warning = ownernote(f.shown, f.like, e);
        e = fchmod(f.t.fd, f.like.st_mode & 0666) == 0 ? 0 : errno;
    }
    return e;
}

int commitbeside(const std::string &sub, besidefile &f, std::string &warning)
{
    int e = givelike(f, warning);
    if (e == 0 && committemps({&f.t}, false))
        return 0;
    // errno belongs to committemps only if givelike succeeded; otherwise e already holds the
    // reason. It must be read before droptemp.
    if (e == 0)
        e = errno;
    droptemp(f.t);
    return fail(sub + ": writing " + f.shown + ": " + strerror(e));
}

int namebeside(const std::string &sub, besidefile &f, std::string &warning)
{
    // Takes the steps of commitbeside, with nameopen in place of committemps. An error kept from
    // putbeside ends here too, and the temporary file is dropped.
    int e = givelike(f, warning);
    if (e == 0 && nameopen(f.t))
        return 0;
    if (e == 0)
        e = errno;
    droptemp(f.t);
    return fail(sub + ": writing " + f.shown + ": " + strerror(e));
}

bool syncbeside(besidefile &f)
{
    // A failed sync stays failed: a later fdatasync may succeed although the data of the first was
    // lost, so the kept error is given again.
    if (f.error != 0) {
        errno = f.error;
        return false;
    }
    if (fdatasync(f.t.fd) == 0)
        return true;
    f.error = errno;
    return false;
}

// The time stamp of a backup made now, in local time.
static std::string stampnow()
{
    time_t t = time(nullptr);
    struct tm lt;
    // Used when local time cannot be had. It has the same 15 characters and dash as a real stamp,
    // so backupof still accepts the name.
    char stamp[32] = "00000000-000000";
    if (localtime_r(&t, &lt) != nullptr)
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
    return stamp;
}

std::string stampedname(int dir, const std::string &base,
                        const std::string &suffix)
{
    std::string name = base + "." + stampnow(), more = name + suffix;
    struct stat st;
    // Two backups within one second get numbers: "users.00000000-000000" plus suffix, then "-1",
    // "-2" before the suffix. A link counts as taken even if it leads nowhere. The name is not
    // reserved, so it may be taken before the file is made.
    for (int k = 1; fstatat(dir, more.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
         k++)
        more = name + "-" + std::to_string(k) + suffix;
    return more;
}

int makebackup(const std::string &sub, const bbs &b, bool underrun,
               lockwaits &waits, backupmade &made)
{
    int fd = readbase(sub, b);
    if (fd < 0)
        return statusfailed;
    struct stat st;
    // The read lock lasts as long as fd is open, so fd is closed only after the copy. With
    // underrun no lock is taken here.
    int status = underrun ? 0 : holdrun(sub, fd, shownpath(b.userbase), false);
    // Read after the lock is held, so that the size copied is not one from before a run that has
    // just finished.
    if (status == 0 && fstat(fd, &st) != 0)
        status =
            fail(sub + ": " + shownpath(b.userbase) + ": " + strerror(errno));
    if (status != 0) {
        close(fd);
        return status;
    }
    copytarget to{b.userbase.dir,
                  stampedname(b.userbase.dir, b.userbase.name, backupsuffix),
                  "", false, &waits};
    // Filled in after the target is built, since it needs the name chosen there. The false above
    // means that an existing file is not replaced.
    to.shown = shownin(b.userbase.dir, to.name);
    // Set before the copy, so the name and path are filled in even when the copy fails.
    made.name = to.name;
    made.path = to.shown;
    made.warning.clear();
    status = copyinto(sub, fd, shownpath(b.userbase), to, st, made.bytes,
                      made.warning);
    close(fd);
    return status;
}

bool backupof(const std::string &base, const std::string &name,
              const std::string &suffix, std::string &stamp, long &k)
{
    // For a base "users" the stamp starts at 6 and its dash is at 14. bak wraps around for a name
    // shorter than the suffix, so the length test must stay first in the condition below.
    size_t at = base.size() + 1, bak = name.size() - suffix.size();
    if (name.size() < at + 15 + suffix.size() ||
        name.compare(0, at, base + ".") != 0 ||
        name.compare(bak, suffix.size(), suffix) != 0 || name[at + 8] != '-')
        return false;
    stamp = name.substr(at, 15);
    // What is left between stamp and suffix: nothing, or a number such as "-12", which gives k =
    // 12.
    std::string rest = name.substr(at + 15, bak - at - 15);
    for (size_t i = 0; i < stamp.size(); i++) {
        // Only the shape is checked, not whether it is a real time. stamp may already be changed
        // when false is returned.
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9'))
            return false;
    }
    if (rest.empty()) {
        k = 0;
        return true;
    }
    // At most a dash and nine digits, so the largest value, 999999999, fits a 32-bit long and
    // std::stol cannot overflow.
    if (rest[0] != '-' || rest.size() < 2 || rest.size() > 10 ||
        rest.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    k = std::stol(rest.substr(1));
    return true;
}

// name with its last suffix, of length cut, made suffix.
static std::string resuffixed(const std::string &name, size_t cut,
                              const char *suffix)
{
    // Cuts by length without checking what is cut; a name shorter than that becomes the suffix
    // alone.
    return name.substr(0, name.size() < cut ? 0 : name.size() - cut) + suffix;
}

std::string runrecordname(const std::string &backup)
{
    // sizeof also counts the ending null of the array, hence the 1 taken off.
    return resuffixed(backup, sizeof backupsuffix - 1, runsuffix);
}

std::string backupname(const std::string &runrecord)
{
    return resuffixed(runrecord, sizeof runsuffix - 1, backupsuffix);
}

std::string undonename(const std::string &runrecord)
{
    return resuffixed(runrecord, sizeof runsuffix - 1, undonesuffix);
}

std::vector<backupfile> listbackups(const located &base,
                                    const std::string &suffix)
{
    std::vector<backupfile> found;
    DIR *dp = openfolder(base.dir, ".");
    // A folder that cannot be opened gives the same empty list as one without backups.
    if (dp == nullptr)
        return found;
    while (const dirent *e = readdir(dp)) {
        backupfile f;
        struct stat st;
        // The name is tested first, so other entries cost no status call. Links are not followed,
        // so a link with a fitting name is left out.
        if (backupof(base.name, e->d_name, suffix, f.stamp, f.number) &&
            fstatat(dirfd(dp), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode)) {
            f.name = e->d_name;
            f.mtime = st.st_mtim;
            found.push_back(f);
        }
    }
    closedir(dp);
    // the name's time is local and repeats when the clocks go back; the
    // time the file was written does not
    std::sort(found.begin(), found.end(),
              [](const backupfile &a, const backupfile &b) {
                  // The greater-than sorts newest first. At equal times the later stamp leads,
                  // then the higher number: "-2", "-1", then the name without a number, which
                  // counts as 0.
                  return std::tie(a.mtime.tv_sec, a.mtime.tv_nsec, a.stamp,
                                  a.number) > std::tie(b.mtime.tv_sec,
                                                       b.mtime.tv_nsec, b.stamp,
                                                       b.number);
              });
    return found;
}
