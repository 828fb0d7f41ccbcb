// While a run is at work on a user base (it holds the run lock), what
// would change that user base or the configuration that names it waits for
// no one and refuses with status 75; what only reads goes on.
#include "guardtool/tool.h"

#include "records/userlock.h"

#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

class locktest : public tooltest
{
  protected:
    std::string users, config;
    int run = -1; // the user base as a run holds it
    void SetUp() override
    {
        tooltest::SetUp();
        setup({makeuser("Ann", "01-01-24")});
        fs::create_directories(path("other"));
        writefile(path("other/users.bbs"), bytesof(makeuser("Bo", "")));
        users = readfile(path("users.bbs"));
        config = readfile(path("config.dat"));
        ASSERT_EQ(tool({"backup"}).status, 0);
    }
    void TearDown() override
    {
        if (run >= 0)
            close(run);
    }
    void runon(const std::string &name)
    {
        run = open(path(name).c_str(), O_RDWR);
        ASSERT_EQ(lockrun(run, true), lockheld);
    }
};

TEST_F(locktest, changesrefusewhilearunisatwork)
{
    runon("users.bbs");
    std::string base = fs::canonical(s.dir).string() + "/users.bbs";
    for (std::vector<std::string> args : {std::vector<std::string>{"restore"},
                                          {"restore", "--force"},
                                          {"restore", "--in-place"},
                                          {"backup"},
                                          {"config", "set", "group=3"},
                                          {"config", "set", "path=other"}}) {
        SCOPED_TRACE(args.back());
        toolresult r = tool(args);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(r.err, "guardtool: " + args[0] +
                             (args[0] == "config" ? " set" : "") +
                             ": renewguard is at work on " + base +
                             " (it holds the run lock); nothing was changed: "
                             "try again when it is done\n");
        EXPECT_EQ(readfile(path("users.bbs")), users);
        EXPECT_EQ(readfile(path("config.dat")), config);
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"preview"},
                                          {"config", "show"},
                                          {"expiring", "--within", "9"},
                                          {"diff", "users.bbs", "users.bbs"}}) {
        SCOPED_TRACE(args[0]);
        EXPECT_EQ(tool(args).status, 0);
    }
}

// A new path's user base counts as well as the old one's.
TEST_F(locktest, configsetlooksatthebasethenewpathnames)
{
    runon("other/users.bbs");
    toolresult r = tool({"config", "set", "path=other"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(readfile(path("config.dat")), config);
    EXPECT_EQ(tool({"config", "set", "group=3"}).status, 0);
    EXPECT_EQ(tool({"restore"}).status, 0);
}
