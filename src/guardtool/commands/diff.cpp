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

struct outcome {
    std::vector<recordchange> changes;
    std::vector<recordchange> onlyold, onlynew; // no fields
};

static std::string nameof(const USERS &u)
{
    char name[36];
    ptext(u.name, name);
    return dostext(name);
}

static recordchange compare(int64_t x, const USERS &a, const USERS &b)
{
    recordchange r{x, nameof(a), {}};
    std::vector<fieldvalue> fa, fb;
    allfields(a, fa);
    allfields(b, fb);
    for (size_t i = 0; i < fa.size(); i++) {
        if (fa[i].raw != fb[i].raw)
            r.fields.push_back(changeof(fa[i], fb[i]));
    }
    return r;
}

// Reads side s's next record; false at its end. A failed read is reported
// and ends the comparison: bad is set.
static bool next(side &s, bool &bad)
{
    readresult r = readuser(s.f, s.u);
    if (r == readfull) {
        s.records++;
        return true;
    }
    if (r == readfailed) {
        fail("diff: reading " + hosttext(s.path) + " at record " +
             std::to_string(s.records) + ": " + strerror(errno));
        bad = true;
    }
    return false;
}

static bool readtail(side &s)
{
    off_t at = static_cast<off_t>(s.records) * usersize;
    struct stat now;
    if (fstat(s.fd, &now) != 0) {
        fail("diff: " + hosttext(s.path) + ": " + strerror(errno));
        return false;
    }
    s.tail.assign(now.st_size > at ? static_cast<size_t>(now.st_size - at) : 0,
                  '\0');
    ssize_t got = preadall(s.fd, s.tail.data(), s.tail.size(), at);
    if (got >= 0) {
        s.tail.resize(static_cast<size_t>(got));
        return true;
    }
    fail("diff: reading " + hosttext(s.path) + ": " + strerror(errno));
    return false;
}

static bool walk(side &a, side &b, outcome &o)
{
    bool bad = false;
    for (int64_t x = 0;; x++) {
        bool ina = next(a, bad), inb = !bad && next(b, bad);
        if (bad)
            return false;
        if (ina && inb && memcmp(&a.u, &b.u, sizeof a.u) != 0)
            o.changes.push_back(compare(x, a.u, b.u));
        else if (ina && !inb)
            o.onlyold.push_back({x, nameof(a.u), {}});
        else if (!ina && inb)
            o.onlynew.push_back({x, nameof(b.u), {}});
        else if (!ina && !inb)
            return readtail(a) && readtail(b);
    }
}

static bool differ(const side &a, const side &b, const outcome &o)
{
    return !o.changes.empty() || !o.onlyold.empty() || !o.onlynew.empty() ||
           a.tail != b.tail;
}

static std::string onlylines(const std::vector<recordchange> &only,
                             const char *which)
{
    std::string out;
    for (const recordchange &r : only)
        out += "record " + std::to_string(r.record) + " " + quoted(r.name) +
               ": only in " + which + "\n";
    return out;
}

static std::string summary(const side &a, const side &b, const outcome &o)
{
    size_t n = o.changes.size();
    std::string s = howmany(std::min(a.records, b.records), "record") +
                    " compared: " + std::to_string(n) +
                    (n == 1 ? " differs" : " differ");
    if (!o.onlyold.empty())
        s += ", " + std::to_string(o.onlyold.size()) + " only in OLD";
    if (!o.onlynew.empty())
        s += ", " + std::to_string(o.onlynew.size()) + " only in NEW";
    if (a.tail != b.tail)
        s += ", the bytes after the last record differ (" +
             std::to_string(a.tail.size()) + " in OLD, " +
             std::to_string(b.tail.size()) + " in NEW)";
    return s + "\n";
}

static json onlyjson(const std::vector<recordchange> &only)
{
    json out = json::array();
    for (const recordchange &r : only)
        out.push_back({{"record", r.record}, {"name", r.name}});
    return out;
}

static json asjson(const side &a, const side &b, const outcome &o)
{
    return {{"version", jsonversion},
            {"old", hosttext(a.path)},
            {"new", hosttext(b.path)},
            {"equal", !differ(a, b, o)},
            {"records", {{"old", a.records}, {"new", b.records}}},
            {"differ", o.changes.size()},
            {"onlyold", onlyjson(o.onlyold)},
            {"onlynew", onlyjson(o.onlynew)},
            {"tail",
             {{"old", a.tail.size()},
              {"new", b.tail.size()},
              {"same", a.tail == b.tail}}},
            {"changes", changesjson(o.changes)}};
}

static std::string astext(const side &a, const side &b, const outcome &o)
{
    std::string only =
        onlylines(o.onlyold, "OLD") + onlylines(o.onlynew, "NEW");
    if (!toterminal())
        return changelines(o.changes) + only + summary(a, b, o);
    std::string t = o.changes.empty() ? "" : changetable(o.changes) + "\n";
    return t + only + summary(a, b, o);
}

static bool opensides(side &a, side &b)
{
    for (side *s : {&a, &b}) {
        s->records = 0;
        std::string why; // a user base may have more than one name
        s->fd = openpath(AT_FDCWD, s->path, O_RDONLY, false, s->st, why);
        if (s->fd < 0) {
            fail("diff: " + hosttext(s->path) + why);
            if (s == &b)
                close(a.fd);
            return false;
        }
        attachusers(s->f, s->fd);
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
    bool ok = walk(a, b, o);
    close(a.fd);
    close(b.fd);
    if (!ok)
        return statusfailed;
    if (!(opts.json ? emitjson(asjson(a, b, o)) : emit(astext(a, b, o))))
        return statusfailed;
    return differ(a, b, o) ? 1 : 0;
}
