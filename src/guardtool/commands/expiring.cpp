// expiring: who is current today but would be renewed by a run within the
// next days, decided by the run's own date test, so the operator can warn
// them first; and by month, how many that is in each of the months ahead.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "base/days.h"
#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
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
    "would not renew.\n"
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

bool expiringusers(int fd, const date &day, unsigned long within,
                   const exemptions &e, std::vector<expiringuser> &out,
                   int64_t &x)
{
    userfile f;
    USERS users;
    chr::sys_days today = daysof(day), last = today + chr::days(within);
    attachusers(f, fd);
    readresult r;
    for (x = 0; (r = readuser(f, users)) == readfull; x++) {
        char text[9], name[36];
        ptext(users.subdate, text);
        if (renewson(text, today) || !renewson(text, last) ||
            isexempt(e, x, users))
            continue;
        ptext(users.name, name);
        out.push_back({x, dostext(name), dostext(text),
                       dateof(firstrenewal(text, today + chr::days(1), last)),
                       users.security});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const expiringuser &a, const expiringuser &b) {
                         return std::tie(a.renewed.da_year, a.renewed.da_mon,
                                         a.renewed.da_day) <
                                std::tie(b.renewed.da_year, b.renewed.da_mon,
                                         b.renewed.da_day);
                     });
    return r == readend;
}

static std::string lines(const std::vector<expiringuser> &users)
{
    std::string out;
    for (const expiringuser &u : users)
        out += "record " + std::to_string(u.record) + " " + quoted(u.name) +
               ": subdate " + quoted(u.subdate) + ", renewed by a run on " +
               datetext(u.renewed) + ", security " +
               std::to_string(u.security) + "\n";
    return out;
}

static std::string astable(const std::vector<expiringuser> &users)
{
    std::vector<std::vector<std::string>> rows = {
        {"Record", "Name", "Subdate", "Renewed", "Security"}};
    for (const expiringuser &u : users)
        rows.push_back({std::to_string(u.record), u.name, u.subdate,
                        datetext(u.renewed), std::to_string(u.security)});
    return table(rows, "0 4") + "\n";
}

// How many users run out within span ("10 days") of day, the last day
// within days after it.
static std::string summary(const std::vector<expiringuser> &users,
                           const std::string &span, const date &day,
                           unsigned long within)
{
    date last = dateof(daysof(day) + chr::days(within));
    return howmany(static_cast<int64_t>(users.size()), "user") +
           (users.size() == 1 ? " runs" : " run") + " out within " + span +
           " of " + datetext(day) + ", by " + datetext(last) + "\n";
}

static json asjson(const std::vector<expiringuser> &users,
                   const expiringopts &o, const date &day, const bbs &b)
{
    json list = json::array();
    for (const expiringuser &u : users)
        list.push_back({{"record", u.record},
                        {"name", u.name},
                        {"subdate", u.subdate},
                        {"renewed", datetext(u.renewed)},
                        {"security", u.security}});
    return {{"version", jsonversion},
            {"date", datetext(day)},
            {"within", o.within},
            {"userbase", shownpath(b.base)},
            {"expiring", list}};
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

// How many of users a run first renews in each of the n months.
static std::vector<int64_t> bymonth(const std::vector<expiringuser> &users,
                                    const date &day, unsigned long n)
{
    std::vector<int64_t> count(n, 0);
    chr::year_month first = firstmonth(day);
    for (const expiringuser &u : users) {
        chr::year_month m = chr::year(u.renewed.da_year) /
                            chr::month(static_cast<unsigned>(u.renewed.da_mon));
        count[static_cast<size_t>((m - first).count())]++;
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
    return table(rows, "1") + "\n";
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
static int forecast(const std::vector<expiringuser> &users,
                    const expiringopts &o, const date &day,
                    unsigned long within)
{
    std::vector<int64_t> count = bymonth(users, day, o.months);
    if (o.json)
        return emitjson(monthsjson(count, day)) ? 0 : statusfailed;
    if (!toterminal())
        return emit(monthlines(count, day)) ? 0 : statusfailed;
    std::string span = howmany(static_cast<int64_t>(o.months), "month");
    std::string text = monthtable(count, day);
    return emit(text + summary(users, span, day, within)) ? 0 : statusfailed;
}

int expiring(const expiringopts &o)
{
    date day;
    bbs b;
    int status;
    int fd = openasrun("expiring", o.dir, o.day, day, b, status);
    if (fd < 0)
        return status;
    bool months = o.by == "month";
    unsigned long within = months ? forecastdays(day, o.months) : o.within;
    std::vector<expiringuser> users;
    int64_t x;
    bool ok = expiringusers(fd, day, within, o.exempt, users, x);
    int e = errno;
    close(fd);
    if (!ok)
        return fail("expiring: reading " + shownpath(b.base) + " at record " +
                    std::to_string(x) + ": " + strerror(e));
    if (months)
        return forecast(users, o, day, within);
    if (o.json)
        return emitjson(asjson(users, o, day, b)) ? 0 : statusfailed;
    std::string text =
        toterminal() && !users.empty() ? astable(users) : lines(users);
    std::string span = howmany(static_cast<int64_t>(o.within), "day");
    return emit(text + summary(users, span, day, within)) ? 0 : statusfailed;
}
