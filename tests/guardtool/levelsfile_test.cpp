// guardtool.toml read into the levels, and the renewal each record then
// gets: the file's values where it names them, config.dat's elsewhere.
#include "expiry/expiry.h"
#include "guardtool/levels.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

// Reads the levels file text, as the only file of a scratch folder made
// the current one meanwhile; with text null there is no file.
static levelsresult readin(const char *text, levels &l, std::string &where)
{
    scratch s;
    if (text != nullptr)
        writefile(s.dir + "/guardtool.toml", text);
    int back = open(".", O_RDONLY | O_DIRECTORY);
    EXPECT_GE(back, 0);
    EXPECT_EQ(chdir(s.dir.c_str()), 0);
    std::string why;
    levelsresult r = readlevels(l, where, why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(fchdir(back), 0);
    close(back);
    return r;
}

TEST(readlevels, givesarecordtheentrysvaluesandconfigdatsfortherest)
{
    levels l;
    std::string where;
    ASSERT_EQ(readin("version = 1\n"
                     "[[level]]\n"
                     "security = [50, 59]\n"
                     "renew = { security = 20, credit = -5, group = 1 }\n"
                     "[[level]]\n"
                     "security = 70\n"
                     "renew = { upn = 1, dln = 2, upk = 3, dlk = 4, "
                     "edate = \"12-31-28\" }\n"
                     "[[level]]\n"
                     "security = [90, 255]\n"
                     "exempt = true\n",
                     l, where),
              levelsread);
    EXPECT_NE(where.find("/guardtool.toml"), std::string::npos) << where;
    inform n = makeconfig({});
    renewal config, first = config, second = config;
    first.security = 20;
    first.credit = -5;
    first.group = 1;
    second.uploads = 1;
    second.downloads = 2;
    second.uploadsk = 3;
    second.downloadsk = 4;
    second.subdate = "12-31-28";
    struct {
        uint16_t security;
        size_t entry; // 0: none
        renewal gets;
    } cases[] = {
        {49, 0, config},  {50, 1, first},  {59, 1, first},     {60, 0, config},
        {70, 2, second},  {71, 0, config}, {90, 3, config},    {255, 3, config},
        {256, 0, config}, {0, 0, config},  {65535, 0, config},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.security);
        USERS u = makeuser("Ann", "01-01-24");
        u.security = c.security;
        inform renew;
        const level *e = chooselevel(l, u.security, n, renew);
        ASSERT_EQ(e == nullptr ? 0 : e->number, c.entry);
        EXPECT_EQ(e != nullptr && e->exempt, c.entry == 3);
        USERS got = u;
        setrenewal(got, renew);
        EXPECT_EQ(bytesof(got), bytesof(renewedas(u, c.gets)));
    }
}

// No file and an empty file both give no entries.
TEST(readlevels, nofileoranemptyonegivesnoentries)
{
    levels l;
    l.entries.resize(1);
    std::string where = "-";
    EXPECT_EQ(readin(nullptr, l, where), levelsnone);
    EXPECT_TRUE(l.entries.empty());
    EXPECT_EQ(where, "");
    l.entries.resize(1);
    EXPECT_EQ(readin("", l, where), levelsread);
    EXPECT_TRUE(l.entries.empty());
}
