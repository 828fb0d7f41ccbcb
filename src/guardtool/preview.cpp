// preview: what the next run would renew, found as the run finds it,
// without writing a byte.
#include "guardtool/guardtool.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <unistd.h>

const char previewusage[] =
    "usage: guardtool preview [DIR] [--date YYYY-MM-DD] [--json]\n"
    "Lists every user that renewguard, run in DIR (default: the current\n"
    "folder) on the day given (default: today), would renew: the record\n"
    "number, the name and the old and new values of the eight fields a\n"
    "renewal sets; then how many records would be renewed, are current and\n"
    "have unusable dates. Warns where the configuration looks like a\n"
    "mistake. Writes nothing.\n";

struct tally {
    int64_t records, renew, current, unusable;
};

static recordchange changefor(int64_t x, const USERS &old, const USERS &now)
{
    char name[36];
    ptext(old.name, name);
    recordchange r{x, utf8(name), {}};
    std::vector<fieldvalue> a, b;
    renewalfields(old, a);
    renewalfields(now, b);
    for (size_t i = 0; i < a.size(); i++)
        r.fields.push_back(changeof(a[i], b[i]));
    return r;
}

// What looks like a mistake in one renewal.
static void checkrenewal(const recordchange &r, const USERS &old,
                         const USERS &now, std::vector<std::string> &warnings)
{
    std::string who =
        "record " + std::to_string(r.record) + " " + quoted(r.name);
    if (r.record == 0)
        warnings.push_back(who + " would be renewed: record 0 is usually "
                                 "the operator's own account");
    if (now.security > old.security)
        warnings.push_back(who + ": the renewal raises security from " +
                           std::to_string(old.security) + " to " +
                           std::to_string(now.security));
}

// Walks the user base as renewguard's processing pass does. That pass reads
// a renewed record back and tests it again, but renews no record twice, so
// each record is judged once, on its stored date. False when a read fails,
// errno saying why; x is then the record that failed.
static bool walk(int fd, const inform &n, const date &d, int64_t &x,
                 tally &t, std::vector<recordchange> &changes,
                 std::vector<std::string> &warnings)
{
    static userfile f; // static: the read-ahead block is big for a stack
    static USERS users, renewed;
    attachusers(f, fd);
    for (x = 0;; x++) {
        readresult r = readuser(f, users);
        if (r != readfull)
            return r == readend;
        t.records++;
        char buf[9];
        ptext(users.subdate, buf);
        if (!isexpired(buf, d)) {
            (isusable(buf) ? t.current : t.unusable)++;
            continue;
        }
        t.renew++;
        renewed = users;
        renewfields(renewed, n);
        changes.push_back(changefor(x, users, renewed));
        checkrenewal(changes.back(), users, renewed, warnings);
    }
}

// What looks like a mistake in the new subscription date, on day d.
static void checknewdate(const inform &n, const date &d,
                         std::vector<std::string> &warnings)
{
    USERS probe;
    memset(&probe, 0, sizeof probe);
    renewfields(probe, n);
    char t[9];
    ptext(probe.subdate, t);
    std::string said = "the new subscription date " + quoted(utf8(t));
    if (!isusable(t))
        warnings.push_back(said + " is unusable: renewed users are never "
                                  "renewed again");
    else if (isexpired(t, d))
        warnings.push_back(said + " is itself expired: every run renews "
                                  "the same users again");
}

static std::string summary(const tally &t)
{
    return howmany(t.records, "record") + ": " +
           std::to_string(t.renew) + " would renew, " +
           std::to_string(t.current) + " current, " +
           std::to_string(t.unusable) + " unusable\n";
}

static json asjson(const date &day, const bbs &b, const tally &t,
                   const std::vector<recordchange> &changes,
                   const std::vector<std::string> &warnings)
{
    return {{"version", jsonversion},  {"date", datetext(day)},
            {"userbase", shownpath(b.base)}, {"records", t.records},
            {"renew", t.renew},         {"current", t.current},
            {"unusable", t.unusable},   {"warnings", warnings},
            {"renewals", changesjson(changes)}};
}

static std::string astext(const tally &t,
                          const std::vector<recordchange> &changes)
{
    if (!toterminal())
        return changelines(changes) + summary(t);
    if (changes.empty())
        return summary(t);
    return changetable(changes) + "\n" + summary(t);
}

int preview(const previewopts &o)
{
    date day;
    if (!dayof(o.day, day))
        return failed;
    static bbs b;
    if (!enterfolder(o.dir) || !readbbs("preview", b))
        return failed;
    int fd = readbase("preview", b);
    if (fd < 0)
        return failed;
    const inform &n = b.n;
    date d = day;
    d.da_year = static_cast<int16_t>(d.da_year - 1900); // as the pass has it
    tally t{0, 0, 0, 0};
    int64_t x;
    std::vector<recordchange> changes;
    std::vector<std::string> warnings;
    checknewdate(n, d, warnings);
    bool ok = walk(fd, n, d, x, t, changes, warnings);
    int e = errno;
    close(fd);
    if (!ok)
        return fail("preview: reading " + shownpath(b.base) + " at record " +
                    std::to_string(x) + ": " + strerror(e));
    for (const std::string &w : warnings)
        warn(w);
    ok = o.json ? emitjson(asjson(day, b, t, changes, warnings))
                : emit(astext(t, changes));
    return ok ? 0 : failed;
}
