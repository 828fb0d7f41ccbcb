// The fields of a user record as the operator reads them, and the ways a
// list of changed records is shown.
#include "guardtool/reports.h"

#include "base/cp437.h"
#include "expiry/renewalfields.h"
#include "guardtool/levels.h"
#include "guardtool/output.h"
#include "records/users.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

using fieldlist = std::vector<fieldvalue>;

// The decimal text is both what is shown and the raw form, so two numbers have equal raw forms
// exactly when their values are equal. The false marks it as no text, which later leaves it
// unquoted in lines and makes it a number in JSON.
static void number(fieldlist &out, const std::string &name, int64_t v)
{
    std::string s = std::to_string(v);
    out.push_back({name, s, s, false});
}

// Takes all sizeof f bytes by length, so zero bytes and whatever lies after the end of a text are
// kept and can be compared.
template <typename T>
static std::string rawof(const T &f) // f is a byte-aligned member
{
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

// A length-prefixed text of the record: its count byte and the area it
// counts. Its bytes are both, so a changed count shows on the text too.
template <size_t N>
static void textfield(fieldlist &out, const char *name, uint8_t count,
                      const char (&area)[N])
{
    // One byte more than the area, so that a text filling all N bytes still leaves room for a
    // terminator.
    char t[N + 1];
    ptext(count, area, N, t);
    out.push_back({name, dostext(t),
                   std::string(1, static_cast<char>(count)) + rawof(area),
                   true});
}

// For a field held whole in one member, with no count passed apart: the raw form is the entire
// member.
template <typename T>
static void textfield(fieldlist &out, const char *name, const T &f)
{
    char t[sizeof f];
    ptext(f, t);
    out.push_back({name, dostext(t), rawof(f), true});
}

// Two digits a byte with a space between, so the bytes 0a and ff give "0a ff". The loop variable
// must be unsigned: a negative char would be widened to an int with its high bits set and print as
// more than two digits.
static std::string hexof(const std::string &raw)
{
    std::string s;
    for (unsigned char c : raw) {
        char h[4];
        snprintf(h, sizeof h, s.empty() ? "%02x" : " %02x", c);
        s += h;
    }
    return s;
}

// Marked as text although it shows hex digits: jsonvalue would otherwise parse "0a ff" as a
// decimal number and give 0.
template <size_t N>
static void bytes(fieldlist &out, const char *name, const uint8_t (&f)[N])
{
    std::string raw = rawof(f);
    out.push_back({name, hexof(raw), raw, true});
}

// Two records walked field by field, keeping the change of each field
// whose bytes differ: what is shown is made only for those.
struct fieldpair {
    // References, so a pair must not outlive the two records or the list. Throughout, a is the old
    // record and b the new one.
    const USERS &a, &b;
    std::vector<fieldchange> &out;
};

static void keep(fieldpair &p, const fieldvalue &a, const fieldvalue &b)
{
    p.out.push_back(changeof(a, b));
}

// Compares the values themselves and makes the decimal strings only once they differ.
static void number(fieldpair &p, const std::string &name, int64_t a, int64_t b)
{
    if (a != b)
        p.out.push_back({name, std::to_string(a), std::to_string(b), false});
}

template <size_t N>
static void textfield(fieldpair &p, const char *name, uint8_t ca,
                      const char (&a)[N], uint8_t cb, const char (&b)[N])
{
    // The whole area is compared, also past the count, so a change in leftover bytes behind an
    // unchanged text is still kept; changeof then shows it in hex.
    if (ca == cb && memcmp(a, b, N) == 0)
        return;
    fieldlist two;
    textfield(two, name, ca, a);
    textfield(two, name, cb, b);
    keep(p, two[0], two[1]);
}

template <typename T>
static void textfield(fieldpair &p, const char *name, const T &a, const T &b)
{
    if (memcmp(&a, &b, sizeof a) == 0)
        return;
    fieldlist two;
    textfield(two, name, a);
    textfield(two, name, b);
    keep(p, two[0], two[1]);
}

template <size_t N>
static void bytes(fieldpair &p, const char *name, const uint8_t (&a)[N],
                  const uint8_t (&b)[N])
{
    if (memcmp(a, b, N) == 0)
        return;
    fieldlist two;
    bytes(two, name, a);
    bytes(two, name, b);
    keep(p, two[0], two[1]);
}

// A field of both records by its member's name; a text with its count.
#define NUMBER(m) number(p, #m, p.a.m, p.b.m)
#define TEXT(m) textfield(p, #m, p.a.m, p.b.m)
#define COUNTED(m, l) textfield(p, #m, p.a.l, p.a.m, p.b.l, p.b.m)

// A count is walked twice, as a number of its own and as part of its text. If l1 goes from 3 to 4
// while the area stays the same, both l1 and location are kept as changes. The order of these
// lines is the order in which changes are reported.
static void texts(fieldpair &p)
{
    TEXT(name);
    NUMBER(l1);
    COUNTED(location, l1);
    NUMBER(l2);
    COUNTED(organization, l2);
    NUMBER(l3);
    COUNTED(address1, l3);
    NUMBER(l4);
    COUNTED(address2, l4);
    NUMBER(l5);
    COUNTED(address3, l5);
    NUMBER(l6);
    COUNTED(handle, l6);
    NUMBER(l7);
    COUNTED(comment, l7);
    NUMBER(passwordcrc);
    NUMBER(l8);
    COUNTED(dataphone, l8);
    NUMBER(l9);
    COUNTED(voicephone, l9);
    TEXT(lasttime);
    TEXT(lastdate);
}

static void counters(fieldpair &p)
{
    NUMBER(attribute);
    NUMBER(Attribute2);
    bytes(p, "flags", p.a.flags.flag, p.b.flags.flag);
    NUMBER(credit);
    NUMBER(pending);
    NUMBER(msgsposted);
    NUMBER(security);
    NUMBER(lastread);
    NUMBER(nocalls);
    NUMBER(uploads);
    NUMBER(downloads);
    NUMBER(uploadsk);
    NUMBER(downloadsk);
    NUMBER(todayk);
    NUMBER(elapsed);
    NUMBER(screenlength);
    NUMBER(lastpwdchange);
    NUMBER(group);
    // Dividing by 2 gives the number of entries for entries of two bytes. The test comes before
    // the call so that an indexed name is built only for an entry that changed.
    for (size_t i = 0; i < sizeof p.a.combinedinfo.info / 2; i++) {
        if (p.a.combinedinfo.info[i] != p.b.combinedinfo.info[i])
            number(p, "combinedinfo[" + std::to_string(i) + "]",
                   p.a.combinedinfo.info[i], p.b.combinedinfo.info[i]);
    }
}

static void tail(fieldpair &p)
{
    TEXT(firstdate);
    TEXT(birthdate);
    TEXT(subdate);
    NUMBER(screenwidth);
    NUMBER(language);
    NUMBER(dateformat);
    NUMBER(l10);
    COUNTED(forwardto, l10);
    NUMBER(msgarea);
    NUMBER(filearea);
    NUMBER(defualtprot);
    NUMBER(filegroup);
    NUMBER(lastdobcheck);
    NUMBER(sex);
    NUMBER(XIrecord);
    NUMBER(msggroup);
    bytes(p, "freespace", p.a.freespace, p.b.freespace);
}

#undef COUNTED
#undef TEXT
#undef NUMBER

// Appends to out without clearing it, so a caller reusing a list must empty it first.
void changedfields(const USERS &a, const USERS &b,
                   std::vector<fieldchange> &out)
{
    fieldpair p{a, b, out};
    texts(p);
    counters(p);
    tail(p);
}

// Lists every renewal field, changed or not. The sequence comes from RENEWALFIELDS alone and so is
// the same for any record, which renewalchanges needs to pair fields by index. The second macro
// argument is not used here.
void listrenewal(const USERS &u, fieldlist &out)
{
#define SHOWNUMBER(m, c) number(out, #m, u.m);
#define SHOWDATE(m, c) textfield(out, #m, u.m);
    RENEWALFIELDS(SHOWNUMBER, SHOWDATE)
#undef SHOWDATE
#undef SHOWNUMBER
}

// Two values can read alike and still differ in bytes. With a count of 2 and an area of three
// bytes, "ab" may be 02 61 62 00 in one record and 02 61 62 20 in the other; showing "ab" twice
// would hide the change, so both sides turn into hex, marked as text. Numbers never get there, as
// their raw form is what is shown.
fieldchange changeof(const fieldvalue &a, const fieldvalue &b)
{
    if (a.shown == b.shown && a.raw != b.raw)
        return {a.field, hexof(a.raw), hexof(b.raw), true};
    return {a.field, a.shown, b.shown, a.text};
}

// With all set, unchanged fields are kept too, with the same value as old and new.
void renewalchanges(const USERS &was, const USERS &now, bool all,
                    std::vector<fieldchange> &out)
{
    fieldlist a, b;
    listrenewal(was, a);
    listrenewal(now, b);
    for (size_t i = 0; i < a.size(); i++) {
        if (all || a[i].raw != b[i].raw)
            out.push_back(changeof(a[i], b[i]));
    }
}

static std::string valuetext(const std::string &v, bool text)
{
    return text ? quoted(v) : v;
}

// Two changes read " credit 5 -> 7, group 1 -> 2" after the colon. The line always ends in a line
// break, which reportchange relies on when it removes the last character.
std::string recordline(const recordchange &r)
{
    std::string out =
        "record " + std::to_string(r.record) + " " + quoted(r.name) + ":";
    const char *sep = " ";
    for (const fieldchange &f : r.fields) {
        out += sep + f.field + " " + valuetext(f.old, f.text) + " -> " +
               valuetext(f.now, f.text);
        sep = ", ";
    }
    return out + "\n";
}

std::string changelines(const std::vector<recordchange> &changes)
{
    std::string out;
    for (const recordchange &r : changes)
        out += recordline(r);
    return out;
}

tablewidths changecolumns()
{
    tablewidths t;
    t.rightcols = {0};
    return t;
}

void changehead(reportout &out, tablewidths &t)
{
    tablerow(out, t, {"Record", "Name", "Field", "Old", "New"});
}

// The rows of r, with a last column naming the entry that gave its
// values, on its first row, when entry is set.
static void rowsof(reportout &out, tablewidths &t, const recordchange &r,
                   const std::string *entry)
{
    bool first = true;
    for (const fieldchange &f : r.fields) {
        std::vector<std::string> row = {first ? std::to_string(r.record) : "",
                                        first ? r.name : "", f.field, f.old,
                                        f.now};
        // Without an entry the row has the five cells of changehead, with one the six that
        // changeshead names, so rows and head must be chosen by the same condition.
        if (entry != nullptr)
            row.push_back(first ? *entry : "");
        tablerow(out, t, row);
        first = false;
    }
}

void changerows(reportout &out, tablewidths &t, const recordchange &r)
{
    rowsof(out, t, r, nullptr);
}

void changeshead(changesout &o)
{
    if (o.levels.empty())
        changehead(o.js.out, o.columns);
    else
        tablerow(o.js.out, o.columns,
                 {"Record", "Name", "Field", "Old", "New", "Entry"});
}

// Whether levels is empty decides if the entry is reported at all; within either case json goes
// before table, and plain lines are what remains. A level of 0 or less means no entry: null in
// JSON, "none" in a table.
void reportchange(changesout &o, const recordchange &r)
{
    if (o.levels.empty() && o.json)
        jsonitem(o.js, changejson(r));
    else if (o.levels.empty() && o.table)
        changerows(o.js.out, o.columns, r);
    else if (o.levels.empty())
        put(o.js.out, recordline(r));
    else if (o.json) {
        json j = changejson(r);
        j["level"] = r.level > 0 ? json(r.level) : json(nullptr);
        jsonitem(o.js, j);
    } else if (o.table) {
        std::string entry = r.level > 0 ? std::to_string(r.level) : "none";
        rowsof(o.js.out, o.columns, r, &entry);
    } else {
        std::string line = recordline(r);
        line.pop_back(); // its line break, after the note
        put(o.js.out, line + levelnote(r.level, o.levels) + "\n");
    }
}

// The output begun so far is finished first, in the form it was started in, and only then is the
// failure reported; the result of fail is handed on to the caller.
int reportfailed(changesout &o, const std::string &why)
{
    o.json ? jsonfailed(o.js, why) : flushout(o.js.out);
    return fail(why);
}

std::string changetable(const std::vector<recordchange> &changes)
{
    reportout out;
    out.keep = true;
    tablewidths t = changecolumns();
    // The same rows go through one set of widths twice, first to measure and then to lay out, so
    // both passes must produce identical cells.
    for (bool measuring : {true, false}) {
        t.measuring = measuring;
        changehead(out, t);
        for (const recordchange &r : changes)
            changerows(out, t, r);
    }
    return out.pending;
}

// Text stays a string even if it looks like a number, so "007" keeps its zeros. The flag must come
// from the change itself, since changeof may have turned a value into hex.
static json jsonvalue(const std::string &v, bool text)
{
    if (text)
        return v;
    return strtoll(v.c_str(), nullptr, 10); // a number we wrote in decimal
}

json changejson(const recordchange &r)
{
    // Made an object explicitly, so a record without changed fields gives {} and not null. Fields
    // are keyed by name, so a name occurring twice would keep only its last change.
    json fields = json::object();
    for (const fieldchange &f : r.fields)
        fields[f.field] = {{"old", jsonvalue(f.old, f.text)},
                           {"new", jsonvalue(f.now, f.text)}};
    return {{"record", r.record}, {"name", r.name}, {"fields", fields}};
}

json changesjson(const std::vector<recordchange> &changes)
{
    // Starts as an array so that an empty list of changes gives [] and not null.
    json out = json::array();
    for (const recordchange &r : changes)
        out.push_back(changejson(r));
    return out;
}
