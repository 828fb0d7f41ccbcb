// The fields of a user record as the operator reads them, and the ways a
// list of changed records is shown.
#include "guardtool/reports.h"

#include "base/cp437.h"
#include "expiry/renewalfields.h"
#include "guardtool/output.h"
#include "records/users.h"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

using fieldlist = std::vector<fieldvalue>;

static void number(fieldlist &out, const std::string &name, int64_t v)
{
    std::string s = std::to_string(v);
    out.push_back({name, s, s, false});
}

template <typename T>
static std::string rawof(const T &f) // f is a byte-aligned member
{
    return std::string(reinterpret_cast<const char *>(&f), sizeof f);
}

// A length-prefixed text of the record: its count byte and the area it
// counts. Its bytes are both, so a changed count shows on the text too.
template <size_t N>
static void counted(fieldlist &out, const char *name, uint8_t count,
                    const char (&area)[N])
{
    char t[N + 1];
    ptext(count, area, N, t);
    out.push_back({name, dostext(t),
                   std::string(1, static_cast<char>(count)) + rawof(area),
                   true});
}

template <typename T>
static void counted(fieldlist &out, const char *name, const T &f)
{
    char t[sizeof f];
    ptext(f, t);
    out.push_back({name, dostext(t), rawof(f), true});
}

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

template <size_t N>
static void bytes(fieldlist &out, const char *name, const uint8_t (&f)[N])
{
    std::string raw = rawof(f);
    out.push_back({name, hexof(raw), raw, true});
}

static void texts(const USERS &u, fieldlist &out)
{
    counted(out, "name", u.name);
    number(out, "l1", u.l1);
    counted(out, "location", u.l1, u.location);
    number(out, "l2", u.l2);
    counted(out, "organization", u.l2, u.organization);
    number(out, "l3", u.l3);
    counted(out, "address1", u.l3, u.address1);
    number(out, "l4", u.l4);
    counted(out, "address2", u.l4, u.address2);
    number(out, "l5", u.l5);
    counted(out, "address3", u.l5, u.address3);
    number(out, "l6", u.l6);
    counted(out, "handle", u.l6, u.handle);
    number(out, "l7", u.l7);
    counted(out, "comment", u.l7, u.comment);
    number(out, "passwordcrc", u.passwordcrc);
    number(out, "l8", u.l8);
    counted(out, "dataphone", u.l8, u.dataphone);
    number(out, "l9", u.l9);
    counted(out, "voicephone", u.l9, u.voicephone);
    counted(out, "lasttime", u.lasttime);
    counted(out, "lastdate", u.lastdate);
}

static void counters(const USERS &u, fieldlist &out)
{
    number(out, "attribute", u.attribute);
    number(out, "Attribute2", u.Attribute2);
    bytes(out, "flags", u.flags.flag);
    number(out, "credit", u.credit);
    number(out, "pending", u.pending);
    number(out, "msgsposted", u.msgsposted);
    number(out, "security", u.security);
    number(out, "lastread", u.lastread);
    number(out, "nocalls", u.nocalls);
    number(out, "uploads", u.uploads);
    number(out, "downloads", u.downloads);
    number(out, "uploadsk", u.uploadsk);
    number(out, "downloadsk", u.downloadsk);
    number(out, "todayk", u.todayk);
    number(out, "elapsed", u.elapsed);
    number(out, "screenlength", u.screenlength);
    number(out, "lastpwdchange", u.lastpwdchange);
    number(out, "group", u.group);
    for (size_t i = 0; i < sizeof u.combinedinfo.info / 2; i++)
        number(out, "combinedinfo[" + std::to_string(i) + "]",
               u.combinedinfo.info[i]);
}

static void tail(const USERS &u, fieldlist &out)
{
    counted(out, "firstdate", u.firstdate);
    counted(out, "birthdate", u.birthdate);
    counted(out, "subdate", u.subdate);
    number(out, "screenwidth", u.screenwidth);
    number(out, "language", u.language);
    number(out, "dateformat", u.dateformat);
    number(out, "l10", u.l10);
    counted(out, "forwardto", u.l10, u.forwardto);
    number(out, "msgarea", u.msgarea);
    number(out, "filearea", u.filearea);
    number(out, "defualtprot", u.defualtprot);
    number(out, "filegroup", u.filegroup);
    number(out, "lastdobcheck", u.lastdobcheck);
    number(out, "sex", u.sex);
    number(out, "XIrecord", u.XIrecord);
    number(out, "msggroup", u.msggroup);
    bytes(out, "freespace", u.freespace);
}

void allfields(const USERS &u, fieldlist &out)
{
    texts(u, out);
    counters(u, out);
    tail(u, out);
}

void renewalfields(const USERS &u, fieldlist &out)
{
#define SHOWNUMBER(m, c) number(out, #m, u.m);
#define SHOWDATE(m, c) counted(out, #m, u.m);
    RENEWALFIELDS(SHOWNUMBER, SHOWDATE)
#undef SHOWDATE
#undef SHOWNUMBER
}

fieldchange changeof(const fieldvalue &a, const fieldvalue &b)
{
    if (a.shown == b.shown && a.raw != b.raw)
        return {a.field, hexof(a.raw), hexof(b.raw), true};
    return {a.field, a.shown, b.shown, a.text};
}

static std::string valuetext(const std::string &v, bool text)
{
    return text ? quoted(v) : v;
}

std::string changeline(const recordchange &r)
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
        out += changeline(r);
    return out;
}

tablewidths changecolumns()
{
    tablewidths t;
    t.rightcols = "0";
    return t;
}

void changehead(reportout &out, tablewidths &t)
{
    tablerow(out, t, {"Record", "Name", "Field", "Old", "New"});
}

void changerows(reportout &out, tablewidths &t, const recordchange &r)
{
    bool first = true;
    for (const fieldchange &f : r.fields) {
        tablerow(out, t,
                 {first ? std::to_string(r.record) : "", first ? r.name : "",
                  f.field, f.old, f.now});
        first = false;
    }
}

std::string changetable(const std::vector<recordchange> &changes)
{
    reportout out;
    out.keep = true;
    tablewidths t = changecolumns();
    for (bool measuring : {true, false}) {
        t.measuring = measuring;
        changehead(out, t);
        for (const recordchange &r : changes)
            changerows(out, t, r);
    }
    return out.pending;
}

static json jsonvalue(const std::string &v, bool text)
{
    if (text)
        return v;
    return strtoll(v.c_str(), nullptr, 10); // a number we wrote in decimal
}

json changejson(const recordchange &r)
{
    json fields = json::object();
    for (const fieldchange &f : r.fields)
        fields[f.field] = {{"old", jsonvalue(f.old, f.text)},
                           {"new", jsonvalue(f.now, f.text)}};
    return {{"record", r.record}, {"name", r.name}, {"fields", fields}};
}

json changesjson(const std::vector<recordchange> &changes)
{
    json out = json::array();
    for (const recordchange &r : changes)
        out.push_back(changejson(r));
    return out;
}
