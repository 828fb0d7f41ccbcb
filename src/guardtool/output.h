// What guardtool says: errors and warnings on standard error, reports on
// standard output as lines, tables or JSON, and the texts they are made of.
#pragma once

#include "expiry/expiry.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <sys/types.h>
#include <vector>

// The exit statuses that every command shares: an error, said on standard
// error; a run at work on the user base, so try again (as sysexits has it).
constexpr int statusfailed = 2;
constexpr int statusbusy = 75;

// Reports an error on standard error, "guardtool: " first and a line break
// last, and gives the exit status for it.
int fail(const std::string &text, int status = statusfailed);
// The text of the last error reported, "" when none was.
std::string lastfailure();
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

// The length of the UTF-8 sequence at s[i], a character that is no
// control: 0 for a C0 or C1 control, DEL, an overlong form, a surrogate, a
// code point past U+10FFFF, or a sequence cut short.
size_t utf8char(const std::string &s, size_t i);
// A text of this host (a path, an argument) as it is shown: its own bytes
// where they are UTF-8, a control character or a byte that is no UTF-8 as
// \xNN.
std::string hosttext(const std::string &s);

// text in double quotes, for a line of output: a quote or a backslash in
// it is escaped with a backslash.
std::string quoted(const std::string &text);
// A signal as its name: "SIGTERM", or "signal 40" for one without.
std::string signalname(int sig);
// n and the noun, which takes an s unless n is 1: "1 record", "2 records".
std::string howmany(int64_t n, const std::string &noun);

// The lines of text, split at each line break; a line break at its end
// starts no further line.
std::vector<std::string> linesof(const std::string &text);

// The closing sentences of a job's summary, each on a line of its own
// after a line break: the failure, where there is one, and where status
// says a signal stopped the job, what it had done by then (done, "3
// renewals") and that the next job (next, "run") finishes it.
std::string summaryend(const std::string &failure, int status,
                       const std::string &done, const std::string &next);

// What a summary says of a piece of piece bytes after the last full
// record: "" for none.
std::string piecenote(off_t piece);

// A table for a terminal: columns as wide as their widest cell, those
// whose indices rightcols lists ({1, 3}) aligned right, two spaces between.
std::string table(const std::vector<std::vector<std::string>> &rows,
                  const std::vector<size_t> &rightcols);

// A report sent to standard output as it is made, a piece at a time, as
// emit sends it (or as say does, for a command that changes files).
struct reportout {
    std::string pending;  // made, not yet sent
    bool changes = false; // sent as say sends: a failure only warned of
    bool failed = false;  // a piece could not go; nothing more is sent
    bool keep = false;    // all of it kept in pending, for the caller
};
// Adds text to the report, sending what is made once it is large.
void put(reportout &r, const std::string &text);
// Sends what is made. False when some of the report could not go.
bool flushout(reportout &r);

// A table made a row at a time: a first pass with measuring set only
// widens the columns, a second sends the rows, each cell padded to its
// column (never cut, should a cell have grown between the passes).
struct tablewidths {
    std::vector<size_t> width;
    std::vector<size_t> rightcols; // as table takes them
    bool measuring = true;
};
void tablerow(reportout &r, tablewidths &t,
              const std::vector<std::string> &row);

// A JSON document written as it is made, laid out as emitjson lays it
// out: an object whose values are given in turn, each array's entries as
// they are found. Open containers nest; jsonend closes what is open.
struct jsonstream {
    reportout out;
    std::vector<bool> opened; // for each open container: no entry yet
    std::string closers;      // for each open container: ] or }
};
void jsonbegin(jsonstream &s); // the outer object
void jsonkey(jsonstream &s, const std::string &key, const json &value);
void jsonarray(jsonstream &s, const std::string &key);  // an array opens
void jsonobject(jsonstream &s, const std::string &key); // an object opens
void jsonitem(jsonstream &s, const json &value);        // an entry of the array
void jsonobjectitem(jsonstream &s); // an entry of the array opens: an object
void jsonclose(jsonstream &s);      // the innermost closes
// Closes every open container and sends the rest. False when some of the
// document could not go.
bool jsonend(jsonstream &s);
// Ends the document where a failure cut it short: every container but the
// outer object closes, and the object ends with "failure": why.
bool jsonfailed(jsonstream &s, const std::string &why);

// A day given as YYYY-MM-DD, from 1900 on: d is set only when dateok.
enum dateresult { dateok, datebadform, datenotinyear, datebefore1900 };
dateresult parsedate(const std::string &s, date &d);
// The day given, or today when day is "". False, after reporting it, when
// the clock cannot tell today.
bool dayof(const std::string &day, date &d);
std::string datetext(const date &d); // YYYY-MM-DD
// A moment in local time with its offset: 2024-06-15 12:00:00 +0200.
std::string localtext(time_t t);
