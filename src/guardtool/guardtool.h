// The operator's companion to renewguard: preview, backup and restore,
// diff, config and sample. Every subcommand gives the exit status: 0 done,
// 2 an error (reported on standard error), and for diff 1 when the two
// user bases differ.
#pragma once

#include "expiry/expiry.h"
#include "records/inform.h"
#include "records/io.h"
#include "records/users.h"

#include <csignal>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

constexpr int failed = 2;

// What each subcommand was given on its command line; main fills them.
struct previewopts {
    std::string dir; // "" for the current folder
    std::string day; // --date, YYYY-MM-DD; "" for today
    bool json = false;
};
struct backupopts {
    std::string dir;
};
struct restoreopts {
    std::string dir, backup; // backup "" for the newest
    bool force = false;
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
extern const char previewusage[], backupusage[], restoreusage[], diffusage[],
    configusage[], sampleusage[];

// Reports an error on standard error, "guardtool: " first and a line break
// last, and gives the exit status for it.
int fail(const std::string &text);
void warn(const std::string &text);

// Every JSON document keeps its keys in the order they are set.
using json = nlohmann::ordered_json;
// The version of the JSON documents' layout, their first key.
constexpr int jsonversion = 1;
// Sends j to standard output as emit does, laid out for reading.
bool emitjson(const json &j);

// Sends all of text to standard output. False, after reporting it, when
// some of it could not be written.
bool emit(const std::string &text);

// True when standard output is a terminal: tables then, not lines.
bool toterminal();

// The UTF-8 text of code page 437 bytes, as a text from the DOS files (a
// name, a date, the configured path) is shown; no byte comes out as a
// control.
std::string utf8(const std::string &cp437);
// A text of this host (a path, an argument) as it is shown: its own bytes
// where they are UTF-8, a control character or a byte that is no UTF-8 as
// \xNN.
std::string hosttext(const std::string &s);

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

// Makes dir the current folder, as renewguard runs in it; "" stays here.
// False, after reporting it, when it cannot.
bool enterfolder(const std::string &dir);
// The current folder, absolute; "" when it cannot be learnt.
std::string herepath();
// p made absolute from the current folder, with "." parts and doubled
// slashes gone; p itself when the current folder cannot be learnt.
std::string absolute(const std::string &p);

// Loads config.dat of the current folder with loadconfig. False, after
// reporting it as renewguard's run would end, when there is none.
bool readconfig(inform &n);

// The user base that n names: its path in DOS form and on this host.
struct basepath {
    std::string dos;  // as renewguard's failure report names it
    std::string host; // where it is looked for, absolute
};
basepath findbase(const inform &n);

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
// Holds the stop signals back until releasestops. False, with nothing
// held, when a stop has come already: it is delivered then.
bool holdstops(sigset_t &old);
void releasestops(const sigset_t &old);
// Opens an existing regular file for reading and gives its status; -1,
// errno saying why, when it cannot or the file is not regular.
int openregular(const std::string &p, struct stat &st);

int preview(const previewopts &o);
int backup(const backupopts &o);
int restore(const restoreopts &o);
int diff(const diffopts &o);
int configshow(const configopts &o);
int configset(const configopts &o);
int sample(const sampleopts &o);
