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
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "guardtool: preview: renewguard run by this user "
                         "could not open " +
                             base + " for writing: " + why +
                             " (it would stop with status 1)\n");
        r = nobody ? asnobody({"config", "show"}) : tool({"config", "show"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("user base " + base + ": not usable: " + why +
                             " (renewguard would stop with status 1)\n"),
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
}
