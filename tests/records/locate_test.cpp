/*
 * Checks how DOS paths are mapped onto a case-sensitive host tree, which symbolic links the lookup
 * follows, and whether an open file is still the one its name leads to. The tests build their
 * files in a scratch folder, pass its descriptor as the base for relative paths and read the
 * outcome from one shared result. That result also feeds openlocated, so a lookup has to succeed
 * before the open that uses it.
 */
#include "records/locate.h"
#include "support/fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace fs = std::filesystem;

class locatetest : public ::testing::Test
{
  protected:
    scratch s;
    int base = -1;
    located at;
    void SetUp() override
    {
        base = open(s.dir.c_str(), O_PATH | O_DIRECTORY);
        fs::create_directories(s.dir + "/BBS/Data");
        fs::create_directories(s.dir + "/bbs/data"); // byte order: BBS first
        writefile(s.dir + "/BBS/Data/Users.BBS", "");
    }
    void TearDown() override
    {
        release(at);
        close(base);
    }
    std::string path(const std::string &name) const
    {
        return s.dir + "/" + name;
    }
    // A link at name to target, owned by uid.
    void link(const std::string &target, const std::string &name, uid_t uid)
    {
        // The target is stored as given, so a relative one such as "rootfile" is resolved from the
        // folder that holds the link.
        fs::create_symlink(target, path(name));
        ASSERT_EQ(lchown(path(name).c_str(), uid, uid), 0);
    }
};

TEST_F(locatetest, mapsdospathsontothehost)
{
    struct {
        std::string dos, path;
        bool exists;
    } cases[] = {
        {"BBS\\Data\\Users.BBS", "BBS/Data/Users.BBS", true},  // as written
        {"bbs\\DATA\\users.bbs", "bbs/data/users.bbs", false}, // bbs exists
        {"Bbs\\dATA\\USERS.BBS", "BBS/Data/Users.BBS", true},  // first in order
        {"C:BBS\\Data\\users.bbs", "BBS/Data/Users.BBS", true},
        {"BBS\\Data\\\\users.bbs", "BBS/Data/Users.BBS", true},
        {".\\bbs\\..\\BBS\\data\\users.bbs", "BBS/Data/Users.BBS", true},
        {"BBS\\Data\\missing.bbs", "BBS/Data/missing.bbs", false},
        {"..\\" + fs::path(s.dir).filename().string() + "\\BBS\\Data\\x",
         "../" + fs::path(s.dir).filename().string() + "/BBS/Data/x", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dos);
        ASSERT_TRUE(locate(base, c.dos, at)) << strerror(errno);
        EXPECT_EQ(at.path, c.path);
        EXPECT_EQ(at.exists, c.exists);
    }
    ASSERT_TRUE(locate(base, "D:" + s.dir + "\\bBs\\dAtA\\uSeRs.bBs", at));
    EXPECT_EQ(at.path, s.dir + "/BBS/Data/Users.BBS");
    // A missing folder fails the lookup, while a missing last part, as in missing.bbs above,
    // succeeds with exists false.
    EXPECT_FALSE(locate(base, "BBS\\Missing\\users.bbs", at));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(locate(base, "BBS\\Data\\Users.BBS\\x", at));
    EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(locatetest, tellsanameofmanycasesapart)
{
    fs::create_directories(path("Other/DATA"));
    fs::create_directories(path("Other/Data"));
    // No entry is spelled data, so both match and DATA is taken, 'A' (65) sorting before 'a' (97).
    ASSERT_TRUE(locate(base, "other\\data\\users.bbs", at));
    EXPECT_EQ(at.path, "Other/DATA/users.bbs");
    ASSERT_EQ(at.ambiguous.size(), 1u);
    EXPECT_EQ(at.ambiguous[0].folder, "Other");
    EXPECT_EQ(at.ambiguous[0].taken, "DATA");
    EXPECT_EQ(at.ambiguous[0].matches,
              (std::vector<std::string>{"DATA", "Data"}));
    ASSERT_TRUE(locate(base, "Other\\Data\\users.bbs", at)); // one exactly
    EXPECT_TRUE(at.ambiguous.empty());
}

// A link is followed when its owner is the user looking, or owns what it
// leads to; never when someone else planted it over another's file.
TEST_F(locatetest, followsonlylinksthatcannotturnonanotherfile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of other users need root to make";
    writefile(path("rootfile"), "root's");
    writefile(path("theirs"), "theirs");
    ASSERT_EQ(chown(path("theirs").c_str(), 1234, 1234), 0);
    fs::create_directories(path("rootdir"));
    link("rootfile", "own", 0);
    link("theirs", "match", 1234);
    link("rootfile", "planted", 1234);
    link("planted", "chain", 1234);   // its target is theirs; it is not
    link("rootdir", "dirlink", 1234); // a folder on the way
    // There is no target whose owner could match 1234, so this link is refused with EPERM, not
    // reported missing.
    link("nowhere", "dangling", 1234);
    // refused names the link that stopped the lookup, not the one asked for: chain and planted
    // both belong to 1234, so chain is followed, and planted, which leads to user 0's file, is
    // refused.
    struct {
        const char *dos;
        bool followed;
        const char *path, *refused;
    } cases[] = {
        {"own", true, "rootfile", ""},
        {"match", true, "theirs", ""},
        {"planted", false, "", "planted"},
        {"chain", false, "", "planted"},
        {"dirlink\\users.bbs", false, "", "dirlink"},
        {"dangling", false, "", "dangling"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dos);
        EXPECT_EQ(locate(base, c.dos, at), c.followed);
        if (c.followed) {
            EXPECT_EQ(at.path, c.path);
            EXPECT_TRUE(at.exists);
        } else {
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(at.refused, c.refused);
            EXPECT_EQ(at.refusedowner, 1234u);
        }
    }
    ASSERT_FALSE(locate(base, "planted", at));
    EXPECT_EQ(at.targetowner, 0u);
}

TEST_F(locatetest, opensthefilefoundandnolinkputinitsplace)
{
    ASSERT_TRUE(locate(base, "bbs\\data\\users.bbs", at));
    writefile(path("target"), "x");
    fs::create_symlink(path("target"), path("BBS/Data/Users.BBS.new"));
    fs::rename(path("BBS/Data/Users.BBS.new"), path("bbs/data/users.bbs"));
    // ELOOP is what open gives for a link under O_NOFOLLOW; the link's target exists, so following
    // it would have opened a file.
    EXPECT_EQ(openlocated(at, O_RDONLY), -1); // it was not there when found
    EXPECT_EQ(errno, ELOOP);
}

TEST_F(locatetest, reachesfoldersdeeperthanapathcanname)
{
    // A duplicate, because the loop closes dir at each level while locate and TearDown still need
    // base.
    int dir = dup(base);
    std::string dos;
    for (int depth = 0; depth < 40; depth++) {
        // 40 names of 200 characters, each with a separator, make 8040, past the 4096 of PATH_MAX,
        // so the tree is built folder by folder through descriptors.
        std::string name(200, static_cast<char>('a' + depth % 26));
        ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
        int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
        close(dir);
        dir = next;
        dos += name + "\\";
    }
    int fd = openat(dir, "users.bbs", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    close(dir);
    ASSERT_GT(dos.size(), 4096u);
    ASSERT_TRUE(locate(base, dos + "USERS.BBS", at)) << strerror(errno);
    EXPECT_TRUE(at.exists);
    fd = openlocated(at, O_RDONLY);
    EXPECT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(stillnames(fd, base, dos + "users.bbs"));
    close(fd);
}

TEST_F(locatetest, tellsafilereplacedunderitsname)
{
    ASSERT_TRUE(locate(base, "BBS\\Data\\Users.BBS", at));
    int fd = openlocated(at, O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(stillnames(fd, base, "Bbs\\data\\USERS.BBS"));
    // As empty as the file it replaces, so the contents cannot tell the two apart; fd keeps the
    // old file alive after the rename.
    writefile(path("new"), "");
    fs::rename(path("new"), path("BBS/Data/Users.BBS"));
    EXPECT_FALSE(stillnames(fd, base, "BBS\\Data\\Users.BBS"));
    close(fd);
}
