// The fields of a record and the changes to them, as guardtool reports
// them: what diff finds between two user bases, what a run would change
// (preview), and who runs out soon (expiring).
#pragma once

#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/output.h"
#include "records/inform.h"
#include "records/users.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One field of a record: its name, its value as shown (UTF-8) and its
// bytes, which tell apart values that show alike.
struct fieldvalue {
    std::string field, shown, raw;
    bool text; // a text, else a number
};
// The eight fields a renewal sets, in file order, as shown: a list for
// display, u is left as it is.
void listrenewal(const USERS &u, std::vector<fieldvalue> &out);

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
    size_t level = 0; // the entry of a levels file that gave the new values;
                      // 0 for config.dat's
};

// The change from a to b of one field; where the two show alike though
// their bytes differ, both are shown as their bytes in hexadecimal.
fieldchange changeof(const fieldvalue &a, const fieldvalue &b);
// The change from was to now of each of the eight fields a renewal sets,
// in file order: of every one when all, else of those whose bytes differ.
void renewalchanges(const USERS &was, const USERS &now, bool all,
                    std::vector<fieldchange> &out);
// The change of every field whose bytes differ from a to b, by its name,
// in file order; the elements of combinedinfo each by its index.
void changedfields(const USERS &a, const USERS &b,
                   std::vector<fieldchange> &out);

// Changes as one line per record, as a table, and as a JSON array.
std::string changelines(const std::vector<recordchange> &changes);
std::string changetable(const std::vector<recordchange> &changes);
json changesjson(const std::vector<recordchange> &changes);
// The same for one record at a time: its line, its JSON entry, and its
// rows of a table with the columns of changecolumns under changehead.
std::string recordline(const recordchange &r);
json changejson(const recordchange &r);
tablewidths changecolumns();
void changehead(reportout &out, tablewidths &t);
void changerows(reportout &out, tablewidths &t, const recordchange &r);

// Where a list of changes goes as it is found: the open array of a JSON
// document, lines, or a table's rows (its columns only, while they are
// measured).
// With a levels file read (levels, as shown), each change also says which
// entry gave its values: a "level" key, a last column, a note on its line.
struct changesout {
    bool json = false, table = false;
    jsonstream js;
    tablewidths columns = changecolumns();
    std::string levels; // "" for none read
};
void reportchange(changesout &o, const recordchange &r);
// The head of the table of o's changes.
void changeshead(changesout &o);
// Ends what went out before a failure and reports why: a JSON document
// still parses, and its "failure" says why it ends there. Gives the
// status of a failure.
int reportfailed(changesout &o, const std::string &why);

// A kind of warning, said once for all the records it is about.
struct warning {
    std::string kind; // newdateunusable, newdateexpired, operator,
                      // raisessecurity
    std::string text;
    int64_t count = 0;          // the records it is about
    std::vector<int64_t> first; // the first few of them
};
// What a run would do to a user base.
struct previewresult {
    int64_t records = 0, renew = 0, current = 0, unusable = 0, exempt = 0;
    off_t piece = 0; // bytes after the last full record
    std::vector<warning> warnings;
};

// A user whose subscription runs out soon.
struct expiringuser {
    int64_t record;
    std::string name, subdate; // UTF-8
    date renewed; // the first day a run would renew them, the full year
    uint16_t security;
};
