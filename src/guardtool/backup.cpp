// backup and restore: a copy of the user base next to itself, and putting
// one back; neither ever leaves a file half written.
#include "guardtool/guardtool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <tuple>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char backupusage[] =
    "usage: guardtool backup [DIR]\n"
    "Copies the user base that config.dat in DIR (default: the current\n"
    "folder) names to a file next to it named after it and the time, such\n"
    "as users.bbs.20240615-021500.bak. The copy is written under a\n"
    "temporary name, flushed to the disk and then renamed.\n";

const char restoreusage[] =
    "usage: guardtool restore [DIR] [BACKUP] [--force]\n"
    "Puts the newest backup of the user base (or the file BACKUP) back in\n"
    "its place, written under a temporary name, flushed and renamed, so\n"
    "the user base is always either the old one or the whole backup.\n"
    "Refuses when the user base and the backup differ in length, unless\n"
    "--force; with --force a missing user base is created.\n";

enum copyresult { copydone, copyreadfault, copywritefault };

// Copies from to to, from byte 0 to the end; len says how many bytes went.
static copyresult copyall(int from, int to, off_t &len)
{
    static char chunk[1 << 16];
    for (len = 0;;) {
        ssize_t got = preadall(from, chunk, sizeof chunk, len);
        if (got < 0)
            return copyreadfault;
        if (got == 0)
            return copydone;
        if (!writeall(to, chunk, static_cast<size_t>(got)))
            return copywritefault;
        len += got;
    }
}

static std::string basename(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

static std::string dirname(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name for a backup of path made now that no file has yet.
static std::string backupname(const std::string &path)
{
    time_t t = time(nullptr);
    struct tm lt;
    char stamp[32] = "00000000-000000";
    if (localtime_r(&t, &lt) != nullptr)
        strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &lt);
    std::string name = path + "." + stamp;
    struct stat st;
    if (lstat((name + ".bak").c_str(), &st) != 0)
        return name + ".bak";
    for (int k = 1;; k++) {
        std::string more = name + "-" + std::to_string(k) + ".bak";
        if (lstat(more.c_str(), &st) != 0)
            return more;
    }
}

// Copies the open file from, of mode st, into a file at to: a new one, or
// in place of the one there when replace is set. False, after reporting
// it, when any step fails; nothing new is then left at to.
static bool copyto(const std::string &sub, int from, const std::string &what,
                   const std::string &to, const struct stat &st, off_t &len,
                   bool replace)
{
    tempfile t;
    int dir = open(dirname(to).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || !opentemp(t, dir, basename(to), st.st_mode & 07777)) {
        fail(sub + ": creating a file next to " + hosttext(to) + ": " +
             strerror(errno));
        if (dir >= 0)
            close(dir);
        return false;
    }
    copyresult r = copyall(from, t.fd, len);
    struct stat now;
    if (r == copydone && fstat(t.fd, &now) == 0 &&
        (now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        fchown(t.fd, st.st_uid, st.st_gid) != 0)
        r = copywritefault; // the user base keeps its owner
    bool ok = r == copydone && committemps({&t}, replace);
    int e = errno;
    if (r != copydone)
        droptemp(t);
    close(dir);
    if (!ok)
        fail(sub + (r == copyreadfault ? ": reading " + hosttext(what)
                                       : ": writing " + hosttext(to)) +
             ": " + strerror(e));
    return ok;
}

// The user base of the current folder's configuration, open for reading;
// -1, after reporting it, when it cannot be opened. When missingok is set a
// missing one is no failure: fd is then -1 and missing is set.
static int openuserbase(const std::string &sub, basepath &b, bool missingok,
                        bool &missing)
{
    inform n;
    missing = false;
    if (!readconfig(n))
        return -1;
    b = findbase(n);
    int fd = openbase(b.host, false);
    missing = fd < 0 && missingok && errno == ENOENT;
    if (fd < 0 && !missing)
        fail(sub + ": the user base does not resolve: config.dat names " +
             utf8(b.dos) + ", looked for as " + hosttext(b.host) + ": " +
             strerror(errno));
    return fd;
}

int backup(const backupopts &o)
{
    basepath b;
    if (!enterfolder(o.dir))
        return failed;
    bool missing;
    int fd = openuserbase("backup", b, false, missing);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            fail("backup: " + hosttext(b.host) + ": " + strerror(errno));
        return failed;
    }
    std::string to = backupname(b.host);
    off_t len = 0;
    bool ok = copyto("backup", fd, b.host, to, st, len, false);
    close(fd);
    return ok && emit("Backed up " + hosttext(b.host) + " to " + hosttext(to) + " (" +
                      std::to_string(len) + " bytes)\n")
               ? 0
               : failed;
}

// Whether name is a backup of base, and if so its time stamp and number.
static bool backupof(const std::string &base, const std::string &name,
                     std::string &stamp, long &k)
{
    size_t at = base.size() + 1, bak = name.size() - 4;
    if (name.size() < at + 19 || name.compare(0, at, base + ".") != 0 ||
        name.compare(bak, 4, ".bak") != 0 || name[at + 8] != '-')
        return false;
    stamp = name.substr(at, 15);
    std::string rest = name.substr(at + 15, bak - at - 15);
    for (size_t i = 0; i < stamp.size(); i++) {
        if (i != 8 && (stamp[i] < '0' || stamp[i] > '9'))
            return false;
    }
    if (rest.empty()) {
        k = 0;
        return true;
    }
    if (rest[0] != '-' || rest.size() < 2 || rest.size() > 10 ||
        rest.find_first_not_of("0123456789", 1) != std::string::npos)
        return false;
    k = std::stol(rest.substr(1));
    return true;
}

// The newest backup of the user base at path; "" when there is none.
static std::string newestbackup(const std::string &path)
{
    DIR *dp = opendir(dirname(path).c_str());
    if (dp == nullptr)
        return "";
    std::string best, beststamp, base = basename(path);
    long bestk = -1;
    while (const dirent *e = readdir(dp)) {
        std::string stamp;
        long k;
        if (backupof(base, e->d_name, stamp, k) &&
            std::tie(stamp, k) > std::tie(beststamp, bestk)) {
            best = e->d_name;
            beststamp = stamp;
            bestk = k;
        }
    }
    closedir(dp);
    return best.empty() ? "" : dirname(path) + "/" + best;
}

// Opens the backup to restore, and says which and how long it is.
static int openbackup(const std::string &named, const basepath &b,
                      std::string &from, struct stat &st)
{
    from = named.empty() ? newestbackup(b.host) : named;
    if (from.empty()) {
        fail("restore: no backup of " + hosttext(b.host) + " next to it");
        return -1;
    }
    int fd = openregular(from, st);
    if (fd < 0)
        fail("restore: " + hosttext(from) + ": " + strerror(errno));
    return fd;
}

int restore(const restoreopts &o)
{
    std::string named = o.backup.empty() ? "" : absolute(o.backup);
    basepath b;
    if (!enterfolder(o.dir))
        return failed;
    bool missing;
    int cur = openuserbase("restore", b, o.force, missing);
    if (cur < 0 && !missing)
        return failed;
    struct stat now, st;
    bool ok = cur < 0 || fstat(cur, &now) == 0;
    if (cur >= 0)
        close(cur);
    if (!ok)
        return fail("restore: " + hosttext(b.host) + ": " + strerror(errno));
    std::string from;
    int fd = openbackup(named, b, from, st);
    if (fd < 0)
        return failed;
    if (cur >= 0 && now.st_size != st.st_size && !o.force) {
        close(fd);
        return fail("restore: " + hosttext(b.host) + " is " +
                    std::to_string(now.st_size) + " bytes and " + hosttext(from) +
                    " " + std::to_string(st.st_size) +
                    "; give --force to restore it all the same");
    }
    off_t len = 0;
    ok = copyto("restore", fd, from, b.host, cur >= 0 ? now : st, len, true);
    close(fd);
    return ok && emit("Restored " + hosttext(b.host) + " from " + hosttext(from) +
                      " (" + std::to_string(len) + " bytes)\n")
               ? 0
               : failed;
}
