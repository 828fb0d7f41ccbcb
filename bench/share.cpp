// The kernel's share of a run's file work: the calls a run makes on the
// user base, in its order, and nothing else.
#include "share.h"

#include "expiry/expiry.h"
#include "records/users.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The records of the file at path whose date is expired today, as a run
// with no exemptions renews them.
static std::vector<long> expiredin(const std::string &path)
{
    std::vector<long> out;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return out;
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    date d = {static_cast<int16_t>(lt.tm_year), static_cast<int8_t>(lt.tm_mday),
              static_cast<int8_t>(lt.tm_mon + 1)};
    USERS u;
    for (long x = 0; fread(&u, sizeof u, 1, f) == 1; x++) {
        char sub[9];
        ptext(u.subdate, sub);
        if (isexpired(sub, d))
            out.push_back(x);
    }
    fclose(f);
    return out;
}

constexpr off_t subdateat = offsetof(USERS, subdate);

static bool setlock(int fd, long x, short type)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = x * usersize;
    fl.l_len = usersize;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// Record x locked, read afresh, the len bytes from byte at of it written,
// the lock let go.
static bool step(int fd, long x, off_t at, size_t len)
{
    char rec[usersize];
    off_t base = x * usersize;
    return setlock(fd, x, F_WRLCK) &&
           pread(fd, rec, sizeof rec, base) == usersize &&
           pwrite(fd, rec + at, len, base + at) == static_cast<ssize_t>(len) &&
           setlock(fd, x, F_UNLCK);
}

// The parts of one round on the open copy fd, their seconds into t.
static bool fileround(int fd, const std::vector<long> &renewed, double *t)
{
    static char block[65024];
    double t0 = now();
    for (int pass = 0; pass < 2; pass++) {
        for (off_t at = 0; pread(fd, block, sizeof block, at) > 0;
             at += static_cast<off_t>(sizeof block)) {
        }
    }
    double t1 = now();
    for (long x : renewed) {
        if (!step(fd, x, valuesfrom, valuesto - valuesfrom))
            return false;
    }
    double t2 = now();
    if (fdatasync(fd) != 0)
        return false;
    double t3 = now();
    bool cut = false;
    for (long x : renewed) {
        if (datestraddles(x) && !step(fd, x, subdateat, 7))
            return false;
        cut = cut || datestraddles(x);
    }
    if (cut && fdatasync(fd) != 0)
        return false;
    for (long x : renewed) {
        if (datestraddles(x) && !step(fd, x, subdateat + 7, 2))
            return false;
    }
    if (cut && fdatasync(fd) != 0)
        return false;
    double t4 = now();
    for (long x : renewed) {
        if (!step(fd, x, subdateat, datestraddles(x) ? 7 : 9))
            return false;
    }
    double t5 = now();
    if (fdatasync(fd) != 0)
        return false;
    double t6 = now();
    double at[] = {t0, t1, t2, t3, t4, t5, t6};
    for (int p = 0; p < shareparts; p++)
        t[p] = at[p + 1] - at[p];
    return true;
}

bool kernelshare(const std::string &users, share &s)
{
    std::vector<long> renewed = expiredin(users);
    s.renewed = static_cast<long>(renewed.size());
    s.cut = 0;
    for (long x : renewed)
        s.cut += datestraddles(x);
    std::string copy = users + ".share";
    std::string cmd = "cp '" + users + "' '" + copy + "'";
    int fd;
    // a fresh copy on the disk, as a user base would be
    if (system(cmd.c_str()) != 0 || (fd = open(copy.c_str(), O_RDWR)) < 0)
        return false;
    bool ok = fsync(fd) == 0 && fileround(fd, renewed, s.t);
    close(fd);
    unlink(copy.c_str());
    s.all = 0;
    for (int p = 0; p < shareparts; p++)
        s.all += s.t[p];
    return ok;
}
