// preview: what the next run would renew, found as the run finds it,
// without writing a byte.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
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
    char name[36];
    ptext(old.name, name);
    recordchange r{x, dostext(name), {}};
    std::vector<fieldvalue> a, b;
    renewalfields(old, a);
    renewalfields(now, b);
    for (size_t i = 0; i < a.size(); i++)
        r.fields.push_back(changeof(a[i], b[i]));
    return r;
}

// The warning of kind in w, added with text when there is none yet.
static warning &warningof(std::vector<warning> &w, const std::string &kind,
                          const std::string &text)
{
    for (warning &k : w) {
        if (k.kind == kind)
            return k;
    }
    w.push_back({kind, text, {}});
    return w.back();
}

// What looks like a mistake in one renewal.
static void checkrenewal(const recordchange &r, const USERS &old,
                         const USERS &now, std::vector<warning> &w)
{
    if (r.record == 0)
        warningof(w, "operator",
                  "record 0 " + quoted(r.name) +
                      " would be renewed: record 0 is usually the "
                      "operator's own account")
            .records.push_back({0, r.name, 0, 0});
    if (now.security > old.security)
        warningof(w, "raisessecurity",
                  "the renewal raises security to " +
                      std::to_string(now.security))
            .records.push_back({r.record, r.name, old.security, now.security});
}

// What looks like a mistake in the new subscription date, on day d.
static void checknewdate(const inform &n, const date &d,
                         std::vector<warning> &w)
{
    USERS probe;
    memset(&probe, 0, sizeof probe);
    renewfields(probe, n);
    char t[9];
    ptext(probe.subdate, t);
    std::string said = "the new subscription date " + quoted(dostext(t));
    if (!isusable(t))
        w.push_back({"newdateunusable",
                     said + " is unusable: renewed users are never renewed "
                            "again",
                     {}});
    else if (isexpired(t, d))
        w.push_back({"newdateexpired",
                     said + " is itself expired: every run renews the same "
                            "users again",
                     {}});
}

bool piecesize(int fd, int64_t records, off_t &piece)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    piece = std::max<off_t>(st.st_size - records * usersize, 0);
    return true;
}

bool previewbase(int fd, const inform &n, const date &day, const exemptions &e,
                 previewresult &p, int64_t &x)
{
    userfile f;
    USERS users, renewed;
    date d = aspass(day);
    checknewdate(n, d, p.warnings);
    attachusers(f, fd);
    // The pass reads a renewed record back and tests it again, but renews
    // no record twice, so each record is judged once, on its stored date.
    for (x = 0;; x++) {
        readresult r = readuser(f, users);
        if (r != readfull)
            return r == readend && piecesize(fd, x, p.piece);
        p.records++;
        char buf[9];
        ptext(users.subdate, buf);
        if (!isexpired(buf, d)) {
            (isusable(buf) ? p.current : p.unusable)++;
            continue;
        }
        if (isexempt(e, x, users)) {
            p.exempt++;
            continue;
        }
        p.renew++;
        renewed = users;
        renewfields(renewed, n);
        p.changes.push_back(changefor(x, users, renewed));
        checkrenewal(p.changes.back(), users, renewed, p.warnings);
    }
}

// A warning's line: its text, and for a kind about many records their
// number and the first few of them.
static std::string warningline(const warning &w)
{
    if (w.kind != "raisessecurity")
        return w.text;
    std::string s =
        w.text + " for " + howmany(w.records.size(), "record") + ": ";
    size_t shown = std::min<size_t>(w.records.size(), 5);
    for (size_t i = 0; i < shown; i++)
        s += (i > 0 ? ", " : "") + std::to_string(w.records[i].record);
    if (shown < w.records.size())
        s += " and " + std::to_string(w.records.size() - shown) + " more";
    return s;
}

static json warningsjson(const std::vector<warning> &warnings)
{
    json out = json::array();
    for (const warning &w : warnings) {
        json records = json::array();
        for (const flagged &f : w.records) {
            json r = {{"record", f.record}, {"name", f.name}};
            if (w.kind == "raisessecurity") {
                r["old"] = f.old;
                r["new"] = f.now;
            }
            records.push_back(r);
        }
        out.push_back({{"kind", w.kind},
                       {"message", warningline(w)},
                       {"records", records}});
    }
    return out;
}

static std::string summary(const previewresult &p)
{
    return howmany(p.records, "record") + ": " + std::to_string(p.renew) +
           " would renew, " + std::to_string(p.current) + " current, " +
           std::to_string(p.unusable) + " unusable" +
           (p.exempt > 0 ? ", " + std::to_string(p.exempt) + " exempt" : "") +
           piecenote(p.piece) + "\n";
}

static json asjson(const date &day, const bbs &b, const previewresult &p)
{
    return {{"version", jsonversion},
            {"date", datetext(day)},
            {"userbase", shownpath(b.base)},
            {"records", p.records},
            {"renew", p.renew},
            {"current", p.current},
            {"unusable", p.unusable},
            {"exempt", p.exempt},
            {"piece", p.piece},
            {"warnings", warningsjson(p.warnings)},
            {"renewals", changesjson(p.changes)}};
}

static std::string astext(const previewresult &p)
{
    if (!toterminal())
        return changelines(p.changes) + summary(p);
    if (p.changes.empty())
        return summary(p);
    return changetable(p.changes) + "\n" + summary(p);
}

int preview(const previewopts &o)
{
    date day;
    bbs b;
    int status;
    int fd = openasrun("preview", o.dir, o.day, day, b, status);
    if (fd < 0)
        return status;
    previewresult p;
    int64_t x;
    bool ok = previewbase(fd, b.n, day, o.exempt, p, x);
    int e = errno;
    close(fd);
    if (!ok)
        return fail("preview: reading " + shownpath(b.base) + " at record " +
                    std::to_string(x) + ": " + strerror(e));
    for (const warning &w : p.warnings)
        warn(warningline(w));
    ok = o.json ? emitjson(asjson(day, b, p)) : emit(astext(p));
    return ok ? 0 : statusfailed;
}
