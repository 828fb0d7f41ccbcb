// guardtool's command line: one CLI11 subcommand for each command, its
// options bound to the plain struct that the command takes (commands.h).
// A new command is one add... function and one case in commandline.cpp.
#pragma once

#include "guardtool/commands.h"

#include <string>

enum command {
    commandnone,
    commandrun,
    commandpreview,
    commandexpiring,
    commandbackup,
    commandrestore,
    commandundo,
    commanddiff,
    commandconfig, // config with neither show nor set
    commandconfigshow,
    commandconfigset,
    commandsample,
};

// What the command line asks for: a command and what it was given, and
// --version.
struct commandline {
    command chosen = commandnone;
    bool version = false;
    runopts run;
    previewopts preview;
    expiringopts expiring;
    backupopts backup;
    restoreopts restore;
    undoopts undo;
    diffopts diff;
    configopts configshow, configset;
    sampleopts sample;
    std::string exempt;  // the text of --exempt, which CLI11 keeps here
    std::string refused; // what a check of a value refused, in our words
};

// Reads the command line into c, before anything is opened. -1 when there
// is something to do; else the exit status: 0 once --help is answered, 2
// once a usage error is reported, said with what was being read.
int readcommandline(int argc, char **argv, commandline &c);
// Does what c asks for: runs its command, then tells the version when
// asked; gives the exit status.
int docommand(const commandline &c);
// All of guardtool: reads the command line, then does what it asks; gives
// the exit status.
int runguardtool(int argc, char **argv);
