#include "records/trust.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

// One who may write the settings file: a user, a group, or every user.
enum writerkind { writeruser, writergroup, writerothers };
struct writer {
    writerkind kind;
    unsigned id;
    std::vector<gid_t> groups; // a user's groups, where they can be known
};

// The groups of user uid, as the group database lists them; none where
// the user is unknown to it.
static std::vector<gid_t> groupsof(uid_t uid)
{
    std::vector<char> buf(16384);
    passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 ||
        found == nullptr)
        return {};
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
            return {pw.pw_gid};
    }
    groups.resize(static_cast<size_t>(n));
    return groups;
}

// The permission bits (of 07: read, write, search) that the mode of st
// gives w: the owner's, the group's or the others', as the kernel picks.
static unsigned bitsfor(const writer &w, const struct stat &st)
{
    bool group = w.kind == writergroup && st.st_gid == w.id;
    for (gid_t g : w.groups)
        group = group || g == st.st_gid;
    if (w.kind == writeruser && st.st_uid == w.id)
        return (st.st_mode >> 6) & 07;
    return group ? (st.st_mode >> 3) & 07 : st.st_mode & 07;
}

static std::string whois(const writer &w)
{
    if (w.kind == writeruser)
        return "user " + std::to_string(w.id);
    if (w.kind == writergroup)
        return "group " + std::to_string(w.id);
    return "other users";
}

// What stops w from reaching the folder dir and every folder above it:
// "" for nothing.
static std::string unreachable(const writer &w, int dir,
                               const std::string &shown)
{
    struct stat st, up;
    int fd = openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && fstat(fd, &st) == 0;
    std::string why;
    while (ok && why.empty()) {
        if ((bitsfor(w, st) & 01) == 0)
            why = whois(w) + " may not reach " + shown +
                  ": a folder on the way, of user " +
                  std::to_string(st.st_uid) + ", is closed to them";
        int next = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = next;
        ok = fd >= 0 && fstat(fd, &up) == 0 &&
             (up.st_dev != st.st_dev || up.st_ino != st.st_ino);
        st = up;
    }
    if (fd >= 0)
        close(fd);
    return why;
}

// What stops w from writing the user base at base and making files in
// its folder: "" for nothing.
static std::string stopped(const writer &w, const located &base,
                           const std::string &shown)
{
    struct stat dir;
    if (fstat(base.dir, &dir) != 0)
        return "its folder cannot be looked at: " +
               std::string(strerror(errno));
    if (base.exists && (bitsfor(w, base.st) & 02) == 0)
        return whois(w) + " may not write " + shown + ", a file of user " +
               std::to_string(base.st.st_uid);
    if ((bitsfor(w, dir) & 03) != 03)
        return whois(w) + " may not make files in the folder of " + shown +
               ", a folder of user " + std::to_string(dir.st_uid);
    return unreachable(w, base.dir, shown);
}

std::string untrusted(const std::string &name, const struct stat &settings,
                      const located &base, const std::string &shown)
{
    if (base.exists && !S_ISREG(base.st.st_mode))
        return ""; // no file: refused as that where it is opened
    std::vector<writer> writers;
    uid_t owner = settings.st_uid;
    if (owner != geteuid() && owner != 0)
        writers.push_back({writeruser, owner, groupsof(owner)});
    if ((settings.st_mode & S_IWGRP) != 0 && settings.st_gid != 0)
        writers.push_back({writergroup, settings.st_gid, {}});
    if ((settings.st_mode & S_IWOTH) != 0)
        writers.push_back({writerothers, 0, {}});
    for (const writer &w : writers) {
        std::string why = stopped(w, base, shown);
        if (why.empty())
            continue;
        std::string also =
            w.kind == writergroup
                ? " and group " + std::to_string(w.id) + " may write it"
            : w.kind == writerothers ? " and every user may "
                                       "write it"
                                     : "";
        return name + " belongs to user " + std::to_string(owner) + also +
               ", but " + why +
               ": a user base is used only where those who may write " + name +
               " could change it themselves";
    }
    return "";
}
