// holdlock FILE RECORD KIND: takes a write lock on record RECORD of FILE
// ("run" for the byte a run locks), as a BBS node or a second run would:
// KIND ofd (an open file description lock) or posix (a classic record
// lock). Writes "locked" to standard output once it holds it, then holds
// it until standard input ends.
#include "records/userlock.h"
#include "records/users.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 4)
        return 2;
    int fd = open(argv[1], O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool run = strcmp(argv[2], "run") == 0;
    fl.l_start = run ? runlockbyte : atoll(argv[2]) * usersize;
    fl.l_len = run ? 1 : usersize;
    int cmd = strcmp(argv[3], "ofd") == 0 ? F_OFD_SETLK : F_SETLK;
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
