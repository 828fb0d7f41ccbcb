// The pieces of guardtool reached through its library, not its program:
// how a host's text is shown, the names of backups, --exempt lists,
// the command line read into the options of each command, and the tables
// it is read against.
#include "guardtool/commandline.h"
#include "guardtool/output.h"
#include "guardtool/safefiles.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

// A byte that starts no UTF-8 character is shown as \xNN, and so is a
// control: an argument or a path never moves a terminal's cursor.
TEST(hosttext, showsutf8itselfandtherestasescapes)
{
    struct {
        const char *bytes, *shown;
    } cases[] = {
        {"users.bbs", "users.bbs"},
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},               // U+00E9
        {"\xe2\x82\xac", "\xe2\x82\xac"},             // U+20AC, 3 bytes
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},     // U+1F600, 4 bytes
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},     // U+10FFFF, the last
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // past U+10FFFF
        {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"}, // no lead byte
        {"\xc0\xaf", "\\xc0\\xaf"},                   // '/' overlong
        {"\xc1\xbf", "\\xc1\\xbf"},                   // U+007F overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // '/' in 3 bytes
        {"\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},          // U+07FF in 3
        {"\xe0\xa0\x80", "\xe0\xa0\x80"},             // U+0800: shortest
        {"\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"}, // U+FFFF in 4
        {"\xed\x9f\xbf", "\xed\x9f\xbf"},             // U+D7FF
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // U+D800, a surrogate
        {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},          // U+DFFF, a surrogate
        {"\xee\x80\x80", "\xee\x80\x80"},             // U+E000
        {"\xc2\x80", "\\xc2\\x80"},                   // U+0080, C1 control
        {"\xc2\x9b", "\\xc2\\x9b"},                   // U+009B, CSI
        {"\xc2\x9f", "\\xc2\\x9f"},                   // U+009F, C1 control
        {"\xc2\xa0", "\xc2\xa0"},                     // U+00A0
        {"\x1b[2J", "\\x1b[2J"},                      // ESC
        {"a\tb\n", "a\\x09b\\x0a"},                   // C0 controls
        {"\x7f", "\\x7f"},                            // DEL
        {"\x80", "\\x80"},                            // a lone follower
        {"\xe2\x28\xa1", "\\xe2(\\xa1"},              // a follower missing
        {"ok\xe2\x82", "ok\\xe2\\x82"},               // cut short at the end
        {"\xff\xfe", "\\xff\\xfe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(hosttext(c.bytes), c.shown);
    }
}

TEST(hosttext, measuresthecharacteratanoffset)
{
    std::string s = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x1b\xe2\x82";
    struct {
        size_t at, len;
    } cases[] = {{0, 1}, {1, 2}, {3, 3}, {6, 4}, {10, 0}, {11, 0}, {12, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        EXPECT_EQ(utf8char(s, c.at), c.len);
    }
}

// Only a name stampedname can give is a backup (or a run record) of the
// user base: a file the operator named otherwise is never rotated away.
// A report's lines keep the empty ones between; its last line break ends
// a line and starts none.
TEST(linesof, splitsatlinebreaks)
{
    using lines = std::vector<std::string>;
    struct {
        const char *text;
        lines want;
    } cases[] = {
        {"", {}},           {"one", {"one"}},
        {"one\n", {"one"}}, {"one\n\ntwo", {"one", "", "two"}},
        {"\n", {""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(linesof(c.text), c.want);
    }
}

TEST(backupof, knowsthenamesofbackupsandnoothers)
{
    struct {
        const char *name, *suffix;
        bool is;
        const char *stamp;
        long number;
    } cases[] = {
        {"users.bbs.20240615-021500.bak", ".bak", true, "20240615-021500", 0},
        {"users.bbs.20240615-021500-1.bak", ".bak", true, "20240615-021500", 1},
        {"users.bbs.20240615-021500-123456789.bak", ".bak", true,
         "20240615-021500", 123456789},
        {"users.bbs.20240615-021500.run.json", ".run.json", true,
         "20240615-021500", 0},
        {"users.bbs.20240615-021500.run.json", ".bak", false, "", 0},
        {"users.bbs.20240615-021500.bak", ".run.json", false, "", 0},
        {"users.bbs.20240615-021500-1234567890.bak", ".bak", false, "", 0},
        {"users.bbs.20240615-021500-.bak", ".bak", false, "", 0},
        {"users.bbs.20240615-021500-x.bak", ".bak", false, "", 0},
        {"users.bbs.20240615-021500--1.bak", ".bak", false, "", 0},
        {"users.bbs.20240615-021500 (copy).bak", ".bak", false, "", 0},
        {"users.bbs.20240615x021500.bak", ".bak", false, "", 0},
        {"users.bbs.2024061a-021500.bak", ".bak", false, "", 0},
        {"users.bbs.20240615-02150.bak", ".bak", false, "", 0},
        {"users.bbs.20240615-021500.bak~", ".bak", false, "", 0},
        {"users.bbs.bak", ".bak", false, "", 0},
        {"users.bbs20240615-021500.bak", ".bak", false, "", 0},
        {"Users.BBS.20240615-021500.bak", ".bak", false, "", 0},
        {"old.bbs.20240615-021500.bak", ".bak", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string stamp;
        long number = -1;
        EXPECT_EQ(backupof("users.bbs", c.name, c.suffix, stamp, number), c.is);
        if (c.is) {
            EXPECT_EQ(stamp, c.stamp);
            EXPECT_EQ(number, c.number);
        }
    }
}

// What stampedname gives, the same second or not, backupof takes back;
// and the run record of a backup carries its stamp and number.
TEST(backupof, takesbackwhatstampednamegives)
{
    scratch s;
    int dir = open(s.dir.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    std::vector<std::string> names;
    for (int k = 0; k < 3; k++) {
        names.push_back(stampedname(dir, "users.bbs", backupsuffix));
        writefile(s.dir + "/" + names.back(), "");
    }
    close(dir);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string stamp, again;
        long number = -1, same = -1;
        ASSERT_TRUE(backupof("users.bbs", name, backupsuffix, stamp, number));
        std::string record = runrecordname(name);
        EXPECT_TRUE(backupof("users.bbs", record, runsuffix, again, same));
        EXPECT_EQ(again, stamp);
        EXPECT_EQ(same, number);
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1], names[2]);
}

TEST(parseexempt, readsrecordsandranges)
{
    struct {
        const char *list;
        std::vector<std::pair<int64_t, int64_t>> ranges;
    } cases[] = {
        {"0", {{0, 0}}},
        {"0,5-9", {{0, 0}, {5, 9}}},
        {"7-7,3", {{7, 7}, {3, 3}}},
        {"9223372036854775807", {{INT64_MAX, INT64_MAX}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        exemptions e;
        std::string why;
        EXPECT_TRUE(parseexempt(c.list, e, why)) << why;
        EXPECT_EQ(e.ranges, c.ranges);
    }
}

TEST(parseexempt, refuseswhatisnolist)
{
    const std::string nolist =
        "not a list of record numbers and ranges such as 0,5-9";
    struct {
        const char *list;
        std::string why;
    } cases[] = {
        {"", "give record numbers and ranges such as 0,5-9"},
        {"1,", nolist},
        {",1", nolist},
        {"1,,2", nolist},
        {"-1", nolist},
        {"1 2", nolist},
        {"x", nolist},
        {"5-", "a range needs its last record, as in 5-9"},
        {"5-x", "a range needs its last record, as in 5-9"},
        {"9-5", "the range 9-5 runs backwards"},
        {"0-99999999999999999999",
         "99999999999999999999 is out of range: a record number is from 0 "
         "to 9223372036854775807"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        exemptions e;
        std::string why;
        EXPECT_FALSE(parseexempt(c.list, e, why));
        EXPECT_EQ(why, c.why);
    }
}

// Reads args as guardtool's command line into c; gives readcommandline's
// status and, in err, what it said on standard error.
static int readargs(std::vector<std::string> args, commandline &c,
                    std::string &err)
{
    args.insert(args.begin(), "guardtool");
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    int status = readcommandline(static_cast<int>(args.size()), argv.data(), c);
    err = testing::internal::GetCapturedStderr();
    return status;
}

// Each command's options reach the struct it takes, joined with '=' or
// not, and the command is the one named.
TEST(commandline, bindseachoptiontoitscommand)
{
    commandline c;
    std::string err;
    ASSERT_EQ(readargs({"preview", "bbs", "--date=2024-06-16", "--json",
                        "--exempt", "0,5-9", "--exempt-security", "100"},
                       c, err),
              -1)
        << err;
    EXPECT_EQ(c.chosen, commandpreview);
    EXPECT_EQ(c.preview.dir, "bbs");
    EXPECT_EQ(c.preview.day, "2024-06-16");
    EXPECT_TRUE(c.preview.json);
    std::vector<std::pair<int64_t, int64_t>> ranges = {{0, 0}, {5, 9}};
    EXPECT_EQ(c.preview.exempt.ranges, ranges);
    EXPECT_EQ(c.preview.exempt.security, 100);

    c = {};
    ASSERT_EQ(readargs({"run", "--keep", "0", "--no-backup", "--log=x.log",
                        "--quiet", "--exempt=3"},
                       c, err),
              -1)
        << err;
    EXPECT_EQ(c.chosen, commandrun);
    EXPECT_EQ(c.run.keep, 0u);
    EXPECT_TRUE(c.run.nobackup && c.run.quiet && !c.run.json);
    EXPECT_EQ(c.run.log, "x.log");
    ranges = {{3, 3}};
    EXPECT_EQ(c.run.exempt.ranges, ranges);
    EXPECT_EQ(c.run.exempt.security, -1);

    c = {};
    ASSERT_EQ(readargs({"expiring", "--by", "month", "--months", "3"}, c, err),
              -1)
        << err;
    EXPECT_EQ(c.chosen, commandexpiring);
    EXPECT_EQ(c.expiring.by, "month");
    EXPECT_EQ(c.expiring.months, 3u);
    EXPECT_EQ(c.expiring.within, 0u);

    c = {};
    ASSERT_EQ(readargs({"restore", "d", "b.bak", "--in-place"}, c, err), -1);
    EXPECT_EQ(c.chosen, commandrestore);
    EXPECT_EQ(c.restore.dir, "d");
    EXPECT_EQ(c.restore.backup, "b.bak");
    EXPECT_TRUE(c.restore.inplace && !c.restore.force && !c.restore.evenifopen);

    c = {};
    ASSERT_EQ(readargs({"undo", "--backup", "b.bak", "--dry-run"}, c, err), -1);
    EXPECT_EQ(c.chosen, commandundo);
    EXPECT_EQ(c.undo.backup, "b.bak");
    EXPECT_TRUE(c.undo.dryrun);

    c = {};
    ASSERT_EQ(
        readargs({"config", "set", "d", "group=7", "edate=12-31-29"}, c, err),
        -1);
    EXPECT_EQ(c.chosen, commandconfigset);
    std::vector<std::string> words = {"d", "group=7", "edate=12-31-29"};
    EXPECT_EQ(c.configset.words, words);

    c = {};
    ASSERT_EQ(
        readargs({"sample", "new", "--users", "5", "--seed", "9"}, c, err), -1);
    EXPECT_EQ(c.chosen, commandsample);
    EXPECT_EQ(c.sample.dir, "new");
    EXPECT_EQ(c.sample.users, 5u);
    EXPECT_EQ(c.sample.seed, 9u);

    c = {};
    ASSERT_EQ(readargs({"--version"}, c, err), -1);
    EXPECT_EQ(c.chosen, commandnone);
    EXPECT_TRUE(c.version);
    EXPECT_EQ(err, "");
}

// The three commands that take --exempt refuse a bad list before
// anything is opened, each said with the command's name.
TEST(commandline, refusesabadexemptlistforeachcommand)
{
    for (std::string sub : {"run", "preview", "expiring"}) {
        SCOPED_TRACE(sub);
        commandline c;
        std::string err;
        EXPECT_EQ(readargs({sub, "--exempt", "9-5"}, c, err), 2);
        EXPECT_EQ(c.chosen, commandnone);
        EXPECT_EQ(err, "guardtool: " + sub +
                           ": --exempt: 9-5: the range 9-5 runs backwards; "
                           "see guardtool " +
                           sub + " --help\n");
    }
}

// Why row r of table t cannot be read as it says; "" when it can. A row
// whose kind's member is missing would write through a null member.
template <class O>
static std::string badrow(const commandtable<O> &t, const optionrow<O> &r)
{
    auto named = [&t](const char *name) {
        for (const optionrow<O> &x : t.options) {
            if (name != nullptr && std::string(x.name) == name)
                return true;
        }
        return false;
    };
    bool flag = r.kind == optionflag;
    bool text =
        r.kind == optionfile || r.kind == optionday || r.kind == optionword;
    bool exempt = r.kind == optionlist || r.kind == optionlevel;
    if (std::string(r.name).rfind("--", 0) != 0)
        return "a name without --";
    if ((r.value == nullptr) != flag)
        return flag ? "a flag with a value" : "a value without a name";
    if ((r.flag != nullptr) != flag || (r.text != nullptr) != text ||
        (r.number != nullptr) != (r.kind == optionnumber) ||
        (r.exempt != nullptr) != exempt)
        return "not the member its kind takes";
    if (r.lo > r.hi)
        return "a range that runs backwards";
    if ((r.needs != nullptr && !named(r.needs)) ||
        (r.excludes != nullptr && !named(r.excludes)))
        return "a rule naming no option of its table";
    return "";
}

template <class O> static void checktable(const commandtable<O> &t)
{
    SCOPED_TRACE(t.name);
    for (const optionrow<O> &r : t.options)
        EXPECT_EQ(badrow(t, r), "") << r.name;
    for (const operandrow<O> &p : t.operands)
        EXPECT_NE(p.one == nullptr, p.rest == nullptr) << p.name;
    EXPECT_NE(t.usage, nullptr);
}

// Every row of every command's table can be read as it says.
TEST(commandline, everytableholds)
{
    checktable(runtable);
    checktable(previewtable);
    checktable(expiringtable);
    checktable(backuptable);
    checktable(restoretable);
    checktable(undotable);
    checktable(difftable);
    checktable(configshowtable);
    checktable(configsettable);
    checktable(sampletable);
}

// A document written a piece at a time is laid out byte for byte as the
// whole document in one tree is: nested arrays and objects, empty ones,
// texts with quotes and line breaks, and more than one piece's worth.
TEST(jsonstream, laysoutadocumentasonetreewould)
{
    jsonstream s;
    s.out.keep = true;
    json whole = json::object();
    jsonbegin(s);
    jsonkey(s, "version", 1);
    whole["version"] = 1;
    jsonarray(s, "empty");
    jsonclose(s);
    whole["empty"] = json::array();
    jsonarray(s, "entries");
    whole["entries"] = json::array();
    for (int k = 0; k < 3000; k++) {
        json e = {{"record", k},
                  {"name", "\"A\"\nB\\"},
                  {"fields", {{"old", json::array()}, {"new", {1, 2}}}}};
        jsonitem(s, e);
        whole["entries"].push_back(e);
    }
    jsonclose(s);
    jsonarray(s, "warnings");
    jsonobjectitem(s);
    jsonkey(s, "kind", "operator");
    jsonarray(s, "records");
    jsonitem(s, {{"record", 0}});
    whole["warnings"] = {
        {{"kind", "operator"}, {"records", {{{"record", 0}}}}}};
    jsonclose(s);
    jsonclose(s);
    jsonclose(s);
    jsonobject(s, "tail");
    jsonkey(s, "same", true);
    whole["tail"] = {{"same", true}};
    EXPECT_TRUE(jsonend(s));
    std::string want = whole.dump(2) + "\n";
    EXPECT_TRUE(s.out.pending == want) << s.out.pending.substr(0, 2000);
}

// A table made in two passes is the table made of all its rows at once,
// and a cell grown after its column was measured widens it, never cut.
TEST(tablerow, givesthetableofallrows)
{
    std::vector<std::vector<std::string>> rows = {
        {"Record", "Name", "Old"},
        {"7", "\xe2\x86\x90Jo", "1"},
        {"1234567", "B", "-1515870811"}};
    reportout out;
    out.keep = true;
    tablewidths t{{}, {0}, true};
    for (bool measuring : {true, false}) {
        t.measuring = measuring;
        for (const auto &r : rows)
            tablerow(out, t, r);
    }
    EXPECT_EQ(out.pending, table(rows, {0}));
    out.pending.clear();
    tablerow(out, t, {"12345678", "B", "x"});
    EXPECT_EQ(out.pending, "12345678  B     x\n");
}
