// What the kernel alone costs for the work a run cannot avoid: a run's file
// work without the run (share.h), part by part, medians of RUNS rounds
// (default 5); and many small writes to a terminal.
//
//   floors USERS.BBS WRITES BYTES [RUNS]
//     USERS.BBS   a user base to copy and renew the expired records of
//     WRITES      how many writes of BYTES to send to a pty
#include "share.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <pty.h>
#include <string>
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
    share s;
    std::vector<double> each[shareparts + 1];
    for (int r = 0; r < runs; r++) {
        if (!kernelshare(argv[1], s)) {
            perror("floors");
            return 1;
        }
        for (int p = 0; p < shareparts; p++)
            each[p].push_back(s.t[p]);
        each[shareparts].push_back(s.all);
    }
    printf("reading the base twice: %.3f s; %ld records locked, read again, "
           "values written and let go: %.3f s; fdatasync: %.3f s; %ld cut "
           "dates' head and tail, each flushed: %.3f s; the %ld dates "
           "locked, read, written and let go: %.3f s; fdatasync: %.3f s; in "
           "all %.3f s (medians of %d)\n",
           median(each[sharereads]), s.renewed, median(each[sharevalues]),
           median(each[shareflush]), s.cut, median(each[sharecuts]), s.renewed,
           median(each[sharedates]), median(each[sharelast]),
           median(each[shareparts]), runs);
    long writes = atol(argv[2]);
    size_t len = static_cast<size_t>(atol(argv[3]));
    printf("%ld writes of %zu bytes to a pty: %.3f s\n", writes, len,
           ptywrites(writes, len));
    return 0;
}
