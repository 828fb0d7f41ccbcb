// guardtool undo: takes back the renewals of one run, keeping every write
// made since.
#pragma once

#include <string>

struct undoopts {
    std::string dir;    // "" for the current folder
    std::string run;    // the run record; "" for the newest
    std::string backup; // undo a run of renewguard after this backup
    std::string log;    // the log file, "" for none
    bool dryrun = false, json = false;
};

extern const char undousage[];
int undo(const undoopts &o);
