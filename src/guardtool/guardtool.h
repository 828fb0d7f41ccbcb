// The operator's companion to renewguard: preview, expiring, backup and
// restore, diff, config and sample. Every subcommand gives the exit status:
// 0 done, 2 an error (reported on standard error), 75 when a run is at
// work on the user base (try again), and for diff 1 when the two user
// bases differ; a stop gives the status a shell expects of it.
#pragma once

#include "base/cp437.h"
#include "base/stops.h"
#include "expiry/expiry.h"
#include "records/inform.h"
#include "base/io.h"
#include "records/locate.h"
#include "records/users.h"
#include "engine/run.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

constexpr int statusfailed = 2; // an error, said on standard error
constexpr int statusbusy = 75;  // a run is at work: try again, as sysexits has it

// What each subcommand was given on its command line; main fills them.
struct previewopts {
    std::string dir; // "" for the current folder
    std::string day; // --date, YYYY-MM-DD; "" for today
    bool json = false;
    exemptions exempt; // never renewed, as guardtool run --exempt
};
constexpr unsigned long maxwithin = 3660; // days expiring looks ahead
constexpr unsigned long maxmonths = 120;  // months its forecast shows
struct expiringopts {
    std::string dir, day;
    unsigned long within = 0; // 0: not given
    std::string by;           // "month" for the forecast; "" for the list
    unsigned long months = 12;
    bool json = false;
    exemptions exempt;
};
struct backupopts {
    std::string dir;
};
struct restoreopts {
    std::string dir, backup; // backup "" for the newest
    bool force = false;
    bool inplace = false;    // over the file itself, for every hard link
    bool evenifopen = false; // though a process has the user base open
};
struct diffopts {
    std::string old, now;
    bool json = false;
};
struct configopts {
    std::string dir;                // show
    std::vector<std::string> words; // set: [DIR] FIELD=VALUE ...
};
constexpr unsigned long maxsample = 10000000; // users in a sample
struct sampleopts {
    std::string dir;
    unsigned long users = 1000;
    unsigned long seed = 1;
    std::string day;
};

// Each subcommand's --help, whole.
extern const char previewusage[], expiringusage[], backupusage[],
    restoreusage[], diffusage[], configshowusage[], configsetusage[],
    sampleusage[];

// Reports an error on standard error, "guardtool: " first and a line break
// last, and gives the exit status for it.
int fail(const std::string &text, int status = statusfailed);
void warn(const std::string &text);

// Every JSON document keeps its keys in the order they are set.
using json = nlohmann::ordered_json;
// The version of the JSON documents' layout, their first key.
constexpr int jsonversion = 1;
// Sends j to standard output as emit does, laid out for reading; sayjson
// as say does.
bool emitjson(const json &j);
void sayjson(const json &j);

// Sends all of text to standard output, for a subcommand that only reads.
// False, after reporting it, when some of it could not be written; true
// when the reader has gone (a closed pipe), and nothing more is sent.
bool emit(const std::string &text);
// Sends text to standard output for a subcommand that changes files, whose
// outcome does not hang on it: a failure is only warned of.
void say(const std::string &text);

// True when standard output is a terminal: tables then, not lines.
bool toterminal();

// A text of this host (a path, an argument) as it is shown: its own bytes
// where they are UTF-8, a control character or a byte that is no UTF-8 as
// \xNN.
std::string hosttext(const std::string &s);

// text in double quotes, for a line of output: a quote or a backslash in
// it is escaped with a backslash.
std::string quoted(const std::string &text);
// n and the noun, which takes an s unless n is 1: "1 record", "2 records".
std::string howmany(int64_t n, const std::string &noun);

// What a summary says of a piece of piece bytes after the last full
// record: "" for none.
std::string piecenote(off_t piece);

// A table for a terminal: columns as wide as their widest cell, those named
// in rightcols ("1 3") aligned right, two spaces between.
std::string table(const std::vector<std::vector<std::string>> &rows,
                  const std::string &rightcols);

// A day given as YYYY-MM-DD, from 1900 on: d is set only when dateok.
enum dateresult { dateok, datebadform, datenotinyear, datebefore1900 };
dateresult parsedate(const std::string &s, date &d);
// The day given, or today when day is "". False, after reporting it, when
// the clock cannot tell today.
bool dayof(const std::string &day, date &d);
std::string datetext(const date &d); // YYYY-MM-DD
// A moment in local time with its offset: 2024-06-15 12:00:00 +0200.
std::string localtext(time_t t);

// Every path guardtool opens, named on its command line or found, keeps
// the rule of the run: a link on the way is followed only where renewguard
// would follow it, the last name is opened with O_NOFOLLOW, and a file is
// read or appended to only when it is a regular file (of one name, with
// onename), found so without an open that could block.
//
// Opens the file at host path p from folder base (AT_FDCWD: the current
// one) so, with flags (and mode where O_CREAT creates it); st gets its
// status. -1 when it cannot, and why says so after p's name: ": " and the
// link refused or the reason, or " is a FIFO, not a file".
int openpath(int base, const std::string &p, int flags, bool onename,
             struct stat &st, std::string &why, mode_t mode = 0);
// The folder at host path p from base so, open with O_PATH; -1 with why
// as for openpath.
int openfolder(int base, const std::string &p, std::string &why);
// Makes dir the current folder, as renewguard runs in it; "" stays here.
// False, after reporting it, when it cannot.
bool enterfolder(const std::string &dir);

// The absolute name of the folder open as fd (AT_FDCWD: the current one);
// "" when this host cannot name it, as for a folder deeper than a path
// may be long.
std::string foldername(int fd);
// Where a located file is, as shown: the folder that the lookup reached by
// its absolute name, no ".." left, and the file's name; at.path where the
// folder cannot be named.
std::string shownpath(const located &at);
// The file name in folder dir, as shown; the name alone where the folder
// cannot be named.
std::string shownin(int dir, const std::string &name);

// The files of the BBS in the current folder, found as renewguard finds
// them.
struct bbs {
    inform n;
    located config;  // config.dat as loadconfig found it
    std::string dos; // the user base's path as config.dat names it
    located base;    // where that leads: base.dir is -1 when the lookup
                     // failed
    int why;         // the errno of a lookup or load that failed
};
// Warns of each name of at's lookup that matched more than one entry of
// its folder, and only without regard to letter case.
void warnambiguous(const located &at);
// Loads config.dat of the current folder as the run does and looks the
// user base up, warning of ambiguous names on the way. bbsrefused: a link
// on the way was refused, or config.dat is no regular file of one name.
enum bbsresult { bbsread, bbsnoconfig, bbsrefused };
bbsresult loadbbs(bbs &b);
// Why a run refuses the config.dat of b that loadbbs refused.
std::string configrefusal(const bbs &b);
// The same; false, after reporting it as sub, when config.dat cannot be
// opened or is refused.
bool readbbs(const std::string &sub, bbs &b);
// Where the user base is, or where its lookup looked, as shown.
std::string basewhere(const bbs &b);
// Why the file at at cannot be had, e the errno of the attempt: the link
// refused, no regular file, a file without a write bit, or strerror.
std::string whynot(const located &at, int e);
// Why the user base cannot be had, after "config.dat names ...": where it
// was looked for and why (e), or which link was refused.
std::string baseproblem(const bbs &b, int e);
// Opens the user base of b for reading, found and checked as renewguard
// opens it. -1, after reporting it as sub, when it cannot.
int readbase(const std::string &sub, const bbs &b);
// Why renewguard, run by this user, could not open the user base open as
// fd, found at at, for writing; "" when it could. Besides its own check (a
// write permission bit, even for root): this user's permission, a
// read-only mount, and the immutable and append-only attributes.
std::string unwritable(int fd, const located &at);
// Opens the user base of b for reading as readbase does, and refuses, as
// the run would, one that renewguard could not open for writing.
int readforrun(const std::string &sub, const bbs &b);
// The start of a subcommand that judges the user base as a run would: the
// day (dayarg, or today), DIR entered, config.dat loaded, the user base
// open for reading as readforrun opens it, and a clock on that day that
// the run would not refuse; a warning where the run lock is held. -1,
// after reporting it as sub, when any of it fails: status is then 1 for
// the clock, else 2.
int openasrun(const std::string &sub, const std::string &dir,
              const std::string &dayarg, date &day, bbs &b, int &status);
// What a run on day (the full year) says of the user base open as fd when
// the clock is more than a day behind its last change, as one line; ""
// when the run would not refuse it.
std::string clockrefusal(int fd, const date &day);
// Who keeps the run lock on the user base open as fd, shown as shown,
// from being taken (a write lock with write): "a run, an undo or an
// in-place restore is at work on X (it holds the run lock)", or "another
// program (process N) holds a lock over the whole of X"; "" when no one.
std::string lockedby(int fd, const std::string &shown, bool write);
// Takes the run lock on the open user base fd, shown as shown, for as long
// as fd stays open: a read lock, so that no run starts meanwhile, or with
// write a write lock, as a run holds it. 0 when it is held; busy or
// failed, after reporting it as sub, when a run holds it or it cannot be
// taken.
int holdrun(const std::string &sub, int fd, const std::string &shown,
            bool write);
// A link that a lookup refused, said: the link, whose it is, and whose
// file it leads to.
std::string refusal(const located &at);

// One field of a record: its name, its value as shown (UTF-8) and its
// bytes, which tell apart values that show alike.
struct fieldvalue {
    std::string field, shown, raw;
    bool text; // a text, else a number
};
// Every field of u by its name, in file order; the elements of
// combinedinfo each by its index.
void allfields(const USERS &u, std::vector<fieldvalue> &out);
// The eight fields a renewal sets, in file order.
void renewalfields(const USERS &u, std::vector<fieldvalue> &out);

// One field's value before and after, as shown: a number, or a text.
struct fieldchange {
    std::string field;
    std::string old, now; // UTF-8
    bool text;            // quoted in lines, a string in JSON
};
struct recordchange {
    int64_t record;
    std::string name; // UTF-8
    std::vector<fieldchange> fields;
};

// The change from a to b of one field; where the two show alike though
// their bytes differ, both are shown as their bytes in hexadecimal.
fieldchange changeof(const fieldvalue &a, const fieldvalue &b);

// Changes as one line per record, as a table, and as a JSON array.
std::string changelines(const std::vector<recordchange> &changes);
std::string changetable(const std::vector<recordchange> &changes);
json changesjson(const std::vector<recordchange> &changes);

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
    bool live; // the copy is of a user base a BBS may write meanwhile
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
// that a node wrote whole; blocks of zeros stay holes. A file that shrank
// meanwhile is copied as far as it reaches, len following it. copybusy,
// busyat the record locked, when a piece stayed locked beyond the waits of
// a run (10 s, 60 s in all); copystopped when a stop came between two
// pieces while stops are deferred (base/stops.h).
copyresult copylive(int in, int out, off_t &len, int64_t &busyat);
// Copies the first len bytes of in over the file out itself, as a run
// writes it, so that every name of out sees them: the data, zeros where in
// has holes, out cut to len, then flushed.
copyresult copyover(int in, int out, off_t len);

// A backup taken: where it is, its length, and what went less than right.
struct backupmade {
    std::string name; // in the user base's folder
    std::string path; // as shown
    off_t bytes = 0;
    std::string warning; // "" when none
};
// Backs up the user base of b beside it, as guardtool backup does, with a
// read lock on the run lock's byte unless underrun (the caller holds the
// run's own). 0 when done; else, after reporting it as sub, failed, or
// busy when a run holds the user base or a node kept records locked.
int makebackup(const std::string &sub, const bbs &b, bool underrun,
               backupmade &made);

// Writes text as a new file named name beside the user base of b, with
// the user base's mode (no execute bits), owner and group where it can,
// as every guardtool file is written: whole or not at all. 0 when done,
// warning saying when the owner could not be given; else failed, after
// reporting it as sub.
int writebeside(const std::string &sub, const bbs &b, const std::string &name,
                const std::string &text, std::string &warning);

// A backup beside the user base, named after it and a time stamp.
struct backupfile {
    std::string name;  // in the user base's folder
    std::string stamp; // YYYYMMDD-HHMMSS
    long number = 0;   // the -N of a second backup in one second
    struct timespec mtime;
};
// The regular files in base's folder named as backups of it (or with
// suffix, as its run records), newest first by the time they were last
// written, then by name.
std::vector<backupfile> listbackups(const located &base,
                                    const std::string &suffix = ".bak");
// A name in dir for a file of base made now, named after base and the
// local time, and ending in suffix, that no file has yet:
// users.bbs.20240615-021500.bak, then users.bbs.20240615-021500-1.bak.
std::string stampedname(int dir, const std::string &base,
                        const std::string &suffix);

// A record a warning is about: for a changed value, the old and the new.
struct flagged {
    int64_t record;
    std::string name; // UTF-8
    int64_t old, now;
};
// A kind of warning, said once for all the records it is about.
struct warning {
    std::string kind; // newdateunusable, newdateexpired, operator,
                      // raisessecurity
    std::string text;
    std::vector<flagged> records;
};
// What a run would do to a user base.
struct previewresult {
    int64_t records = 0, renew = 0, current = 0, unusable = 0, exempt = 0;
    off_t piece = 0; // bytes after the last full record
    std::vector<recordchange> changes;
    std::vector<warning> warnings;
};
// The bytes of the file open as fd after its first records full records.
// False, errno saying why, when its length cannot be learnt.
bool piecesize(int fd, int64_t records, off_t &piece);
// What a run on day (the full year) with the configuration n would do to
// the user base open as fd, each record judged as the run's processing
// pass judges it; p is added to. False when a read fails, errno saying
// why; x is then the record that failed.
// Exempt users (e) are counted, never renewed.
bool previewbase(int fd, const inform &n, const date &day,
                 const exemptions &e, previewresult &p, int64_t &x);

// The processes that have a file open, found through /proc/*/fd as fuser
// finds them, among those we may look into.
struct holders {
    std::vector<std::string> found; // "1234 (bbsnode)"
    int unseen = 0; // processes we may not look into; -1: no /proc at all
};
// Every process but this one that has the file of st open.
holders openers(const struct stat &st);

int preview(const previewopts &o);

// A user whose subscription runs out soon.
struct expiringuser {
    int64_t record;
    std::string name, subdate; // UTF-8
    date renewed; // the first day a run would renew them, the full year
    uint16_t security;
};
// Every user of the user base open as fd that a run on day (the full
// year) would not renew and a run within days later would, with the
// first day it would: soonest first, then by record. False when a read
// fails, errno saying why; x is then the record that failed.
bool expiringusers(int fd, const date &day, unsigned long within,
                   const exemptions &e, std::vector<expiringuser> &out,
                   int64_t &x);
int expiring(const expiringopts &o);
int backup(const backupopts &o);
int restore(const restoreopts &o);
int diff(const diffopts &o);
int configshow(const configopts &o);
int configset(const configopts &o);
int sample(const sampleopts &o);
