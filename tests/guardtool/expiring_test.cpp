// expiring against the previews of later days: whom it lists for day D
// and N days are exactly those renewed on day D+N and not on day D, each
// with the first day a run renews them.
#include "guardtool/tool.h"

#include <chrono>
#include <set>

namespace chr = std::chrono;

static std::string plus(const std::string &day, int days)
{
    int y = std::stoi(day.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(day.substr(5, 2)));
    unsigned d = static_cast<unsigned>(std::stoi(day.substr(8, 2)));
    chr::year_month_day t{chr::sys_days(chr::year(y) / m / d) +
                          chr::days(days)};
    char s[16];
    snprintf(s, sizeof s, "%04d-%02u-%02u", static_cast<int>(t.year()),
             static_cast<unsigned>(t.month()), static_cast<unsigned>(t.day()));
    return s;
}

class expiringtest : public tooltest
{
  protected:
    // The records a run on day would renew, as preview tells.
    std::set<int> renewedon(const std::string &day)
    {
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
            EXPECT_GE(day, previous); // soonest first
            previous = day;
            EXPECT_TRUE(renewedon(day).count(k));
            EXPECT_FALSE(renewedon(plus(day, -1)).count(k));
        }
        EXPECT_EQ(listed, want);
        EXPECT_FALSE(want.empty());
    }
}

TEST_F(expiringtest, saysitinlinesandonaterminal)
{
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
    o.args = {"expiring", "--within", "1"};
    r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 users run out within 1 day of 2024-06-15, by "
                     "2024-06-16\n");
    o.args = {"expiring", "--within", "4"};
    r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.out, "Record  Name    Subdate   Renewed     Security\n"
                     "     1  Bo \"B\"  06-17-24  2024-06-17         7\n"
                     "\n"
                     "1 user runs out within 4 days of 2024-06-15, by "
                     "2024-06-19\n");
    r = tool({"expiring"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "guardtool: expiring: --within is required; see "
                     "guardtool expiring --help\n");
    r = tool({"expiring", "--within", "3661"});
    EXPECT_EQ(r.status, 2);
}
