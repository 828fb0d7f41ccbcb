// Makes, in the current folder, every kind of call that writetrace
// records, in each of its forms, so that a trace of it can be replayed and
// compared with what the calls left. With the argument "stdio" it writes
// one file through the C library's streams instead, whose writes no
// preload sees.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// Ends the program at the first failed call, so that later calls do not build on a state that was
// never reached.
void must(bool ok, const char *what)
{
    if (ok)
        return;
    fprintf(stderr, "writecalls: %s: %s\n", what, strerror(errno));
    exit(1);
}

void writes()
{
    int fd = open("a", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    must(fd >= 0, "open a");
    must(write(fd, "hello world", 11) == 11, "write");
    must(pwrite(fd, "HELLO", 5, 0) == 5, "pwrite");
    char one[] = "one ", two[] = "two ";
    iovec v[2] = {{one, 4}, {two, 4}};
    must(writev(fd, v, 2) == 8, "writev");
    must(pwritev(fd, v, 2, 700) == 8, "pwritev past a hole");
    // An offset of -1 means the file offset, which is 19 here: 11 bytes from write and 8 from
    // writev, while pwrite and pwritev leave it alone. The four bytes land at 19 to 22.
    must(pwritev2(fd, v, 1, -1, 0) == 4, "pwritev2 at the file offset");
    must(fsync(fd) == 0, "fsync");
    int end = open("a", O_WRONLY | O_APPEND);
    must(end >= 0, "open a to append");
    must(write(end, "tail", 4) == 4, "write to append");
    // On Linux a descriptor opened with O_APPEND appends even in pwrite, so these bytes go to
    // offset 712 and not to 0.
    must(pwrite(end, "more", 4, 0) == 4, "pwrite to append");
    must(close(end) == 0, "close");
    std::string xs(3000, 'x');
    must(pwrite(fd, xs.data(), xs.size(), 0) == 3000, "pwrite 3000");
    must(ftruncate(fd, 2600) == 0, "ftruncate");
    // Linux requires KEEP_SIZE with PUNCH_HOLE. Bytes 512 to 1535 then read as zeros and the
    // length stays 2600, until the next call extends it to 4000.
    must(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 512, 1024) ==
             0,
         "fallocate a hole");
    must(fallocate(fd, 0, 0, 4000) == 0, "fallocate longer");
    must(fdatasync(fd) == 0, "fdatasync");
    must(close(fd) == 0, "close");
}

// Needs the file a that writes leaves, and a folder without sub, since mkdir fails on an existing
// name.
void names()
{
    must(mkdir("sub", 0755) == 0, "mkdir");
    must(mkdirat(AT_FDCWD, "sub/deeper/", 0755) == 0, "mkdirat");
    int sub = open("sub", O_RDONLY | O_DIRECTORY);
    must(sub >= 0, "open sub");
    int a = open("a", O_RDONLY);
    int b = openat(sub, "b", O_CREAT | O_EXCL | O_RDWR, 0600);
    must(a >= 0 && b >= 0, "open a and sub/b");
    off_t from = 100, to = 0;
    // From offset 100 at most 3900 of the 5000 bytes exist, and the kernel may copy fewer, so any
    // positive count will do. The explicit offsets leave both file offsets at 0 for the next copy.
    must(copy_file_range(a, &from, b, &to, 5000, 0) > 0, "copy_file_range");
    must(copy_file_range(a, nullptr, b, nullptr, 50, 0) == 50,
         "copy_file_range at the file offsets");
    int c = openat(sub, ".", O_TMPFILE | O_RDWR, 0644);
    int d = openat(sub, ".", O_TMPFILE | O_RDWR, 0644);
    must(c >= 0 && d >= 0, "open unnamed files");
    must(write(c, "cee", 3) == 3 && write(d, "dee", 3) == 3, "write unnamed");
    char self[64];
    snprintf(self, sizeof self, "/proc/self/fd/%d", c);
    // Without AT_SYMLINK_FOLLOW this would try to link the /proc entry itself instead of the
    // unnamed file behind it.
    must(linkat(AT_FDCWD, self, sub, "c", AT_SYMLINK_FOLLOW) == 0,
         "linkat /proc/self/fd");
    must(linkat(d, "", sub, "d", AT_EMPTY_PATH) == 0, "linkat AT_EMPTY_PATH");
    // Afterwards c holds "dee" and d holds "cee".
    must(renameat2(sub, "c", sub, "d", RENAME_EXCHANGE) == 0, "exchange");
    must(renameat2(sub, "b", sub, "e", RENAME_NOREPLACE) == 0, "noreplace");
    must(rename("a", "f") == 0, "rename");
    must(link("f", "f2") == 0, "link");
    must(unlinkat(sub, "e", 0) == 0, "unlinkat");
    must(rmdir("sub/deeper") == 0, "rmdir");
    must(unlink("f2") == 0, "unlink");
    int g = creat("g", 0644);
    must(g >= 0 && write(g, "gee whiz", 8) == 8, "creat and write");
    must(truncate("g", 3) == 0, "truncate");
    must(fsync(sub) == 0, "fsync a folder");
    sync();
    // Comes after sync, so the truncation and the new bytes are still unflushed when the trace
    // ends.
    int f = open("f", O_WRONLY | O_TRUNC);
    must(f >= 0 && write(f, "new", 3) == 3, "open O_TRUNC and write");
    for (int fd : {sub, a, b, c, d, g, f})
        close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && strcmp(argv[1], "stdio") == 0) {
        FILE *f = fopen("s", "w");
        must(f != nullptr && fputs("unseen", f) >= 0 && fclose(f) == 0,
             "stdio");
        return 0;
    }
    // Has to run before names, which opens, copies and renames the file made here.
    writes();
    names();
    return 0;
}
