// sample: a sample BBS that the same arguments always give byte for byte.
#include "guardtool/tool.h"

#include <filesystem>
#include <regex>

namespace fs = std::filesystem;

TEST_F(tooltest, samplewritesthesamebbsforthesamearguments)
{
    // The folder is at index 1 and the seed at index 5. The later runs change them by overwriting
    // those places, so an option put in front would shift both.
    std::vector<std::string> args = {"sample", "a", "--users", "300",
                                     "--seed", "7", "--date",  "2024-06-15"};
    toolresult r = tool(args);
    ASSERT_EQ(r.status, 0);
    // A record is 1016 bytes, so 300 users come to 300 * 1016 = 304800.
    EXPECT_EQ(r.out, "Wrote a sample BBS to " + fs::canonical(s.dir).string() +
                         "/a: config.dat and users.bbs of 300 users (304800 "
                         "bytes)\n");
    args[1] = "b";
    ASSERT_EQ(tool(args).status, 0);
    std::string users = readfile(path("a/users.bbs"));
    EXPECT_EQ(users.size(), 300u * 1016);
    EXPECT_EQ(readfile(path("b/users.bbs")), users);
    EXPECT_EQ(readfile(path("b/config.dat")), readfile(path("a/config.dat")));
    EXPECT_EQ(listing(path("a")),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
    args[1] = "c";
    args[5] = "8";
    ASSERT_EQ(tool(args).status, 0);
    EXPECT_NE(readfile(path("c/users.bbs")), users);

    // record 0 is the operator's, and current for ten years
    USERS u;
    // Copied out rather than cast, because the bytes of a string need not be aligned for a USERS.
    memcpy(&u, users.data(), sizeof u);
    char name[36], date[9];
    ptext(u.name, name);
    ptext(u.subdate, date);
    EXPECT_STREQ(name, "Sysop");
    // This is 3650 days after 2024-06-15: the leap days of 2028 and 2032 leave it two days short
    // of 06-15-34.
    EXPECT_STREQ(date, "06-13-34");
}

TEST_F(tooltest, asampleisamixthatarunrenewsaboutathirdof)
{
    ASSERT_EQ(tool({"sample", "bbs", "--users", "600"}).status, 0);
    o.dir = path("bbs");
    toolresult r = tool({"preview"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    // The match keeps iterators into r.out, so r has to outlive m. The closing $ makes the counts
    // the last line of the output.
    ASSERT_TRUE(std::regex_search(
        r.out, m,
        std::regex("600 records: ([0-9]+) would renew, ([0-9]+) current, "
                   "([0-9]+) unusable\n$")))
        << r.out;
    // The 600 records are expected to split into a third, a half and a sixth, each with a leeway
    // of 40, so 160 to 240 renewals pass.
    EXPECT_NEAR(std::stoi(m[1]), 200, 40);
    EXPECT_NEAR(std::stoi(m[2]), 300, 40);
    EXPECT_NEAR(std::stoi(m[3]), 100, 40);
}

TEST_F(tooltest, samplerefusesbadargumentsandarealbbs)
{
    writefile(path("users.bbs"), "real");
    // Each of the two numbers is one past the largest accepted value, which pins the limits
    // exactly.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sample"},
         "guardtool: sample: DIR is required; see guardtool "
         "sample --help\n"},
        {{"sample", "x", "--users", "10000001"},
         "guardtool: sample: --users: 10000001 is out of range: give 0 to "
         "10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--seed", "4294967296"},
         "guardtool: sample: --seed: 4294967296 is out of range: give 0 to "
         "4294967295; see guardtool sample --help\n"},
        {{"sample", "."},
         "guardtool: sample: . already holds a config.dat "
         "or users.bbs; a sample goes only into a new "
         "folder\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        expectrefused(tool(c.args), c.err);
        // Checked after each refusal, so that a folder x left behind fails the case that made it.
        EXPECT_EQ(listing(s.dir), std::vector<std::string>{"users.bbs"});
    }
    EXPECT_EQ(readfile(path("users.bbs")), "real");
}

// DIR is made with every folder above it that is missing.
TEST_F(tooltest, samplemakesthefoldersonthewaytoit)
{
    toolresult r = tool({"sample", "x/y/z", "--users", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(path("x/y/z")),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
    // A plain file stands where a parent folder is needed, so y cannot be made under it.
    writefile(path("file"), "");
    r = tool({"sample", "file/y"});
    expectrefused(r, "guardtool: sample: file/y: " + errtext(ENOTDIR) + "\n");
}

// The new folder's name must last a power cut before the files go in it:
// a flush of the folder that holds it that fails stops the sample.
TEST_F(tooltest, asamplestopswhenitsnewfoldercannotbeflushed)
{
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=fsync",
             "FAULT_FILE=" + fs::path(s.dir).filename().string()};
    expectrefused(tool({"sample", "new", "--users", "10"}),
                  "guardtool: sample: new: " + errtext(EIO) + "\n");
    // Listing a missing folder throws, so this also shows that new had been made before the flush
    // failed.
    EXPECT_EQ(listing(path("new")), std::vector<std::string>{});
}
