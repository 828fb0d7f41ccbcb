// guardtool's command line: the command named, and its options and
// operands read against the command's table (options.h) into the plain
// struct that the command takes (commands.h). A new command is its table,
// one name in commandline.cpp's list, and one case each where it is read,
// declared and run.
#pragma once

#include "guardtool/commands.h"

#include <string>
#include <vector>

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

// What the command line asks for: a command and what it was given, or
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
};

// Reads the command line into c, before anything is opened. -1 when there
// is something to do; else the exit status: 0 once --help is answered, 2
// once a usage error is reported, said with what was being read.
int readcommandline(int argc, char **argv, commandline &c);
// Does what c asks for: tells the version, or runs its command; gives the
// exit status.
int docommand(const commandline &c);
// All of guardtool: reads the command line, then does what it asks; gives
// the exit status.
int runguardtool(int argc, char **argv);

// What the table of a command declares, in the order of guardtool --help:
// its name, the words of its synopsis in each of its forms ("[DIR]",
// "--within DAYS", "[--run FILE | --backup FILE]"), what --help says it
// does in each form (may be empty), and its options: the flags, those
// that take a value, and for an option that takes one word only, the
// option and the word ("--by month"); and the exit statuses it gives.
struct declared {
    std::string name; // "run", "config set"
    std::vector<std::vector<std::string>> forms;
    std::vector<std::string> about;
    std::vector<std::string> flags, valued, words;
    std::vector<int> statuses; // ascending
};
std::vector<declared> declaredcommands();
