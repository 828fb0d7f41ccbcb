// Every path guardtool opens keeps the rule of the run, whoever put what
// in its place: a link of the BBS user's is not followed to a file of
// root's, a FIFO, a folder or a device is refused without an open that
// could wait, and a file is read or appended to only under its one name.
#include "guardtool/tool.h"

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

constexpr uid_t bbsuser = 65534; // the owner of the BBS folder: nobody

// A link at p to target that the BBS's user made.
static void plant(const std::string &p, const std::string &target)
{
    fs::create_symlink(target, p);
    ASSERT_EQ(lchown(p.c_str(), bbsuser, bbsuser), 0);
}

class pathtest : public tooltest
{
  protected:
    std::string here, users, secret, secretbytes;
    std::vector<std::string> names;
    void SetUp() override
    {
        tooltest::SetUp();
        if (geteuid() != 0)
            GTEST_SKIP() << "not root: cannot give files another owner";
        setup({makeuser("Ann", "01-01-24"), makeuser("Bo", "12-31-29")});
        users = readfile(path("users.bbs"));
        here = fs::canonical(s.dir).string();
        // a file only root may read, of the user base's length
        fs::create_directories(path("root"));
        ASSERT_EQ(chmod(path("root").c_str(), 0700), 0);
        secret = path("root/secret.bin");
        secretbytes = std::string(users.size(), 's');
        writefile(secret, secretbytes);
        ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
        for (const char *name : {"", "/config.dat", "/users.bbs"})
            ASSERT_EQ(chown((s.dir + name).c_str(), bbsuser, bbsuser), 0);
        names = listing(s.dir);
    }
    // Nothing was changed: not the user base, not root's file, and no
    // file came or went but the one put in place.
    void untouched(const std::string &put)
    {
        EXPECT_EQ(readfile(path("users.bbs")), users);
        EXPECT_EQ(readfile(secret), secretbytes);
        std::vector<std::string> now = names;
        if (!put.empty())
            now.push_back(put);
        std::sort(now.begin(), now.end());
        EXPECT_EQ(listing(s.dir), now);
    }
};

// What a BBS user may put where guardtool looks for a file, and what
// guardtool then says after the name.
struct standin {
    const char *what;
    // puts it at p, in the folder of p, where secret is root's file
    std::function<void(const std::string &p, const std::string &secret)> put;
    std::string said; // after the name; HERE is the folder
};

static std::string filled(std::string s, const std::string &here)
{
    for (size_t at; (at = s.find("HERE")) != std::string::npos;)
        s.replace(at, 4, here);
    return s;
}

static std::vector<standin> standins(const std::string &name)
{
    std::string refused = " belongs to user 65534 and leads to a file of "
                          "user 0; renewguard does not follow such a link, "
                          "and guardtool touched nothing";
    return {
        {"a link to root's file",
         [](const std::string &p, const std::string &secret) {
             plant(p, secret);
         },
         ": the link HERE/" + name + refused},
        {"a link to a link to root's file",
         [](const std::string &p, const std::string &secret) {
             plant(fs::path(p).parent_path() / "hop", secret);
             plant(p, "hop");
         },
         ": the link HERE/hop" + refused},
        {"a FIFO",
         [](const std::string &p, const std::string &) {
             ASSERT_EQ(mkfifo(p.c_str(), 0666), 0);
         },
         " is a FIFO, not a file"},
        {"a folder",
         [](const std::string &p, const std::string &) {
             fs::create_directory(p);
         },
         " is a folder, not a file"},
        {"root's file under a second name",
         [](const std::string &p, const std::string &secret) {
             ASSERT_EQ(link(secret.c_str(), p.c_str()), 0);
         },
         " has 2 names (hard links): one may be a link planted to another "
         "user's file, so it is not opened"},
        {"a link of root's to a device",
         [](const std::string &p, const std::string &) {
             fs::create_symlink("/dev/zero", p);
         },
         " leads to /dev/zero, which is a character device, not a file"},
        {"a cycle of links",
         [](const std::string &p, const std::string &) {
             plant(p, "hop");
             plant(fs::path(p).parent_path() / "hop", fs::path(p).filename());
         },
         ": " + errtext(ELOOP)},
    };
}

// The run's --log, a backup named to restore and a file to compare, with
// each stand-in: the command refuses with status 2 before it changes
// anything, and never waits.
TEST_F(pathtest, refuseswhataBBSusercanputinplaceofafile)
{
    const std::string bak = "users.bbs.20991231-235959.bak";
    struct {
        std::vector<std::string> args;
        std::string name, sub;
    } commands[] = {
        {{"run", "--log", "renew.log"}, "renew.log", "run"},
        {{"restore", ".", bak}, bak, "restore"},
        {{"diff", bak, "users.bbs"}, bak, "diff"},
    };
    for (const auto &c : commands) {
        for (const standin &w : standins(c.name)) {
            // a user base may have more names, and diff compares them
            if (c.sub == "diff" && w.said.find("names") != std::string::npos)
                continue;
            SCOPED_TRACE(c.sub + " with " + w.what);
            w.put(path(c.name), secret);
            expectrefused(timed(c.args), "guardtool: " + c.sub + ": " + c.name +
                                             filled(w.said, here) + "\n");
            std::error_code ec;
            fs::remove(path("hop"), ec);
            untouched(c.name);
            fs::remove(path(c.name));
        }
    }
}

// A link is still followed where it cannot turn a run against another's
// file: the BBS user's link to the BBS user's own file.
TEST_F(pathtest, followsalinktoafileofitsownowner)
{
    writefile(path("logs.txt"), "before\n");
    ASSERT_EQ(chown(path("logs.txt").c_str(), bbsuser, bbsuser), 0);
    plant(path("renew.log"), "logs.txt");
    toolresult r = timed({"run", "--no-backup", "--log", "renew.log"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string log = readfile(path("logs.txt"));
    EXPECT_EQ(log.rfind("before\n", 0), 0u);
    EXPECT_NE(log.find(" renewed record 0 \"Ann\""), std::string::npos) << log;
    EXPECT_TRUE(fs::is_symlink(path("renew.log")));
}

// config.dat or the user base that is no file: preview refuses, as the
// run would, and never waits; config show gives it as its verdict.
TEST_F(pathtest, saysthatconfigdatortheuserbaseisnofile)
{
    const std::string stop = " (renewguard would stop there with status 1)";
    struct {
        const char *name;
        std::function<void(const std::string &)> put; // at this path
        std::string err, verdict;
    } cases[] = {
        {"config.dat", [](const std::string &p) { fs::create_directory(p); },
         "preview: config.dat in HERE is a folder, not a file" + stop,
         "config.dat: not usable: config.dat in HERE is a folder, not a "
         "file" +
             stop},
        {"config.dat",
         [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "preview: config.dat in HERE is a FIFO, not a file" + stop,
         "config.dat: not usable: config.dat in HERE is a FIFO, not a file" +
             stop},
        {"config.dat",
         [](const std::string &p) { fs::create_symlink("/dev/zero", p); },
         "preview: config.dat in HERE leads to /dev/zero, which is a "
         "character device, not a file" +
             stop,
         "config.dat: not usable: config.dat in HERE leads to /dev/zero, "
         "which is a character device, not a file" +
             stop},
        {"users.bbs",
         [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         "preview: the user base does not resolve: config.dat names "
         ".\\users.bbs, looked for as HERE/users.bbs: it is a FIFO, not a "
         "file (renewguard would stop there with status 1)",
         "user base HERE/users.bbs: not usable: it is a FIFO, not a file "
         "(renewguard would stop there with status 1)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        fs::rename(path(c.name), path("saved"));
        c.put(path(c.name));
        toolresult r = timed({"preview"});
        expectrefused(r, "guardtool: " + filled(c.err, here) + "\n");
        r = timed({"config", "show"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(filled(c.verdict, here) + "\n"), std::string::npos)
            << r.out;
        fs::remove(path(c.name));
        fs::rename(path("saved"), path(c.name));
        untouched("");
    }
}

// The folder given as DIR, or one on the way to it, keeps the rule too:
// the BBS user's link to a folder of root's is not entered, nor is a
// sample written through it.
TEST_F(pathtest, entersnofolderthroughalinkplanted)
{
    fs::create_directories(path("root/bbs"));
    fs::copy(path("config.dat"), path("root/bbs/config.dat"));
    fs::copy(path("users.bbs"), path("root/bbs/users.bbs"));
    plant(path("bbs"), path("root/bbs"));
    std::string refused = ": the link " + here +
                          "/bbs belongs to user 65534 and leads to a file of "
                          "user 0; renewguard does not follow such a link, "
                          "and guardtool touched nothing\n";
    for (std::vector<std::string> args :
         {std::vector<std::string>{"run", "bbs"},
          {"backup", "bbs"},
          {"preview", "bbs"},
          {"config", "set", "bbs", "group=3"}}) {
        SCOPED_TRACE(args[0]);
        toolresult r = timed(args);
        EXPECT_EQ(r.status, args[0] == "run" ? 1 : 2);
        EXPECT_EQ(r.err, "guardtool: bbs" + refused);
    }
    expectrefused(timed({"sample", "bbs/new"}),
                  "guardtool: sample: bbs/new" + refused);
    EXPECT_EQ(listing(path("root/bbs")),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
    EXPECT_EQ(readfile(path("root/bbs/users.bbs")), users);
    untouched("bbs");
}

// A link put in place of a file between its lookup and its open, as
// another program may swap one in: the open is refused and root's file,
// a user base with a user to renew, is not written. The log and
// config.dat must have one name; the user base may have more, so only a
// symbolic link is swapped in for it.
TEST_F(pathtest, refusesalinkswappedinbetweenthelookupandtheopen)
{
    secretbytes = userbytes({makeuser("Root", "01-01-24")});
    writefile(secret, secretbytes);
    const std::string twonames = " has 2 names (hard links): one may be a "
                                 "link planted to another user's file, so "
                                 "it is not opened\n";
    const std::string nousers = "Error Opening Users.BBS";
    const std::vector<std::string> logged = {"run", "--log", "renew.log"},
                                   run = {"run", "--no-backup"}, none;
    struct {
        std::vector<std::string> args; // guardtool's; none: renewguard
        const char *file, *mode;
        int status;
        std::string said; // in standard error, or on standard output
    } cases[] = {
        {logged, "renew.log", "hardlink", 2, "run: renew.log" + twonames},
        {logged, "renew.log", "symlink", 2,
         "run: renew.log: " + errtext(ELOOP) + "\n"},
        {run, "config.dat", "hardlink", 1, "run: config.dat" + twonames},
        {run, "users.bbs", "symlink", 1, nousers},
        {none, "config.dat", "hardlink", 1, "config.dat" + twonames},
        {none, "users.bbs", "symlink", 1, nousers},
    };
    o.preload = {FAULTINJECT_LIB};
    for (const auto &c : cases) {
        const char *prog = c.args.empty() ? RENEWGUARD_BIN : GUARDTOOL_BIN;
        SCOPED_TRACE(std::string(prog) + " " + c.file + " " + c.mode);
        bool log = c.file == std::string("renew.log"); // made by the run
        std::string saved = log ? "" : readfile(path(c.file));
        o.env = {"FAULT_CALL=open", std::string("FAULT_FILE=") + c.file,
                 std::string("FAULT_MODE=") + c.mode, "FAULT_TARGET=" + secret};
        o.args = c.args;
        toolresult r = runwitherr(prog, o);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE((r.err + r.out).find(c.said), std::string::npos)
            << r.err << r.out;
        EXPECT_TRUE(readfile(secret) == secretbytes) << "root's file written";
        struct stat st;
        ASSERT_EQ(lstat(path(c.file).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode) || st.st_nlink == 2); // swapped in
        fs::remove(path(c.file));
        if (!log) {
            writefile(path(c.file), saved);
            ASSERT_EQ(chown(path(c.file).c_str(), bbsuser, bbsuser), 0);
        }
        untouched("");
    }
}
