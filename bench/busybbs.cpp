// The nightly job beside a busy BBS: node processes that log users on and
// post messages, each a whole-record read-modify-write under the record's
// write lock (half of them with open file description locks, half with
// classic POSIX locks), while guardtool run renews the user base. After
// each run the user base is checked against what the nodes logged: no
// node write lost, every expired record renewed with the nodes' changes
// kept, and every record of the run's backup one that a node (or nobody)
// wrote whole. Gives the longest time a node waited for a lock.
//
//   busybbs --tool PATH --users N [--runs N] [--rate N] [--nodes N]
//     --tool    guardtool
//     --users   the size of the sample user base
//     --runs    runs of guardtool run DIR --quiet (default 5)
//     --rate    node writes a second, all nodes together (default 160)
//     --nodes   node processes (default 4), every other one with POSIX locks
#include "expiry/expiry.h"
#include "records/inform.h"
#include "records/users.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

// One write of a node: the record, the values it left in the fields it
// changes, when it asked for the lock, whether another held it then and
// how long it waited for it.
struct nodewrite {
    int32_t x;
    bool held;
    int32_t nocalls;
    uint16_t msgsposted;
    DATE lastdate;
    TIME lasttime;
    double at, waited;
};

struct runfigures {
    int status;
    double seconds;
    long writes, during, lostwrites, expired, unrenewed, wrong, torn;
    long held;         // writes that found the record's lock taken
    double longest[2]; // the longest lock wait: OFD nodes, POSIX nodes
};

static double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

static void die(const std::string &what)
{
    fprintf(stderr, "busybbs: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

static void sleepuntil(double at)
{
    timespec t = {
        static_cast<time_t>(at),
        static_cast<long>((at - static_cast<double>(static_cast<time_t>(at))) *
                          1e9)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) ==
           EINTR) {
    }
}

// Runs the shell command cmd; its exit status.
static int shell(const std::string &cmd)
{
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

static std::string quoted(const std::string &s)
{
    return "'" + s + "'";
}

// Today's date as a run tests it, the year counted from 1900.
static date today()
{
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    return {static_cast<int16_t>(lt.tm_year), static_cast<int8_t>(lt.tm_mday),
            static_cast<int8_t>(lt.tm_mon + 1)};
}

// A node's write lock on record x (waited for when wait), or its release.
static bool setlock(int fd, int32_t x, short type, bool ofd, bool wait)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(x) * usersize;
    fl.l_len = usersize;
    int cmd =
        ofd ? (wait ? F_OFD_SETLKW : F_OFD_SETLK) : (wait ? F_SETLKW : F_SETLK);
    while (fcntl(fd, cmd, &fl) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

// Takes the write lock on record x, waiting while another holds it; held
// says whether one did.
static bool lockfor(int fd, int32_t x, bool ofd, bool &held)
{
    held = !setlock(fd, x, F_WRLCK, ofd, false);
    if (held && errno != EAGAIN && errno != EACCES)
        return false;
    return !held || setlock(fd, x, F_WRLCK, ofd, true);
}

// What a logon and a message do to a user's record: one call more, one
// message more, the date and time of the last call.
static void logon(USERS &u, nodewrite &w)
{
    u.nocalls = static_cast<int32_t>(static_cast<uint32_t>(u.nocalls) + 1);
    u.msgsposted = static_cast<uint16_t>(u.msgsposted + 1);
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    char text[16];
    strftime(text, sizeof text, "%m-%d-%y", &lt);
    setptext(u.lastdate, text);
    strftime(text, sizeof text, "%H:%M", &lt);
    setptext(u.lasttime.l1, u.lasttime.Time, sizeof u.lasttime.Time, text);
    w.nocalls = u.nocalls;
    w.msgsposted = u.msgsposted;
    w.lastdate = u.lastdate;
    w.lasttime = u.lasttime;
}

// One write of a node to the open user base fd; false when a call failed.
static bool nodestep(int fd, bool ofd, int32_t x, nodewrite &w)
{
    w.x = x;
    w.at = now();
    if (!lockfor(fd, x, ofd, w.held))
        return false;
    w.waited = now() - w.at;
    USERS u;
    off_t at = static_cast<off_t>(x) * usersize;
    if (pread(fd, &u, sizeof u, at) != usersize)
        return false;
    logon(u, w);
    return pwrite(fd, &u, sizeof u, at) == usersize &&
           setlock(fd, x, F_UNLCK, ofd, false);
}

// A node: writes rate records a second, picked at random, until stop is
// closed, then leaves what it wrote in logpath. Never returns.
static void node(int k, const std::string &users, long count, double rate,
                 int stop, const std::string &logpath)
{
    bool ofd = k % 2 == 0;
    int fd = open(users.c_str(), O_RDWR);
    if (fd < 0)
        _exit(1);
    uint64_t seed = static_cast<uint64_t>(k + 1) * 0x9E3779B97F4A7C15ull ^
                    static_cast<uint64_t>(getpid());
    std::vector<nodewrite> log;
    double next = now() + static_cast<double>(k) / (rate * 4);
    struct pollfd p = {stop, POLLIN, 0};
    while (poll(&p, 1, 0) == 0) {
        sleepuntil(next);
        next += 1 / rate;
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        nodewrite w;
        if (!nodestep(fd, ofd, static_cast<int32_t>((seed >> 33) % count), w))
            _exit(2);
        log.push_back(w);
    }
    FILE *f = fopen(logpath.c_str(), "wb");
    if (f == nullptr ||
        fwrite(log.data(), sizeof(nodewrite), log.size(), f) != log.size() ||
        fclose(f) != 0)
        _exit(3);
    _exit(0);
}

static std::vector<nodewrite> readlog(const std::string &path)
{
    std::vector<nodewrite> log;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        die(path);
    nodewrite w;
    while (fread(&w, sizeof w, 1, f) == 1)
        log.push_back(w);
    fclose(f);
    return log;
}

// u with the fields that node write w left in it.
static USERS withwrite(USERS u, const nodewrite &w)
{
    u.nocalls = w.nocalls;
    u.msgsposted = w.msgsposted;
    u.lastdate = w.lastdate;
    u.lasttime = w.lasttime;
    return u;
}

static bool same(const USERS &a, const USERS &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// The writes of every node by record, each record's in the order of the
// calls they counted.
using writesof = std::unordered_map<int32_t, std::vector<nodewrite>>;

// Node writes to record x that the final copy u lost: each whose count
// of calls is past u's, or that another write counted too (two that read
// the same record).
static long lostin(const std::vector<nodewrite> &ws, const USERS &u)
{
    long lost = 0;
    for (size_t i = 0; i < ws.size(); i++) {
        if (ws[i].nocalls > u.nocalls ||
            (i > 0 && ws[i].nocalls == ws[i - 1].nocalls))
            lost++;
    }
    return lost;
}

// True when backup record b is o as stored or as one node write left it.
static bool whole(const USERS &b, const USERS &o, const writesof &by, int32_t x)
{
    if (same(b, o))
        return true;
    auto it = by.find(x);
    if (it == by.end())
        return false;
    for (const nodewrite &w : it->second) {
        if (same(b, withwrite(o, w)))
            return true;
    }
    return false;
}

// Checks record x of the run's result u, given the sample's o, against
// what the nodes wrote and the renewal that n makes.
static void checkrecord(runfigures &f, int32_t x, const USERS &o,
                        const USERS &u, const writesof &by, const inform &n,
                        const date &d)
{
    char sub[9];
    ptext(o.subdate, sub);
    bool expired = isexpired(sub, d);
    USERS want = o;
    if (expired) {
        f.expired++;
        setrenewal(want, n);
        USERS r = u;
        setrenewal(r, n);
        f.unrenewed += !same(r, u);
    }
    auto it = by.find(x);
    if (it != by.end()) {
        f.lostwrites += lostin(it->second, u);
        want = withwrite(want, it->second.back());
    }
    f.wrong += !same(want, u);
}

static FILE *openread(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        die(path);
    return f;
}

// The newest backup in dir, or "" when there is none.
static std::string newestbackup(const std::string &dir)
{
    std::string best;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        die(dir);
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("users.bbs.", 0) == 0 && name.size() > 14 &&
            name.compare(name.size() - 4, 4, ".bak") == 0 && name > best)
            best = name;
    }
    closedir(d);
    return best.empty() ? "" : dir + "/" + best;
}

// Compares the user base and the run's backup with the sample orig,
// record by record.
static void check(runfigures &f, const std::string &orig,
                  const std::string &dir, const writesof &by)
{
    inform n;
    FILE *c = openread(dir + "/config.dat");
    if (fread(&n, sizeof n, 1, c) != 1)
        die("config.dat");
    fclose(c);
    std::string backup = newestbackup(dir);
    FILE *o = openread(orig), *u = openread(dir + "/users.bbs"),
         *b = backup.empty() ? nullptr : openread(backup);
    date d = today();
    USERS ro, ru, rb;
    int32_t x = 0;
    for (; fread(&ro, sizeof ro, 1, o) == 1; x++) {
        if (fread(&ru, sizeof ru, 1, u) != 1) {
            f.wrong++;
            continue;
        }
        checkrecord(f, x, ro, ru, by, n, d);
        if (b == nullptr || fread(&rb, sizeof rb, 1, b) != 1 ||
            !whole(rb, ro, by, x))
            f.torn++;
    }
    f.wrong += fread(&ru, sizeof ru, 1, u) == 1; // longer than it was
    fclose(o);
    fclose(u);
    if (b != nullptr)
        fclose(b);
}

// Starts the nodes on dir/users.bbs; stop is the end of a pipe whose
// closing ends them.
static std::vector<pid_t> startnodes(int nodes, const std::string &dir,
                                     long count, double rate, int &stop)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        die("pipe");
    std::vector<pid_t> pids;
    for (int k = 0; k < nodes; k++) {
        pid_t pid = fork();
        if (pid < 0)
            die("fork");
        if (pid == 0) {
            close(p[1]);
            node(k, dir + "/users.bbs", count, rate / nodes, p[0],
                 dir + "/../node" + std::to_string(k) + ".log");
        }
        pids.push_back(pid);
    }
    close(p[0]);
    stop = p[1];
    return pids;
}

// Ends the nodes and gathers what they wrote into f and by.
static void endnodes(const std::vector<pid_t> &pids, int stop,
                     const std::string &dir, runfigures &f, writesof &by)
{
    close(stop);
    for (size_t k = 0; k < pids.size(); k++) {
        int st;
        if (waitpid(pids[k], &st, 0) < 0 || !WIFEXITED(st) ||
            WEXITSTATUS(st) != 0) {
            fprintf(stderr, "busybbs: node %zu failed\n", k);
            exit(1);
        }
        std::string path = dir + "/../node" + std::to_string(k) + ".log";
        for (const nodewrite &w : readlog(path)) {
            f.writes++;
            f.longest[k % 2] = std::max(f.longest[k % 2], w.waited);
            f.held += w.held;
            by[w.x].push_back(w);
        }
        unlink(path.c_str());
    }
    for (auto &[x, ws] : by)
        std::sort(ws.begin(), ws.end(),
                  [](const nodewrite &a, const nodewrite &b) {
                      return a.nocalls < b.nocalls;
                  });
}

// One run of guardtool run on a fresh copy of the sample, the nodes at
// work from half a second before it to a quarter of a second after.
static runfigures onerun(const std::string &tool, const std::string &orig,
                         const std::string &dir, long count, double rate,
                         int nodes, int k)
{
    runfigures f = {};
    if (shell("rm -f " + quoted(dir) + "/users.bbs.*.bak && cp " +
              quoted(orig) + " " + quoted(dir + "/users.bbs") + " && sync") !=
        0)
        die("copying the sample");
    int stop;
    std::vector<pid_t> pids = startnodes(nodes, dir, count, rate, stop);
    sleepuntil(now() + 0.5);
    double t0 = now();
    std::string out = dir + "/../run" + std::to_string(k) + ".out";
    f.status = shell(quoted(tool) + " run " + quoted(dir) + " --quiet >" +
                     quoted(out) + " 2>&1");
    double t1 = now();
    f.seconds = t1 - t0;
    if (f.status != 0)
        shell("cat " + quoted(out) + " >&2");
    sleepuntil(t1 + 0.25);
    writesof by;
    endnodes(pids, stop, dir, f, by);
    for (const auto &[x, ws] : by) {
        for (const nodewrite &w : ws)
            f.during += w.at >= t0 && w.at < t1;
    }
    check(f, orig, dir, by);
    return f;
}

static void say(const runfigures &f, int k)
{
    printf("run %d: status %d, %.2f s; node writes %ld (%ld during the run), "
           "lost %ld; expired %ld, not renewed %ld; records not as expected "
           "%ld; backup records not whole %ld; longest lock wait %.3f ms "
           "(OFD) %.3f ms (POSIX), %ld found it taken\n",
           k + 1, f.status, f.seconds, f.writes, f.during, f.lostwrites,
           f.expired, f.unrenewed, f.wrong, f.torn, f.longest[0] * 1e3,
           f.longest[1] * 1e3, f.held);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    std::string tool;
    long count = 0;
    int runs = 5, nodes = 4;
    double rate = 160;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--tool")
            tool = argv[i + 1];
        else if (a == "--users")
            count = atol(argv[i + 1]);
        else if (a == "--runs")
            runs = atoi(argv[i + 1]);
        else if (a == "--rate")
            rate = atof(argv[i + 1]);
        else if (a == "--nodes")
            nodes = atoi(argv[i + 1]);
    }
    if (tool.empty() || count < 1 || runs < 1 || rate <= 0 || nodes < 1) {
        fprintf(stderr, "usage: busybbs --tool PATH --users N [--runs N] "
                        "[--rate N] [--nodes N]\n");
        return 2;
    }
    char top[] = "/tmp/renewguard-busy.XXXXXX";
    if (mkdtemp(top) == nullptr)
        die("mkdtemp");
    std::string dir = std::string(top) + "/bbs",
                orig = std::string(top) + "/users.orig";
    if (shell(quoted(tool) + " sample " + quoted(dir) + " --users " +
              std::to_string(count) + " --seed 1 >/dev/null && cp " +
              quoted(dir + "/users.bbs") + " " + quoted(orig)) != 0)
        die("guardtool sample");
    printf("%ld records, %d nodes writing %.0f records a second in all:\n",
           count, nodes, rate);
    int ok = 0;
    long lost = 0, unrenewed = 0, wrong = 0, torn = 0, writes = 0, held = 0;
    double longest = 0;
    for (int k = 0; k < runs; k++) {
        runfigures f = onerun(tool, orig, dir, count, rate, nodes, k);
        say(f, k);
        ok += f.status == 0;
        lost += f.lostwrites;
        unrenewed += f.unrenewed;
        wrong += f.wrong;
        torn += f.torn;
        writes += f.writes;
        held += f.held;
        longest = std::max({longest, f.longest[0], f.longest[1]});
    }
    printf("%ld records: %d of %d runs succeeded; node writes lost %ld; "
           "renewals lost %ld; records not as expected %ld; backup records "
           "not whole %ld; longest node lock wait %.3f ms (%ld of %ld "
           "writes found the lock taken)\n",
           count, ok, runs, lost, unrenewed, wrong, torn, longest * 1e3, held,
           writes);
    shell("rm -rf " + quoted(top));
    bool good = ok == runs && lost + unrenewed + wrong + torn == 0;
    return good ? 0 : 1;
}
