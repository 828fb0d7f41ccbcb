// What preview, expiring and diff say, held to what they are known to say
// (the files in expected/): the same bytes as text, the same keys and values
// as JSON, and the same statuses and errors. UPDATE_EXPECTED=1 writes the
// files anew from the program under test.
#include "guardtool/tool.h"

#include <cstdlib>
#include <fstream>
#include <regex>

namespace
{

// A user base of every kind of record: renewed, raised in security,
// current, running out soon, unusable, exempt, a name with control bytes
// and quotes, record 0 expired; more than a block of records, so that a
// read can fail after the first ones are reported.
std::vector<USERS> mixedusers()
{
    const char *dates[] = {"01-01-24", "06-20-24", "12-31-00", "07-04-24",
                           "12-31-29", "",         "06-16-24", "08-02-24",
                           "12-31-75", "06-30-24"};
    std::vector<USERS> recs;
    for (int k = 0; k < 70; k++) {
        std::string name = "User " + std::to_string(k);
        const char *d = k < 20 || k % 7 == 0 ? dates[k % 10] : "12-31-29";
        recs.push_back(makeuser(name.c_str(), d));
        recs.back().security = k % 3 == 0 ? 5 : 50;
    }
    recs[0] = makeuser("Sysop", "01-01-24");
    recs[0].security = 200;
    recs[3] = makeuser("\x1b[2J \"Jo\"\x82\\", "01-01-24");
    recs[3].security = 1;
    return recs;
}

// The base with changes of every kind, three more records and another
// tail: what diff compares it with.
std::vector<USERS> changedusers()
{
    std::vector<USERS> recs = mixedusers();
    for (int k : {0, 4, 8, 66})
        recs[k] = renewedas(recs[k]);
    recs[9].flags.flag[2] ^= 0x10;
    recs[11].freespace[47] = 0;
    recs[12].combinedinfo.info[7] = 3;
    setptext(recs[13].name, "User thirteen");
    recs[14].l1 = 3; // the location's text counted differently
    for (const char *name : {"New one", "New two", "New \"three\""})
        recs.push_back(makeuser(name, "12-31-29"));
    return recs;
}

struct reportcase {
    const char *name;
    std::vector<std::string> args;
    bool terminal;
    const char *fault; // the file whose second read fails, if any
};

class reports : public tooltest
{
  protected:
    void SetUp() override
    {
        tooltest::SetUp();
        configtexts c;
        c.edate = "06-01-24"; // expired itself: a warning
        setup(mixedusers(), c, std::string(100, 'T'));
        writefile(path("old.bbs"), readfile(path("users.bbs")));
        writefile(path("new.bbs"),
                  userbytes(changedusers(), std::string(20, 'U')));
    }
    toolresult report(const reportcase &c)
    {
        o.args = c.args;
        o.preload.clear();
        o.env.clear();
        if (c.fault != nullptr) {
            o.preload = {FAULTINJECT_LIB};
            o.env = {"FAULT_CALL=pread", "FAULT_AT=2",
                     std::string("FAULT_FILE=") + c.fault};
        }
        return c.terminal ? runonterminal(GUARDTOOL_BIN, o)
                          : runwitherr(GUARDTOOL_BIN, o);
    }
};

std::string expectedpath(const std::string &name)
{
    return std::string(EXPECTED_DIR) + "/" + name;
}

bool updating()
{
    const char *u = getenv("UPDATE_EXPECTED");
    return u != nullptr && std::string(u) == "1";
}

// text with the scratch folder dir as DIR
std::string relative(std::string text, const std::string &dir)
{
    for (size_t at; (at = text.find(dir)) != std::string::npos;)
        text.replace(at, dir.size(), "DIR");
    return text;
}

std::string statusanderr(const toolresult &r)
{
    return "status " + std::to_string(r.status) + "\n" + r.err;
}

const reportcase cases[] = {
    {"preview.lines", {"preview", "--exempt", "5,10-12"}, false, nullptr},
    {"preview.table", {"preview", "--exempt", "5,10-12"}, true, nullptr},
    {"preview.json", {"preview", "--json", "--exempt", "5"}, false, nullptr},
    {"preview.empty.table", {"preview", "--exempt", "0-69"}, true, nullptr},
    {"expiring.lines", {"expiring", "--within", "60"}, false, nullptr},
    {"expiring.table",
     {"expiring", "--within", "60", "--exempt", "1"},
     true,
     nullptr},
    {"expiring.json", {"expiring", "--within", "60", "--json"}, false, nullptr},
    {"expiring.month.lines",
     {"expiring", "--by", "month", "--months", "3"},
     false,
     nullptr},
    {"expiring.month.table",
     {"expiring", "--by", "month", "--months", "3"},
     true,
     nullptr},
    {"expiring.month.json",
     {"expiring", "--by", "month", "--months", "3", "--json"},
     false,
     nullptr},
    {"diff.lines", {"diff", "old.bbs", "new.bbs"}, false, nullptr},
    {"diff.table", {"diff", "new.bbs", "old.bbs"}, true, nullptr},
    {"diff.json", {"diff", "old.bbs", "new.bbs", "--json"}, false, nullptr},
    {"diff.json.reverse",
     {"diff", "new.bbs", "old.bbs", "--json"},
     false,
     nullptr},
    {"diff.equal.json",
     {"diff", "old.bbs", "users.bbs", "--json"},
     false,
     nullptr},
    {"preview.lines.failed", {"preview"}, false, "users.bbs"},
    {"preview.json.failed", {"preview", "--json"}, false, "users.bbs"},
    {"expiring.json.failed",
     {"expiring", "--within", "60", "--json"},
     false,
     "users.bbs"},
    {"diff.json.failed",
     {"diff", "old.bbs", "new.bbs", "--json"},
     false,
     "new.bbs"},
};

} // namespace

// Each report says what it is known to say: text byte for byte, JSON the
// same keys and values, and the same status and standard error.
TEST_F(reports, saywhattheyareknowntosay)
{
    for (const reportcase &c : cases) {
        SCOPED_TRACE(c.name);
        toolresult r = report(c);
        r.out = relative(r.out, s.dir);
        r.err = relative(r.err, s.dir);
        std::string out = expectedpath(std::string(c.name) + ".out");
        std::string err = expectedpath(std::string(c.name) + ".err");
        if (updating()) {
            writefile(out, r.out);
            writefile(err, statusanderr(r));
            continue;
        }
        EXPECT_EQ(statusanderr(r), readfile(err));
        std::string want = readfile(out);
        if (std::string(c.name).find("json") == std::string::npos ||
            want.empty()) {
            EXPECT_EQ(r.out, want);
            continue;
        }
        EXPECT_EQ(parsed(r.out), parsed(want)) << r.out;
    }
}

// What preview and expiring keep until they can say it goes to a file of
// their own in TMPDIR, never beside the user base, and leaves nothing
// there, also where unnamed files cannot be made; without such a folder
// they say so and fail.
TEST_F(reports, keepwhatwaitsinafileoftheirownintmpdir)
{
    scratch tmp;
    const reportcase *which[] = {&cases[2], &cases[6]}; // the JSON ones
    for (const reportcase *c : which) {
        SCOPED_TRACE(c->name);
        o.args = c->args;
        o.preload = {FAULTINJECT_LIB};
        o.env = {"TMPDIR=" + tmp.dir, "FAULT_NOTMPFILE=1"};
        toolresult r = runwitherr(GUARDTOOL_BIN, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(
            parsed(relative(r.out, s.dir)),
            parsed(readfile(expectedpath(std::string(c->name) + ".out"))));
        EXPECT_EQ(listing(tmp.dir), std::vector<std::string>{});
        EXPECT_EQ(listing(s.dir),
                  (std::vector<std::string>{"config.dat", "new.bbs", "old.bbs",
                                            "users.bbs"}));
        o.env = {"TMPDIR=" + tmp.dir + "/none"};
        r = runwitherr(GUARDTOOL_BIN, o);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(
            r.err.find("a scratch file in $TMPDIR or /tmp: " + errtext(ENOENT)),
            std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
    }
}

namespace
{

// The user base as nodes left it after the run: a credit spent and a new
// date (both left), a name changed (undone, by its name now), a user
// added.
std::string afternodes(const std::string &bytes)
{
    std::vector<USERS> recs(bytes.size() / sizeof(USERS));
    memcpy(recs.data(), bytes.data(), recs.size() * sizeof(USERS));
    recs[18].credit = 5;
    setptext(recs[8].subdate, "12-31-30");
    setptext(recs[0].name, "Sysop \"the\" first");
    recs.push_back(makeuser("New user", "12-31-29"));
    return userbytes(recs);
}

// text with each stamp of a backup or run record (YYYYMMDD-HHMMSS) as
// STAMP, and each line of a log without its time
std::string unstamped(std::string text, bool log)
{
    text = std::regex_replace(text, std::regex("[0-9]{8}-[0-9]{6}"), "STAMP");
    return log ? std::regex_replace(text, std::regex("(^|\n)[^ \n]+ "), "$1")
               : text;
}

struct undocase {
    const char *name;
    std::vector<std::string> args;
    bool terminal;
    const char *fault; // FAULT_CALL=fdatasync at its third call, if set
};

} // namespace

// What undo says, from a run record and from a backup, dry and real, as
// lines, a table and JSON, failed and whole, and in its log: the same as
// it is known to say.
TEST_F(reports, undosayswhatitisknowntosay)
{
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    writefile(path("users.bbs"), afternodes(readfile(path("users.bbs"))));
    setday(s.dir, o.day);
    const undocase undocases[] = {
        {"undo.dry.lines", {"undo", "--dry-run"}, false, nullptr},
        {"undo.dry.table", {"undo", "--dry-run"}, true, nullptr},
        {"undo.dry.json", {"undo", "--dry-run", "--json"}, false, nullptr},
        {"undo.json.failed", {"undo", "--json"}, false, "fdatasync"},
        {"undo.json", {"undo", "--json", "--log", "undo.log"}, false, nullptr},
        {"undo.nothing.json", {"undo", "--json"}, false, nullptr},
        {"undo.backup.dry.json",
         {"undo", "--backup", "old.bbs", "--dry-run", "--json"},
         false,
         nullptr},
        {"undo.backup.lines", {"undo", "--backup", "old.bbs"}, false, nullptr},
    };
    for (const undocase &c : undocases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "undo.backup.dry.json") {
            renew(); // renewguard, after the backup old.bbs
            writefile(path("users.bbs"),
                      afternodes(readfile(path("users.bbs"))));
            setday(s.dir, o.day);
        }
        o.args = c.args;
        o.preload.clear();
        o.env.clear();
        if (c.fault != nullptr) {
            o.preload = {FAULTINJECT_LIB};
            o.env = {"FAULT_CALL=fdatasync", "FAULT_AT=3"};
        }
        toolresult r = c.terminal ? runonterminal(GUARDTOOL_BIN, o)
                                  : runwitherr(GUARDTOOL_BIN, o);
        r.out = unstamped(relative(r.out, s.dir), false);
        r.err = unstamped(relative(r.err, s.dir), false);
        std::string out = expectedpath(std::string(c.name) + ".out");
        std::string err = expectedpath(std::string(c.name) + ".err");
        std::string log = expectedpath(std::string(c.name) + ".log");
        std::string logged =
            c.args.back() == "undo.log"
                ? unstamped(relative(readfile(path("undo.log")), s.dir), true)
                : "";
        if (updating()) {
            writefile(out, r.out);
            writefile(err, statusanderr(r));
            if (!logged.empty())
                writefile(log, logged);
            continue;
        }
        EXPECT_EQ(statusanderr(r), readfile(err));
        if (!logged.empty()) {
            EXPECT_EQ(logged, readfile(log));
        }
        if (std::string(c.name).find("json") == std::string::npos)
            EXPECT_EQ(r.out, readfile(out));
        else
            EXPECT_EQ(parsed(r.out), parsed(readfile(out))) << r.out;
    }
}
