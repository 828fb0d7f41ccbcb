// Measures renewguard on sample user bases: the headless run against the
// kernel's share of its file work (share.h), measured right after it each
// time, and against the floor of reading the file twice; the run on a real
// terminal (tmux) and the bytes it sends there, and the peak memory.
// Medians over several runs.
//
//   bench --guard PATH --sample "PATH [ARGS]" [--tool PATH] [--runs N]
//         [--sizes N,N,...]
// --tool: guardtool, whose run --no-backup is measured on the same bases.
#include "expiry/expiry.h"
#include "records/users.h"
#include "share.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

struct outcome {
    double seconds;
    long maxrsskb;
    long bytes; // sent to the terminal, where one was given
    int status;
};

static double now()
{
    return std::chrono::duration<double>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

static void die(const std::string &what)
{
    fprintf(stderr, "bench: %s: %s\n", what.c_str(), strerror(errno));
    exit(1);
}

static std::vector<char *> argvof(std::vector<std::string> &args)
{
    std::vector<char *> v;
    for (std::string &a : args)
        v.push_back(a.data());
    v.push_back(nullptr);
    return v;
}

// Runs args in dir with standard output to /dev/null and no controlling
// terminal, or on the pty slave tty when it is given.
static outcome run(std::vector<std::string> args, const std::string &dir,
                   int tty = -1, int master = -1, long drain = 0,
                   const char *term = "xterm-256color")
{
    double t0 = now();
    pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_RDWR);
        if (tty >= 0) {
            ioctl(tty, TIOCSCTTY, 0);
            setenv("TERM", term, 1);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
        } else {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        std::vector<char *> av = argvof(args);
        execvp(av[0], av.data());
        _exit(127);
    }
    outcome o = {0, 0, 0, -1};
    if (master >= 0) {
        close(tty);
        char chunk[65536];
        // drained at a line's rate: a hundredth of a second's bytes at a time
        size_t most =
            drain > 0 ? static_cast<size_t>(drain / 100) : sizeof chunk;
        ssize_t r;
        while ((r = read(master, chunk, most)) > 0 ||
               (r < 0 && errno == EINTR)) {
            o.bytes += r > 0 ? r : 0;
            if (drain > 0 && r > 0)
                usleep(static_cast<useconds_t>(1e6 * static_cast<double>(r) /
                                               static_cast<double>(drain)));
        }
    }
    int st;
    struct rusage ru;
    if (wait4(pid, &st, 0, &ru) < 0)
        die("wait4");
    o.seconds = now() - t0;
    o.maxrsskb = ru.ru_maxrss;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return o;
}

static outcome must(const outcome &o, const std::string &what)
{
    if (o.status != 0) {
        fprintf(stderr, "bench: %s: exit status %d\n", what.c_str(), o.status);
        exit(1);
    }
    return o;
}

// The program on a pty of 80x25 that this program reads (at drain bytes a
// second, 0: as fast as it can): the bytes it sends.
static outcome onpty(const std::vector<std::string> &args,
                     const std::string &dir, long drain = 0,
                     const char *term = "xterm-256color")
{
    int master, slave;
    struct winsize ws = {25, 80, 0, 0};
    if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
        die("openpty");
    outcome o = must(run(args, dir, slave, master, drain, term), args[0]);
    close(master);
    return o;
}

// The guard in a detached tmux pane of 80x25: until tmux has read it all.
static outcome intmux(const std::string &command, const std::string &dir, int k)
{
    std::string sock =
        "bench" + std::to_string(getpid()) + "_" + std::to_string(k);
    std::string conf = dir + "/../tmux.conf";
    FILE *f = fopen(conf.c_str(), "w");
    if (f == nullptr)
        die(conf);
    fputs("set -g status off\n", f);
    fclose(f);
    std::string t = "tmux -L " + sock + " -f '" + conf + "'";
    std::string cmd = t + " new-session -d -x 80 -y 25 \"cd '" + dir + "' && " +
                      command + "; " + t +
                      // the server must outlive a command quicker than the
                      // wait below it, which ends the timing
                      " wait-for -S done; sleep 1\" && " + t + " wait-for done";
    outcome o = must(run({"/bin/sh", "-c", cmd}, dir), "tmux");
    run({"/bin/sh", "-c", t + " kill-server 2>/dev/null"}, dir);
    return o;
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// A fresh copy of the base, on the disk before the run begins: else the
// run's one flush would write the whole copy, not its renewals.
static void copyfile(const std::string &from, const std::string &to)
{
    must(run({"cp", from, to}, "/"), "cp");
    sync();
}

// What drawing each console operation's cells in full would cost per
// record: every write sends its position, its colour and all its cells.
static double naivebytes(const std::string &users, long count)
{
    FILE *f = fopen(users.c_str(), "rb");
    if (f == nullptr)
        die(users);
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    date d = {static_cast<int16_t>(lt.tm_year), static_cast<int8_t>(lt.tm_mday),
              static_cast<int8_t>(lt.tm_mon + 1)};
    const long op = 7 + 8;         // ESC[5;15H and ESC[97;40m
    long bytes = count * (op + 2); // the spinner of the count pass
    long ch = 0, k = 0;
    USERS u;
    while (fread(&u, sizeof u, 1, f) == 1) {
        char name[36], sub[9];
        ptext(u.name, name);
        ptext(u.subdate, sub);
        int shows = isexpired(sub, d) ? 2 : 1;
        // three blanks and three values; the cursor hidden, three marks and
        // the percentage; the counter
        long cells = 23 + static_cast<long>(strlen(name)) + 7 +
                     static_cast<long>(std::to_string(k).size()) + 8 +
                     static_cast<long>(strlen(sub)) + 3 * 3 + 11 +
                     static_cast<long>(std::to_string(ch).size());
        bytes += shows * (11 * op + 6 + cells);
        ch += shows - 1;
        k++;
    }
    fclose(f);
    return count > 0 ? static_cast<double>(bytes) / static_cast<double>(count)
                     : 0;
}

struct row {
    long users;
    double headless, kernel, ratio, norenew, floor, tmux, pty, bytes,
        screenbytes, naive;
    long rss;
};

static row measure(const std::string &guard, const std::string &sample,
                   long users, int runs, const std::string &top)
{
    std::string dir = top + "/base" + std::to_string(users);
    must(run({"/bin/sh", "-c",
              sample + " '" + dir + "' --users " + std::to_string(users) +
                  " --seed 1"},
             "/"),
         "sample");
    std::string orig = top + "/orig" + std::to_string(users) + ".bbs";
    copyfile(dir + "/users.bbs", orig);
    row r = {users, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    r.naive = naivebytes(orig, users);
    std::vector<double> floor, headless, shares, ratios, norenew, tmux, pty,
        bytes, screen;
    for (int i = 0; i < runs; i++) {
        floor.push_back(
            must(run({"cat", "users.bbs", "users.bbs"}, dir), "cat").seconds);
        copyfile(orig, dir + "/users.bbs");
        outcome o = must(run({guard}, dir), guard);
        headless.push_back(o.seconds);
        r.rss = std::max(r.rss, o.maxrsskb);
        share k;
        if (!kernelshare(orig, k))
            die("the kernel's share");
        shares.push_back(k.all);
        ratios.push_back(o.seconds / k.all);
        norenew.push_back(must(run({guard}, dir), guard).seconds);
        copyfile(orig, dir + "/users.bbs");
        outcome p = onpty({guard}, dir);
        pty.push_back(p.seconds);
        bytes.push_back(static_cast<double>(p.bytes) /
                        static_cast<double>(users));
        copyfile(orig, dir + "/users.bbs");
        // a terminal without back-colour erase: blanks go out as spaces
        screen.push_back(
            static_cast<double>(onpty({guard}, dir, 0, "screen").bytes) /
            static_cast<double>(users));
        copyfile(orig, dir + "/users.bbs");
        tmux.push_back(intmux("'" + guard + "'", dir, i).seconds);
    }
    r.floor = median(floor);
    r.headless = median(headless);
    r.kernel = median(shares);
    r.ratio = median(ratios);
    r.norenew = median(norenew);
    r.tmux = median(tmux);
    r.pty = median(pty);
    r.bytes = median(bytes);
    r.screenbytes = median(screen);
    return r;
}

struct jobrow {
    long users;
    double headless, tmux, tmuxalone, slow, bytespersec;
    long rss;
};

// guardtool run --no-backup on the same base: headless, in tmux, and on a
// pty drained at 9,600 bytes a second, with what it sends there.
static jobrow measurejob(const std::string &tool, long users, int runs,
                         const std::string &top)
{
    std::string dir = top + "/base" + std::to_string(users);
    std::string orig = top + "/orig" + std::to_string(users) + ".bbs";
    std::vector<std::string> job = {tool, "run", "--no-backup"};
    jobrow r = {users, 0, 0, 0, 0, 0, 0};
    std::vector<double> headless, tmux, alone, slow, rate;
    for (int i = 0; i < runs; i++) {
        copyfile(orig, dir + "/users.bbs");
        outcome o = must(run(job, dir), "guardtool run");
        headless.push_back(o.seconds);
        r.rss = std::max(r.rss, o.maxrsskb);
        copyfile(orig, dir + "/users.bbs");
        tmux.push_back(
            intmux("'" + tool + "' run --no-backup", dir, 100 + i).seconds);
        alone.push_back(intmux("true", dir, 200 + i).seconds); // tmux's own
        copyfile(orig, dir + "/users.bbs");
        outcome p = onpty(job, dir, 9600);
        slow.push_back(p.seconds);
        rate.push_back(static_cast<double>(p.bytes) / p.seconds);
    }
    r.headless = median(headless);
    r.tmux = median(tmux);
    r.tmuxalone = median(alone);
    r.slow = median(slow);
    r.bytespersec = median(rate);
    return r;
}

int main(int argc, char **argv)
{
    std::string guard, sample, tool;
    int runs = 5;
    std::vector<long> sizes = {1000, 32768, 200000};
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--guard")
            guard = argv[i + 1];
        else if (a == "--sample")
            sample = argv[i + 1];
        else if (a == "--tool")
            tool = argv[i + 1];
        else if (a == "--runs")
            runs = atoi(argv[i + 1]);
        else if (a == "--sizes") {
            sizes.clear();
            for (char *p = argv[i + 1]; *p != '\0';) {
                sizes.push_back(strtol(p, &p, 10));
                if (*p == ',')
                    p++;
            }
        }
    }
    if (guard.empty() || sample.empty() || runs < 1) {
        fprintf(stderr, "usage: bench --guard PATH --sample \"PATH [ARGS]\" "
                        "[--runs N] [--sizes N,N,...]\n");
        return 2;
    }
    char top[] = "/tmp/renewguard-bench.XXXXXX";
    if (mkdtemp(top) == nullptr)
        die("mkdtemp");
    printf("| records | headless | kernel share | ratio | nothing to renew | "
           "read floor | ratio (renew / none) | tmux 80x25 | bare pty | "
           "bytes/record (naive) | bytes/record, TERM=screen | peak RSS |\n"
           "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<jobrow> jobs;
    for (long n : sizes) {
        row r = measure(guard, sample, n, runs, top);
        if (!tool.empty())
            jobs.push_back(measurejob(tool, n, runs, top));
        printf("| %ld | %.3f s | %.3f s | %.2fx | %.3f s | %.3f s | %.1fx / "
               "%.1fx | %.3f s | %.3f s | %.0f (%.0f) | %.0f | %.1f MiB |\n",
               r.users, r.headless, r.kernel, r.ratio, r.norenew, r.floor,
               r.headless / r.floor, r.norenew / r.floor, r.tmux, r.pty,
               r.bytes, r.naive, r.screenbytes,
               static_cast<double>(r.rss) / 1024.0);
        fflush(stdout);
    }
    if (!jobs.empty())
        printf("\nguardtool run --no-backup:\n\n"
               "| records | headless | tmux 80x25 | ratio | tmux alone | ratio "
               "without it | pty at 9,600 bytes/s | ratio | bytes/s to it | "
               "peak RSS |\n"
               "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    for (const jobrow &j : jobs)
        printf("| %ld | %.3f s | %.3f s | %.2fx | %.3f s | %.2fx | %.3f s | "
               "%.2fx | %.0f | %.1f MiB |\n",
               j.users, j.headless, j.tmux, j.tmux / j.headless, j.tmuxalone,
               (j.tmux - j.tmuxalone) / j.headless, j.slow, j.slow / j.headless,
               j.bytespersec, static_cast<double>(j.rss) / 1024.0);
    run({"rm", "-rf", top}, "/");
    return 0;
}
