// guardtool.toml: config show's entries and the users each covers, and
// every file it refuses, said with where.
#include "guardtool/tool.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Shared by three tests, with the three shapes an entry can take: a range with several fields, a
// single level that also sets a date, and an exempt range. The gaps between them (60 to 69, 71 to
// 89) and the levels outside 50 to 255 belong to no entry, so the fixture's users can fall there.
// Changing a range here changes the user counts expected below.
static const char example[] =
    "# What a lapsed subscription gives, by the security level the user "
    "had\n"
    "version = 1\n"
    "\n"
    "[[level]]\n"
    "security = [50, 59]        # one level, or an inclusive range\n"
    "renew = { security = 20, credit = 0, group = 1 }\n"
    "\n"
    "[[level]]\n"
    "security = 70\n"
    "renew = { security = 50, edate = \"12-31-28\" }\n"
    "\n"
    "[[level]]\n"
    "security = [90, 255]\n"
    "exempt = true              # never renewed\n";

// The user base and the folder name that the expected messages are built on. The nine users differ
// in level alone, and the counts in the tests are worked out from those levels, so adding one
// means recounting: with the example, 50 and 59 fall in entry 1, both 70s in entry 2, 90 and 255
// in entry 3, and 49, 60 and 256 in none.
class levelstest : public tooltest
{
  protected:
    // The scratch folder with links resolved. The tool's messages give the levels file by this
    // form of the path, so comparing with s.dir as it stands could fail where the temporary folder
    // is reached through a link.
    std::string here;
    void SetUp() override
    {
        tooltest::SetUp();
        here = fs::canonical(s.dir).string();
        std::vector<USERS> recs;
        // Both ends of the ranges 50-59 and 90-255 with the neighbours 49, 60 and 256, so that an
        // end wrongly left out or let in changes a count. 70 comes twice to show that users are
        // counted, not levels. 256 does not fit in a byte, so a level cut to eight bits would show
        // up as 0.
        for (uint16_t level : std::initializer_list<uint16_t>{
                 49, 50, 59, 60, 70, 70, 90, 255, 256}) {
            USERS u = makeuser("U", "01-01-24");
            u.security = level;
            recs.push_back(u);
        }
        setup(recs);
    }
    // What config show says after the verdict on the user base.
    std::string levelspart(const std::string &out)
    {
        // The newline in the search text accepts "levels " at the start of a line only, and the +
        // 1 then drops that newline. With no such line the result is empty, which the first test
        // uses to show that nothing was said.
        size_t at = out.find("\nlevels ");
        return at == std::string::npos ? "" : out.substr(at + 1);
    }
};

// Each entry with its levels, what it gives and the users its range holds
// now, by range; the rest get config.dat's values. An empty file is valid
// and has no entries; without a file config show says nothing of levels.
TEST_F(levelstest, configshowgiveseachentryandtheusersitcovers)
{
    // The second file lists 256 before 0-49, yet the output goes by range and so puts entry 2
    // first: the number is the place in the file, not in the listing. The fields also come out in
    // a fixed order, credit before security, though the example writes security first. An entry
    // with no renew is still counted on its own line, apart from the "other levels" line.
    struct {
        std::string file, said;
    } cases[] = {
        {example,
         "levels " + here +
             "/guardtool.toml: 3 entries\n"
             "entry 1 security 50-59 gives credit=0 security=20 group=1: 2 "
             "users\n"
             "entry 2 security 70 gives security=50 edate=12-31-28: 2 users\n"
             "entry 3 security 90-255 exempt: 2 users\n"
             "other levels get config.dat's values: 3 users\n"},
        {"version = 1\n[[level]]\nsecurity = 256\n"
         "renew = { upn = -32768, dln = 32767, upk = 0, dlk = -1 }\n"
         "[[level]]\nsecurity = [0, 49]\n",
         "levels " + here +
             "/guardtool.toml: 2 entries\n"
             "entry 2 security 0-49 gives config.dat's values: 1 user\n"
             "entry 1 security 256 gives upn=-32768 dln=32767 upk=0 dlk=-1: "
             "1 user\n"
             "other levels get config.dat's values: 7 users\n"},
        {"", "levels " + here +
                 "/guardtool.toml: 0 entries\n"
                 "other levels get config.dat's values: 9 users\n"},
        {"# only a comment\nversion = 1\n",
         "levels " + here +
             "/guardtool.toml: 0 entries\n"
             "other levels get config.dat's values: 9 users\n"},
    };
    // Must run before the loop writes a guardtool.toml, as it is the output every case is measured
    // against.
    std::string without = tool({"config", "show"}).out;
    EXPECT_EQ(levelspart(without), "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        writefile(path("guardtool.toml"), c.file);
        toolresult r = tool({"config", "show"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Comparing the whole output shows that the levels part is only added at the end and that
        // a levels file alters nothing in the verdict before it.
        EXPECT_EQ(r.out, without + c.said);
    }
}

TEST_F(levelstest, configshowtablesthelevelsonaterminal)
{
    writefile(path("guardtool.toml"), example);
    // Unlike tool, runonterminal gets no argument list of its own, so the command goes in through
    // o.args.
    o.args = {"config", "show"};
    toolresult r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(levelspart(r.out),
              "levels " + here +
                  "/guardtool.toml: 3 entries\n"
                  "Entry  Security  Gives                         Users\n"
                  "1      50-59     credit=0 security=20 group=1      2\n"
                  "2      70        security=50 edate=12-31-28        2\n"
                  "3      90-255    exempt                            2\n"
                  "none   other     config.dat's values               3\n");
}

// The user base cannot be read: the entries are shown, no users counted.
TEST_F(levelstest, configshowsaysunreadableusersarenotcounted)
{
    // The new config.dat points to a folder "gone" that the test does not create. The levels file
    // is still found, because it is looked for beside config.dat and not beside the user base.
    writefile(path("config.dat"), bytesof(makeconfig({.path = "gone"})));
    writefile(path("guardtool.toml"), "version = 1\n[[level]]\nsecurity = 7\n");
    toolresult r = tool({"config", "show"});
    // Failing to count the users is no failure of the command: the entries themselves were read.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(levelspart(r.out),
              "levels " + here +
                  "/guardtool.toml: 1 entry; the user base cannot be read, "
                  "so no users are counted\n"
                  "entry 1 security 7 gives config.dat's values: not "
                  "counted\n"
                  "other levels get config.dat's values: not counted\n");
}

// Each fault: status 2, one message naming the file, the line and column,
// the entry and what is wrong, and nothing on standard output.
TEST_F(levelstest, configshowrefusesabadfilesayingwhere)
{
    const std::string v = "version = 1\n[[level]]\n";
    struct {
        std::string file, err;
    } cases[] = {
        {"version = = 1\n", "line 1, column 11: not TOML: Error while "
                            "parsing value: could not determine value type"},
        {"version = 2\n",
         "line 1, column 11: version: this guardtool reads version = 1 only"},
        {"version = \"1\"\n",
         "line 1, column 11: version: this guardtool reads version = 1 only"},
        {"[[level]]\nsecurity = 1\n", "a file with entries says version = 1"},
        {"version = 1\nlevels = 3\n",
         "line 2, column 1: unknown key \"levels\" (the keys are version and "
         "level)"},
        {"version = 1\nlevel = 3\n",
         "line 2, column 9: level: write each entry as [[level]]"},
        {v + "security = 5\ncolour = 1\n",
         "line 4, column 1: entry 1: unknown key \"colour\" (the keys of an "
         "entry are security, exempt and renew)"},
        {v + "security = 5\nrenew = { path = \"x\" }\n",
         "line 4, column 11: entry 1: renew: unknown field \"path\" (the "
         "fields are credit, security, upn, dln, upk, dlk, group and edate)"},
        {v + "exempt = true\n",
         "line 2, column 1: entry 1: no security: give one level (security "
         "= 70) or a range (security = [50, 59])"},
        {v + "security = 65536\n",
         "line 3, column 12: entry 1: security: 65536 is out of range (0 to "
         "65535)"},
        {v + "security = [-1, 5]\n",
         "line 3, column 13: entry 1: security: -1 is out of range (0 to "
         "65535)"},
        {v + "security = \"70\"\n",
         "line 3, column 12: entry 1: security: not a whole number"},
        {v + "security = []\n",
         "line 3, column 12: entry 1: security: an empty range; give one "
         "level or [LOW, HIGH]"},
        {v + "security = [1, 2, 3]\n",
         "line 3, column 12: entry 1: security: a range is two levels; give "
         "one level or [LOW, HIGH]"},
        {v + "security = [59, 50]\n",
         "line 3, column 12: entry 1: security: the range [59, 50] is "
         "reversed; give [LOW, HIGH]"},
        {v + "security = 1\nexempt = 1\n",
         "line 4, column 10: entry 1: exempt: not true or false"},
        {v + "security = 1\nexempt = true\nrenew = { group = 2 }\n",
         "line 2, column 1: entry 1: an exempt entry renews nothing: give "
         "exempt = true or renew, not both"},
        {v + "security = 1\nrenew = 5\n",
         "line 4, column 9: entry 1: renew: not a table of fields, { "
         "security = 20 }"},
        {v + "security = 1\nrenew = { group = 65536 }\n",
         "line 4, column 19: entry 1: renew.group: 65536 is out of range (0 "
         "to 65535)"},
        {v + "security = 1\nrenew = { security = -1 }\n",
         "line 4, column 22: entry 1: renew.security: -1 is out of range (0 "
         "to 65535)"},
        {v + "security = 1\nrenew = { credit = 32768 }\n",
         "line 4, column 20: entry 1: renew.credit: 32768 is out of range "
         "(-32768 to 32767)"},
        {v + "security = 1\nrenew = { dlk = -32769 }\n",
         "line 4, column 17: entry 1: renew.dlk: -32769 is out of range "
         "(-32768 to 32767)"},
        {v + "security = 1\nrenew = { upn = 1.5 }\n",
         "line 4, column 17: entry 1: renew.upn: not a whole number"},
        {v + "security = 1\nrenew = { edate = 2028-12-31 }\n",
         "line 4, column 19: entry 1: renew.edate: not a date text in "
         "quotes, \"MM-DD-YY\""},
        {v + "security = 1\nrenew = { edate = \"02-30-28\" }\n",
         "line 4, column 19: entry 1: renew.edate: not a calendar date"},
        {v + "security = 1\nrenew = { edate = \"12-31-00\" }\n",
         "line 4, column 19: entry 1: renew.edate: the year 00 makes the "
         "date unusable: renewed users would never be renewed again"},
        {v + "security = 1\nrenew = { edate = \"1-5-28\" }\n",
         "line 4, column 19: entry 1: renew.edate: not a date in the form "
         "MM-DD-YY"},
        {v + "security = 1\n[[level]]\nsecurity = 2\n[[level]]\n"
             "security = 3\nrenew = { credit = \"5\" }\n",
         "line 8, column 20: entry 3: renew.credit: not a whole number"},
        {v + "security = [1, 10]\n[[level]]\nsecurity = 20\n[[level]]\n"
             "security = 10\n",
         "line 6: entries 1 and 3 both cover security 10; each level may "
         "have one entry only"},
        {v + "security = [50, 59]\n[[level]]\nsecurity = [40, 50]\n",
         "line 4: entries 1 and 2 both cover security 50; each level may "
         "have one entry only"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        writefile(path("guardtool.toml"), c.file);
        // The message is compared whole, from the command name to the closing newline, so a second
        // message would fail the case too.
        expectrefused(tool({"config", "show"}),
                      "guardtool: config show: " + here +
                          "/guardtool.toml: " + c.err + "\n");
    }
}

// The file is opened as config.dat is: a FIFO is never opened, a folder
// or a file of two names is refused, and a link planted by another user
// is not followed.
TEST_F(levelstest, thefilefollowsconfigdatspathrule)
{
    std::string toml = path("guardtool.toml");
    // Opening a FIFO for reading normally waits until a writer opens it. None ever does here, so a
    // tool that opened it would hang, which is why this run goes through timed.
    ASSERT_EQ(mkfifo(toml.c_str(), 0644), 0);
    toolresult r = timed({"config", "show"});
    expectrefused(r, "guardtool: config show: " + here +
                         "/guardtool.toml is a FIFO, not a file\n");
    // The name has to be free before the next kind of file is made under it, so the steps must
    // keep their order.
    fs::remove(toml);
    fs::create_directory(toml);
    r = tool({"config", "show"});
    expectrefused(r, "guardtool: config show: " + here +
                         "/guardtool.toml is a folder, not a file\n");
    fs::remove(toml);
    writefile(path("other.toml"), "version = 1\n");
    // Both names now lead to one file with a link count of 2, which is what the refusal reports.
    ASSERT_EQ(link(path("other.toml").c_str(), toml.c_str()), 0);
    r = tool({"config", "show"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("/guardtool.toml has 2 names (hard links)"),
              std::string::npos)
        << r.err;
    // Takes away the second name, so other.toml has one name again and the hard link rule cannot
    // be what refuses the symbolic link below.
    fs::remove(toml);
    fs::create_symlink("other.toml", toml);
    // Giving a link to another user takes root. The skip comes last, so the FIFO, folder and hard
    // link checks have run for any user.
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot give a link another owner";
    // lchown changes the owner of the link itself, where chown would follow it and change
    // other.toml.
    ASSERT_EQ(lchown(toml.c_str(), 65534, 65534), 0);
    fs::remove(path("other.toml"));
    // Written by root, so the link and the file it leads to have different owners. The text is a
    // valid levels file, so the refusal comes from the owners and not from the contents.
    writefile(path("other.toml"), "version = 1\n");
    r = tool({"config", "show"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("belongs to user 65534 and leads to a file of user"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// renewguard reads no levels: beside any guardtool.toml, even one that is
// no TOML, it renews every expired user with config.dat's values, exempt
// levels too, and says so once on standard error after its run; without
// the file it says nothing.
TEST_F(levelstest, renewguardrenewsasbeforeandsaysthelevelswerenotused)
{
    const std::string note =
        "renewguard: guardtool.toml lies beside config.dat, but its levels "
        "were not\n"
        "used: every expired user was renewed with config.dat's values.\n"
        "guardtool undo --backup FILE can take this run back, where FILE is "
        "the\n"
        "backup taken before it.\n";
    // Kept so that the later runs start from the same expired users as this one.
    std::string before = readfile(path("users.bbs"));
    o.args = {};
    toolresult r = runwitherr(RENEWGUARD_BIN, o);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    std::string renewed = readfile(path("users.bbs"));
    // Without this check, a renewguard that renewed nobody would pass the comparisons in the loop.
    ASSERT_NE(renewed, before);
    // The first file would change the values and exempt 90 and 255 if it were used; the second
    // cannot be parsed at all. The same result for both shows that the contents play no part.
    for (const char *file : {example, "version = = 1\n"}) {
        SCOPED_TRACE(file);
        // The run before left the users renewed. Starting from them would not show that this run
        // renews anyone.
        writefile(path("users.bbs"), before);
        writefile(path("guardtool.toml"), file);
        r = runwitherr(RENEWGUARD_BIN, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.err, note);
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), renewed));
    }
}
