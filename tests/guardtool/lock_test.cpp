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
    std::vector<std::string> before = listing(s.dir);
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
                             ": a run, an undo or an in-place restore is at "
                             "work on " +
                             base +
                             " (it holds the run lock); nothing was changed: "
                             "try again when it is done\n");
        EXPECT_EQ(readfile(path("users.bbs")), users);
        EXPECT_EQ(readfile(path("config.dat")), config);
        EXPECT_EQ(listing(s.dir), before);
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

static std::string filled(std::string s, const std::string &base, pid_t pid)
{
    for (size_t at; (at = s.find("BASE")) != std::string::npos;)
        s.replace(at, 4, base);
    for (size_t at; (at = s.find("PID")) != std::string::npos;)
        s.replace(at, 3, std::to_string(pid));
    return s;
}

// Whoever holds the run lock, or a lock over it, is named as the kernel
// tells it: a write lock of that byte alone is a run, an undo or an
// in-place restore, a read lock a restore, a backup or a config set, and
// any other lock another program's, with its process where the kernel
// gives one. What would take the lock refuses, and says so; a preview
// warns and lists.
TEST_F(locktest, sayswhichkindofholderitmet)
{
    std::string base = fs::canonical(s.dir).string() + "/users.bbs";
    const std::string busy = "Another run or a restore is using Users.BBS; "
                             "nothing was changed\n";
    struct {
        const char *what, *kind;
        std::string who, runsays;
        bool shared; // a read lock, which the readers' read locks share
    } holders[] = {
        {"run", "ofd",
         "a run, an undo or an in-place restore is at work on BASE (it holds "
         "the run lock)",
         busy + "The run lock is held by a run, an undo or an in-place "
                "restore\n",
         false},
        {"run", "ofd-read",
         "a restore, a backup or a config set is at work on BASE (it holds "
         "the run lock)",
         busy + "The run lock is held by a restore, a backup or a config "
                "set\n",
         true},
        {"all", "posix",
         "another program (process PID) holds a lock over the whole of BASE",
         "Another program (process PID) holds a lock over the whole of "
         "Users.BBS; nothing was changed\n",
         false},
        {"all", "ofd", "another program holds a lock over the whole of BASE",
         "Another program holds a lock over the whole of Users.BBS; nothing "
         "was changed\n",
         false},
    };
    for (const auto &h : holders) {
        SCOPED_TRACE(std::string(h.what) + " " + h.kind);
        heldlock l(path("users.bbs"), h.what, h.kind);
        std::string who = filled(h.who, base, l.pid);
        toolresult r = tool({"run", "--no-backup"});
        EXPECT_EQ(r.status, 75);
        std::string says = filled(h.runsays, base, l.pid);
        std::string err;
        for (size_t at = 0, nl; (nl = says.find('\n', at)) != std::string::npos;
             at = nl + 1)
            err += "guardtool: run: " + says.substr(at, nl + 1 - at);
        EXPECT_EQ(r.err, err);
        o.args = {};
        runresult g = runprogram(RENEWGUARD_BIN, o);
        EXPECT_EQ(g.status, 1);
        EXPECT_EQ(g.out, "\n" + says);
        r = tool({"preview"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.rfind("guardtool: warning: preview: " + who +
                                  ": a run now would refuse to start\n",
                              0),
                  0u)
            << r.err;
        EXPECT_NE(r.out.find("1 would renew"), std::string::npos) << r.out;
        r = tool({"config", "show"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("user base " + base +
                             ": not usable now: " + filled(h.who, "it", l.pid) +
                             " (renewguard would stop there with status 1)\n"),
                  std::string::npos)
            << r.out;
        // last: a restore beside a reader puts a new file in place
        for (std::vector<std::string> args :
             {std::vector<std::string>{"restore", "--in-place"},
              {"backup"},
              {"config", "set", "group=3"},
              {"restore", "--even-if-open"}}) {
            SCOPED_TRACE(args.back());
            bool writes = args.size() > 1 && args[1] == "--in-place";
            r = tool(args);
            if (h.shared && !writes) {
                EXPECT_EQ(r.status, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 75);
            EXPECT_EQ(r.err, "guardtool: " + args[0] +
                                 (args[0] == "config" ? " set" : "") + ": " +
                                 who +
                                 "; nothing was changed: try again when it "
                                 "is done\n");
        }
        EXPECT_EQ(readfile(path("users.bbs")), users);
    }
}
