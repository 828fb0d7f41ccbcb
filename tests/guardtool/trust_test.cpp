// Whose config.dat steers a run: a config.dat that the BBS user may write
// never takes root's run, or any command of root's, onto a user base or
// into a folder that the BBS user could not change. And a link that only
// root can have made is followed for anyone.
#include "guardtool/tool.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

constexpr uid_t bbsuser = 65534; // nobody, and its group nogroup

class trusttest : public tooltest
{
  protected:
    scratch root; // a folder of root's, closed to others
    std::string here, rootbase, rootbytes;
    std::vector<std::string> rootnames, bbsnames;
    void SetUp() override
    {
        tooltest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "not root: cannot give files another owner";
        here = fs::canonical(s.dir).string();
        rootbase = fs::canonical(root.dir).string() + "/users.bbs";
        rootbytes = userbytes({makeuser("Ann", "01-01-24")}, "");
        writefile(rootbase, rootbytes);
        writefile(root.dir + "/users.bbs.20240614-120000.bak", rootbytes);
        ASSERT_EQ(chmod(rootbase.c_str(), 0600), 0);
        setday(root.dir, "2024-06-15");
    }
    // config.dat of the BBS user in its folder, naming folder dir, with
    // mode; the listings kept to see that nothing is written after.
    void bbsconfig(const std::string &dir, mode_t mode = 0644)
    {
        configtexts c;
        c.path = dir.c_str();
        setup({makeuser("Bo", "01-01-24")}, c);
        setday(s.dir, "2024-06-15");
        for (const char *name : {"", "/config.dat", "/users.bbs"})
            ASSERT_EQ(chown((s.dir + name).c_str(), bbsuser, bbsuser), 0);
        ASSERT_EQ(chmod(path("config.dat").c_str(), mode), 0);
        rootnames = listing(root.dir);
        bbsnames = listing(s.dir);
    }
    void untouched()
    {
        EXPECT_EQ(readfile(rootbase), rootbytes);
        EXPECT_EQ(listing(root.dir), rootnames);
        EXPECT_EQ(listing(s.dir), bbsnames);
    }
};

// Each command refuses, names config.dat's owner and the user base's, and
// writes nothing, neither in root's folder nor in the BBS folder.
TEST_F(trusttest, aconfigdatofthebbsusernamingrootsfolderisrefused)
{
    bbsconfig(fs::canonical(root.dir).string());
    std::string said = "config.dat belongs to user 65534, but user 65534 may "
                       "not write " +
                       rootbase +
                       ", a file of user 0: a user base is used only where "
                       "those who may write config.dat could change it "
                       "themselves";
    std::string stop =
        "; nothing was changed (renewguard would stop there with status 1)\n";
    struct {
        std::vector<std::string> args;
        int status;
    } commands[] = {
        {{"run"}, 1},     {{"run", "--no-backup"}, 1},
        {{"preview"}, 2}, {{"expiring", "--within", "30"}, 2},
        {{"backup"}, 2},  {{"restore", "--force"}, 2},
        {{"undo"}, 2},    {{"config", "show"}, 2},
    };
    for (const auto &c : commands) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, c.status);
        std::string sub = c.args[0] == "config" ? "config show" : c.args[0];
        if (sub == "run")
            EXPECT_NE(r.err.find("guardtool: run: " + said + "\n"),
                      std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err, "guardtool: " + sub + ": " + said + stop);
        untouched();
    }
    o.args = {};
    toolresult r = runwitherr(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Error Opening Users.BBS Please Check that you set "
                         "the path Correctly\nI am trying to open " +
                         rootbase.substr(0, rootbase.rfind('/')) +
                         "\\users.bbs\n" + said + "\n"),
              std::string::npos)
        << r.out;
    untouched();
}

// Whoever may write config.dat is judged as its owner is: its group, or
// every user.
TEST_F(trusttest, thosewhomaywriteconfigdatarejudgedasitsowner)
{
    struct {
        mode_t config, base;
        const char *said; // "" for a run that goes on
    } cases[] = {
        {0664, 0660, ""}, // a group-shared BBS
        {0664, 0640,
         "config.dat belongs to user 65534 and group 65534 may write it, but "
         "group 65534 may not write OTHER/users.bbs, a file of user 65534"},
        {0646, 0664,
         "config.dat belongs to user 65534 and every user may write it, but "
         "other users may not write OTHER/users.bbs, a file of user 65534"},
        {0666, 0666, ""},
    };
    scratch other; // another folder of the BBS user's, shared with its group
    std::string there = fs::canonical(other.dir).string();
    std::string base = there + "/users.bbs";
    ASSERT_EQ(chown(other.dir.c_str(), bbsuser, bbsuser), 0);
    ASSERT_EQ(chmod(other.dir.c_str(), 02777), 0);
    bbsconfig(there);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.config) + " " + std::to_string(c.base));
        writefile(base, userbytes({makeuser("Cy", "01-01-24")}, ""));
        setday(other.dir, "2024-06-15");
        ASSERT_EQ(chown(base.c_str(), bbsuser, bbsuser), 0);
        ASSERT_EQ(chmod(base.c_str(), c.base), 0);
        ASSERT_EQ(chmod(path("config.dat").c_str(), c.config), 0);
        std::string said = c.said;
        if (!said.empty())
            said.replace(said.find("OTHER"), 5, there);
        toolresult r = tool({"preview"});
        EXPECT_EQ(r.status, said.empty() ? 0 : 2) << r.err;
        EXPECT_EQ(r.err.find(said), said.empty() ? 0 : 20) << r.err;
        o.args = {};
        r = runwitherr(RENEWGUARD_BIN, o);
        EXPECT_EQ(r.status, said.empty() ? 0 : 1) << r.out;
        EXPECT_EQ(readfile(base) == userbytes({makeuser("Cy", "01-01-24")}, ""),
                  !said.empty());
    }
}

// Kept working: the BBS user's config.dat naming another folder of its
// own, and a config.dat of root's naming the BBS user's folder, for root
// and for the BBS user.
TEST_F(trusttest, aconfigdatofrootsorofthebasesownerisused)
{
    scratch other;
    std::string there = fs::canonical(other.dir).string();
    ASSERT_EQ(chown(other.dir.c_str(), bbsuser, bbsuser), 0);
    bbsconfig(there);
    writefile(there + "/users.bbs",
              userbytes({makeuser("Cy", "01-01-24")}, ""));
    setday(other.dir, "2024-06-15");
    ASSERT_EQ(chown((there + "/users.bbs").c_str(), bbsuser, bbsuser), 0);
    EXPECT_EQ(tool({"backup"}).status, 0);
    renew();
    EXPECT_NE(readfile(there + "/users.bbs"),
              userbytes({makeuser("Cy", "01-01-24")}, ""));

    setday(other.dir, "2024-06-15");
    ASSERT_EQ(chown(path("config.dat").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(other.dir.c_str(), 0755), 0);
    EXPECT_EQ(tool({"preview"}).status, 0);
    toolresult r = asnobody({"preview"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A BBS shared by a group: config.dat of the BBS user, the user base and
// its folder root's, and all of them the group's to write. root and a
// sysop of the group, who is not the BBS user, both renew there.
TEST_F(trusttest, aBBSsharedbyagroupisusedbyrootandbyasysop)
{
    scratch shared;
    std::string there = fs::canonical(shared.dir).string();
    std::string base = there + "/users.bbs";
    ASSERT_EQ(chown(shared.dir.c_str(), 0, bbsuser), 0);
    ASSERT_EQ(chmod(shared.dir.c_str(), 02775), 0);
    bbsconfig(there, 0664);
    ASSERT_EQ(chmod(s.dir.c_str(), 02775), 0);
    writefile(base, userbytes({makeuser("Cy", "01-01-24")}, ""));
    setday(shared.dir, "2024-06-15");
    ASSERT_EQ(chown(base.c_str(), 0, bbsuser), 0);
    ASSERT_EQ(chmod(base.c_str(), 0660), 0);
    toolresult r =
        asuser({"--reuid=4321", "--regid=4321", "--groups=65534"}, {"preview"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Cy"), std::string::npos) << r.out;
    renew();
    EXPECT_NE(readfile(base), userbytes({makeuser("Cy", "01-01-24")}, ""));
}

// guardtool.toml beside config.dat is held to the same rule: one of the
// BBS user's is refused beside a user base of root's, one of root's read.
TEST_F(trusttest, guardtooltomlisjudgedasconfigdatis)
{
    setup({makeuser("Bo", "01-01-24")});
    writefile(path("guardtool.toml"), "version = 1\n");
    ASSERT_EQ(chown(path("guardtool.toml").c_str(), bbsuser, bbsuser), 0);
    toolresult r = tool({"config", "show"});
    expectrefused(r, "guardtool: config show: " + here +
                         "/guardtool.toml: guardtool.toml belongs to user "
                         "65534, but user 65534 may not write " +
                         here +
                         "/users.bbs, a file of user 0: a user base is used "
                         "only where those who may write guardtool.toml "
                         "could change it themselves\n");
    ASSERT_EQ(chown(path("guardtool.toml").c_str(), 0, 0), 0);
    r = tool({"config", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// A link that root made, to the BBS user's folder, is followed when the
// BBS user runs guardtool through it, as cron or the unit's User= does.
TEST_F(trusttest, alinkofrootsisfollowedforthebbsuser)
{
    bbsconfig(".");
    ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
    scratch top;
    ASSERT_EQ(chmod(top.dir.c_str(), 0755), 0);
    fs::create_symlink(s.dir, top.dir + "/bbs");
    toolresult r = asnobody({"preview", top.dir + "/bbs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Bo"), std::string::npos) << r.out;
}

// Another user's link that leads to no file is not followed (a file of
// ours could be made there), and the refusal says that it leads nowhere.
TEST_F(trusttest, adanglinglinkissaidtoleadtonofile)
{
    bbsconfig(".");
    fs::create_symlink("nowhere.log", path("renew.log"));
    ASSERT_EQ(lchown(path("renew.log").c_str(), bbsuser, bbsuser), 0);
    bbsnames = listing(s.dir);
    toolresult r = tool({"run", "--log", "renew.log"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "guardtool: run: renew.log: the link " + here +
                         "/renew.log belongs to user 65534 and leads to "
                         "nowhere.log, which does not exist; renewguard does "
                         "not follow another user's link to no file, and "
                         "guardtool touched nothing\n");
    untouched();

    fs::remove(path("config.dat"));
    fs::create_symlink("gone.dat", path("config.dat"));
    ASSERT_EQ(lchown(path("config.dat").c_str(), bbsuser, bbsuser), 0);
    o.args = {};
    r = runwitherr(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Not following the symbolic link config.dat: it "
                         "belongs to user 65534 and leads to gone.dat, which "
                         "does not exist\n"),
              std::string::npos)
        << r.out;
}
