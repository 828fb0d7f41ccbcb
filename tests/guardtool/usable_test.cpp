// preview and config show tell a user base that renewguard, run by the
// same user, could open for writing from one it could only read: no write
// permission, a read-only mount, the immutable and append-only attributes.
#include "guardtool/tool.h"

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

class usabletest : public tooltest
{
  protected:
    std::string here;
    std::vector<std::string> undo; // commands that put things back
    void SetUp() override
    {
        tooltest::SetUp();
        setup({makeuser("Ann", "01-01-24")});
        here = fs::canonical(s.dir).string();
    }
    void TearDown() override
    {
        for (const std::string &c : undo)
            EXPECT_EQ(std::system(c.c_str()), 0) << c;
    }
    // Runs command, and the test is skipped, saying why, when this machine
    // cannot; later is what undoes it.
    bool can(const std::string &command, const std::string &later)
    {
        if (std::system((command + " 2>/dev/null").c_str()) != 0)
            return false;
        undo.insert(undo.begin(), later);
        return true;
    }
    // preview fails and config show gives its verdict, both saying why.
    void notusable(const std::string &base, const std::string &why,
                   bool nobody = false)
    {
        toolresult r = nobody ? asnobody({"preview"}) : tool({"preview"});
        expectrefused(r, "guardtool: preview: renewguard run by this user "
                         "could not open " +
                             base + " for writing: " + why +
                             " (renewguard would stop there with status 1)\n");
        r = nobody ? asnobody({"config", "show"}) : tool({"config", "show"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("user base " + base + ": not usable: " + why +
                             " (renewguard would stop there with status 1)\n"),
                  std::string::npos)
            << r.out;
    }
};

// A path in single quotes for the shell. Appended, not joined with +, which
// g++ 12 mistakes for an overlapping copy in a Release build.
static std::string quotedpath(const std::string &p)
{
    std::string q(1, '\'');
    q += p;
    q += '\'';
    return q;
}

TEST_F(usabletest, auserwithoutwritepermission)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot run guardtool as another user";
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    notusable(here + "/users.bbs", "user 65534 has no permission to write it",
              true);
    ASSERT_EQ(chmod(path("users.bbs").c_str(), 0666), 0);
    EXPECT_EQ(asnobody({"preview"}).status, 0);
}

TEST_F(usabletest, theimmutableandappendonlyattributes)
{
    struct {
        const char *flag, *why;
    } cases[] = {
        {"i", "it has the immutable attribute (chattr +i)"},
        {"a", "it has the append-only attribute (chattr +a)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flag);
        std::string users = quotedpath(path("users.bbs"));
        if (!can(std::string("chattr +") + c.flag + " " + users,
                 std::string("chattr -") + c.flag + " " + users))
            GTEST_SKIP() << "chattr +" << c.flag
                         << " does not work here (root and a file system "
                            "with attributes are needed)";
        notusable(here + "/users.bbs", c.why);
        TearDown();
        undo.clear();
    }
}

TEST_F(usabletest, areadonlymount)
{
    fs::create_directories(path("ro"));
    std::string ro = quotedpath(path("ro"));
    if (!can("mount --bind '" + s.dir + "' " + ro +
                 " && mount -o remount,ro,bind " + ro,
             "umount " + ro))
        GTEST_SKIP() << "a read-only bind mount cannot be made here (it "
                        "needs root and mount rights)";
    o.dir = path("ro");
    notusable(here + "/ro/users.bbs", "it is on a read-only mount");
    // run, in the journal too, says so beside renewguard's DOS text, and
    // under the unit names the drop-in that lets it write there
    std::string said = "guardtool: run: could not open " + here +
                       "/ro/users.bbs for writing: it is on a read-only mount";
    toolresult r = tool({"run", "--no-backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("guardtool: run: Error Opening Users.BBS"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(said + "\n"), std::string::npos) << r.err;
    o.env = {"INVOCATION_ID=0123456789abcdef"}; // as the unit runs it
    r = tool({"run", "--no-backup"});
    EXPECT_NE(r.err.find(said + "\n"), std::string::npos) << r.err;
    // a user base outside the BBS folder, which the unit may write
    fs::create_directories(path("ext"));
    writefile(path("ext/users.bbs"), readfile(path("users.bbs")));
    std::string ext = quotedpath(path("ext"));
    ASSERT_TRUE(can("mount --bind " + ext + " " + ext +
                        " && mount -o remount,ro,bind " + ext,
                    "umount " + ext));
    configtexts c;
    c.path = "ext";
    writefile(path("config.dat"), bytesof(makeconfig(c)));
    o.dir = s.dir;
    said.replace(said.find("/ro/"), 4, "/ext/");
    r = tool({"run", "--no-backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(said + "; under the systemd unit"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(".service.d/override.conf (systemctl edit "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\"ReadWritePaths=" + here + "/ext\", lets it write " +
                         here + "/ext\n"),
              std::string::npos)
        << r.err;
}

// run says why the user base cannot be opened for writing as preview says
// it, where a folder on its path is missing or this user may not write it.
TEST_F(usabletest, runsayswhytheuserbasecannotbewritten)
{
    configtexts c;
    c.path = "gone";
    writefile(path("config.dat"), bytesof(makeconfig(c)));
    toolresult r = tool({"run", "--no-backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("guardtool: run: the user base does not resolve: "
                         "config.dat names gone\\users.bbs, looked for as " +
                         here + "/gone/users.bbs: " + errtext(ENOENT) + "\n"),
              std::string::npos)
        << r.err;
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot run guardtool as another user";
    writefile(path("config.dat"), bytesof(makeconfig({})));
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(path("config.dat").c_str(), 0644), 0);
    r = asnobody({"run", "--no-backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("guardtool: run: could not open " + here +
                         "/users.bbs for writing: user 65534 has no "
                         "permission to write it\n"),
              std::string::npos)
        << r.err;
}

// A clock more than a day behind the user base's last change, today's or
// the day given with --date: preview and expiring list nothing and exit 1
// with the run's own text, and config show gives it as its verdict.
TEST_F(usabletest, aclockbehindtheuserbaseasarunrefusesit)
{
    struct {
        const char *changed, *day; // day: "" for today, 2024-06-15
        bool refused;
    } cases[] = {
        {"2024-06-16", "", false},          {"2024-06-17", "", true},
        {"2030-01-01", "", true},           {"2024-06-17", "2024-06-16", false},
        {"2024-06-17", "2024-06-15", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.changed) + " " + c.day);
        setday(s.dir, c.changed);
        o.day = ""; // the files keep their times, today stays 2024-06-15
        o.env = {"FAKETIME=2024-06-15 12:00:00", "NO_FAKE_STAT=1",
                 "FAKETIME_DONT_FAKE_MONOTONIC=1",
                 std::string("LD_PRELOAD=") + FAKETIME_LIB};
        std::string day = *c.day ? c.day : "2024-06-15";
        std::string said = "Today's date is " + day +
                           ", but Users.BBS was last changed on " + c.changed +
                           ": check the system clock";
        std::vector<std::string> date;
        if (*c.day)
            date = {"--date", c.day};
        for (std::vector<std::string> args :
             {std::vector<std::string>{"preview"},
              {"preview", "--json"},
              {"expiring", "--within", "9"}}) {
            SCOPED_TRACE(args.back());
            args.insert(args.end(), date.begin(), date.end());
            toolresult r = tool(args);
            EXPECT_EQ(r.status, c.refused ? 1 : 0) << r.err;
            if (!c.refused)
                continue;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "guardtool: " + args[0] + ": " + said +
                                 " (renewguard would stop there with status "
                                 "1)\n");
        }
        if (*c.day)
            continue;
        toolresult r = tool({"config", "show"});
        EXPECT_EQ(r.status, 0);
        std::string verdict = "user base " + here +
                              "/users.bbs: not usable "
                              "now: " +
                              said +
                              " (renewguard would stop there with status 1)\n";
        EXPECT_EQ(r.out.find(verdict) != std::string::npos, c.refused) << r.out;
    }
}
