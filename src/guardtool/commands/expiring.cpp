// expiring: who is current today but would be renewed by a run within the
// next days, decided by the run's own date test, so the operator can warn
// them first; and by month, how many that is in each of the months ahead.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "base/days.h"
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
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <tuple>
#include <unistd.h>

namespace chr = std::chrono;

static const char expiringusage[] =
    "Lists every user of the BBS in DIR (default: the current folder) whose\n"
    "subscription is current on the day given (default: today) but whom a\n"
    "run within the next DAYS days (1 to 3660) would renew: the record, the\n"
    "name, the subscription date, the first day on which a run would renew\n"
    "them and the security level, soonest first. renewguard's own date test\n"
    "decides: the users listed are exactly those that a run DAYS days later\n"
    "would renew and a run on the day given would not. Writes nothing.\n"
    "--by month gives the forecast instead: for the month of the day after\n"
    "the day given and the months after it, N in all (1 to 120, default\n"
    "12), how many of those users a run would first renew in each month; on\n"
    "a terminal with a bar for each, else as lines of YYYY-MM and the count.\n"
    "--json gives the list, or the months, as one JSON document\n"
    "(\"version\": 1).\n"
    "--exempt and --exempt-security leave out users that guardtool run\n"
    "would not renew, and so do the exempt levels of a guardtool.toml in\n"
    "DIR.\n"
    "Exit status: 0 done; 1 the day is more than one before the user\n"
    "base's last change (a run refuses such a clock); 2 an error; 129, 130,\n"
    "143 stopped by a hang-up, Ctrl-C or kill (it writes nothing).\n";

static const optionrow<expiringopts> expiringoptions[] = {
    {.name = "--within",
     .kind = optionnumber,
     .value = "DAYS",
     .lo = 1,
     .hi = maxwithin,
     .form = 1,
     .needed = true,
     .number = &expiringopts::within},
    {.name = "--by",
     .kind = optionword,
     .value = "month",
     .form = 2,
     .needed = true,
     .text = &expiringopts::by},
    {.name = "--months",
     .kind = optionnumber,
     .value = "N",
     .lo = 1,
     .hi = maxmonths,
     .form = 2,
     .needs = "--by",
     .number = &expiringopts::months},
    dayoption("--date", &expiringopts::day),
    flagoption("--json", &expiringopts::json),
    listoption("--exempt", &expiringopts::exempt),
    leveloption("--exempt-security", &expiringopts::exempt),
};
static const operandrow<expiringopts> expiringoperands[] = {
    {"DIR", false, &expiringopts::dir},
};
const commandtable<expiringopts> expiringtable = {
    "expiring",
    expiringoptions,
    expiringoperands,
    {"who is current but runs out within DAYS days",
     "how many run out in each of the next N months"},
    expiringusage};

static chr::sys_days daysof(const date &d)
{
    return chr::sys_days(chr::days(daynumber(d.da_year, d.da_mon, d.da_day)));
}

static date dateof(chr::sys_days t)
{
    int y, m, dd;
    calendarday(t.time_since_epoch().count(), y, m, dd);
    date d;
    d.da_year = static_cast<int16_t>(y);
    d.da_mon = static_cast<int8_t>(m);
    d.da_day = static_cast<int8_t>(dd);
    return d;
}

// Whether a run on day t would renew a record whose date text is text.
static bool renewson(const char *text, chr::sys_days t)
{
    return isexpired(text, aspass(dateof(t)));
}

// The first day from first to last on which a run would renew text, given
// that a run on last would. Within one calendar year the test is monotone
// in the day, so each year is searched by halves; a new year can move the
// two-digit year's century, so the years are taken in turn.
static chr::sys_days firstrenewal(const char *text, chr::sys_days first,
                                  chr::sys_days last)
{
    for (chr::sys_days from = first;;) {
        chr::year y = chr::year_month_day{from}.year();
        chr::sys_days end =
            std::min(last, chr::sys_days(y / chr::December / 31));
        if (renewson(text, end)) {
            while (from < end) {
                chr::sys_days mid = from + (end - from) / 2;
                if (renewson(text, mid))
                    end = mid;
                else
                    from = mid + chr::days(1);
            }
            return from;
        }
        from = end + chr::days(1);
    }
}

// A user found running out, kept in the scratch file until the list is
// in order.
struct expiringentry {
    int64_t record;
    int64_t day; // the days after the day given to the first renewal
    uint16_t security;
    char name[nametextsize], subdate[datetextsize]; // DOS texts, zero-ended
};

// The list being made: how many users each day after the day given
// renews first, and the users themselves in the scratch file in record
// order, a block at a time.
struct expiringlist {
    std::vector<int64_t> perday;
    int64_t found = 0;
    scratchfile file;
    bool keep = true;                   // the users are kept, not only counted
    std::vector<expiringentry> pending; // found, not yet in the file
};

// Entries read from or written to the scratch file in one call.
constexpr size_t blockentries = 1024;
// The most users put in order in memory at once.
constexpr int64_t windowentries = 4096;

static expiringuser userof(const expiringentry &k, chr::sys_days today)
{
    return {k.record, dostext(k.name), dostext(k.subdate),
            dateof(today + chr::days(k.day)), k.security};
}

static bool flushpending(expiringlist &l)
{
    int64_t first = l.found - static_cast<int64_t>(l.pending.size());
    off_t at = static_cast<off_t>(first) * sizeof(expiringentry);
    bool ok = pwriteall(l.file.t.fd, l.pending.data(),
                        l.pending.size() * sizeof(expiringentry), at);
    l.pending.clear();
    return ok;
}

static bool keepuser(expiringlist &l, const USERS &users, int64_t x,
                     const char *text, int64_t day)
{
    expiringentry k;
    memset(&k, 0, sizeof k);
    k.record = x;
    k.day = day;
    k.security = users.security;
    ptext(users.name, k.name);
    memcpy(k.subdate, text, sizeof k.subdate);
    l.pending.push_back(k);
    l.found++;
    return l.pending.size() < blockentries || flushpending(l);
}

// Who a run leaves out: by the options, and by the exempt entries of the
// levels file (n config.dat's values, which chooselevel takes).
struct leaving {
    const exemptions &e;
    const levels &lv;
    const inform &n;
};

static bool leftout(const leaving &w, int64_t x, const USERS &users)
{
    inform renew;
    const level *entry = chooselevel(w.lv, users.security, w.n, renew);
    return isexempt(w.e, x, users) || (entry != nullptr && entry->exempt);
}

// Finds every user of the user base open as fd that a run on day (the
// full year) would not renew and a run within days later would, with the
// first day it would. False when a read or a write to the scratch file
// fails, errno saying why; readfailed then says which, and x is the
// record.
static bool findexpiring(int fd, const date &day, unsigned long within,
                         const leaving &w, expiringlist &l, int64_t &x,
                         bool &readfailed)
{
    userfile f;
    USERS users;
    chr::sys_days today = daysof(day), last = today + chr::days(within);
    l.perday.assign(within + 1, 0);
    attachusers(f, fd);
    readresult r;
    for (x = 0; (r = readuser(f, users)) == readfull; x++) {
        char text[datetextsize];
        ptext(users.subdate, text);
        if (renewson(text, today) || !renewson(text, last) ||
            leftout(w, x, users))
            continue;
        int64_t k =
            (firstrenewal(text, today + chr::days(1), last) - today).count();
        l.perday[static_cast<size_t>(k)]++;
        if (!l.keep)
            l.found++;
        else if (!keepuser(l, users, x, text, k))
            return false;
    }
    readfailed = r != readend;
    return !readfailed && (l.pending.empty() || flushpending(l));
}

// The entries from the i-th on, at most blockentries of them. False,
// errno saying why, when they cannot be read back.
static bool readentries(const expiringlist &l, int64_t i,
                        std::vector<expiringentry> &block)
{
    size_t n = static_cast<size_t>(
        std::min<int64_t>(l.found - i, static_cast<int64_t>(blockentries)));
    block.resize(n);
    size_t len = n * sizeof(expiringentry);
    ssize_t got = preadall(l.file.t.fd, block.data(), len,
                           static_cast<off_t>(i) * sizeof(expiringentry));
    if (got == static_cast<ssize_t>(len))
        return true;
    if (got >= 0)
        errno = EIO; // cut short: the file is ours, so never
    return false;
}

static std::string line(const expiringuser &u)
{
    return "record " + std::to_string(u.record) + " " + quoted(u.name) +
           ": subdate " + quoted(u.subdate) + ", renewed by a run on " +
           datetext(u.renewed) + ", security " + std::to_string(u.security) +
           "\n";
}

static std::vector<std::string> row(const expiringuser &u)
{
    return {std::to_string(u.record), u.name, u.subdate, datetext(u.renewed),
            std::to_string(u.security)};
}

static json entryjson(const expiringuser &u)
{
    return {{"record", u.record},
            {"name", u.name},
            {"subdate", u.subdate},
            {"renewed", datetext(u.renewed)},
            {"security", u.security}};
}

// How many users run out within span ("10 days") of day, the last day
// within days after it.
static std::string summary(int64_t found, const std::string &span,
                           const date &day, unsigned long within)
{
    date last = dateof(daysof(day) + chr::days(within));
    return howmany(found, "user") + (found == 1 ? " runs" : " run") +
           " out within " + span + " of " + datetext(day) + ", by " +
           datetext(last) + "\n";
}

// The first month of the forecast: that of the first day a run could renew.
static chr::year_month firstmonth(const date &day)
{
    chr::year_month_day t{daysof(day) + chr::days(1)};
    return t.year() / t.month();
}

// The days from day to the last day of the forecast's n months.
static unsigned long forecastdays(const date &day, unsigned long n)
{
    chr::year_month last = firstmonth(day) + chr::months(n - 1);
    return static_cast<unsigned long>(
        (chr::sys_days(last / chr::last) - daysof(day)).count());
}

// How many users a run first renews in each of the n months, of those
// it first renews on each day after day.
static std::vector<int64_t> bymonth(const std::vector<int64_t> &perday,
                                    const date &day, unsigned long n)
{
    std::vector<int64_t> count(n, 0);
    chr::year_month first = firstmonth(day);
    for (size_t k = 1; k < perday.size(); k++) {
        chr::year_month_day t{daysof(day) + chr::days(k)};
        count[static_cast<size_t>((t.year() / t.month() - first).count())] +=
            perday[k];
    }
    return count;
}

// The k-th month of the forecast as YYYY-MM, or with its name.
static std::string monthtext(const date &day, size_t k, bool named)
{
    static const char *const names[] = {
        "January", "February", "March",     "April",   "May",      "June",
        "July",    "August",   "September", "October", "November", "December"};
    chr::year_month m = firstmonth(day) + chr::months(static_cast<int>(k));
    int y = static_cast<int>(m.year());
    unsigned mon = static_cast<unsigned>(m.month());
    char s[32];
    if (named)
        snprintf(s, sizeof s, "%s %d", names[mon - 1], y);
    else
        snprintf(s, sizeof s, "%04d-%02u", y, mon);
    return s;
}

constexpr int64_t barcells = 40; // the largest month's bar

// A bar of n eighths of a cell: full blocks, then the block of the rest.
static std::string bar(int64_t n)
{
    std::string s;
    for (; n > 0; n -= 8) {
        // U+2588 is the full block, U+2589 to U+258F seven eighths to one
        int64_t k = std::min<int64_t>(n, 8);
        s += "\xe2\x96";
        s += static_cast<char>(0x90 - k);
    }
    return s;
}

// The months as a table: name, count and a bar, the largest month's
// barcells long and every other month with users at least an eighth.
static std::string monthtable(const std::vector<int64_t> &count,
                              const date &day)
{
    int64_t most = *std::max_element(count.begin(), count.end());
    std::vector<std::vector<std::string>> rows = {{"Month", "Users"}};
    for (size_t k = 0; k < count.size(); k++) {
        int64_t eighths =
            most == 0 ? 0 : (count[k] * barcells * 8 + most - 1) / most;
        rows.push_back(
            {monthtext(day, k, true), std::to_string(count[k]), bar(eighths)});
    }
    return table(rows, {1}) + "\n";
}

static std::string monthlines(const std::vector<int64_t> &count,
                              const date &day)
{
    std::string out;
    for (size_t k = 0; k < count.size(); k++)
        out += monthtext(day, k, false) + " " + std::to_string(count[k]) + "\n";
    return out;
}

static json monthsjson(const std::vector<int64_t> &count, const date &day)
{
    json list = json::array();
    for (size_t k = 0; k < count.size(); k++)
        list.push_back(
            {{"month", monthtext(day, k, false)}, {"expiring", count[k]}});
    return {
        {"version", jsonversion}, {"date", datetext(day)}, {"months", list}};
}

// The months of the forecast, within days after day.
static int forecast(const expiringlist &l, const expiringopts &o,
                    const date &day, unsigned long within)
{
    std::vector<int64_t> count = bymonth(l.perday, day, o.months);
    if (o.json)
        return emitjson(monthsjson(count, day)) ? 0 : statusfailed;
    if (!toterminal())
        return emit(monthlines(count, day)) ? 0 : statusfailed;
    std::string span = howmany(static_cast<int64_t>(o.months), "month");
    std::string text = monthtable(count, day);
    return emit(text + summary(l.found, span, day, within)) ? 0 : statusfailed;
}

// Where the list goes, a user at a time.
struct listout {
    bool json = false, table = false;
    jsonstream js;
    tablewidths columns{{}, {0, 4}, true};
};

static void listuser(listout &o, const expiringuser &u)
{
    if (o.json)
        jsonitem(o.js, entryjson(u));
    else if (o.table)
        tablerow(o.js.out, o.columns, row(u));
    else
        put(o.js.out, line(u));
}

// The users whom a run first renews on the days from first to before
// last, n of them, in order of day, then of record: a single day's are
// in record order in the file already, several days' are put in order in
// memory (at most windowentries).
static bool sendwindow(const expiringlist &l, listout &o, size_t first,
                       size_t last, int64_t n, chr::sys_days today)
{
    std::vector<expiringentry> block, inorder(last - first > 1 ? n : 0);
    std::vector<int64_t> place(last - first, 0);
    for (size_t k = first + 1; k < last; k++)
        place[k - first] = place[k - first - 1] + l.perday[k - 1];
    for (int64_t i = 0; i < l.found; i += blockentries) {
        if (!readentries(l, i, block))
            return false;
        for (const expiringentry &k : block) {
            size_t d = static_cast<size_t>(k.day);
            if (d < first || d >= last)
                continue;
            if (inorder.empty())
                listuser(o, userof(k, today));
            else
                inorder[static_cast<size_t>(place[d - first]++)] = k;
        }
    }
    for (const expiringentry &k : inorder)
        listuser(o, userof(k, today));
    return true;
}

// The list in order of day, a window of days at a time.
static bool sendbyday(const expiringlist &l, listout &o, chr::sys_days today)
{
    size_t first = 1;
    int64_t n = 0;
    for (size_t k = 1; k <= l.perday.size(); k++) {
        bool end = k == l.perday.size();
        if (!end && (n == 0 || n + l.perday[k] <= windowentries)) {
            n += l.perday[k];
            continue;
        }
        if (n > 0 && !sendwindow(l, o, first, k, n, today))
            return false;
        first = k;
        n = end ? 0 : l.perday[k];
    }
    return true;
}

// The list: on a terminal its columns measured by a first pass.
static bool sendlist(const expiringlist &l, listout &o, chr::sys_days today)
{
    const std::vector<std::string> head = {"Record", "Name", "Subdate",
                                           "Renewed", "Security"};
    if (o.table) {
        tablerow(o.js.out, o.columns, head);
        if (!sendbyday(l, o, today))
            return false;
        o.columns.measuring = false;
        tablerow(o.js.out, o.columns, head);
    }
    return sendbyday(l, o, today);
}

static bool listed(const expiringlist &l, const expiringopts &o,
                   const date &day, const bbs &b, std::string &why)
{
    listout out;
    out.json = o.json;
    out.table = !o.json && toterminal() && l.found > 0;
    if (o.json) {
        jsonbegin(out.js);
        jsonkey(out.js, "version", jsonversion);
        jsonkey(out.js, "date", datetext(day));
        jsonkey(out.js, "within", o.within);
        jsonkey(out.js, "userbase", shownpath(b.userbase));
        jsonarray(out.js, "expiring");
    }
    if (!sendlist(l, out, daysof(day))) {
        why = std::string("expiring: reading back a scratch file: ") +
              strerror(errno);
        if (o.json)
            jsonfailed(out.js, why);
        return false;
    }
    if (o.json)
        return jsonend(out.js);
    std::string span = howmany(static_cast<int64_t>(o.within), "day");
    if (out.table)
        put(out.js.out, "\n");
    put(out.js.out, summary(l.found, span, day, o.within));
    return flushout(out.js.out);
}

int expiring(const expiringopts &o)
{
    date day;
    bbs b;
    int status;
    levels lv;
    std::string where, why;
    int fd = openasrun("expiring", o.dir, o.day, day, b, lv, where, status);
    if (fd < 0)
        return status;
    bool months = o.by == "month";
    unsigned long within = months ? forecastdays(day, o.months) : o.within;
    expiringlist l;
    l.keep = !months;
    if (l.keep && !openscratch(l.file)) {
        int e = errno;
        close(fd);
        return fail(std::string("expiring: a scratch file in $TMPDIR or "
                                "/tmp: ") +
                    strerror(e));
    }
    int64_t x;
    bool readfailed = false;
    bool ok =
        findexpiring(fd, day, within, {o.exempt, lv, b.n}, l, x, readfailed);
    int e = errno;
    close(fd);
    if (!ok && readfailed)
        why = "expiring: reading " + shownpath(b.userbase) + " at record " +
              std::to_string(x) + ": " + strerror(e);
    else if (!ok)
        why = std::string("expiring: the scratch file: ") + strerror(e);
    else if (months)
        status = forecast(l, o, day, within);
    else
        status = listed(l, o, day, b, why) ? 0 : statusfailed;
    dropscratch(l.file);
    return why.empty() ? status : fail(why);
}
