// diff: the audit of a run, record by record and field by field.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "base/io.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
#include "records/users.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

static const char diffusage[] =
    "Compares two user bases record by record, such as a backup and the\n"
    "user base after a run: every record that differs, by number and name,\n"
    "with the old and new values of each field that changed, by the field's\n"
    "name; records only in one of them; the bytes after the last record.\n"
    "--json gives it as one JSON document (\"version\": 1).\n"
    "Exit status: 0 the two are equal; 1 they differ; 2 an error; 129, 130,\n"
    "143 stopped by a hang-up, Ctrl-C or kill (it writes nothing).\n";

static const optionrow<diffopts> diffoptions[] = {
    flagoption("--json", &diffopts::json),
};
static const operandrow<diffopts> diffoperands[] = {
    {"OLD", true, &diffopts::old},
    {"NEW", true, &diffopts::now},
};
const commandtable<diffopts> difftable = {
    "diff",
    diffoptions,
    diffoperands,
    {"the records and fields in which two user bases differ"},
    diffusage};

// A user base being compared.
struct side {
    std::string path;
    int fd;
    struct stat st;
    userfile f;
    USERS u;
    int64_t records;  // full records read
    std::string tail; // the bytes after the last full record
};

// What the walk found, and where it reports it as it goes: a JSON
// document, lines, or a table's rows (its columns only, while they are
// measured). Records only in one base come after the changes.
struct outcome {
    int64_t changes = 0, onlyold = 0, onlynew = 0;
    changesout c;
    std::string only; // on a terminal, the lines of records only in one
};

static std::string nameof(const USERS &u)
{
    return dostext(ptext(u.name));
}

static recordchange compare(int64_t x, const USERS &a, const USERS &b)
{
    recordchange r{x, nameof(a), {}};
    changedfields(a, b, r.fields);
    return r;
}

// Reads side s's next record; false at its end. A failed read is reported
// and ends the comparison: bad is set.
static bool next(side &s, std::string &bad)
{
    readresult r = readuser(s.f, s.u);
    if (r == readfull) {
        s.records++;
        return true;
    }
    if (r == readfailed)
        bad = "diff: reading " + hosttext(s.path) + " at record " +
              std::to_string(s.records) + ": " + strerror(errno);
    return false;
}

static bool readtail(side &s, std::string &bad)
{
    off_t piece;
    if (!piecesize(s.fd, s.records, piece)) {
        bad = "diff: " + hosttext(s.path) + ": " + strerror(errno);
        return false;
    }
    s.tail.assign(static_cast<size_t>(piece), '\0');
    ssize_t got =
        preadall(s.fd, s.tail.data(), s.tail.size(), recordat(s.records));
    if (got >= 0) {
        s.tail.resize(static_cast<size_t>(got));
        return true;
    }
    bad = "diff: reading " + hosttext(s.path) + ": " + strerror(errno);
    return false;
}

// A record only in one base, which (OLD or NEW); the changes' list ends
// at the first.
static void reportonly(outcome &o, int64_t x, const USERS &u, const char *which)
{
    bool old = which[0] == 'O';
    if (o.c.json && o.onlyold + o.onlynew == 0) {
        jsonclose(o.c.js);
        jsonarray(o.c.js, old ? "onlyold" : "onlynew");
    }
    (old ? o.onlyold : o.onlynew)++;
    if (o.c.json) {
        jsonitem(o.c.js, {{"record", x}, {"name", nameof(u)}});
        return;
    }
    std::string line = "record " + std::to_string(x) + " " + quoted(nameof(u)) +
                       ": only in " + which + "\n";
    if (!o.c.table)
        put(o.c.js.out, line);
    else if (!o.c.columns.measuring)
        o.only += line; // after the table, which has not ended yet
}

static void resetsides(side &a, side &b)
{
    for (side *s : {&a, &b}) {
        s->records = 0;
        lseek(s->fd, 0, SEEK_SET);
        attachusers(s->f, s->fd);
    }
}

static bool walk(side &a, side &b, outcome &o, std::string &bad)
{
    resetsides(a, b);
    o.changes = o.onlyold = o.onlynew = 0;
    for (int64_t x = 0;; x++) {
        bool ina = next(a, bad), inb = bad.empty() && next(b, bad);
        if (!bad.empty())
            return false;
        if (ina && inb && memcmp(&a.u, &b.u, sizeof a.u) != 0) {
            o.changes++;
            reportchange(o.c, compare(x, a.u, b.u));
        } else if (ina && !inb)
            reportonly(o, x, a.u, "OLD");
        else if (!ina && inb)
            reportonly(o, x, b.u, "NEW");
        else if (!ina && !inb)
            return readtail(a, bad) && readtail(b, bad);
    }
}

static bool differ(const side &a, const side &b, const outcome &o)
{
    return o.changes + o.onlyold + o.onlynew > 0 || a.tail != b.tail;
}

static std::string summary(const side &a, const side &b, const outcome &o)
{
    int64_t n = o.changes;
    std::string s = howmany(std::min(a.records, b.records), "record") +
                    " compared: " + std::to_string(n) +
                    (n == 1 ? " differs" : " differ");
    if (o.onlyold > 0)
        s += ", " + std::to_string(o.onlyold) + " only in OLD";
    if (o.onlynew > 0)
        s += ", " + std::to_string(o.onlynew) + " only in NEW";
    if (a.tail != b.tail)
        s += ", the bytes after the last record differ (" +
             std::to_string(a.tail.size()) + " in OLD, " +
             std::to_string(b.tail.size()) + " in NEW)";
    return s + "\n";
}

static void jsonhead(outcome &o, const side &a, const side &b)
{
    jsonbegin(o.c.js);
    jsonkey(o.c.js, "version", jsonversion);
    jsonkey(o.c.js, "old", hosttext(a.path));
    jsonkey(o.c.js, "new", hosttext(b.path));
    jsonarray(o.c.js, "changes");
}

// What is known once the walk is done, after the lists.
static bool jsontail(outcome &o, const side &a, const side &b)
{
    jsonclose(o.c.js);
    if (o.onlyold == 0)
        jsonkey(o.c.js, "onlyold", json::array());
    if (o.onlynew == 0)
        jsonkey(o.c.js, "onlynew", json::array());
    jsonkey(o.c.js, "equal", !differ(a, b, o));
    jsonkey(o.c.js, "records", {{"old", a.records}, {"new", b.records}});
    jsonkey(o.c.js, "differ", o.changes);
    jsonkey(o.c.js, "tail",
            {{"old", a.tail.size()},
             {"new", b.tail.size()},
             {"same", a.tail == b.tail}});
    return jsonend(o.c.js);
}

// The text after the changes: on a terminal, the table's end first.
static bool texttail(outcome &o, const side &a, const side &b)
{
    if (o.c.table && o.changes == 0)
        o.c.js.out.pending.clear(); // the head alone: no table
    if (o.c.table)
        put(o.c.js.out, o.changes > 0 ? "\n" + o.only : o.only);
    put(o.c.js.out, summary(a, b, o));
    return flushout(o.c.js.out);
}

// The walks: on a terminal a first one that measures the table's columns.
static bool walks(side &a, side &b, outcome &o, std::string &bad)
{
    if (o.c.table) {
        changehead(o.c.js.out, o.c.columns);
        if (!walk(a, b, o, bad))
            return false;
        o.c.columns.measuring = false;
        changehead(o.c.js.out, o.c.columns);
    }
    return walk(a, b, o, bad);
}

static bool opensides(side &a, side &b)
{
    for (side *s : {&a, &b}) {
        std::string why; // a user base may have more than one name
        s->fd = openpath(AT_FDCWD, s->path, O_RDONLY, false, s->st, why);
        if (s->fd < 0) {
            fail("diff: " + hosttext(s->path) + why);
            if (s == &b)
                close(a.fd);
            return false;
        }
    }
    return true;
}

int diff(const diffopts &opts)
{
    side a, b;
    a.path = opts.old;
    b.path = opts.now;
    if (!opensides(a, b))
        return statusfailed;
    outcome o;
    o.c.json = opts.json;
    o.c.table = !opts.json && toterminal();
    if (o.c.json)
        jsonhead(o, a, b);
    std::string bad;
    bool ok = walks(a, b, o, bad);
    close(a.fd);
    close(b.fd);
    if (!ok)
        return reportfailed(o.c, bad);
    if (!(o.c.json ? jsontail(o, a, b) : texttail(o, a, b)))
        return statusfailed;
    return differ(a, b, o) ? 1 : 0;
}
