// What the kernel alone costs for the work a run cannot avoid: many small
// writes to a terminal, and a run's file work without the run: reading the
// user base twice, then for every third record taking its lock, reading it
// again, writing it and letting the lock go, and a flush at the end.
//
//   floors USERS.BBS WRITES BYTES
//     USERS.BBS   a user base to copy and rewrite every third record of
//     WRITES      how many writes of BYTES to send to a pty
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: floors USERS.BBS WRITES BYTES\n");
        return 2;
    }
    std::string copy = std::string(argv[1]) + ".floors";
    std::string cmd = std::string("cp '") + argv[1] + "' '" + copy + "'";
    int fd;
    struct stat st;
    if (system(cmd.c_str()) != 0 || (fd = open(copy.c_str(), O_RDWR)) < 0 ||
        fstat(fd, &st) != 0) {
        perror("floors");
        return 1;
    }
    if (fsync(fd) != 0) // the copy on the disk, as a user base would be
        return 1;
    long records = st.st_size / 1016, rewritten = 0;
    static char block[65024];
    char rec[1016];
    double t0 = now();
    for (int pass = 0; pass < 2; pass++) {
        for (off_t at = 0; pread(fd, block, sizeof block, at) > 0;
             at += static_cast<off_t>(sizeof block)) {
        }
    }
    double t1 = now();
    for (long k = 0; k < records; k += 3, rewritten++) {
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = k * 1016;
        fl.l_len = 1016;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0 ||
            pread(fd, rec, sizeof rec, k * 1016) != 1016 ||
            pwrite(fd, rec, sizeof rec, k * 1016) != 1016)
            return 1;
        fl.l_type = F_UNLCK;
        if (fcntl(fd, F_OFD_SETLK, &fl) != 0)
            return 1;
    }
    double t2 = now();
    if (fdatasync(fd) != 0)
        return 1;
    double t3 = now();
    close(fd);
    unlink(copy.c_str());
    long writes = atol(argv[2]);
    size_t len = static_cast<size_t>(atol(argv[3]));
    printf("reading the base twice: %.3f s; %ld records locked, read again, "
           "written and let go: %.3f s; fdatasync after: %.3f s; in all "
           "%.3f s\n",
           t1 - t0, rewritten, t2 - t1, t3 - t2, t3 - t0);
    printf("%ld writes of %zu bytes to a pty: %.3f s\n", writes, len,
           ptywrites(writes, len));
    return 0;
}
