/*
 * Checks the steps from an expiry text to a renewed record, mostly with tables of texts and
 * expected results. splitdate cuts a text into parts, isexpired judges a text against a given day,
 * setrenewal puts configured values into a record, and renewuser does so for the record last read
 * from a user file. The day is passed in, so results do not depend on the clock. The file-based
 * test shares its folder, open file and records through a fixture, and has to open the file before
 * it reads.
 */
#include "expiry/expiry.h"
#include "support/fixture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

// Builds a day in the form isexpired takes, with the year counted from 1900: 2024 is stored as
// 124. The initializer goes year, day, month, so swapping the last two would still compile.
static date makedate(int year, int mon, int day)
{
    return date{static_cast<int16_t>(year - 1900), static_cast<int8_t>(day),
                static_cast<int8_t>(mon)};
}

enum outcome { expired, current, unusable };

TEST(splitdate, cutsbyposition)
{
    // The middle part is characters four and five and the last part is the final two, wherever the
    // separators are: 931231 gives 23 and 31. A text too short for that repeats its end, as 1-5
    // gives -5 twice.
    struct {
        const char *text, *t1, *t2, *t3;
    } cases[] = {
        {"12-31-93", "12", "31", "93"}, {"12/31/93", "12", "31", "93"},
        {" 1- 5-94", " 1", " 5", "94"}, {"1-15-94", "1-", "5-", "94"},
        {"12-31-9", "12", "31", "-9"},  {"1-5-94", "1-", "-9", "94"},
        {"931231", "93", "23", "31"},   {"12-31", "12", "31", "31"},
        {"1-5", "1-", "-5", "-5"},      {"12", "12", "12", "12"},
        {"7", "7", "7", "7"},           {"", "", "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        char t1[10], t2[10], t3[10];
        splitdate(c.text, t1, t2, t3);
        EXPECT_STREQ(t1, c.t1);
        EXPECT_STREQ(t2, c.t2);
        EXPECT_STREQ(t3, c.t3);
    }
}

// Two-digit years compare as they are before 2000; from 2000 on they stand
// for the year with those digits within 49 years before and 50 after today.
// A broken-down time counts its years from 1900 and its months from 0;
// the day a run compares with counts neither way.
TEST(dateof, givesthecalendardayofabrokendowntime)
{
    struct tm lt = {};
    lt.tm_year = 124;
    lt.tm_mon = 1;
    lt.tm_mday = 29;
    date d = dateof(lt);
    EXPECT_EQ(d.da_year, 2024);
    EXPECT_EQ(d.da_mon, 2);
    EXPECT_EQ(d.da_day, 29);
    // aspass takes 1900 off the full year that dateof gives, 2024 to 124, which is the form
    // makedate builds.
    EXPECT_EQ(aspass(d).da_year, 124);
}

TEST(isexpired, comparesyearmonthdaywithtoday)
{
    struct {
        const char *text;
        // The same text can change sides between the two days: 12-31-73 is past 1993's plain
        // comparison, where 73 is below 93, but in 2024 it means 2073 and is current.
        outcome in1993, in2024;
    } cases[] = {
        {"12-31-93", current, expired},   {"12/31/93", current, expired},
        {"06-15-93", expired, expired},   {"06-16-93", current, expired},
        {"06-14-93", expired, expired},   {"01-15-94", current, expired},
        {" 1- 5-94", current, expired},   {"99-99-99", current, expired},
        {"12-31-00", unusable, unusable}, {"1-15-94", current, expired},
        {"12-31-9", expired, expired},    {"1-5-94", current, expired},
        {"1/5/94", unusable, unusable},   {"931231", expired, current},
        {"12-31", expired, current},      {"1-5", expired, expired},
        {"12", expired, expired},         {"7", expired, expired},
        {"", unusable, unusable},         {"  -  -  ", unusable, unusable},
        {"--", unusable, unusable},       {"07-01-93", current, expired},
        {"05-31-93", expired, expired},   {"06-14-24", expired, expired},
        {"06-15-24", expired, expired},   {"06-16-24", expired, current},
        {"01-15-25", expired, current},   {"12-31-73", expired, current},
        {"12-31-75", expired, expired},   {"13-01-24", expired, current},
        {"-1-45-24", expired, expired},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // isexpired returns only a bool, so current and unusable both have to give false; the
        // table keeps them apart for the reader. A date equal to today counts as expired, as
        // 06-15-93 shows.
        EXPECT_EQ(isexpired(c.text, makedate(1993, 6, 15)),
                  c.in1993 == expired);
        EXPECT_EQ(isexpired(c.text, makedate(2024, 6, 15)),
                  c.in2024 == expired);
    }
}

TEST(isexpired, windowsthecenturyaroundtoday)
{
    struct {
        const char *text;
        int year;
        bool expired;
    } cases[] = {
        {"12-31-99", 2000, true},  // 1999
        {"01-01-00", 2000, false}, // 00 is unusable in any century
        {"12-31-50", 2000, false}, // 2050: the window's last year
        {"12-31-51", 2000, true},  // 1951: its first
        {"01-01-01", 2100, false}, // 2101
        {"01-01-51", 2100, true},  // 2051
    };
    // Today is 1 January of the row's year. For 2100 the window runs from 2051 to 2150, so 51 is
    // long past while 01 is a year ahead.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isexpired(c.text, makedate(c.year, 1, 1)), c.expired);
    }
}

TEST(setrenewal, storestheconvertedtextsandnothingelse)
{
    struct {
        const char *text;
        uint16_t unsigned16;
        // Signed values are cut to 16 bits before they are widened: 40000 becomes 40000 - 65536 =
        // -25536, and 70000 becomes 4464 in both types.
        int32_t signed32;
    } cases[] = {
        {"-1", 65535, -1}, {"40000", 40000, -25536}, {"70000", 4464, 4464},
        {"", 0, 0},        {"12abc", 12, 12},        {"\t15xy", 15, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        configtexts t = {c.text, c.text, c.text,     c.text, c.text,
                         c.text, c.text, "01-02-30", "."};
        USERS u = makeuser("Ann Smith", "01-01-90");
        setrenewal(u, makeconfig(t));
        renewal r = {c.unsigned16, c.signed32, c.signed32,   c.signed32,
                     c.signed32,   c.signed32, c.unsigned16, "01-02-30"};
        // Comparing whole records makes a change to any byte outside the renewal fields fail too.
        EXPECT_EQ(bytesof(u),
                  bytesof(renewedas(makeuser("Ann Smith", "01-01-90"), r)));
    }
}

TEST(setrenewal, takeseachfieldfromitsownsetting)
{
    USERS u = makeuser("Ann Smith", "01-01-90");
    // The table above gives all its numeric settings one text, so a mix-up between fields of the
    // same type would pass there. This uses the default settings instead.
    setrenewal(u, makeconfig({}));
    EXPECT_EQ(bytesof(u),
              bytesof(renewedas(makeuser("Ann Smith", "01-01-90"))));
}

class renewusertest : public ::testing::Test
{
  protected:
    scratch s;
    userfile f;
    std::vector<USERS> recs = {makeuser("Ann", "01-01-90"),
                               makeuser("Bob", "01-01-90"),
                               makeuser("Cy", "01-01-90")};
    // Call this before reading: it attaches the descriptor that the reads use and TearDown closes.
    void openas(int mode)
    {
        writefile(s.dir + "/users.bbs", userbytes(recs));
        attachusers(f, open((s.dir + "/users.bbs").c_str(), mode));
        ASSERT_GE(f.fd, 0);
    }
    void TearDown() override
    {
        close(f.fd);
    }
};

// The renewal is the record's, in memory: the pass reads it back whole,
// from the same place, while the file keeps what the run's writes put
// there (here nothing).
TEST_F(renewusertest, givestherenewalvaluesandreadsthembackwhole)
{
    openas(O_RDWR);
    USERS u;
    ASSERT_EQ(readuser(f, u), readfull);
    // The second read leaves Bob, recs[1], in u, so the renewal has a record on either side.
    ASSERT_EQ(readuser(f, u), readfull);
    // Both start away from their expected results, so a call that left either one alone would
    // fail.
    int32_t x = 1, ch = 4;
    renewuser(f, u, x, makeconfig({}), ch);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(ch, 5);
    EXPECT_EQ(bytesof(u), bytesof(renewedas(recs[1])));
    USERS back;
    // This third read has to give Bob again; if renewuser left the position after his record, it
    // would give Cy.
    ASSERT_EQ(readuser(f, back), readfull);
    EXPECT_EQ(bytesof(back), bytesof(renewedas(recs[1])));
    EXPECT_EQ(readfile(s.dir + "/users.bbs"), userbytes(recs));
}

// The stand-in written first over a date that straddles a page must be
// expired whenever the date it replaces was, on any day.
TEST(interimdate, isexpiredwhenevertheolddatewas)
{
    const char *olds[] = {"06-15-24", "12-31-93", "01-01-25", "12-31-9",
                          "1-5",      "7",        "931231",   "12/31/75",
                          " 1- 5-94", "99-99-99", "06-14-24", "-1-45-24"};
    const date days[] = {makedate(1993, 6, 15), makedate(2024, 6, 15),
                         makedate(2024, 1, 1),  makedate(2075, 12, 31),
                         makedate(2000, 1, 1),  makedate(2125, 6, 30)};
    for (const char *old : olds) {
        DATE d;
        // The filler bytes make sure the text read back comes from what interimdate sets, not from
        // memory that happened to be zero.
        memset(&d, 0x5A, sizeof d);
        interimdate(d, old);
        char text[9];
        ptext(d, text);
        EXPECT_EQ(strlen(text), 5u);
        for (const date &today : days) {
            SCOPED_TRACE(std::string(old) + " -> " + text + " in " +
                         std::to_string(today.da_year + 1900));
            if (isexpired(old, today)) {
                EXPECT_TRUE(isexpired(text, today));
            }
        }
    }
}
