// What the kernel alone costs for the work a run cannot avoid: many small
// writes to a terminal, and a run's file work without the run. The file
// work, on a copy of the user base: read it twice; for each record that a
// run renews (its date expired today), take its lock, read it again, write
// its renewal values and let the lock go; flush; for the dates that a
// sector boundary cuts, write the head under the lock, flush, the tail,
// flush; then for each renewed record again the lock, a read, its date and
// the unlock; flush. Medians of RUNS rounds (default 5).
//
//   floors USERS.BBS WRITES BYTES [RUNS]
//     USERS.BBS   a user base to copy and renew the expired records of
//     WRITES      how many writes of BYTES to send to a pty
#include "expiry/expiry.h"
#include "records/users.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static double now()
{
    return std::chrono::duration<double>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds for a child to make count writes of len bytes to a pty of 80x25
// that the parent reads as fast as it can.
static double ptywrites(long count, size_t len)
{
    int master, slave;
    struct winsize ws = {25, 80, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        return -1;
    double t0 = now();
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        std::string text(len, 'x');
        for (long i = 0; i < count; i++) {
            if (write(slave, text.data(), len) < 0)
                _exit(1);
        }
        _exit(0);
    }
    close(slave);
    char chunk[65536];
    while (read(master, chunk, sizeof chunk) > 0) {
    }
    waitpid(pid, nullptr, 0);
    close(master);
    return now() - t0;
}

// The records of the file at path whose date is expired today, as a run
// with no exemptions renews them.
static std::vector<long> expiredin(const char *path)
{
    std::vector<long> out;
    FILE *f = fopen(path, "rb");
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

// True when a 512-byte sector boundary falls 7 bytes into record x's date.
constexpr off_t subdateat = offsetof(USERS, subdate);
static bool datecut(long x)
{
    return (x * usersize + subdateat + 7) % 512 == 0;
}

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

// The seconds of each part of one round; the parts in the order a run
// takes them.
enum part { reads, values, flush1, cuts, dates, flush4, parts };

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
        if (datecut(x) && !step(fd, x, subdateat, 7))
            return false;
        cut = cut || datecut(x);
    }
    if (cut && fdatasync(fd) != 0)
        return false;
    for (long x : renewed) {
        if (datecut(x) && !step(fd, x, subdateat + 7, 2))
            return false;
    }
    if (cut && fdatasync(fd) != 0)
        return false;
    double t4 = now();
    for (long x : renewed) {
        if (!step(fd, x, subdateat, datecut(x) ? 7 : 9))
            return false;
    }
    double t5 = now();
    if (fdatasync(fd) != 0)
        return false;
    double t6 = now();
    double at[] = {t0, t1, t2, t3, t4, t5, t6};
    for (int p = 0; p < parts; p++)
        t[p] = at[p + 1] - at[p];
    return true;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: floors USERS.BBS WRITES BYTES [RUNS]\n");
        return 2;
    }
    int runs = argc == 5 ? atoi(argv[4]) : 5;
    std::vector<long> renewed = expiredin(argv[1]);
    long cut = std::count_if(renewed.begin(), renewed.end(), datecut);
    std::string copy = std::string(argv[1]) + ".floors";
    std::string cmd = std::string("cp '") + argv[1] + "' '" + copy + "'";
    std::vector<double> each[parts + 1];
    for (int r = 0; r < runs; r++) {
        // a fresh copy on the disk, as a user base would be
        int fd;
        if (system(cmd.c_str()) != 0 || (fd = open(copy.c_str(), O_RDWR)) < 0 ||
            fsync(fd) != 0) {
            perror("floors");
            return 1;
        }
        double t[parts], all = 0;
        if (!fileround(fd, renewed, t)) {
            perror("floors");
            return 1;
        }
        close(fd);
        for (int p = 0; p < parts; p++) {
            each[p].push_back(t[p]);
            all += t[p];
        }
        each[parts].push_back(all);
    }
    unlink(copy.c_str());
    printf("reading the base twice: %.3f s; %zu records locked, read again, "
           "values written and let go: %.3f s; fdatasync: %.3f s; %ld cut "
           "dates' head and tail, each flushed: %.3f s; the %zu dates "
           "locked, read, written and let go: %.3f s; fdatasync: %.3f s; in "
           "all %.3f s (medians of %d)\n",
           median(each[reads]), renewed.size(), median(each[values]),
           median(each[flush1]), cut, median(each[cuts]), renewed.size(),
           median(each[dates]), median(each[flush4]), median(each[parts]),
           runs);
    long writes = atol(argv[2]);
    size_t len = static_cast<size_t>(atol(argv[3]));
    printf("%ld writes of %zu bytes to a pty: %.3f s\n", writes, len,
           ptywrites(writes, len));
    return 0;
}
