// expiring against the previews of later days: whom it lists for day D
// and N days are exactly those renewed on day D+N and not on day D, each
// with the first day a run renews them.
#include "guardtool/tool.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>

namespace chr = std::chrono;

// Gives the date that many days after day, or before it when days is negative. Both are written
// YYYY-MM-DD, with fields at fixed positions.
static std::string plus(const std::string &day, int days)
{
    int y = std::stoi(day.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(day.substr(5, 2)));
    unsigned d = static_cast<unsigned>(std::stoi(day.substr(8, 2)));
    // Adding on the count of days carries over the ends of months and years: 2024-12-20 and 30
    // days give 2025-01-19.
    chr::year_month_day t{chr::sys_days(chr::year(y) / m / d) +
                          chr::days(days)};
    char s[16];
    snprintf(s, sizeof s, "%04d-%02u-%02u", static_cast<int>(t.year()),
             static_cast<unsigned>(t.month()), static_cast<unsigned>(t.day()));
    return s;
}

// Gives the tests an independent answer to who is renewed on a day, taken from preview, against
// which expiring's list can be checked.
class expiringtest : public tooltest
{
  protected:
    // The records a run on day would renew, as preview tells.
    std::set<int> renewedon(const std::string &day)
    {
        // Asks for the day with --date, so neither the fixture's own day nor the base has to
        // change between calls.
        toolresult r = tool({"preview", "--json", "--date", day});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<int> got;
        nlohmann::json j = parsed(r.out);
        for (const auto &c : j["renewals"])
            got.insert(c["record"].get<int>());
        return got;
    }
};

TEST_F(expiringtest, listsexactlywhomalaterrunrenews)
{
    // A date's position is its record number, which lets the loop below look up dates[k] for a
    // listed record k.
    const char *dates[] = {
        "06-15-24", "06-16-24", "06-30-24", "07-15-24", "07-16-24",
        "12-31-00", "",         "12-25-24", "01-05-25", "12-31-29",
        "1-15-25",  "6-5-24",   "12-31-75", "01-19-25", "05-31-24",
    };
    std::vector<USERS> recs;
    for (const char *d : dates)
        recs.push_back(makeuser(d, d));
    setup(recs);
    o.day = "2024-05-20"; // the last change, before every day asked about
    struct {
        const char *day;
        int within;
    } cases[] = {
        {"2024-06-15", 30},
        {"2024-06-15", 1},
        {"2024-05-20", 20},
        {"2024-12-20", 30},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.day) + " " + std::to_string(c.within));
        toolresult r = tool({"expiring", "--within", std::to_string(c.within),
                             "--date", c.day, "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json j = parsed(r.out);
        EXPECT_EQ(j["version"], 1);
        // For 2024-06-15 and 30 days, later is the set for 2024-07-15. Records 1, 2 and 3 are
        // wanted; record 0 is due on the first day already, and record 4 falls one day too late.
        std::set<int> listed, later = renewedon(plus(c.day, c.within)),
                              now = renewedon(c.day), want;
        for (int k : later) {
            if (!now.count(k))
                want.insert(k);
        }
        std::string previous;
        for (const auto &u : j["expiring"]) {
            int k = u["record"].get<int>();
            std::string day = u["renewed"];
            SCOPED_TRACE(k);
            listed.insert(k);
            EXPECT_EQ(u["subdate"], dates[k]);
            // Dates written YYYY-MM-DD sort as text in the order of time, so comparing strings is
            // enough.
            EXPECT_GE(day, previous); // soonest first
            previous = day;
            EXPECT_TRUE(renewedon(day).count(k));
            // Renewed on day but not on the day before: together the two checks make it the first
            // such day.
            EXPECT_FALSE(renewedon(plus(day, -1)).count(k));
        }
        EXPECT_EQ(listed, want);
        // Two empty sets would also be equal, so each case must have somebody to list.
        EXPECT_FALSE(want.empty());
    }
}

TEST_F(expiringtest, saysitinlinesandonaterminal)
{
    // Bo comes second in the file but runs out first, so the list cannot simply follow record
    // order. The quotes in the name are escaped in the lines and left plain in the table.
    std::vector<USERS> recs = {makeuser("Ann", "06-20-24"),
                               makeuser("Bo \"B\"", "06-17-24"),
                               makeuser("Cy", "12-31-29")};
    recs[0].security = 50;
    recs[1].security = 7;
    setup(recs);
    toolresult r = tool({"expiring", "--within=10"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "record 1 \"Bo \\\"B\\\"\": subdate \"06-17-24\", "
                     "renewed by a run on 2024-06-17, security 7\n"
                     "record 0 \"Ann\": subdate \"06-20-24\", renewed by a "
                     "run on 2024-06-20, security 50\n"
                     "2 users run out within 10 days of 2024-06-15, by "
                     "2024-06-25\n");
    // One day ahead reaches only 2024-06-16, before Bo's date: without users there is no table,
    // just the closing line, with "day" in the singular.
    o.args = {"expiring", "--within", "1"};
    r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 users run out within 1 day of 2024-06-15, by "
                     "2024-06-16\n");
    // Four days reach 2024-06-19, which takes in Bo and leaves Ann out, for the singular "1 user
    // runs out".
    o.args = {"expiring", "--within", "4"};
    r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.out, "Record  Name    Subdate   Renewed     Security\n"
                     "     1  Bo \"B\"  06-17-24  2024-06-17         7\n"
                     "\n"
                     "1 user runs out within 4 days of 2024-06-15, by "
                     "2024-06-19\n");
    r = tool({"expiring"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "guardtool: expiring: give --within DAYS or --by "
                     "month; see guardtool expiring --help\n");
    // A number of days that is too large is refused with the same status as a missing option.
    r = tool({"expiring", "--within", "3661"});
    EXPECT_EQ(r.status, 2);
}

static std::vector<std::string> joined(std::vector<std::string> a,
                                       const std::vector<std::string> &b)
{
    // a was passed by value, so the caller's list is left unchanged and can be joined again with
    // other arguments.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The month of the day after day, and the n-1 after it, as YYYY-MM.
static std::vector<std::string> monthsfrom(const std::string &day, int n)
{
    std::vector<std::string> out;
    // A user due on day itself is renewed by that day's run, so counting starts a day later: from
    // 2026-11-30 the first month is 2026-12.
    std::string first = plus(day, 1);
    int y = std::stoi(first.substr(0, 4)), m = std::stoi(first.substr(5, 2));
    // The month steps first and the year looks at the new month: 12 becomes 1, and only then does
    // y go up by one. The other way round, the year would change a month late.
    for (int k = 0; k < n; k++, m = m % 12 + 1, y += m == 1) {
        char s[16];
        snprintf(s, sizeof s, "%04d-%02d", y, m);
        out.push_back(s);
    }
    return out;
}

// The days from day to the last day of month (YYYY-MM).
static int daysto(const std::string &day, const std::string &month)
{
    int y = std::stoi(month.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(month.substr(5, 2)));
    // chr::last finds the month's length, leap years included. From 2026-11-30 to the end of
    // 2026-12 is 31 days, which is the number --within needs to reach that last day.
    chr::sys_days last{chr::year(y) / m / chr::last},
        from{chr::year(std::stoi(day.substr(0, 4))) /
             static_cast<unsigned>(std::stoi(day.substr(5, 2))) /
             static_cast<unsigned>(std::stoi(day.substr(8, 2)))};
    return static_cast<int>((last - from).count());
}

// A base whose subscriptions run out all through 2026 to 2029: months with
// many, months with none, days a month lacks (02-31, month 13) whose first
// renewal falls in a later month, two-digit years whose century a new year
// moves, unusable dates, and high security levels for the exemptions.
static std::vector<USERS> yearsofusers()
{
    std::vector<USERS> recs;
    std::vector<std::string> dates;
    for (int y = 26; y <= 29; y++) {
        for (int m = 1; m <= 12; m++) {
            // Gives each month 0 to 4 users on days 1, 10, 19 and 28, which every month has. For
            // January 2026, (26 * 12 + 1) % 5 is 3, so days 1, 10 and 19; March 2026 gives 0 and
            // stays empty.
            for (int k = 0; k < (y * 12 + m) % 5; k++) {
                char s[16];
                snprintf(s, sizeof s, "%02d-%02d-%02d", m, 1 + 9 * k, y);
                dates.push_back(s);
            }
        }
    }
    for (const char *d :
         {"02-31-27", "13-05-27", "12-31-76", "06-01-77", "01-01-00",
          "00-05-27", "12-31-26", "01-01-27", "02-29-28", "1-1-28"})
        dates.push_back(d);
    for (size_t k = 0; k < dates.size(); k++) {
        recs.push_back(makeuser(dates[k].c_str(), dates[k].c_str()));
        // Records 3, 10, 17 and so on, every seventh, get level 200, so that an exemption by
        // security takes out some users and leaves others.
        recs.back().security = static_cast<uint16_t>(k % 7 == 3 ? 200 : 10);
    }
    return recs;
}

// The forecast is expiring's list over the same months, counted by the
// month of each user's first renewal day.
TEST_F(expiringtest, forecastcountsthelistbymonth)
{
    // For each case the list is fetched twice, without and with the exemptions. The second one is
    // counted by month here and compared with the forecast, both as lines and as JSON.
    setup(yearsofusers());
    struct {
        const char *date; // "" for today
        const char *today;
        std::vector<std::string> exempt;
    } cases[] = {
        {"2026-11-30", "2024-06-15", {}}, // the month's last day: December
        {"2026-12-15", "2024-06-15", {"--exempt", "24,30-40"}},
        {"2027-01-01",
         "2024-06-15",
         {"--exempt", "27-35", "--exempt-security", "100"}},
        {"", "2026-12-31", {"--exempt-security", "200"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.date) + " " + c.today);
        o.day = c.today;
        // When date is empty, no --date is passed, and the commands must take today from o.day,
        // set just above.
        std::string day = *c.date ? c.date : c.today;
        std::vector<std::string> months = monthsfrom(day, 24), when;
        if (*c.date)
            when = {"--date", c.date};
        // Runs to the last day of the 24th month, so that list and forecast cover the same span of
        // days.
        std::vector<std::string> list = {
            "expiring", "--within", std::to_string(daysto(day, months[23])),
            "--json"};
        // This count has to come before the exemptions are added to when, since it is the number
        // they are measured against.
        size_t all = parsed(tool(joined(list, when)).out)["expiring"].size();
        // From here on when carries the date and the exemptions, and the same arguments go to both
        // the list and the forecast.
        when = joined(when, c.exempt);
        toolresult r = tool(joined(list, when));
        ASSERT_EQ(r.status, 0) << r.err;
        nlohmann::json users = parsed(r.out)["expiring"];
        // The list must be shorter exactly when the case has exemptions; one that matched nobody
        // would prove nothing.
        EXPECT_EQ(users.size() < all, !c.exempt.empty()); // they leave some
        std::map<std::string, int> count;
        // The first 7 characters of YYYY-MM-DD are the month.
        for (const auto &u : users)
            count[u["renewed"].get<std::string>().substr(0, 7)]++;
        nlohmann::json want = {{"version", 1}, {"date", day}, {"months", {}}};
        std::string lines;
        for (const std::string &m : months) {
            // count[m] also makes an entry of 0 for a month nobody runs out in, which the forecast
            // has to show as well.
            want["months"].push_back({{"month", m}, {"expiring", count[m]}});
            lines += m + " " + std::to_string(count[m]) + "\n";
        }
        // The loop above made sure of an entry for each of the 24 months, so a 25th could only
        // come from a user outside them.
        EXPECT_EQ(count.size(), 24u) << r.out; // none outside the months
        std::vector<std::string> forecast =
            joined({"expiring", "--by", "month", "--months=24"}, when);
        r = tool(forecast);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, lines);
        r = tool(joined(forecast, {"--json"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(parsed(r.out), want);
    }
}

// On a terminal, as it shows there: each month's name, its count and a bar
// in eighths of a cell, the largest month's 40 cells; no bar when no month
// has users. Elsewhere only the lines.
TEST_F(expiringtest, drawsthemonthsasbarsonaterminal)
{
    setup({makeuser("A", "06-20-24"), makeuser("B", "07-01-24"),
           makeuser("C", "07-31-24"), makeuser("D", "07-04-24"),
           makeuser("E", "07-14-24"), makeuser("F", "07-15-24"),
           makeuser("G", "07-16-24"), makeuser("H", "07-17-24"),
           makeuser("I", "09-10-24"), makeuser("J", "09-11-24"),
           makeuser("K", "06-15-24"), makeuser("L", "12-01-24")});
    setday(s.dir, "2024-06-15"); // a run on the day asked would take it
    o.args = {"expiring", "--by",   "month",     "--months",
              "4",        "--date", "2024-06-15"};
    toolresult r = runintmux(GUARDTOOL_BIN, o, 80, 25);
    EXPECT_EQ(r.status, 0) << r.err;
    // The bar of the largest month: 40 full blocks, or 320 eighths. Each block is 3 bytes in
    // UTF-8, so the 11 cells taken from it below are 11 * 3 bytes.
    std::string full;
    for (int k = 0; k < 40; k++)
        full += "\u2588";
    // June's 46 eighths are 5 full cells and a block of 6 eighths. September's 2 * 320 / 7 rounds
    // up to 92, which is 11 full cells and a half one.
    EXPECT_EQ(r.out,
              "Month           Users\n"
              "June 2024           1  \u2588\u2588\u2588\u2588\u2588"
              "\u258a\n" // 46 eighths: 320 / 7 rounded up
              "July 2024           7  " +
                  full +
                  "\n"
                  "August 2024         0\n"
                  "September 2024      2  " +
                  full.substr(0, 11 * 3) +
                  "\u258c\n" // 92 eighths
                  "\n"
                  "10 users run out within 4 months of 2024-06-15, by "
                  "2024-09-30\n");
    // By 2025 all of these dates have passed, so both months are 0 and there is no largest count
    // to scale bars by.
    o.args = {"expiring", "--by",   "month",     "--months",
              "2",        "--date", "2025-01-01"};
    r = runintmux(GUARDTOOL_BIN, o, 80, 25);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Month          Users\n"
                     "January 2025       0\n"
                     "February 2025      0\n"
                     "\n"
                     "0 users run out within 2 months of 2025-01-01, by "
                     "2025-02-28\n");
    // Away from a terminal the same counts come without heading, bars or closing line, and August
    // keeps its line with 0.
    r = tool({"expiring", "--by", "month", "--months", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2024-06 1\n2024-07 7\n2024-08 0\n2024-09 2\n");
}

TEST_F(expiringtest, forecasttakesmonthsfrom1to120andrefusestherest)
{
    setup({makeuser("A", "06-20-24")});
    toolresult r = tool({"expiring", "--by=month", "--months", "120"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 120);
    // 120 months from 2024-06 end with 2034-05; that last line is 10 characters long, its line end
    // included.
    EXPECT_EQ(r.out.substr(r.out.size() - 10), "2034-05 0\n");
    // One month is the smallest number accepted, as 120 is the largest.
    r = tool({"expiring", "--by", "month", "--months", "1", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        parsed(r.out)["months"],
        nlohmann::json::parse(R"([{"month": "2024-06", "expiring": 1}])"));
    // The ending shared by all the refusals, kept out of the table so that each case holds only
    // its own reason.
    const std::string see = "; see guardtool expiring --help\n";
    // Covers an unknown unit, options that exclude or need each other, the numbers just outside 1
    // to 120, and a missing value.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--by", "week"}, "--by: week is not a unit it takes: give month"},
        {{"--by", "month", "--within", "30"},
         "give --within DAYS or --by month, not both"},
        {{"--within", "30", "--months", "3"}, "--months requires --by"},
        {{"--by", "month", "--months", "0"},
         "--months: 0 is out of range: give 1 to 120"},
        {{"--by", "month", "--months", "121"},
         "--months: 121 is out of range: give 1 to 120"},
        {{"--by"}, "--by needs a value"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = {"expiring"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.err);
        r = tool(args);
        expectrefused(r, "guardtool: expiring: " + c.err + see);
    }
}

// More users than are put in order in memory at once, most of them on a
// single day and the rest over days before and after it, in a scrambled
// record order: the list is still soonest first, then by record, and
// holds each of them once.
TEST_F(expiringtest, listsmanyusersinorderofdayandrecord)
{
    const char *dates[] = {"06-20-24", "06-17-24", "06-25-24", "06-16-24",
                           "07-10-24", "06-18-24", "12-31-29", "01-01-24"};
    std::vector<USERS> recs;
    std::vector<std::pair<std::string, int>> want;
    for (int k = 0; k < 9000; k++) {
        // Every even k gets the same date, so 4,500 of the 9,000 users tie on one day and only
        // their record numbers can order them.
        const char *d = k % 2 == 0 ? dates[0] : dates[k * 7 % 8];
        std::string name = std::string("U").append(std::to_string(k));
        recs.push_back(makeuser(name.c_str(), d));
        // The first 5 characters of the date are month and day: 06-20-24 becomes 2024-06-20, the
        // form the list prints.
        std::string renewed = "2024-" + std::string(d).substr(0, 5);
        // A user dated 01-01-24 is renewed on the day asked already, so expiring must leave it
        // out.
        if (std::string(d) != "12-31-29" && std::string(d) != "01-01-24")
            want.push_back({renewed, k});
    }
    // Pairs sort by day first and then by record as a number, which is the order the list has to
    // keep.
    std::sort(want.begin(), want.end());
    setup(recs);
    toolresult r = tool({"expiring", "--within", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::pair<std::string, int>> got;
    // The dot does not match a line end, so a match stays within one line and pairs a record with
    // its own day.
    std::regex line("^record ([0-9]+) .*renewed by a run on ([0-9-]+),",
                    std::regex::multiline);
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), line), end;
         m != end; ++m)
        got.push_back({(*m)[2], std::stoi((*m)[1])});
    // Comparing whole vectors checks the order and also that no user is missing or listed twice.
    EXPECT_EQ(got, want);
}
