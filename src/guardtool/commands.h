// The operator's companion to renewguard: run, preview, expiring, backup
// and restore, undo, diff, config and sample, each a function that takes
// what its command line gave as a plain struct. Every one gives the exit
// status, among those commandline.cpp declares for it: 0 done, 2 an error
// (reported on standard error), 75 busy, 1 as its --help says; a stop
// gives the status a shell expects of it.
#pragma once

#include "engine/run.h"
#include "guardtool/options.h"

#include <string>
#include <vector>

// Reads a list of record numbers and ranges ("0,5-9") into e, as run,
// preview and expiring take it with --exempt. False, with why saying what
// is wrong, when list is not one.
bool parseexempt(const std::string &list, exemptions &e, std::string &why);

struct runopts {
    std::string dir;        // "" for the current folder
    unsigned long keep = 7; // backups kept; 0 keeps all
    bool nobackup = false;
    std::string log; // the log file, "" for none
    bool quiet = false, json = false;
    exemptions exempt; // never renewed
};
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
struct undoopts {
    std::string dir;    // "" for the current folder
    std::string run;    // the run record; "" for the newest
    std::string backup; // undo a run of renewguard after this backup
    std::string log;    // the log file, "" for none
    bool dryrun = false, json = false;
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

// Each command's options, operands and help, beside its code.
extern const commandtable<runopts> runtable;
extern const commandtable<previewopts> previewtable;
extern const commandtable<expiringopts> expiringtable;
extern const commandtable<backupopts> backuptable;
extern const commandtable<restoreopts> restoretable;
extern const commandtable<undoopts> undotable;
extern const commandtable<diffopts> difftable;
extern const commandtable<configopts> configshowtable, configsettable;
extern const commandtable<sampleopts> sampletable;

int runjob(const runopts &o);
int preview(const previewopts &o);
int expiring(const expiringopts &o);
int backup(const backupopts &o);
int restore(const restoreopts &o);
int undo(const undoopts &o);
int diff(const diffopts &o);
int configshow(const configopts &o);
int configset(const configopts &o);
int sample(const sampleopts &o);
