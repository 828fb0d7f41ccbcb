// preview: what the next run would renew, found as the run finds it,
// without writing a byte.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "base/io.h"
#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/bbs.h"
#include "guardtool/levels.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
#include "guardtool/safefiles.h"
#include "records/inform.h"
#include "records/users.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

static const char previewusage[] =
    "Lists every user that renewguard, run in DIR (default: the current\n"
    "folder) on the day given (default: today), would renew: the record\n"
    "number, the name and the old and new values of the eight fields a\n"
    "renewal sets; then how many records would be renewed, are current and\n"
    "have unusable dates. Warns where the configuration looks like a\n"
    "mistake, and where the run lock is held, so that a run now would\n"
    "refuse. Writes nothing. A user base that renewguard, run by the same\n"
    "user, could not open for writing (no write permission, a read-only\n"
    "mount, the immutable or append-only attribute) is an error, with the\n"
    "reason; so is a day more than one before the user base's last change,\n"
    "which the run refuses as a wrong clock. --json gives it all as one\n"
    "JSON document (\"version\": 1).\n"
    "--exempt and --exempt-security leave users out as guardtool run does.\n"
    "With a guardtool.toml in DIR, each user is judged by the entry of\n"
    "their security level, as guardtool run judges them: an exempt level\n"
    "is counted exempt, and each renewal shows the entry that gave it.\n"
    "Exit status: 0 done; 1 the day is more than one before the user\n"
    "base's last change (a run refuses such a clock); 2 an error; 129, 130,\n"
    "143 stopped by a hang-up, Ctrl-C or kill (it writes nothing).\n";

static const optionrow<previewopts> previewoptions[] = {
    dayoption("--date", &previewopts::day),
    flagoption("--json", &previewopts::json),
    listoption("--exempt", &previewopts::exempt),
    leveloption("--exempt-security", &previewopts::exempt),
};
static const operandrow<previewopts> previewoperands[] = {
    {"DIR", false, &previewopts::dir},
};
const commandtable<previewopts> previewtable = {
    "preview",
    previewoptions,
    previewoperands,
    {"who the next run would renew, and with what; writes\nnothing"},
    previewusage};

static recordchange changefor(int64_t x, const USERS &old, const USERS &now)
{
    recordchange r{x, dostext(ptext(old.name)), {}};
    renewalchanges(old, now, true, r.fields);
    return r;
}

// A record a warning is about, kept in the scratch file until the
// warnings are said: kind is the warning's index.
struct flaggedentry {
    int64_t record, old, now;
    int64_t kind;
    char name[nametextsize]; // the DOS text, ended by a zero byte
};

// What a pass over the user base reads and where it reports.
struct previewing {
    int fd;
    const inform &n;
    date d; // as the pass judges
    const exemptions &e;
    const levels &lv;
    int64_t x;
    previewresult p;
    scratchfile flagged;
    int64_t spooled = 0; // flaggedentry items in flagged
    int spoolerror = 0;  // the errno of a failed write to it
};

// The warning of kind in w, added with text when there is none yet; k is
// its index.
static warning &warningof(std::vector<warning> &w, const std::string &kind,
                          const std::string &text, int64_t &k)
{
    for (k = 0; k < static_cast<int64_t>(w.size()); k++) {
        if (w[static_cast<size_t>(k)].kind == kind)
            return w[static_cast<size_t>(k)];
    }
    w.push_back({kind, text, 0, {}});
    return w.back();
}

// Adds record x to the warning of kind, keeping it in the scratch file.
static void flag(previewing &v, const std::string &kind,
                 const std::string &text, const USERS &old, int64_t now)
{
    int64_t k;
    warning &w = warningof(v.p.warnings, kind, text, k);
    w.count++;
    if (w.first.size() < 5)
        w.first.push_back(v.x);
    flaggedentry f;
    memset(&f, 0, sizeof f);
    f = {v.x, old.security, now, k, {}};
    ptext(old.name, f.name);
    off_t at = static_cast<off_t>(v.spooled) * sizeof f;
    if (v.spoolerror == 0 && pwriteall(v.flagged.t.fd, &f, sizeof f, at))
        v.spooled++;
    else if (v.spoolerror == 0)
        v.spoolerror = errno;
}

// What looks like a mistake in one renewal.
static void checkrenewal(previewing &v, const recordchange &r, const USERS &old,
                         const USERS &now)
{
    if (r.record == 0)
        flag(v, "operator",
             "record 0 " + quoted(r.name) +
                 " would be renewed: record 0 is usually the operator's own "
                 "account",
             old, 0);
    if (now.security > old.security)
        flag(v, "raisessecurity",
             "the renewal raises security to " + std::to_string(now.security),
             old, now.security);
}

// The new subscription date that values n give, as a record holds it.
static std::string newdateof(const inform &n)
{
    USERS probe;
    memset(&probe, 0, sizeof probe);
    setrenewal(probe, n);
    return ptext(probe.subdate);
}

// What looks like a mistake in the new subscription date of values n
// (of, "" for config.dat's, else " of entry 2"), on day d.
static void checknewdate(const inform &n, const std::string &of, const date &d,
                         std::vector<warning> &w)
{
    std::string t = newdateof(n);
    std::string said = "the new subscription date " + quoted(dostext(t)) + of;
    if (!isusable(t.c_str()))
        w.push_back({"newdateunusable",
                     said + " is unusable: renewed users are never renewed "
                            "again",
                     0,
                     {}});
    else if (isexpired(t.c_str(), d))
        w.push_back({"newdateexpired",
                     said + " is itself expired: every run renews the same "
                            "users again",
                     0,
                     {}});
}

// The same for each entry of the levels file that gives a date of its
// own, once config.dat's is checked.
static void checkentrydates(const previewing &v, std::vector<warning> &w)
{
    std::string ours = newdateof(v.n);
    for (const level &e : v.lv.entries) {
        inform renew;
        chooselevel(v.lv, e.low, v.n, renew);
        if (!e.exempt && newdateof(renew) != ours)
            checknewdate(renew, " of entry " + std::to_string(e.number), v.d,
                         w);
    }
}

// Judges the next record as the run's processing pass judges it: false at
// the end or when a read fails (r says which).
static bool judge(previewing &v, changesout &o, readresult &r, userfile &f)
{
    USERS users, renewed;
    if ((r = readuser(f, users)) != readfull)
        return false;
    v.p.records++;
    char buf[datetextsize];
    ptext(users.subdate, buf);
    if (!isexpired(buf, v.d)) {
        (isusable(buf) ? v.p.current : v.p.unusable)++;
        return true;
    }
    inform renew;
    const level *e = chooselevel(v.lv, users.security, v.n, renew);
    if (isexempt(v.e, v.x, users) || (e != nullptr && e->exempt)) {
        v.p.exempt++;
        return true;
    }
    v.p.renew++;
    renewed = users;
    setrenewal(renewed, renew);
    recordchange c = changefor(v.x, users, renewed);
    c.level = e != nullptr ? e->number : 0;
    reportchange(o, c);
    if (!o.table || !o.columns.measuring)
        checkrenewal(v, c, users, renewed);
    return true;
}

// One pass over the user base, each record judged once, on its stored
// date: the pass reads a renewed record back and tests it again, but
// renews no record twice. False when a read fails, errno saying why; x is
// then the record that failed.
static bool previewpass(previewing &v, changesout &o)
{
    userfile f;
    readresult r;
    v.p = {};
    checknewdate(v.n, "", v.d, v.p.warnings);
    checkentrydates(v, v.p.warnings);
    if (lseek(v.fd, 0, SEEK_SET) != 0)
        return false;
    attachusers(f, v.fd);
    for (v.x = 0; judge(v, o, r, f); v.x++) {
    }
    return r == readend && piecesize(v.fd, v.x, v.p.piece);
}

// A warning's line: its text, and for a kind about many records their
// number and the first few of them.
static std::string warningline(const warning &w)
{
    if (w.kind != "raisessecurity")
        return w.text;
    std::string s = w.text + " for " + howmany(w.count, "record") + ": ";
    for (size_t i = 0; i < w.first.size(); i++)
        s += (i > 0 ? ", " : "") + std::to_string(w.first[i]);
    if (static_cast<int64_t>(w.first.size()) < w.count)
        s += " and " +
             std::to_string(w.count - static_cast<int64_t>(w.first.size())) +
             " more";
    return s;
}

// The records of warning k, read back from the scratch file.
static bool warnedrecords(previewing &v, jsonstream &js, int64_t k)
{
    flaggedentry f;
    for (int64_t i = 0; i < v.spooled; i++) {
        off_t at = static_cast<off_t>(i) * sizeof f;
        if (preadall(v.flagged.t.fd, &f, sizeof f, at) !=
            static_cast<ssize_t>(sizeof f))
            return false;
        if (f.kind != k)
            continue;
        json r = {{"record", f.record}, {"name", dostext(f.name)}};
        if (v.p.warnings[static_cast<size_t>(k)].kind == "raisessecurity") {
            r["old"] = f.old;
            r["new"] = f.now;
        }
        jsonitem(js, r);
    }
    return true;
}

static bool warningsjson(previewing &v, jsonstream &js)
{
    jsonarray(js, "warnings");
    for (size_t k = 0; k < v.p.warnings.size(); k++) {
        const warning &w = v.p.warnings[k];
        jsonobjectitem(js);
        jsonkey(js, "kind", w.kind);
        jsonkey(js, "message", warningline(w));
        jsonarray(js, "records");
        if (!warnedrecords(v, js, static_cast<int64_t>(k)))
            return false;
        jsonclose(js);
        jsonclose(js);
    }
    jsonclose(js);
    return true;
}

static std::string summary(const previewresult &p)
{
    return howmany(p.records, "record") + ": " + std::to_string(p.renew) +
           " would renew, " + std::to_string(p.current) + " current, " +
           std::to_string(p.unusable) + " unusable" +
           (p.exempt > 0 ? ", " + std::to_string(p.exempt) + " exempt" : "") +
           piecenote(p.piece) + "\n";
}

// The document's head, up to its list of renewals, which comes next.
static void jsonhead(jsonstream &js, const date &day, const bbs &b,
                     const std::string &levels)
{
    jsonbegin(js);
    jsonkey(js, "version", jsonversion);
    jsonkey(js, "date", datetext(day));
    jsonkey(js, "userbase", shownpath(b.userbase));
    if (!levels.empty())
        jsonkey(js, "levels", levels);
    jsonarray(js, "renewals");
}

// The figures after the list of renewals, known once the pass is done.
static bool jsontail(previewing &v, jsonstream &js)
{
    const previewresult &p = v.p;
    jsonclose(js);
    jsonkey(js, "records", p.records);
    jsonkey(js, "renew", p.renew);
    jsonkey(js, "current", p.current);
    jsonkey(js, "unusable", p.unusable);
    jsonkey(js, "exempt", p.exempt);
    jsonkey(js, "piece", p.piece);
    return warningsjson(v, js);
}

// The passes: on a terminal a first one that measures the table's columns.
static bool passes(previewing &v, changesout &o)
{
    if (o.table) {
        changeshead(o);
        if (!previewpass(v, o))
            return false;
        o.columns.measuring = false;
        changeshead(o);
    }
    return previewpass(v, o);
}

// Sends the report, ended by what is known at the end of the pass.
static bool finish(previewing &v, changesout &o, std::string &why)
{
    for (const warning &w : v.p.warnings)
        warn(warningline(w));
    if (o.json && !jsontail(v, o.js)) {
        why = std::string("preview: reading back a scratch file: ") +
              strerror(errno);
        return false;
    }
    if (o.json)
        return jsonend(o.js);
    if (o.table && v.p.renew == 0)
        o.js.out.pending.clear(); // the head alone: no table
    if (o.table && v.p.renew > 0)
        put(o.js.out, "\n");
    put(o.js.out, summary(v.p));
    return flushout(o.js.out);
}

int preview(const previewopts &o)
{
    date day;
    bbs b;
    int status;
    levels lv;
    std::string where, why;
    int fd = openasrun("preview", o.dir, o.day, day, b, lv, where, status);
    if (fd < 0)
        return status;
    previewing v{fd, b.n, aspass(day), o.exempt, lv, 0, {}, {}, 0, 0};
    if (!openscratch(v.flagged)) {
        int e = errno;
        close(fd);
        return fail(std::string("preview: a scratch file in $TMPDIR or "
                                "/tmp: ") +
                    strerror(e));
    }
    changesout out;
    out.json = o.json;
    out.table = !o.json && toterminal();
    out.levels = where;
    if (o.json)
        jsonhead(out.js, day, b, where);
    bool ok = passes(v, out);
    int e = errno;
    close(fd);
    if (!ok)
        why = "preview: reading " + shownpath(b.userbase) + " at record " +
              std::to_string(v.x) + ": " + strerror(e);
    else if (v.spoolerror != 0)
        why = std::string("preview: writing a scratch file: ") +
              strerror(v.spoolerror);
    ok = why.empty() && finish(v, out, why);
    dropscratch(v.flagged);
    if (!why.empty())
        return reportfailed(out, why);
    return ok ? 0 : statusfailed;
}
