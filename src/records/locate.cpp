#include "records/locate.h"

#include "base/io.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

constexpr int maxlinks = 40; // as the kernel allows in one lookup

// A lookup under way: the folder reached, open, and how it was reached.
struct walk {
    int dir;
    std::vector<std::string> parts; // the folders taken, from the start
    bool absolute;
    int links; // followed so far, in this lookup and the links inside it
};

// An entry of a folder, opened without following it.
struct entry {
    int fd; // O_PATH; -1 when there is no such entry
    struct stat st;
};

static std::string joined(const walk &w, const std::string &last = "")
{
    std::string s = w.absolute ? "/" : "";
    for (const std::string &p : w.parts)
        s += (s.empty() || s.back() == '/' ? "" : "/") + p;
    if (!last.empty())
        s += (s.empty() || s.back() == '/' ? "" : "/") + last;
    return s.empty() ? "." : s;
}

static void closefd(int &fd)
{
    if (fd >= 0) {
        int e = errno;
        close(fd);
        errno = e;
    }
    fd = -1;
}

static bool openentry(int dir, const std::string &name, entry &e)
{
    e.fd = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (e.fd >= 0 && fstatat(e.fd, "", &e.st, AT_EMPTY_PATH) != 0)
        closefd(e.fd);
    return e.fd >= 0;
}

static bool sameletters(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; i++) {
        unsigned char p = static_cast<unsigned char>(a[i]);
        unsigned char q = static_cast<unsigned char>(b[i]);
        if (p >= 'A' && p <= 'Z')
            p = static_cast<unsigned char>(p - 'A' + 'a');
        if (q >= 'A' && q <= 'Z')
            q = static_cast<unsigned char>(q - 'A' + 'a');
        if (p != q)
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// The entry of folder w.dir that a DOS name means: the name as written
// when it exists, else the first entry in byte order that equals it but
// for ASCII letter case, else the name itself.
static std::string dosname(const walk &w, const std::string &name, located &at)
{
    struct stat st;
    if (fstatat(w.dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return name;
    DIR *dp = openfolder(w.dir, ".");
    if (dp == nullptr)
        return name;
    std::vector<std::string> matches;
    while (const dirent *d = readdir(dp)) {
        if (sameletters(name, d->d_name))
            matches.push_back(d->d_name);
    }
    closedir(dp);
    if (matches.empty())
        return name;
    std::sort(matches.begin(), matches.end());
    if (matches.size() > 1)
        at.ambiguous.push_back({joined(w), matches[0], matches});
    return matches[0];
}

static bool follow(walk &w, std::string &name, entry &e, located &at);

// Goes from w.dir into its folder name; a link is followed as follow
// allows. False, errno saying why, when that is no folder.
static bool enter(walk &w, const std::string &name, bool fold, located &at)
{
    if (name.empty() || name == ".")
        return true;
    if (name == "..") {
        int up = openat(w.dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0)
            return false;
        closefd(w.dir);
        w.dir = up;
        if (!w.parts.empty() && w.parts.back() != "..")
            w.parts.pop_back();
        else if (!w.absolute)
            w.parts.push_back("..");
        return true;
    }
    std::string n = fold ? dosname(w, name, at) : name;
    entry e;
    if (!openentry(w.dir, n, e) || !follow(w, n, e, at))
        return false;
    if (e.fd < 0 || !S_ISDIR(e.st.st_mode)) {
        int why = e.fd < 0 ? ENOENT : ENOTDIR;
        closefd(e.fd);
        errno = why;
        return false;
    }
    closefd(w.dir);
    w.dir = e.fd;
    w.parts.push_back(n);
    return true;
}

static std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= s.size()) {
        size_t j = std::min(s.find('/', i), s.size());
        parts.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

// Starts a lookup of host path p: at the root when it is absolute, else
// at from.
static bool begin(walk &w, int from, const std::string &p)
{
    bool root = !p.empty() && p[0] == '/';
    if (root) {
        w.absolute = true;
        w.parts.clear();
    }
    w.dir = openat(root ? AT_FDCWD : from, root ? "/" : ".",
                   O_PATH | O_DIRECTORY | O_CLOEXEC);
    return w.dir >= 0;
}

// Walks every folder of host path p but the last name, which it gives in
// last ("." when p ends in a slash or a dot).
static bool walkto(walk &w, const std::string &p, bool fold, std::string &last,
                   located &at)
{
    std::vector<std::string> parts = split(p);
    last = parts.back();
    parts.pop_back();
    for (const std::string &part : parts) {
        if (!enter(w, part, fold, at))
            return false;
    }
    if (last == ".." && !enter(w, last, false, at))
        return false;
    if (last.empty() || last == "..")
        last.assign(1, '.'); // the folder itself

    if (fold && last != ".")
        last = dosname(w, last, at);
    return true;
}

static std::string linktext(int fd, const struct stat &st)
{
    std::string t(static_cast<size_t>(st.st_size) + 1, '\0');
    for (;;) {
        ssize_t len = readlinkat(fd, "", t.data(), t.size());
        if (len < 0)
            return "";
        if (static_cast<size_t>(len) < t.size()) {
            t.resize(static_cast<size_t>(len));
            return t;
        }
        t.resize(t.size() * 2); // it grew since it was looked at
    }
}

// Whether follow refuses the link name in w.dir, of owner, that leads to
// target, to holding what is there (fd -1 for nothing): at then says
// why, to is closed and errno is EPERM.
static bool refused(const walk &w, const std::string &name, uid_t owner,
                    const std::string &target, entry &to, located &at)
{
    if (owner == geteuid() || owner == 0 ||
        (to.fd >= 0 && to.st.st_uid == owner))
        return false;
    at.refused = joined(w, name);
    at.refusedowner = owner;
    at.targetowner = to.fd < 0 ? owner : to.st.st_uid;
    at.refusedto = to.fd < 0 ? target : "";
    closefd(to.fd);
    errno = EPERM;
    return true;
}

// While entry e, the name in w.dir, is a symbolic link, replaces it with
// what the link leads to, which w then holds. A link is followed only when
// it belongs to the user running us, to root (whom no one else can make a
// link for) or to the owner of what it leads to: never another user's
// link to a file that does not exist, which a file of ours could fill.
// e.fd is -1 after a link that leads nowhere.
static bool follow(walk &w, std::string &name, entry &e, located &at)
{
    while (e.fd >= 0 && S_ISLNK(e.st.st_mode)) {
        std::string target = linktext(e.fd, e.st);
        if (++w.links > maxlinks || target.empty()) {
            closefd(e.fd);
            errno = target.empty() ? ENOENT : ELOOP;
            return false;
        }
        walk t{-1, w.parts, w.absolute, w.links};
        std::string last;
        entry to{-1, {}};
        bool ok = begin(t, w.dir, target) && walkto(t, target, false, last, at);
        if (ok && !openentry(t.dir, last, to) && errno != ENOENT)
            ok = false;
        w.links = t.links;
        if (ok && refused(w, name, e.st.st_uid, target, to, at))
            ok = false;
        closefd(e.fd);
        if (!ok) {
            closefd(t.dir);
            return false;
        }
        closefd(w.dir);
        w.dir = t.dir;
        w.parts = t.parts;
        w.absolute = t.absolute;
        name = last;
        e = to;
    }
    return true;
}

// A DOS path as a host path: backslashes become slashes and a drive letter
// goes.
std::string hostform(const std::string &dos)
{
    std::string s = dos;
    std::replace(s.begin(), s.end(), '\\', '/');
    if (s.size() >= 2 && s[1] == ':' &&
        ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
        s.erase(0, 2);
    return s;
}

// Looks up host path p from base, each name as written or, with fold,
// without regard to letter case.
static bool lookup(int base, const std::string &p, bool fold, located &at)
{
    release(at);
    at = located();
    walk w{-1, {}, false, 0};
    std::string last;
    if (!begin(w, base, p) || !walkto(w, p, fold, last, at)) {
        closefd(w.dir);
        return false;
    }
    entry e{-1, {}};
    if (!openentry(w.dir, last, e) && errno != ENOENT) {
        closefd(w.dir);
        return false;
    }
    at.followed = e.fd >= 0 && S_ISLNK(e.st.st_mode);
    if (!follow(w, last, e, at)) {
        closefd(w.dir);
        return false;
    }
    at.dir = w.dir;
    at.name = last;
    at.path = joined(w, last);
    at.exists = e.fd >= 0;
    if (at.exists)
        at.st = e.st;
    closefd(e.fd);
    return true;
}

bool locate(int base, const std::string &dos, located &at)
{
    return lookup(base, hostform(dos), true, at);
}

bool locatepath(int base, const std::string &path, located &at)
{
    return lookup(base, path, false, at);
}

std::string notplain(const struct stat &st, bool onename)
{
    if (S_ISREG(st.st_mode)) {
        if (!onename || st.st_nlink <= 1)
            return "";
        return "has " + std::to_string(st.st_nlink) +
               " names (hard links): one may be a link planted to another "
               "user's file, so it is not opened";
    }
    const char *kind = S_ISDIR(st.st_mode)    ? "a folder"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                       : S_ISCHR(st.st_mode)  ? "a character device"
                       : S_ISBLK(st.st_mode)  ? "a block device"
                       : S_ISLNK(st.st_mode)  ? "a symbolic link"
                                              : "of no kind known";
    return std::string("is ") + kind + ", not a file";
}

int openplain(const located &at, int flags, bool onename, struct stat &st,
              mode_t mode)
{
    st = at.st;
    bool create = !at.exists && (flags & O_CREAT) != 0;
    if (at.exists ? !notplain(st, onename).empty() : !create) {
        errno = at.exists ? EINVAL : ENOENT;
        return -1;
    }
    if (!create)
        flags &= ~O_CREAT;
    int fd = openregular(at.dir, at.name.c_str(), flags | O_NOFOLLOW, st, mode);
    if (fd < 0 || notplain(st, onename).empty())
        return fd;
    close(fd);
    errno = EINVAL;
    return -1;
}

int openlocated(const located &at, int flags, mode_t mode)
{
    return openat(at.dir, at.name.c_str(),
                  flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

void release(located &at)
{
    closefd(at.dir);
}

bool stillnames(int fd, int base, const std::string &dos)
{
    struct stat st;
    located at;
    bool same = fstat(fd, &st) == 0 && locate(base, dos, at) && at.exists &&
                at.st.st_dev == st.st_dev && at.st.st_ino == st.st_ino;
    release(at);
    return same;
}
