// The run: load the configuration, open the user base, count its records,
// then walk it again and renew every expired subscription. The engine
// takes one step at a time and says what happened; a front (renewguard's
// status screen, guardtool's progress line, or nothing) shows it.
#pragma once

#include "base/clock.h"
#include "engine/made.h"
#include "expiry/expiry.h"
#include "expiry/levels.h"
#include "records/inform.h"
#include "records/locate.h"
#include "records/userlock.h"
#include "records/users.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Records a run never renews (renewguard has none): record numbers and
// ranges, and users at or above a security level.
struct exemptions {
    std::vector<std::pair<int64_t, int64_t>> ranges; // first and last
    int32_t security = -1;                           // -1: none
};
// True when record x, u, is never to be renewed.
bool isexempt(const exemptions &e, int64_t x, const USERS &u);

// A renewal whose entry in the front's record goes to the disk before its
// values are written (runstate::ahead): the record, and its renewal fields
// as the pass read them and as the renewal gives them. The values are
// written only where the record, read afresh under its lock, still holds
// the old ones, so the entry says what the record held just before.
struct staged {
    int32_t x;
    renewalvalues old, now;
};
// The renewals staged before their entries are flushed and their values
// written: enough that the flushes are few, few enough to stay small.
constexpr size_t batchsize = 4096;

struct runstate {
    userfile fp;          // the user base, open for the whole run
    std::string buf9;     // its path as the configuration gives it, DOS form
    USERS users{};        // the record most recently read
    USERS was{};          // a record renewed, as it was before its renewal
    int32_t x = -1;       // index of the record most recently read
    float tot = -1.0f;    // full records minus one, after the count pass
    int32_t ch = 0;       // renewals the pass made (values written)
    int32_t dated = 0;    // renewals whose new date reached the disk
    int32_t renewed = -1; // the record renewed last: read again, not renewed
    madelist made;        // the renewals of the pass, in order
    bool ahead = false;   // the front records each renewal first
    std::vector<staged> batch;    // renewals staged, values not yet written
    size_t batchat = 0;           // the next of them to write
    lockwaits waits;              // for the record locks of nodes
    date d{};                     // today
    char buf6[nametextsize] = ""; // name text of the current record
    char buf[80] = ""; // subscription date text of the current record
    inform n{};        // the configuration
    exemptions exempt;
    levels lv;              // what a renewal gives by level; none: config.dat's
    size_t level = 0;       // the entry of lv the last renewal took, 0: none
    int64_t busy = 0;       // records left locked for the next run
    int32_t firstbusy = -1; // the first of them, -1: none
    int64_t changed = 0;    // renewals another program changed meanwhile
    int32_t firstchanged = -1; // the first of them, -1: none
    int stopped = 0;           // the stop signal that ended the pass, 0: none
    bool shutout = false;      // prepare found the run lock held by another
    bool counttold = false;    // the failure ends with the renewals made
    std::string failure;       // the reports of what went wrong, in order
};

// Today, config.dat in the current folder, the user base it names, open
// for reading and writing with the run lock held, and a clock that is not
// behind the user base's last change. From here on a stop signal is kept
// (base/stops.h) and ends the passes between two records. False, s.failure
// saying why, when the run must not go on; nothing is then open.
bool prepare(runstate &s);

// The holder of the run lock as the tools' messages name it: "a run, an
// undo or an in-place restore", "a restore, a backup or a config set", or
// "another program" with "(process N)" where it is known; "" for no one.
std::string holdertext(const lockholder &h);

// What a run on day d (the full year) says of the user base open as fd
// when the clock is more than a day behind the file's last change, and
// every date it compares with would be wrong too; "" when it is not.
std::string clockreport(int fd, const date &d);

// Joins n.path and "\users.bbs" into buf9 and opens that existing regular
// file for reading and writing, where config.dat, of status config, may
// steer us there (records/trust.h). False when it cannot, when the file
// has no write permission at all, or, distrust saying why, when
// config.dat's word is not taken; at then says where it was looked for.
bool openusers(const inform &n, const struct stat &config, std::string &buf9,
               userfile &fp, located &at, std::string &distrust);

// Counts the next full record: tot grows by one. False at the end, when a
// read fails (s.failure says so) or when a stop came (s.stopped).
bool countnext(runstate &s);

// Back to the first record for the processing pass, with today's year
// counted from 1900.
void beginpass(runstate &s);

// Reads the next record into users, with x its index and buf6 and buf its
// name and date texts. False at the end, when a read fails or when a stop
// came.
bool readnext(runstate &s);

enum renewresult {
    renewreread,   // the record just renewed, read again: left as it is
    renewcurrent,  // its date has not run out: left as it is
    renewunusable, // its date is unusable: never renewed
    renewexempt,   // exempt (exemptions, or an exempt entry of lv): never
                   // renewed
    renewwait,     // its lock is held by another program: call again
    renewdone,     // renewed: was holds it as it was, users as it is now
    renewstaged,   // to be renewed (ahead): was holds it as the pass read
                   // it, users as the renewal leaves it; its values
                   // follow with writenextstaged
    renewbusy,     // it stayed locked, and is left for the next run
    renewend,      // the file no longer holds it, or a stop came while its
                   // lock was waited for: the pass is over
    renewfailed,   // a call failed; s.failure says which
};

// Tests the record readnext read and renews it when it has expired, from a
// fresh read under its record lock, with the values that the entry of lv
// covering its security level gives (level then names that entry). While
// another program holds the lock, each call makes one try and gives renewwait,
// up to 10 s for the record and 60 s for the run; signals are not held while
// the caller waits.
renewresult renewifexpired(runstate &s);

// Gives the renewal staged last the values of the level security, as
// though the record held it: for a record that a run cut off left holding
// its renewal values, the level it had before that run chose them. An
// exempt level changes nothing.
void restage(runstate &s, uint16_t security);

// Writes the renewal values of the next renewal of the batch, whose
// entries the front has flushed, under the record's lock and from a fresh
// read that still holds the renewal fields the entry gives as old: a
// record changed meanwhile is left and counted as changed. Gives renewwait
// while another program holds the lock and the waits allow (call again),
// renewbusy when it stayed locked (left for the next run), renewdone,
// renewfailed (s.failure says which call), and renewend once the batch is
// done or a stop came (s.stopped), the batch then emptied.
renewresult writenextstaged(runstate &s);

// Makes the renewals of the pass whole on the disk, in an order that a
// power cut at any moment leaves every record as stored, renewed whole,
// or still expired with only renewal values changed: the values (written
// by the pass) are flushed, then each record's new date is written, under
// its lock and only while the record holds what the pass left in it, and
// flushed; a date that a sector boundary cuts goes in flushed steps that
// never read as current. Then checks that the path still names the file
// they went to and closes the user base. False when any of it fails;
// s.failure says why, and s.dated counts the renewals made whole.
bool finishrun(runstate &s);

// What a run that left records locked, or changed by another program
// between its two writes, says at its end: "" for none.
std::string busyreport(const runstate &s);
std::string changedreport(const runstate &s);
