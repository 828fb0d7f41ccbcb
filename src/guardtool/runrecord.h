// The record of what a guardtool run renewed, written beside its backup
// and named after it (users.bbs.20240615-021500.run.json), from which
// guardtool undo takes the renewals back.
#pragma once

#include "expiry/expiry.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One renewal: the record, its name (as shown, UTF-8) and its renewal
// fields as read under the record's lock just before the renewal (old)
// and as the renewal wrote them (now), and the entry of guardtool.toml
// that gave them (its number from 1; 0: config.dat's values).
struct runentry {
    int64_t record;
    std::string name;
    renewalvalues old, now;
    int64_t level = 0;
};
struct runrecord {
    std::string userbase; // its path, as shown
    dev_t device = 0;
    ino_t inode = 0;
    std::string day;       // YYYY-MM-DD, the day the run renewed on
    std::string backup;    // as shown; "" for none
    bool complete = false; // it ends as a record ends: the run was whole
};

// The record as its file holds it, a JSON document of its own version 1,
// piece by piece so that no copy of the whole is ever held: the head, each
// renewal (one a line), the end.
std::string runrecordhead(const runrecord &r);
std::string runrecordentry(const runentry &e, bool first);
std::string runrecordend();
// What became of the run whose record is name in folder dir: no such
// record; taken back (an undo mark beside it); its record ends as a
// whole record ends; or it does not (a run killed or cut off, or one at
// work now).
enum recordresult {
    recordnone,
    recordundone,
    recordcomplete,
    recordincomplete
};
recordresult recordstate(int dir, const std::string &name);

// A run record read a line at a time, as runrecordhead, runrecordentry
// and runrecordend lay it out.
struct linereader {
    int fd = -1;
    std::vector<char> piece = std::vector<char>(1 << 16);
    size_t at = 0, len = 0;
    bool failed = false, ended = false;
    int64_t line = 0; // the number of the line read last
};
// The next line into text, without its line break; ended says whether it
// had one. False at the end of the file or when a read failed.
bool nextline(linereader &r, std::string &text, bool &ended);
// The head of the record open as fd, read from where fd stands, into r
// (no renewals yet): false, why saying what is wrong, when it is none.
bool openrecord(int fd, runrecord &r, linereader &in, std::string &why);
// The next renewal of the record into e, whole and every field of its
// type and range, errno set where a read failed; at the end r.complete
// says whether the record ends whole. Only a record that does not end as
// a record ends, the record of a run killed or cut off, may end in a
// partial entry or in zeros, which are not read.
enum entryresult { entryread, entryend, entrybad };
entryresult nextentry(linereader &in, runrecord &r, runentry &e,
                      std::string &why);
