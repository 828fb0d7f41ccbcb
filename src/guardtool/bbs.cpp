// Finding the files of the BBS as renewguard finds them: config.dat in the
// folder given, and the user base it names, looked up one folder at a time
// through open folders, so that a folder of any depth works and a link is
// followed only where a run would follow it.
#include "guardtool/bbs.h"

#include "base/cp437.h"
#include "base/io.h"
#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/levels.h"
#include "guardtool/output.h"
#include "records/inform.h"
#include "records/locate.h"
#include "records/trust.h"
#include "records/userlock.h"
#include "records/users.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Asks /proc for the descriptor's name, so the answer is the folder's present path with links
// resolved. Each failure becomes "", which callers take as a sign to show something less exact.
std::string foldername(int fd)
{
    std::string link = fd == AT_FDCWD ? "/proc/self/cwd"
                                      : "/proc/self/fd/" + std::to_string(fd);
    std::string name(4096, '\0');
    ssize_t len = readlink(link.c_str(), name.data(), name.size());
    // readlink neither ends the name with a null nor reports a cut. A result that fills all 4096
    // bytes may be cut and is dropped, so 4095 is the longest accepted. The slash test drops links
    // that name no path, such as "pipe:[123]".
    if (len <= 0 || static_cast<size_t>(len) >= name.size() || name[0] != '/')
        return "";
    name.resize(static_cast<size_t>(len));
    return name;
}

// dir's absolute name and name joined; "" when dir cannot be named.
static std::string within(int dir, const std::string &name)
{
    std::string folder = foldername(dir);
    if (folder.empty())
        return "";
    // The root's name already ends in a slash; joined like the others, it would give
    // "//config.dat".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string shownin(int dir, const std::string &name)
{
    std::string p = within(dir, name);
    return hosttext(p.empty() ? name : p);
}

std::string shownpath(const located &at)
{
    // A negative dir means that the lookup reached no folder, so there is nothing to name and
    // at.path is shown as it stands.
    std::string p = at.dir >= 0 ? within(at.dir, at.name) : "";
    return hosttext(p.empty() ? at.path : p);
}

// A host path relative to the current folder made absolute where the
// current folder can be named.
static std::string fromhere(const std::string &p)
{
    if (!p.empty() && p[0] == '/')
        return p;
    // A lone "." becomes the folder's own name, not "/bbs/.". When the current folder cannot be
    // named, p comes back relative.
    std::string full = p == "." ? foldername(AT_FDCWD) : within(AT_FDCWD, p);
    return full.empty() ? p : full;
}

// The current folder, as shown.
static std::string here()
{
    std::string name = foldername(AT_FDCWD);
    return hosttext(name.empty() ? "." : name);
}

// Where the lookup of a DOS path began to look: its host form from here.
static std::string lookedfor(const std::string &dos)
{
    return fromhere(hostform(dos));
}

std::string refusal(const located &at)
{
    // A link to nothing has no target owner to report, so this case names the missing target
    // instead of a second user.
    if (!at.refusedto.empty())
        return "the link " + hosttext(fromhere(at.refused)) +
               " belongs to user " + std::to_string(at.refusedowner) +
               " and leads to " + hosttext(at.refusedto) +
               ", which does not exist; renewguard does not follow another "
               "user's link to no file, and guardtool touched nothing";
    return "the link " + hosttext(fromhere(at.refused)) + " belongs to user " +
           std::to_string(at.refusedowner) + " and leads to a file of user " +
           std::to_string(at.targetowner) +
           "; renewguard does not follow such a link, and guardtool touched "
           "nothing";
}

// What a lookup that failed or found no plain file says after the path
// asked for: the link refused, what was found instead of a file (where a
// link led), or the reason e.
static std::string problem(const located &at, const struct stat &st, int e,
                           bool onename)
{
    // A refused link explains the failure better than the errno, so it is reported first, whatever
    // e holds.
    if (!at.refused.empty())
        return ": " + refusal(at);
    // Only EINVAL is read as "found, but no plain file". If notplain then finds nothing to object
    // to, the plain strerror text is used.
    std::string kind = e == EINVAL ? notplain(st, onename) : "";
    if (kind.empty())
        return std::string(": ") + strerror(e);
    // The two forms read on from the path: " leads to /x/y, which is a FIFO, not a file" after a
    // link, " is a FIFO, not a file" without one.
    if (at.followed)
        return " leads to " + shownpath(at) + ", which " + kind;
    return " " + kind;
}

int openpath(int base, const std::string &p, int flags, bool onename,
             struct stat &st, std::string &why, mode_t mode)
{
    located at;
    // Cleared first because problem is handed st even when the lookup fails and openplain is not
    // called.
    st = {};
    int fd =
        locatepath(base, p, at) ? openplain(at, flags, onename, st, mode) : -1;
    // Saved at once: within and problem make system calls of their own that may change errno.
    int e = errno;
    // the link as named from base, where base is not the current folder
    std::string from =
        base == AT_FDCWD || at.refused.empty() || at.refused[0] == '/'
            ? ""
            : within(base, at.refused);
    // refusal passes this name through fromhere, which would put the current folder before a
    // relative name. Made absolute from base here, it goes through unchanged.
    if (!from.empty())
        at.refused = from;
    if (fd < 0)
        why = problem(at, st, e, onename);
    // Must follow problem, which may still name the folder through at.dir.
    release(at);
    return fd;
}

int openfolder(int base, const std::string &p, std::string &why)
{
    located at;
    int fd = -1;
    // When the lookup works but finds no folder, no system call has failed, so errno is set by
    // hand below. A lookup that reached no folder keeps its own errno, and so does a failed
    // openlocated.
    if (locatepath(base, p, at) && at.exists && S_ISDIR(at.st.st_mode))
        fd = openlocated(at, O_PATH | O_DIRECTORY);
    else if (at.dir >= 0)
        errno = at.exists ? ENOTDIR : ENOENT;
    if (fd < 0)
        why = problem(at, at.st, errno, false);
    release(at);
    return fd;
}

bool enterfolder(const std::string &dir)
{
    if (dir.empty())
        return true;
    std::string why;
    int fd = openfolder(AT_FDCWD, dir, why);
    // O_PATH is enough for fchdir. From here on an empty why is the mark of success, whether the
    // opening or the change of folder failed.
    if (fd >= 0 && fchdir(fd) != 0)
        why = std::string(": ") + strerror(errno);
    if (fd >= 0)
        close(fd);
    if (!why.empty())
        fail(hosttext(dir) + why);
    return why.empty();
}

void warnambiguous(const located &at)
{
    for (const ambiguity &a : at.ambiguous) {
        std::string list;
        // Joins the names as a sentence would: two give "A and B both match", three give "A, B and
        // C all match".
        for (size_t i = 0; i < a.matches.size(); i++)
            list += (i == 0                      ? ""
                     : i + 1 == a.matches.size() ? " and "
                                                 : ", ") +
                    hosttext(a.matches[i]);
        warn("in " + hosttext(fromhere(a.folder)) + ", " + list +
             (a.matches.size() == 2 ? " both" : " all") +
             " match one DOS name without regard to letter case, none of "
             "them exactly; renewguard takes " +
             hosttext(a.taken));
    }
}

bbsresult loadbbs(bbs &b)
{
    memset(&b.n, 0, sizeof b.n);
    // On failure the function returns before the user base is looked up, so buf9, userbase and
    // distrust stay as the caller made them.
    if (!loadconfig(b.n, b.config)) {
        b.why = errno;
        // EINVAL counts as a refusal only when config.dat was found. Without a file or a refused
        // link the result is bbsnoconfig, with the errno left in why for the message.
        bool kind = b.why == EINVAL && b.config.exists;
        return b.config.refused.empty() && !kind ? bbsnoconfig : bbsrefused;
    }
    // Copied before b.config is replaced below: the second lookup may find another file under the
    // name, while the settings in b.n came from this one.
    struct stat judged = b.config.st; // of the file read, which is judged
    // again, to hold config.dat's folder open and show it as it is named
    located at;
    // If this lookup fails, the result from loadconfig stays in place, so b.config is usable
    // either way.
    if (locate(AT_FDCWD, "config.dat", at) && at.exists) {
        release(b.config);
        b.config = at;
    }
    b.buf9 = userspath(b.n);
    // readbase and writeproblem use this errno later, when there is no folder to open the user
    // base from.
    b.why = locate(AT_FDCWD, b.buf9, b.userbase) ? 0 : errno;
    warnambiguous(b.config);
    warnambiguous(b.userbase);
    // Without a folder there is nothing to judge, so the result is bbsread even though the lookup
    // failed. Callers must still check userbase.dir; readbase does, and reports it.
    b.distrust = b.userbase.dir < 0 ? ""
                                    : untrusted("config.dat", judged,
                                                b.userbase, basewhere(b));
    return b.distrust.empty() ? bbsread : bbsuntrusted;
}

std::string settingsrefusal(const std::string &name, const struct stat &st)
{
    inform n;
    memset(&n, 0, sizeof n);
    located at;
    std::string why;
    // Loads config.dat anew, so no bbs need be loaded first. If the load or the lookup fails, why
    // stays empty and the failure is not reported here.
    if (loadconfig(n) && locate(AT_FDCWD, userspath(n), at))
        why = untrusted(name, st, at, shownpath(at));
    release(at);
    return why;
}

std::string configrefusal(const bbs &b)
{
    const located &at = b.config;
    if (!at.refused.empty())
        return "config.dat: " + refusal(at);
    // config.dat is held to one name (true), while whynot passes false for the user base, so a
    // second hard link is a fault only here.
    std::string kind = notplain(at.st, true);
    return "config.dat in " + here() +
           (at.followed
                ? " leads to " + hosttext(fromhere(at.path)) + ", which "
                : " ") +
           kind;
}

bool readbbs(const std::string &sub, bbs &b)
{
    bbsresult r = loadbbs(b);
    // This message goes without wouldstop, since the text from refusal already says what
    // renewguard does with such a link.
    if (r == bbsrefused && !b.config.refused.empty())
        fail(sub + ": " + configrefusal(b));
    else if (r == bbsrefused)
        fail(sub + ": " + configrefusal(b) + wouldstop);
    else if (r == bbsuntrusted)
        fail(sub + ": " + b.distrust + "; nothing was changed" + wouldstop);
    else if (r == bbsnoconfig)
        fail(sub + ": cannot open config.dat in " + here() + ": " +
             strerror(b.why) + wouldstop);
    return r == bbsread;
}

std::string basewhere(const bbs &b)
{
    // Without a folder the DOS path in buf9 is shown in its host form, so loadconfig must have
    // succeeded before this is called.
    return b.userbase.dir >= 0 ? shownpath(b.userbase)
                               : hosttext(lookedfor(b.buf9));
}

std::string whynot(const located &at, int e)
{
    if (!at.refused.empty())
        return refusal(at);
    std::string kind = e == EINVAL && at.exists ? notplain(at.st, false) : "";
    if (!kind.empty())
        return "it " + kind;
    // Tells a missing write bit from a missing right: mode 0444 gets this sentence, 0644 owned by
    // someone else gets strerror. unwritable passes EACCES on purpose to reach it.
    if (e == EACCES && at.exists &&
        (at.st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return "it has no write permission bit, and renewguard writes no "
               "such file, even as root";
    return strerror(e);
}

std::string baseproblem(const bbs &b, int e)
{
    std::string said = "config.dat names " + dostext(b.buf9);
    // A refused link already says where the lookup ended, so the place looked for is left out.
    if (!b.userbase.refused.empty())
        return said + "; " + refusal(b.userbase);
    return said + ", looked for as " + basewhere(b) + ": " +
           whynot(b.userbase, e);
}

int readbase(const std::string &sub, const bbs &b)
{
    int fd = b.userbase.dir >= 0 ? openbase(b.userbase, false) : -1;
    // When the lookup had failed, no open was tried and errno means nothing here; loadbbs kept the
    // real reason in b.why.
    if (fd < 0)
        fail(sub + ": the user base does not resolve: " +
             baseproblem(b, b.userbase.dir >= 0 ? errno : b.why) + wouldstop);
    return fd;
}

// Shared so that writeproblem can recognise this reason by comparing the text and add its advice.
static const char onreadonly[] = "it is on a read-only mount";

std::string unwritable(int fd, const located &at)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MODE, &sx) != 0)
        return strerror(errno);
    // Comes before the access check because root passes that check without a write bit, while
    // renewguard refuses such a file.
    if ((sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        return whynot(at, EACCES);
    // The mask tells which attributes the file system reports at all; a bit outside it says
    // nothing.
    if (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE)
        return "it has the immutable attribute (chattr +i)";
    // Needs its own test: the access check passes an append-only file, yet opening it for writing
    // without O_APPEND fails.
    if (sx.stx_attributes & sx.stx_attributes_mask & STATX_ATTR_APPEND)
        return "it has the append-only attribute (chattr +a)";
    // AT_EACCESS asks for the effective user, as an open would; without it the real user is
    // checked.
    if (faccessat(at.dir, at.name.c_str(), W_OK,
                  AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0)
        return "";
    if (errno == EACCES)
        return "user " + std::to_string(geteuid()) +
               " has no permission to write it";
    if (errno == EROFS)
        return onreadonly;
    return strerror(errno);
}

int readforrun(const std::string &sub, const bbs &b)
{
    int fd = readbase(sub, b);
    std::string why = fd < 0 ? "" : unwritable(fd, b.userbase);
    // An empty why covers both ends: a good fd, and the -1 that readbase has already reported.
    // Past this point fd is open and must be closed.
    if (why.empty())
        return fd;
    close(fd);
    fail(sub + ": renewguard run by this user could not open " +
         shownpath(b.userbase) + " for writing: " + why + wouldstop);
    return -1;
}

// The systemd unit this process runs in, from the last name of its
// control group, where INVOCATION_ID says it runs under systemd's service
// manager; "" elsewhere or where the group names no service.
static std::string unitname()
{
    if (getenv("INVOCATION_ID") == nullptr)
        return "";
    int fd = open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC);
    std::string text(4096, '\0');
    ssize_t len = fd < 0 ? -1 : readall(fd, text.data(), text.size());
    if (fd >= 0)
        close(fd);
    text.resize(len > 0 ? static_cast<size_t>(len) : 0);
    // The search below also stops at a newline, so one left at the end would make the last name
    // empty.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    // "0::/system.slice/bbs.service" gives "bbs.service". With no separator, npos + 1 wraps to 0
    // and the whole text is taken.
    std::string unit = text.substr(text.find_last_of("/\n") + 1);
    std::string kind = ".service";
    bool service =
        unit.size() > kind.size() &&
        unit.compare(unit.size() - kind.size(), kind.size(), kind) == 0;
    return service ? unit : "";
}

// What lets the service write the folder of the user base at at, said
// after a read-only mount where we run under systemd; "" elsewhere, and
// for the BBS folder itself, which the unit may write: a mount read-only
// for everyone.
static std::string unitadvice(const located &at)
{
    struct stat dir, bbs;
    // Folders are compared by device and inode, so another path to the BBS folder still counts as
    // that folder. If "." cannot be read, the advice is given.
    if (getenv("INVOCATION_ID") == nullptr || fstat(at.dir, &dir) != 0 ||
        (stat(".", &bbs) == 0 && bbs.st_dev == dir.st_dev &&
         bbs.st_ino == dir.st_ino))
        return "";
    std::string unit = unitname();
    std::string folder = hosttext(foldername(at.dir));
    std::string named = unit.empty() ? "UNIT.service" : unit;
    return "; under the systemd unit" + (unit.empty() ? "" : " " + unit) +
           " only the BBS folder and the folders that ReadWritePaths= names "
           "may be written: a drop-in, /etc/systemd/system/" +
           named + ".d/override.conf (systemctl edit " + named +
           "), holding \"[Service]\" and \"ReadWritePaths=" + folder +
           "\", lets it write " + folder;
}

std::string writeproblem()
{
    bbs b;
    if (loadbbs(b) != bbsread || !b.userbase.refused.empty()) {
        release(b.config);
        release(b.userbase);
        return "";
    }
    // Opens the base itself instead of through readbase, which would report the fault; here the
    // text is only returned.
    int fd = b.userbase.dir >= 0 ? openbase(b.userbase, false) : -1;
    // Read before unwritable runs, whose calls may change errno. It has a meaning only when fd is
    // negative.
    int e = b.userbase.dir >= 0 ? errno : b.why;
    std::string why = fd < 0 ? "" : unwritable(fd, b.userbase);
    std::string said;
    // EINVAL for a file that exists means it is no regular file, which is left to the run's own
    // report, so said stays empty.
    if (fd < 0 && !(e == EINVAL && b.userbase.exists))
        said = "the user base does not resolve: " + baseproblem(b, e);
    else if (!why.empty())
        said = "could not open " + shownpath(b.userbase) +
               " for writing: " + why +
               (why == onreadonly ? unitadvice(b.userbase) : "");
    if (fd >= 0)
        close(fd);
    release(b.config);
    release(b.userbase);
    return said;
}

std::string lockedby(int fd, const std::string &shown, bool write)
{
    lockholder h = runlockholder(fd, write);
    if (h.kind == holdernone)
        return "";
    if (h.kind == holderother)
        return holdertext(h) + " holds a lock over the whole of " + shown;
    return holdertext(h) + " is at work on " + shown +
           " (it holds the run lock)";
}

int holdrun(const std::string &sub, int fd, const std::string &shown,
            bool write)
{
    lockresult r = lockrun(fd, write);
    if (r == lockheld)
        return 0;
    // The holder may let go between the failed attempt and this question. Then who is empty and
    // the general wording below is used.
    std::string who = r == lockbusy ? lockedby(fd, shown, write) : "";
    if (r == lockbusy)
        return fail(sub + ": " +
                        (who.empty() ? "renewguard is at work on " + shown +
                                           " (it holds the run lock)"
                                     : who) +
                        "; nothing was changed: try again when it is done",
                    statusbusy);
    // errno is still lockrun's here, because lockedby is asked only in the busy case.
    return fail(sub + ": taking the run lock on " + shown + ": " +
                strerror(errno));
}

// the run's report, its lines joined into one
std::string clockrefusal(int fd, const date &day)
{
    std::string s;
    // Each run of line ends becomes one space: "a\n\nb\n" gives "a b " here, and the loop below
    // takes off the last space.
    for (char c : clockreport(fd, day)) {
        if (c != '\n')
            s += c;
        else if (!s.empty() && s.back() != ' ')
            s += ' ';
    }
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

int openasrun(const std::string &sub, const std::string &dir,
              const std::string &dayarg, date &day, bbs &b, levels &lv,
              std::string &where, int &status)
{
    // Set first so that the early returns need not. It keeps this value on success too, so callers
    // must go by the returned fd.
    status = statusfailed;
    // The order matters: readbbs reads config.dat from the current folder, which enterfolder sets.
    if (!dayof(dayarg, day) || !enterfolder(dir) || !readbbs(sub, b))
        return -1;
    // in DIR now, where the run reads it too
    std::string why;
    if (readlevels(lv, where, why) == levelsrefused) {
        fail(sub + ": " + why);
        return -1;
    }
    // A failure here falls through to the end: the tests below are skipped for a negative fd, and
    // -1 is returned.
    int fd = readforrun(sub, b);
    std::string clock = fd < 0 ? "" : clockrefusal(fd, day);
    if (!clock.empty()) {
        close(fd);
        status = fail(sub + ": " + clock + wouldstop, 1);
        return -1;
    }
    // A held lock is only warned of, since this function just reads; it takes no lock itself.
    std::string who = fd < 0 ? "" : lockedby(fd, shownpath(b.userbase), true);
    if (!who.empty())
        warn(sub + ": " + who + ": a run now would refuse to start");
    return fd;
}
