#include "expiry/expiry.h"
#include "expiry/levels.h"
#include "support/fixture.h"

#include <cstring>
#include <gtest/gtest.h>

// An entry over low to high that names the fields given as NAME, TEXT
// pairs, config set's names.
static level entry(uint16_t low, uint16_t high, size_t number,
                   std::vector<std::pair<std::string, std::string>> fields,
                   bool exempt = false)
{
    level e;
    e.low = low;
    e.high = high;
    e.exempt = exempt;
    e.number = number;
    for (const auto &[name, text] : fields) {
        size_t i = 0;
        while (i < renewalcount && name != renewalfieldlist[i].config)
            i++;
        EXPECT_LT(i, renewalcount) << name;
        EXPECT_TRUE(i < renewalcount && namefield(e, i, text)) << name;
    }
    return e;
}

// The entries in an order other than by range, as a file may give them.
static levels sample()
{
    levels l;
    l.entries = {
        entry(90, 255, 1, {}, true),
        entry(50, 59, 2, {{"security", "20"}, {"credit", "0"}, {"group", "1"}}),
        entry(70, 70, 3, {{"security", "50"}, {"edate", "12-31-28"}}),
        entry(65535, 65535, 4,
              {{"credit", "-32768"},
               {"upn", "32767"},
               {"dln", "-1"},
               {"upk", "0"},
               {"dlk", "9"}}),
    };
    size_t a = 0, b = 0;
    EXPECT_TRUE(sortlevels(l, a, b));
    return l;
}

// Each level in and out of each range and at its edges gets its entry's
// values, config.dat's for the fields the entry does not name, and no
// other byte changes.
TEST(chooselevel, givestheentrysvaluesandconfigdatsfortherest)
{
    levels l = sample();
    inform n = makeconfig({});
    renewal config; // what config.dat gives
    renewal first = config, third = config, fourth = config;
    first.security = 20;
    first.credit = 0;
    first.group = 1;
    third.security = 50;
    third.subdate = "12-31-28";
    fourth.credit = -32768;
    fourth.uploads = 32767;
    fourth.downloads = -1;
    fourth.uploadsk = 0;
    fourth.downloadsk = 9;
    struct {
        uint16_t security;
        size_t entry; // 0: none
        bool exempt;
        renewal gets;
    } cases[] = {
        {0, 0, false, config},     {49, 0, false, config},
        {50, 2, false, first},     {55, 2, false, first},
        {59, 2, false, first},     {60, 0, false, config},
        {69, 0, false, config},    {70, 3, false, third},
        {71, 0, false, config},    {89, 0, false, config},
        {90, 1, true, config},     {255, 1, true, config},
        {256, 0, false, config},   {65534, 0, false, config},
        {65535, 4, false, fourth},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.security);
        inform renew;
        memset(&renew, 0x5A, sizeof renew);
        const level *e = chooselevel(l, c.security, n, renew);
        ASSERT_EQ(e == nullptr ? 0 : e->number, c.entry);
        EXPECT_EQ(e != nullptr && e->exempt, c.exempt);
        USERS u = makeuser("Ann", "01-01-24");
        u.security = c.security;
        USERS got = u;
        setrenewal(got, renew);
        USERS want = renewedas(u, c.gets);
        EXPECT_EQ(bytesof(got), bytesof(want));
        EXPECT_EQ(fieldtext(renew.path), fieldtext(n.path));
    }
}

// With no entries every level gets config.dat's values, byte for byte.
TEST(chooselevel, noentriesgiveconfigdat)
{
    levels l;
    inform n = makeconfig({});
    for (uint16_t s : {uint16_t{0}, uint16_t{50}, uint16_t{65535}}) {
        SCOPED_TRACE(s);
        inform renew;
        memset(&renew, 0x5A, sizeof renew);
        EXPECT_EQ(chooselevel(l, s, n, renew), nullptr);
        EXPECT_EQ(bytesof(renew), bytesof(n));
    }
}

// Two entries that cover one level are found, however they are given.
TEST(sortlevels, findsthefirsttwothatoverlap)
{
    struct {
        std::vector<std::pair<uint16_t, uint16_t>> ranges;
        bool apart;
        size_t a, b; // numbers of the two, when not apart
    } cases[] = {
        {{}, true, 0, 0},
        {{{50, 59}, {60, 70}}, true, 0, 0},
        {{{60, 70}, {50, 59}, {0, 0}, {65535, 65535}}, true, 0, 0},
        {{{50, 59}, {59, 60}}, false, 1, 2},
        {{{59, 60}, {50, 59}}, false, 2, 1},
        {{{10, 20}, {30, 40}, {12, 12}}, false, 1, 3},
        {{{0, 65535}, {7, 7}}, false, 1, 2},
        {{{5, 5}, {5, 5}}, false, 1, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.ranges));
        levels l;
        for (const auto &[low, high] : c.ranges)
            l.entries.push_back(entry(low, high, l.entries.size() + 1, {}));
        size_t a = 99, b = 99;
        ASSERT_EQ(sortlevels(l, a, b), c.apart);
        if (c.apart)
            continue;
        EXPECT_EQ(l.entries[a].number, c.a);
        EXPECT_EQ(l.entries[b].number, c.b);
    }
}

// A text that leaves no room for the field's zero byte is not set.
TEST(namefield, refusesatextlongerthanthefield)
{
    level e;
    EXPECT_FALSE(namefield(e, 0, std::string(10, '1')));
    EXPECT_FALSE(e.names[0]);
    EXPECT_TRUE(namefield(e, 0, std::string(9, '1')));
    EXPECT_TRUE(e.names[0]);
}
