// Finding a file of the BBS on this host. A DOS path (drive letter,
// backslashes, names in any letter case) is looked up one folder at a time
// through open folder descriptors, so a path of any length works, and a
// symbolic link on the way is followed only when it is owned by the user
// running us, by root or by the owner of what it leads to: a link planted
// by someone else never turns a run of root's against another file.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

// A name of a DOS path that matched more than one entry of its folder
// without regard to letter case, none of them exactly.
struct ambiguity {
    std::string folder;               // as the lookup reached it
    std::string taken;                // the first in byte order
    std::vector<std::string> matches; // all of them, in byte order
};

// Where a path leads: the folder that holds the file, open, and the file's
// name in it. The name is never a symbolic link when it exists; it need not
// exist.
struct located {
    int dir = -1;           // the folder, open with O_PATH; -1 when not found
    std::string name;       // the file's name in dir
    std::string path;       // the folders taken and the name, joined with '/'
                            // (relative when the lookup started at a relative
                            // base), each ".." taking the folder before it away
    bool exists = false;    // name exists in dir
    bool followed = false;  // the name given was a symbolic link, which
                            // led here
    struct stat st = {};    // what name is, when it exists
    std::string refused;    // a link not followed, as the lookup reached it
    uid_t refusedowner = 0; // its owner
    uid_t targetowner = 0;  // the owner of what it leads to
    std::string refusedto;  // the link's text where it leads to no file
    std::vector<ambiguity> ambiguous;
};

// Looks up the DOS path dos from the folder base (AT_FDCWD: the current
// folder); a path that starts with a backslash or slash, after any drive
// letter, starts at the root. Every name is tried as written, then without
// regard to ASCII letter case. True when the folder that should hold the
// file was reached; at says where and whether the file exists. False, with
// errno saying why: EPERM for a link refused (at.refused names it), ELOOP
// for too many links, ENOENT or ENOTDIR for a folder on the way missing.
bool locate(int base, const std::string &dos, located &at);

// Looks up a path of this host, such as one given on a command line, as
// locate does and with the same rule for links, but by its names as
// written: no letter case is matched and a backslash is part of a name.
bool locatepath(int base, const std::string &path, located &at);

// A DOS path in host form, as locate walks it: backslashes become slashes
// and a drive letter goes.
std::string hostform(const std::string &dos);

// Opens the file at found: openat with O_NOFOLLOW, so a link put in its
// place since cannot be followed, and O_CLOEXEC and O_NOCTTY. -1, errno
// saying why, when it cannot.
int openlocated(const located &at, int flags, mode_t mode = 0);

// What keeps the file of status st from being read or appended to as a
// file of its own, said after its name: "is a folder, not a file" (a FIFO,
// a socket, a device), or with onename "has 2 names (hard links)..."; ""
// for a regular file (of one name, with onename).
std::string notplain(const struct stat &st, bool onename);

// Opens the file at at with flags (O_RDONLY, O_RDWR, or O_WRONLY and
// O_APPEND) only when it is a regular file, of one name with onename: what
// the lookup found is checked before the open, so that no FIFO or device
// is ever opened, and what was opened after it; O_NONBLOCK keeps a FIFO
// put in its place meanwhile from stalling the open. A file that does not
// exist is created, with mode, where flags hold O_CREAT. st gets what was
// found, also when it is refused. -1, errno saying why: EINVAL for a file
// that notplain refuses.
int openplain(const located &at, int flags, bool onename, struct stat &st,
              mode_t mode = 0);

// Closes at.dir; at can be used again.
void release(located &at);

// True when the open file fd is the one that dos names now, as locate
// finds it: the same device and inode.
bool stillnames(int fd, int base, const std::string &dos);
