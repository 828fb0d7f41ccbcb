// Builders for user bases and configurations, scratch folders, and a runner
// that starts a built program in a folder on a fixed day.
#pragma once

#include "expiry/renewalfields.h"
#include "records/inform.h"
#include "records/users.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

// A record whose every byte but the name and the subscription date is 0xA5,
// so that a stray write or a field one byte off shows in a compare.
USERS makeuser(const char *name, const char *subdate);

// The texts of a configuration, each distinct, so that a value taken from
// another field shows; bytes after each text's zero are 0xA5. makeconfig
// writes the text of each field of the list of renewal fields, so one
// missing here does not build.
struct configtexts {
    const char *security = "10";
    const char *credit = "20";
    const char *upn = "30";
    const char *dln = "40";
    const char *upk = "50";
    const char *dlk = "60";
    const char *group = "7";
    const char *edate = "12-31-29";
    const char *path = ".";
};
static_assert(sizeof(configtexts) == (renewalcount + 1) * sizeof(char *),
              "a text for each renewal field, and path");
inform makeconfig(const configtexts &texts);

// A folder under the temporary directory, removed with its contents when
// the scratch goes.
struct scratch {
    std::string dir;
    scratch();
    ~scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
};

// A copy of the program prog that other users can run, in the folder of
// bin, both made mode 0755: the build may lie below a folder closed to
// others (root's home is 0700). Throws when a folder above bin is closed.
std::string copyforothers(const scratch &bin, const std::string &prog);

// What the system says for errno e, as strerror gives it, so that an
// expected message holds in any C library and language.
std::string errtext(int e);

// Whether part stands in s.
bool contains(const std::string &s, const std::string &part);

std::string readfile(const std::string &path);
void writefile(const std::string &path, const std::string &bytes);
std::string bytesof(const USERS &u);
std::string bytesof(const inform &n);
// The records one after the other, then tail.
std::string userbytes(const std::vector<USERS> &records,
                      const std::string &tail = "");

// What a run left: its exit status (128 + N when signal N ended it) and what
// it wrote to standard output.
struct runresult {
    int status;
    std::string out;
};

struct runoptions {
    std::string dir;                  // the folder the program starts in
    std::string day = "2024-06-15";   // today for the program; empty: real day
    std::vector<std::string> args;    // arguments after the program's name
    std::string outfile;              // standard output to this file, if set
    std::string errfile;              // standard error to this file, if set
    std::vector<std::string> env;     // more NAME=VALUE for the program
    std::vector<std::string> preload; // libraries preloaded before faketime
    std::vector<int> closed;          // descriptors closed for the program
    int outfd = -1;                   // standard output, if set (startprogram)
    // a process group of its own in our session rather than a session of
    // its own: where we lead a session, Ctrl-Z (SIGTSTP) stops it, as a
    // shell's job, where the kernel drops it for an orphaned group
    bool owngroup = false;
};

// Sets the modification time of every users.bbs in dir and its folders (in
// any letter case) to the start of day (YYYY-MM-DD), as on a BBS on that
// day: a run refuses a clock that is behind its user base's last change.
void setday(const std::string &dir, const std::string &day);

// Runs prog without a controlling terminal, standard input from /dev/null,
// on o.day (the user bases in o.dir set to that day first).
runresult runprogram(const std::string &prog, const runoptions &o);

// Starts prog the same way with standard output to o.outfile (/dev/null
// when empty) and gives its process id; waitprogram gives its status.
pid_t startprogram(const std::string &prog, const runoptions &o);
int waitprogram(pid_t pid);

// Runs prog as startprogram does, its monotonic clock moved by its sleeps
// alone, one second each (the clockjump preload), and calls at(n, pid)
// while the program, process pid, is held in its nth sleep, letting it go
// on once at returns; gives its status. A wait for a lock thus takes no
// time, and the test knows that the program waits.
int sleepthrough(const std::string &prog, runoptions o,
                 const std::function<void(long, pid_t)> &at);

// Another program holding a lock on part of file until release, as
// holdlock takes it (what: a record number, N-last, run or all; kind: ofd,
// posix, ofd-read or posix-read).
struct heldlock {
    pid_t pid = -1;
    int in = -1; // its standard input: closed, it lets go
    heldlock(const std::string &file, const std::string &what,
             const char *kind);
    void release();
    ~heldlock();
    heldlock(const heldlock &) = delete;
    heldlock &operator=(const heldlock &) = delete;
};

// Whether two user bases are equal; if not, says where they first differ.
::testing::AssertionResult sameusers(const std::string &got,
                                     const std::string &want);

// The values a renewal stores; the default ones are those of the default
// configtexts. This and configtexts say on their own which text gives
// which field, not from the list, so that a fault in the list shows;
// renewedas sets each field of the list.
struct renewal {
    uint16_t security = 10;
    int32_t credit = 20;
    int32_t uploads = 30;
    int32_t downloads = 40;
    int32_t uploadsk = 50;
    int32_t downloadsk = 60;
    uint16_t group = 7;
    const char *subdate = "12-31-29"; // at most 8 characters
};

// The record as a renewal with r must leave it.
USERS renewedas(USERS u, const renewal &r = {});
// The record as a run leaves it between a renewal's two writes: the
// renewal values of r, the date as stored.
USERS valuesonly(USERS u, const renewal &r = {});
