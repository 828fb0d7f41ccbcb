// The run: load the configuration, open the user base, count its records,
// then walk it again and renew every expired subscription.
#pragma once

#include "expiry/expiry.h"
#include "records/inform.h"
#include "records/locate.h"
#include "records/users.h"

#include <cstdint>
#include <string>

struct runstate {
    userfile fp;      // the user base, open for the whole run
    std::string buf9; // its path as the configuration gives it, DOS form
    USERS users;      // the record most recently read
    int32_t x;        // index of the record most recently read
    float tot;        // full records minus one, after the count pass
    int16_t y;        // spinner position, 1 to 4
    int32_t ch;       // renewals that reached the file in this run
    bool written;     // a renewal was sent to the file
    bool shrank;      // the file ended before a record it had held
    int32_t busy;     // expired records left locked by another program
    int32_t firstbusy; // the first of them
    double lockwait;  // seconds waited for record locks in this run
    int32_t start;    // tick count at start-up
    int32_t end;      // tick count after the processing pass
    date d;           // today
    char buf6[36];    // name text of the current record
    char buf[80];     // subscription date text of the current record
    inform n;         // the configuration
};

// Joins n.path and "\users.bbs" into buf9 and opens that existing regular
// file for reading and writing. False when it cannot, or when the file has
// no write permission at all; at then says where it was looked for.
bool openusers(const inform &n, std::string &buf9, userfile &fp,
               located &at);

// Counts the full records, turning the spinner for each; tot ends at their
// number minus one. False when a read fails.
bool countusers(runstate &s);

// Walks the user base from its start and renews every expired record once.
// False, after reporting it, when a read or a renewal fails.
bool processusers(runstate &s);

// The whole run in the current folder; gives the exit status.
int runguard();
// The same with the state given, so that it can be looked at afterwards.
int runguard(runstate &s);
