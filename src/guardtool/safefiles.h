// The files guardtool writes, each whole or not at all: temporary files
// that take their names last, copies that keep holes and whole records,
// and the backups and run records beside the user base, named after it.
#pragma once

#include "records/locate.h"
#include "records/userlock.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

struct bbs;

// A file written whole before it takes its name in folder dir: unnamed
// (O_TMPFILE) while it is written, or where the file system has no
// unnamed files, under a temporary name that a stop removes. Ctrl-C, kill
// or a hang-up while it is written thus leave nothing behind.
struct tempfile {
    int dir = -1;     // the folder, not ours to close
    std::string name; // the name it takes
    int fd = -1;
    std::string temp; // its name meanwhile; "" while unnamed
};
// False, errno saying why, when it cannot be created.
bool opentemp(tempfile &t, int dir, const std::string &name, mode_t mode);
// Flushes each file (all in one folder), then with the stop signals held
// gives each its name, flushes the folder and lets them go. With replace a
// file takes the place of one of its name (swapped with it, so that a
// failure can swap it back), else it takes only a name that is free
// (EEXIST otherwise). False, errno saying why, when a step fails: then no
// file has its new name, save one that replaced another where the file
// system cannot swap. The files are closed either way.
bool committemps(const std::vector<tempfile *> &files, bool replace);
void droptemp(tempfile &t);
// Flushes t and gives it its name now, where only a free name is taken,
// the folder flushed after it; t stays open for what is still to come.
// False, errno saying why, when a step fails: t then has no name.
bool nameopen(tempfile &t);
// A file of the command's own outside the BBS folder, in $TMPDIR or else
// /tmp, unnamed where the file system allows: what a report finds before
// it can say it, so that memory does not grow with the user base.
struct scratchfile {
    tempfile t;
    int dir = -1;
};
// False, errno saying why, when none can be made.
bool openscratch(scratchfile &s);
void dropscratch(scratchfile &s);

// Flushes the names in the folder path, looked up from dir ("." for dir
// itself), to the disk: a new name lasts a power cut only after that.
// False, errno saying why, when it cannot.
bool syncfolder(int dir, const char *path);

// Where a copy goes: a new file named name in folder dir, or one in place
// of the file of that name when replace is set.
struct copytarget {
    int dir;
    std::string name;
    std::string shown; // as messages name it
    bool replace;
    // for a copy of a user base that a BBS may write meanwhile, the waits
    // for its nodes' locks (those of the run it is part of); else null
    lockwaits *live;
};
// Copies the open file from (what, as shown), st.st_size bytes long, into
// a file at to that has st's mode, owner and group; a live file as
// copylive copies it. len says how long the copy is. A new file that
// cannot be given the owner is ours, and warning says so; a file put in
// place of another must have it. 0 when done; else, after reporting it as
// sub, failed, or busy when a node kept records locked, or unreported the
// status of a deferred stop (128 + the signal): nothing new is then at
// to.
int copyinto(const std::string &sub, int from, const std::string &what,
             const copytarget &to, const struct stat &st, off_t &len,
             std::string &warning);

enum copyresult {
    copydone,
    copyreadfault,
    copywritefault,
    copybusy,   // a node kept records locked
    copystopped // a stop came, while stops are deferred
};
// Copies the first len bytes of in to out, which is empty: only the
// stretches that hold data, then out is made len long, so that holes stay
// holes.
copyresult copysparse(int in, int out, off_t len);
// The same for a user base that the BBS writes meanwhile: in pieces of
// whole records, each read under a read lock on its records, which is let
// go before the piece is written, so that every record of the copy is one
// that a node wrote whole; blocks of zeros stay holes. A piece that a node
// holds a lock in is put off until the others are copied, then waited for
// within what is left of the run's waits w (60 s in all, with no limit of
// its own), so that one record a node keeps a while does not fail it. A
// file that shrank meanwhile is copied as far as it reaches, len following
// it. copybusy, busyat the record locked, when a piece stayed locked
// beyond the waits; copystopped when a stop came between two pieces or
// while one was waited for, while stops are deferred (base/stops.h).
copyresult copylive(int in, int out, off_t &len, lockwaits &w, int64_t &busyat);
// Copies the first len bytes of in over the file out itself, as a run
// writes it, so that every name of out sees them: the data, zeros where in
// has holes, out cut to len, then flushed.
copyresult copyover(int in, int out, off_t len);

// A new file named name beside the user base of b, written piece by
// piece as every guardtool file is written: whole or not at all, with the
// user base's mode (no execute bits), owner and group where it can.
// openbeside makes it (0, or failed after reporting it as sub), putbeside
// adds to it, and commitbeside gives it its name: 0 when done, warning
// saying when the owner could not be given; else failed, after reporting
// it as sub, with nothing left behind.
struct besidefile {
    tempfile t;
    struct stat like;
    std::string shown;
    int error = 0; // the errno of the first write that failed
};
int openbeside(const std::string &sub, const bbs &b, const std::string &name,
               besidefile &f);
void putbeside(besidefile &f, const std::string &text);
int commitbeside(const std::string &sub, besidefile &f, std::string &warning);
// Gives the file its name at once, as commitbeside would, and keeps it
// open: a journal that must be found under its name before it is whole.
// 0, or failed after reporting it as sub (nothing is then left behind).
int namebeside(const std::string &sub, besidefile &f, std::string &warning);
// Sends what f has been given to the disk. False, errno saying why, when
// a write to it failed or the flush did.
bool syncbeside(besidefile &f);

// A backup taken: where it is, its length, and what went less than right.
struct backupmade {
    std::string name; // in the user base's folder
    std::string path; // as shown
    off_t bytes = 0;
    std::string warning; // "" when none
};
// Backs up the user base of b beside it, as guardtool backup does, with a
// read lock on the run lock's byte unless underrun (the caller holds the
// run's own), waiting for the locks of nodes within waits. 0 when done;
// else, after reporting it as sub, failed, or busy when a run holds the
// user base or a node kept records locked; or unreported the status of a
// deferred stop (128 + the signal).
int makebackup(const std::string &sub, const bbs &b, bool underrun,
               lockwaits &waits, backupmade &made);

// A backup beside the user base, named after it and a time stamp; a run
// record is named after the backup it goes with.
constexpr char backupsuffix[] = ".bak";
constexpr char runsuffix[] = ".run.json";
struct backupfile {
    std::string name;  // in the user base's folder
    std::string stamp; // YYYYMMDD-HHMMSS
    long number = 0;   // the -N of a second backup in one second
    struct timespec mtime;
};
// A name in dir for a file of base made now, named after base and the
// local time, and ending in suffix, that no file has yet:
// users.bbs.20240615-021500.bak, then users.bbs.20240615-021500-1.bak.
std::string stampedname(int dir, const std::string &base,
                        const std::string &suffix);
// Whether name is a file of base named as stampedname names them with
// suffix, and if so its time stamp and number.
bool backupof(const std::string &base, const std::string &name,
              const std::string &suffix, std::string &stamp, long &number);
// The regular files in base's folder named as backups of it (or with
// suffix, as its run records), newest first by the time they were last
// written, then by name.
std::vector<backupfile> listbackups(const located &base,
                                    const std::string &suffix = backupsuffix);
// The name of the run record that goes with the backup named backup, and
// the other way round.
std::string runrecordname(const std::string &backup);
std::string backupname(const std::string &runrecord);
// The name of the mark beside the run record runrecord that says its run
// was taken back whole.
constexpr char undonesuffix[] = ".undone.json";
std::string undonename(const std::string &runrecord);
