/*
 * Checks that hostpath maps a DOS path to a host path part by part, among names that differ in
 * letter case alone. An exact name wins, then the first match in byte order, and a part that
 * matches nothing stays as written.
 */
#include "records/users.h"
#include "support/fixture.h"

#include <filesystem>
#include <gtest/gtest.h>

class hostpathtest : public ::testing::Test
{
  protected:
    scratch s;
    std::string old;
    void SetUp() override
    {
        old = std::filesystem::current_path();
        std::filesystem::current_path(s.dir);
        std::filesystem::create_directories("BBS/Data");
        std::filesystem::create_directories(
            "bbs/data"); // byte order: BBS first
        writefile("BBS/Data/Users.BBS", "");
    }
    void TearDown() override
    {
        std::filesystem::current_path(old);
    }
};

TEST_F(hostpathtest, mapsdospathsontothehost)
{
    // In the second case bbs matches exactly, so the search stays under it and users.bbs keeps its
    // spelling, though the file lies in the other tree.
    struct {
        std::string dos, host;
    } cases[] = {
        {"BBS\\Data\\Users.BBS", "BBS/Data/Users.BBS"}, // as written
        {"bbs\\DATA\\users.bbs", "bbs/data/users.bbs"}, // bbs as written
        {"Bbs\\dATA\\USERS.BBS", "BBS/Data/Users.BBS"}, // first in byte order
        {"C:BBS\\Data\\users.bbs", "BBS/Data/Users.BBS"},
        {"BBS\\Data\\\\users.bbs", "BBS/Data/Users.BBS"},
        {"\\users.bbs", "/users.bbs"},
        {".\\bbs\\..\\BBS\\data\\users.bbs", "./bbs/../BBS/Data/Users.BBS"},
        {"BBS\\Missing\\users.bbs", "BBS/Missing/users.bbs"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dos);
        EXPECT_EQ(hostpath(c.dos), c.host);
    }
    std::string abs = s.dir + "/BBS/Data/Users.BBS";
    EXPECT_EQ(hostpath("D:" + s.dir + "\\bBs\\dAtA\\uSeRs.bBs"), abs);
}
