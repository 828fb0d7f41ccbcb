// Every subcommand finds config.dat and the user base as renewguard does:
// in a folder of any depth, through the links a run follows, and never
// through one it refuses.
#include "guardtool/tool.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// Every subcommand that takes the BBS folder, run there.
static const std::vector<std::vector<std::string>> infolder = {
    {"preview"}, {"config", "show"},           {"backup"},
    {"restore"}, {"config", "set", "group=3"},
};

class foldertest : public tooltest
{
  protected:
    std::string users;
    void SetUp() override
    {
        tooltest::SetUp();
        users = userbytes({makeuser("Ann", "01-01-24")});
    }
    // A folder whose absolute path is longer than 4,096 bytes, reached
    // from s.dir through the short link "deep": links of 8 levels each,
    // the next one going through the one before.
    void makedeep()
    {
        std::string name(200, 'd'), eight;
        for (int k = 0; k < 8; k++)
            eight += "/" + name;
        int fd = open(s.dir.c_str(), O_PATH | O_DIRECTORY);
        for (int level = 0; level < 24; level++) {
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY);
            close(fd);
            fd = next;
        }
        close(fd);
        ASSERT_EQ(symlink(eight.substr(1).c_str(), path("l1").c_str()), 0);
        ASSERT_EQ(symlink(("l1" + eight).c_str(), path("l2").c_str()), 0);
        ASSERT_EQ(symlink(("l2" + eight).c_str(), path("deep").c_str()), 0);
    }
};

TEST_F(foldertest, worksinafolderofanydepth)
{
    makedeep();
    o.dir = path("deep");
    writefile(path("deep/config.dat"), bytesof(makeconfig({})));
    writefile(path("deep/users.bbs"), users);
    for (const auto &args : infolder) {
        SCOPED_TRACE(args[0]);
        toolresult r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(path("deep/users.bbs")), users);
    }
    EXPECT_EQ(listing(path("deep")).size(), 3u); // and the backup
}

// A BBS folder whose config.dat and users.bbs are links into another.
class linktest : public foldertest
{
  protected:
    std::string config;
    void SetUp() override
    {
        foldertest::SetUp();
        fs::create_directories(path("bbs"));
        fs::create_directories(path("real"));
        config = bytesof(makeconfig({}));
        writefile(path("real/config.dat"), config);
        writefile(path("real/users.bbs"), users);
        fs::create_symlink("../real/config.dat", path("bbs/config.dat"));
        fs::create_symlink("../real/users.bbs", path("bbs/users.bbs"));
    }
    bool stilllinks()
    {
        return fs::is_symlink(path("bbs/config.dat")) &&
               fs::is_symlink(path("bbs/users.bbs")) &&
               listing(path("bbs")) ==
                   std::vector<std::string>{"config.dat", "users.bbs"};
    }
};

// Written through: the file the link leads to changes and the link stays;
// backups go beside that file, and restore looks for them there.
TEST_F(linktest, writesthefilethelinksleadto)
{
    toolresult r = tool({"backup", "bbs"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string real = fs::canonical(path("real")).string();
    EXPECT_EQ(r.out, "Backed up " + real + "/users.bbs to " + real +
                         "/users.bbs.20240615-120000.bak (1016 bytes)\n");
    writefile(path("real/users.bbs"), std::string(users.size(), 'x'));
    r = tool({"restore", "bbs"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(path("real/users.bbs")), users);
    r = tool({"config", "set", "bbs", "group=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote " + real + "/config.dat\n");
    EXPECT_NE(readfile(path("real/config.dat")), config);
    EXPECT_TRUE(stilllinks());
}

// A link that belongs to someone else and leads to a file of ours is
// refused, and nothing is touched.
TEST_F(linktest, refusesalinkarundoesnotfollow)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot give a link another owner";
    for (const char *name : {"config.dat", "users.bbs"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(lchown(path(std::string("bbs/") + name).c_str(), 1234, 1234),
                  0);
        std::string link = fs::canonical(path("bbs")).string() + "/" + name;
        for (std::vector<std::string> args :
             {std::vector<std::string>{"preview", "bbs"},
              {"backup", "bbs"},
              {"restore", "bbs", "--force"},
              {"config", "set", "bbs", "group=3"}}) {
            SCOPED_TRACE(args[0]);
            if (args[0] == "config" && name == std::string("users.bbs"))
                continue; // config set reads only config.dat
            toolresult r = tool(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find("the link " + link +
                                 " belongs to user 1234 and leads to a file "
                                 "of user 0; renewguard does not follow such "
                                 "a link, and guardtool touched nothing"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(readfile(path("real/users.bbs")), users);
            EXPECT_EQ(readfile(path("real/config.dat")), config);
            EXPECT_EQ(listing(path("real")),
                      (std::vector<std::string>{"config.dat", "users.bbs"}));
            EXPECT_TRUE(stilllinks());
        }
        toolresult r = tool({"config", "show", "bbs"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(": not usable: the link " + link +
                             " belongs to "
                             "user 1234"),
                  std::string::npos)
            << r.out;
        ASSERT_EQ(lchown(path(std::string("bbs/") + name).c_str(), 0, 0), 0);
    }
}

// Two folders whose names differ only in letter case, neither of them the
// name as configured: the run takes the first, and guardtool says so.
TEST_F(foldertest, warnsoftwofoldersthatmatchonename)
{
    fs::create_directories(path("bbs"));
    fs::create_directories(path("BBS"));
    writefile(path("BBS/users.bbs"), users);
    writefile(path("bbs/users.bbs"), users);
    writefile(path("config.dat"), bytesof(makeconfig({.path = "Bbs"})));
    std::string here = fs::canonical(s.dir).string();
    for (std::vector<std::string> args :
         {std::vector<std::string>{"preview"}, {"config", "show"}}) {
        SCOPED_TRACE(args[0]);
        toolresult r = tool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.err.find("guardtool: warning: in " + here +
                             ", BBS and bbs both match one DOS name without "
                             "regard to letter case, none of them exactly; "
                             "renewguard takes BBS\n"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(tool({"config", "set", "path=bbs"}).err, "");
}

// run and undo given the BBS folder from another folder write a relative
// --log where the command was started, not in the BBS folder.
TEST_F(foldertest, arelativelogiswherethecommandwasstarted)
{
    setup({makeuser("Ann", "01-01-24"), makeuser("Bo", "12-31-29")});
    scratch away;
    o.dir = away.dir;
    setday(s.dir, o.day);
    toolresult r = tool({"run", s.dir, "--no-backup", "--log", "run.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = tool({"undo", s.dir, "--log", "undo.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(readfile(away.dir + "/run.log").find("renewed record 0 "),
              std::string::npos);
    EXPECT_NE(readfile(away.dir + "/undo.log").find("undid record 0 "),
              std::string::npos);
    EXPECT_FALSE(fs::exists(path("run.log")));
    EXPECT_FALSE(fs::exists(path("undo.log")));
}
