// Whose word a run takes: a link that only root can have made is followed
// for anyone.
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
