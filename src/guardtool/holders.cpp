// Which processes have a file open: a BBS node still online keeps its user
// base open, and would go on writing to a file that a restore renamed a
// new one over.
#include "guardtool/bbs.h"

#include "base/io.h"
#include "guardtool/output.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

// The command name of process pid; "" when it cannot be read.
static std::string commandof(int proc)
{
    char name[64] = "";
    int fd = openat(proc, "comm", O_RDONLY | O_CLOEXEC);
    ssize_t len = fd < 0 ? -1 : readall(fd, name, sizeof name - 1);
    if (fd >= 0)
        close(fd);
    if (len <= 0)
        return "";
    name[len] = '\0';
    std::string s = name;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}

// Whether process proc has the file of st open; seen is false when we may
// not look.
static bool hasopen(int proc, const struct stat &st, bool &seen)
{
    DIR *dp = openfolder(proc, "fd");
    seen = dp != nullptr || errno == ENOENT; // ENOENT: it has ended
    if (dp == nullptr)
        return false;
    bool found = false;
    while (const dirent *e = readdir(dp)) {
        struct stat at;
        if (e->d_name[0] != '.' && fstatat(dirfd(dp), e->d_name, &at, 0) == 0 &&
            at.st_dev == st.st_dev && at.st_ino == st.st_ino)
            found = true;
    }
    closedir(dp);
    return found;
}

holders openers(const struct stat &st)
{
    holders h;
    DIR *dp = openfolder(AT_FDCWD, "/proc");
    if (dp == nullptr) {
        h.unseen = -1;
        return h;
    }
    std::string self = std::to_string(getpid());
    while (const dirent *e = readdir(dp)) {
        std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self)
            continue;
        int proc =
            openat(dirfd(dp), pid.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (proc < 0)
            continue; // it has ended
        bool seen;
        if (hasopen(proc, st, seen))
            h.found.push_back(pid + " (" + hosttext(commandof(proc)) + ")");
        else if (!seen)
            h.unseen++;
        close(proc);
    }
    closedir(dp);
    return h;
}
