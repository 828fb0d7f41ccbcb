// holdlock FILE WHAT KIND: takes a lock on part of FILE as a BBS node, a
// second run or another program would. WHAT is a record number (its 1,016
// bytes), N-last (the last byte of record N), "run" (the byte a run locks)
// or "all" (the whole file, as lockf takes it); KIND is ofd (an open file
// description lock) or posix (a classic record lock), a write lock, or
// ofd-read or posix-read, a read lock. Writes "locked" to standard output
// once it holds it, then holds it until standard input ends.
#include "records/userlock.h"
#include "records/users.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    int fd = open(argv[1], O_RDWR);
    struct flock fl = {};
    std::string what = argv[2], kind = argv[3];
    fl.l_type = kind.find("-read") != std::string::npos ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (what == "run") {
        fl.l_start = runlockbyte;
        fl.l_len = 1;
    } else if (what == "all") {
        fl.l_start = 0;
        fl.l_len = 0;
    } else {
        bool last = what.find("-last") != std::string::npos;
        fl.l_start = atoll(what.c_str()) * usersize + (last ? usersize - 1 : 0);
        fl.l_len = last ? 1 : usersize;
    }
    int cmd = kind.rfind("ofd", 0) == 0 ? F_OFD_SETLK : F_SETLK;
    if (fd < 0 || fcntl(fd, cmd, &fl) != 0) {
        perror("holdlock");
        return 1;
    }
    if (write(1, "locked\n", 7) != 7)
        return 1;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}
