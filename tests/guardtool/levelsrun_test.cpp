// guardtool run with guardtool.toml: each expired record renewed with the
// values of the entry its level falls in, config.dat's for the rest; a
// node changing a level mid-run; undo of such a run; a file refused; and
// preview and expiring, which judge each record as the run does.
#include "guardtool/tool.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <set>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

static const char threelevels[] = "version = 1\n"
                                  "[[level]]\n"
                                  "security = [50, 59]\n"
                                  "renew = { security = 20, credit = 0, "
                                  "group = 1 }\n"
                                  "[[level]]\n"
                                  "security = 70\n"
                                  "renew = { security = 50, edate = "
                                  "\"12-31-28\" }\n"
                                  "[[level]]\n"
                                  "security = [90, 255]\n"
                                  "exempt = true\n";

// What the entries of threelevels give; config.dat's values elsewhere.
static const renewal paying{.security = 20, .credit = 0, .group = 1};
static const renewal sponsor{.security = 50, .subdate = "12-31-28"};

// A record at each edge of each range and between them, all expired but
// the last, which is current.
static const uint16_t levelsheld[] = {0,  49, 50, 55, 59,  60,  69,    70,
                                      71, 89, 90, 91, 255, 256, 65535, 50};

class levelsruntest : public tooltest
{
  protected:
    std::vector<USERS> recs;
    void SetUp() override
    {
        tooltest::SetUp();
        for (size_t i = 0; i < std::size(levelsheld); i++) {
            std::string name = "User " + std::to_string(i);
            bool current = i + 1 == std::size(levelsheld);
            USERS u = makeuser(name.c_str(), current ? "12-31-29" : "01-15-24");
            u.security = levelsheld[i];
            recs.push_back(u);
        }
        setup(recs);
    }
    // The user base as a run with threelevels leaves it.
    std::vector<USERS> bylevel() const
    {
        std::vector<USERS> want = recs;
        for (size_t i = 0; i + 1 < want.size(); i++) {
            uint16_t l = want[i].security;
            if (l >= 50 && l <= 59)
                want[i] = renewedas(want[i], paying);
            else if (l == 70)
                want[i] = renewedas(want[i], sponsor);
            else if (l < 90 || l > 255)
                want[i] = renewedas(want[i]);
        }
        return want;
    }
    // Every expired record renewed with config.dat's values.
    std::vector<USERS> allrenewed() const
    {
        std::vector<USERS> want = recs;
        for (size_t i = 0; i + 1 < want.size(); i++)
            want[i] = renewedas(want[i]);
        return want;
    }
};

// With the file, each record has exactly its entry's values and
// config.dat's for the fields the entry does not name, every other byte
// as stored; exempt levels are counted exempt. No file and an empty one
// renew every expired record with config.dat's values, as renewguard.
TEST_F(levelsruntest, runrenewseachrecordbyitslevel)
{
    std::string here = fs::canonical(s.dir).string();
    struct {
        const char *file; // nullptr: none
        std::vector<USERS> want;
        int renewed, exempt;
        json levels;
    } cases[] = {
        {threelevels, bylevel(), 12, 3, here + "/guardtool.toml"},
        {nullptr, allrenewed(), 15, 0, nullptr},
        {"", allrenewed(), 15, 0, here + "/guardtool.toml"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file ? c.file : "no file");
        setup(recs);
        fs::remove(path("guardtool.toml"));
        if (c.file != nullptr)
            writefile(path("guardtool.toml"), c.file);
        toolresult r = tool({"run", "--no-backup", "--json"});
        ASSERT_EQ(r.status, 0) << r.err << r.out;
        json j = parsed(r.out);
        EXPECT_EQ(j["renewed"], c.renewed);
        EXPECT_EQ(j["exempt"], c.exempt);
        EXPECT_EQ(j["levels"], c.levels);
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(c.want)));
        ASSERT_TRUE(j["runrecord"].is_string());
        fs::remove(j["runrecord"].get<std::string>());
    }
}

// The run record names the entry each renewal took (null for config.dat's
// values), and so does the log.
TEST_F(levelsruntest, therecordandthelognametheentry)
{
    writefile(path("guardtool.toml"), threelevels);
    toolresult r =
        tool({"run", "--no-backup", "--json", "--log", path("run.log")});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = parsed(r.out);
    std::string text = readfile(j["runrecord"].get<std::string>());
    json record = parsed(text);
    std::map<int64_t, json> level;
    for (const json &e : record["renewals"])
        level[e["record"].get<int64_t>()] = e["level"];
    EXPECT_EQ(level.size(), 12u);
    EXPECT_EQ(level[0], nullptr);
    EXPECT_EQ(level[2], 1);
    EXPECT_EQ(level[4], 1);
    EXPECT_EQ(level[7], 2);
    EXPECT_EQ(level[13], nullptr);
    std::string log = readfile(path("run.log"));
    std::string here = fs::canonical(s.dir).string();
    EXPECT_NE(log.find("renewed record 2 \"User 2\": credit -1515870811 -> "
                       "0, security 50 -> 20"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" (entry 2 of " + here + "/guardtool.toml)\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("renewed record 0 \"User 0\""), std::string::npos);
    EXPECT_NE(log.find(" (config.dat's values)\n"), std::string::npos) << log;
}

// A node that changes a record's level between the pass and the date
// step (while the values are flushed): the record no longer holds what
// the run wrote, so it is left, still expired, and reported as changed.
TEST_F(levelsruntest, alevelchangedmidrunisleftandreported)
{
    writefile(path("guardtool.toml"), threelevels);
    toolresult r =
        stopped({"run", "--no-backup", "--json"}, "fdatasync", 1, [&] {
            int fd = open(path("users.bbs").c_str(), O_RDWR);
            USERS u;
            off_t at = 3 * static_cast<off_t>(sizeof u);
            ASSERT_EQ(pread(fd, &u, sizeof u, at),
                      static_cast<ssize_t>(sizeof u));
            EXPECT_EQ(u.security, 20); // the values of entry 1 are written
            u.security = 70;
            ASSERT_EQ(pwrite(fd, &u, sizeof u, at),
                      static_cast<ssize_t>(sizeof u));
            close(fd);
        });
    EXPECT_EQ(r.status, 1) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["changed"], 1);
    EXPECT_EQ(j["renewed"], 11);
    EXPECT_NE(j["failure"].get<std::string>().find(
                  "1 record changed by another program during the run and "
                  "left for the next run; the first is record 3"),
              std::string::npos)
        << j["failure"];
    std::vector<USERS> want = bylevel();
    want[3] = valuesonly(recs[3], paying);
    want[3].security = 70;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
}

// undo of a run made with levels puts every record back exactly, the
// exempt and current ones untouched.
TEST_F(levelsruntest, undotakesbackarunmadewithlevels)
{
    writefile(path("guardtool.toml"), threelevels);
    ASSERT_EQ(tool({"run", "--no-backup"}).status, 0);
    ASSERT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(bylevel())));
    toolresult r = tool({"undo"});
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// A levels file that cannot be used: run refuses with status 1 and the
// message, in the summary and JSON too, before anything is written: no
// backup, no run record, the user base as stored; undo --backup refuses
// with status 2.
TEST_F(levelsruntest, abadlevelsfilemakesrunandundorefuse)
{
    std::string here = fs::canonical(s.dir).string();
    struct {
        std::string file, err;
    } cases[] = {
        {"version = = 1\n", "line 1, column 11: not TOML"},
        {"version = 1\n[[level]]\nsecurity = [59, 50]\n",
         "line 3, column 12: entry 1: security: the range [59, 50] is "
         "reversed; give [LOW, HIGH]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        writefile(path("guardtool.toml"), c.file);
        for (bool asjson : {false, true}) {
            std::vector<std::string> args = {"run"};
            if (asjson)
                args.push_back("--json");
            toolresult r = tool(args);
            EXPECT_EQ(r.status, 1);
            std::string said = here + "/guardtool.toml: " + c.err;
            EXPECT_EQ(r.err.rfind("guardtool: run: " + said, 0), 0u) << r.err;
            if (asjson)
                EXPECT_EQ(
                    parsed(r.out)["failure"].get<std::string>().rfind(said, 0),
                    0u)
                    << r.out;
            else
                EXPECT_NE(r.out.find("Failed: " + said), std::string::npos)
                    << r.out;
            EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
            EXPECT_EQ(listing(s.dir),
                      (std::vector<std::string>{"config.dat", "guardtool.toml",
                                                "users.bbs"}));
        }
        // undo --backup reads it too, and refuses with status 2
        writefile(path("old.bak"), userbytes(recs));
        toolresult r = tool({"undo", "--backup", path("old.bak")});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("guardtool: undo: " + here +
                                  "/guardtool.toml: " + c.err,
                              0),
                  0u)
            << r.err;
        EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
        fs::remove(path("old.bak"));
    }
}

// undo --backup with a levels file: a record is undone when it holds the
// values its old level's entry gives (a guardtool run) or config.dat's (a
// renewguard run, which gives them to every level), and the listing says
// which it held; one changed since is left.
TEST_F(levelsruntest, undofromthebackupmatcheseitherset)
{
    std::string here = fs::canonical(s.dir).string();
    writefile(path("guardtool.toml"), threelevels);
    for (bool byrenewguard : {true, false}) {
        SCOPED_TRACE(byrenewguard ? "renewguard" : "guardtool run");
        setup(recs);
        for (const std::string &n : listing(s.dir)) {
            if (n.rfind("users.bbs.", 0) == 0)
                fs::remove(path(n));
        }
        ASSERT_EQ(tool({"backup"}).status, 0);
        std::string bak;
        for (const std::string &n : listing(s.dir)) {
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bak") == 0)
                bak = path(n);
        }
        if (byrenewguard) {
            o.args = {};
            ASSERT_EQ(runwitherr(RENEWGUARD_BIN, o).status, 0);
        } else
            ASSERT_EQ(tool({"run", "--no-backup"}).status, 0);
        std::string run = readfile(path("users.bbs"));
        ASSERT_TRUE(
            sameusers(run, userbytes(byrenewguard ? allrenewed() : bylevel())));
        toolresult r = tool({"undo", "--backup", bak, "--json"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_NE(
            r.err.find(" or their level's in " + here + "/guardtool.toml"),
            std::string::npos)
            << r.err;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
        json j = parsed(r.out);
        std::map<int64_t, json> level;
        for (const json &m : j["matched"])
            level[m["record"].get<int64_t>()] = m["level"];
        EXPECT_EQ(level.size(), byrenewguard ? 15u : 12u);
        EXPECT_EQ(level[0], nullptr);
        EXPECT_EQ(level[2], byrenewguard ? json(nullptr) : json(1));
        EXPECT_EQ(level[7], byrenewguard ? json(nullptr) : json(2));
        EXPECT_EQ(level.count(10), byrenewguard ? 1u : 0u); // exempt
        // the listing says the same, and a record changed since is left
        std::vector<USERS> changed = byrenewguard ? allrenewed() : bylevel();
        changed[2].credit = 3;
        writefile(path("users.bbs"), userbytes(changed));
        setday(s.dir, o.day);
        r = tool({"undo", "--backup", bak, "--dry-run"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.out.find("record 2 \"User 2\" left: credit is 3, neither"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("record 7 \"User 7\" held " +
                             (byrenewguard ? std::string("config.dat's values")
                                           : "the values of entry 2 of " +
                                                 here + "/guardtool.toml") +
                             "\n"),
                  std::string::npos)
            << r.out;
        // on a terminal, the same line follows the table of changes
        o.args = {"undo", "--backup", bak, "--dry-run"};
        toolresult t = runonterminal(GUARDTOOL_BIN, o);
        EXPECT_EQ(t.status, 1) << t.err;
        size_t table = t.out.find("Record  Name");
        EXPECT_NE(table, std::string::npos) << t.out;
        EXPECT_GT(t.out.find("record 7 \"User 7\" held "), table) << t.out;
    }
}

// The record of a run from before levels has no "level" key, and undo
// still reads it; a "level" that is no entry number is refused.
TEST_F(levelsruntest, undoreadsrecordswithandwithoutthelevel)
{
    writefile(path("guardtool.toml"), threelevels);
    struct {
        std::string level; // what each entry's "level" becomes
        int status;
    } cases[] = {{"", 0}, {",\"level\":0", 2}, {",\"level\":\"1\"", 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        setup(recs);
        toolresult r = tool({"run", "--no-backup", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string file = parsed(r.out)["runrecord"];
        std::string text = std::regex_replace(
            readfile(file), std::regex(",\"level\":(null|[0-9]+)"), c.level);
        ASSERT_EQ(text.find("\"level\"") == std::string::npos, c.level.empty());
        writefile(file, text);
        r = tool({"undo", "--run", file});
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0)
            EXPECT_TRUE(
                sameusers(readfile(path("users.bbs")), userbytes(recs)));
        else
            EXPECT_NE(r.err.find("\"level\" is no entry number"),
                      std::string::npos)
                << r.err;
        fs::remove(file);
    }
}

// A run cut off once the values of its renewals were written, their dates
// not: the next run renews each of those records by the level it had
// before, not by the level the values it holds now would choose.
TEST_F(levelsruntest, arunafteracutrenewsbythelevelheldbefore)
{
    writefile(path("guardtool.toml"), threelevels);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=fdatasync", "FAULT_AT=1", "FAULT_MODE=kill"};
    ASSERT_EQ(tool({"run", "--quiet"}).status, 128 + SIGKILL);
    // the sponsor at 70 holds 50 now, a level the paying entry covers
    std::string half = readfile(path("users.bbs"));
    USERS u;
    memcpy(&u, half.data() + 7 * sizeof u, sizeof u);
    ASSERT_EQ(u.security, 50);
    o.preload.clear();
    o.env.clear();
    toolresult r = tool({"run", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(bylevel())));
}

// Record i of the fixture (named "User i") with its level and date text
// as given.
static USERS userof(size_t i, uint16_t security, const char *subdate)
{
    USERS u = makeuser(("User " + std::to_string(i)).c_str(), subdate);
    u.security = security;
    return u;
}

// Record k of a user base's bytes.
static USERS recordof(const std::string &bytes, size_t k)
{
    USERS u;
    memcpy(&u, bytes.data() + k * sizeof u, sizeof u);
    return u;
}

// The eight renewal fields of u as preview's JSON gives them.
static json renewaljson(const USERS &u)
{
    json j;
    char date[9];
    ptext(u.subdate, date);
#define NUMBERVALUE(m, c) j[#m] = static_cast<int64_t>(u.m);
#define DATEVALUE(m, c) j[#m] = std::string(date);
    RENEWALFIELDS(NUMBERVALUE, DATEVALUE)
#undef DATEVALUE
#undef NUMBERVALUE
    return j;
}

// On each day and with each set of exemptions, preview lists exactly the
// records a run then renews, each with the values the run writes and the
// entry the run's record names; the counts agree too.
TEST_F(levelsruntest, previewlistswhattherunrenewsbylevel)
{
    static const char *const dates[] = {"01-15-24", "06-30-26", "12-31-27"};
    for (size_t i = 0; i < recs.size(); i++)
        recs[i] = userof(i, recs[i].security, dates[i % 3]);
    struct {
        const char *day;
        std::vector<std::string> exempt;
    } cases[] = {
        {"2024-06-15", {}},
        {"2027-01-01", {}},
        {"2028-03-01", {}},
        {"2028-03-01", {"--exempt-security", "60"}},
        {"2027-01-01", {"--exempt", "0-4"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.day) + " " +
                     (c.exempt.empty() ? "" : c.exempt[1]));
        setup(recs);
        writefile(path("guardtool.toml"), threelevels);
        o.day = c.day;
        std::vector<std::string> args = {"preview", "--json", "--date", c.day};
        args.insert(args.end(), c.exempt.begin(), c.exempt.end());
        toolresult p = tool(args);
        ASSERT_EQ(p.status, 0) << p.err;
        json seen = parsed(p.out);
        EXPECT_EQ(seen["levels"],
                  fs::canonical(s.dir).string() + "/guardtool.toml");
        args = {"run", "--no-backup", "--json"};
        args.insert(args.end(), c.exempt.begin(), c.exempt.end());
        toolresult r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        json ran = parsed(r.out);
        EXPECT_EQ(seen["renew"], ran["renewed"]);
        EXPECT_EQ(seen["exempt"], ran["exempt"]);
        std::map<int64_t, json> level;
        json record = parsed(readfile(ran["runrecord"]));
        for (const json &e : record["renewals"])
            level[e["record"].get<int64_t>()] = e["level"];
        fs::remove(ran["runrecord"].get<std::string>());
        std::string after = readfile(path("users.bbs"));
        std::set<int64_t> listed;
        for (const json &e : seen["renewals"]) {
            int64_t k = e["record"].get<int64_t>();
            SCOPED_TRACE(k);
            listed.insert(k);
            json now = renewaljson(recordof(after, static_cast<size_t>(k)));
            for (const auto &[name, v] : e["fields"].items())
                EXPECT_EQ(v["new"], now[name]) << name;
            EXPECT_EQ(e["level"], level[k]);
        }
        EXPECT_EQ(listed.size(), level.size());
        for (size_t k = 0; k < recs.size(); k++) {
            bool same = bytesof(recordof(after, k)) == bytesof(recs[k]);
            EXPECT_EQ(same, listed.count(static_cast<int64_t>(k)) == 0) << k;
        }
    }
}

// Without a file preview's output is as before (the reports test holds
// it); with one, each line and the table on a terminal name the entry.
TEST_F(levelsruntest, previewnamestheentryinlinesandtable)
{
    std::string here = fs::canonical(s.dir).string();
    writefile(path("guardtool.toml"), threelevels);
    toolresult lines = tool({"preview"});
    o.args = {"preview"};
    toolresult onterminal = runonterminal(GUARDTOOL_BIN, o);
    struct {
        const toolresult &r;
        std::vector<std::string> parts;
    } cases[] = {
        {lines,
         {"record 2 \"User 2\": credit -1515870811 -> 0, security 50 -> 20",
          ", group 42405 -> 1, subdate \"01-15-24\" -> \"12-31-29\" (entry 1 "
          "of " +
              here + "/guardtool.toml)\n",
          "subdate \"01-15-24\" -> \"12-31-28\" (entry 2 of ",
          "\" (config.dat's values)\n",
          "16 records: 12 would renew, 1 current, 0 unusable, 3 exempt\n"}},
        {onterminal,
         {"Record  Name     Field       Old          New       Entry\n",
          "     2  User 2   credit      -1515870811  0         1\n",
          "     7  User 7   credit      -1515870811  20        2\n", "none\n"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.r.status, 0) << c.r.err;
        for (const std::string &part : c.parts)
            EXPECT_NE(c.r.out.find(part), std::string::npos) << part << "\n"
                                                             << c.r.out;
    }
}

// expiring leaves out users whose level is exempt, in the list and in the
// forecast by month; the others are listed as without a file.
TEST_F(levelsruntest, expiringleavesexemptlevelsout)
{
    for (size_t i = 0; i < recs.size(); i++)
        recs[i] = userof(i, recs[i].security, "06-20-24");
    setup(recs);
    for (bool withfile : {false, true}) {
        SCOPED_TRACE(withfile);
        if (withfile)
            writefile(path("guardtool.toml"), threelevels);
        toolresult r = tool({"expiring", "--within", "10", "--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<int64_t> listed;
        json list = parsed(r.out);
        for (const json &e : list["expiring"])
            listed.insert(e["record"].get<int64_t>());
        std::set<int64_t> want;
        for (size_t k = 0; k < recs.size(); k++) {
            uint16_t l = recs[k].security;
            if (!withfile || l < 90 || l > 255)
                want.insert(static_cast<int64_t>(k));
        }
        EXPECT_EQ(listed, want);
        r = tool({"expiring", "--by", "month", "--months", "1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "2024-06 " + std::to_string(want.size()) + "\n");
    }
}

// A levels file that cannot be used: preview and expiring refuse with
// status 2, naming the file, the line and the column, and send nothing to
// standard output.
TEST_F(levelsruntest, abadlevelsfilemakesthereportsrefuse)
{
    std::string here = fs::canonical(s.dir).string();
    writefile(path("guardtool.toml"),
              "version = 1\n[[level]]\nsecurity = [59, 50]\n");
    std::string said = here + "/guardtool.toml: line 3, column 12: entry 1: "
                              "security: the range [59, 50] is reversed";
    std::vector<std::vector<std::string>> commands = {
        {"preview", "--date", "2024-06-15"},
        {"preview", "--json"},
        {"expiring", "--within", "30"},
        {"expiring", "--by", "month", "--json"}};
    for (const std::vector<std::string> &c : commands) {
        SCOPED_TRACE(c[0] + " " + c.back());
        toolresult r = tool(c);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("guardtool: " + c[0] + ": " + said, 0), 0u)
            << r.err;
    }
    EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
}

// An entry's own new date is checked as config.dat's is: one already
// past on the day renews the same users again at every run.
TEST_F(levelsruntest, previewwarnsofanentrysexpirednewdate)
{
    writefile(path("guardtool.toml"), "version = 1\n[[level]]\nsecurity = 70\n"
                                      "renew = { edate = \"01-01-20\" }\n");
    toolresult r = tool({"preview", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("guardtool: warning: the new subscription date "
                         "\"01-01-20\" of entry 1 is itself expired"),
              std::string::npos)
        << r.err;
    json j = parsed(r.out);
    ASSERT_FALSE(j["warnings"].empty()) << r.out;
    EXPECT_EQ(j["warnings"][0]["kind"], "newdateexpired");
    EXPECT_EQ(j["warnings"][0]["records"], json::array());
}
