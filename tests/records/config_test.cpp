/*
 * Checks how text turns into 16-bit numbers, how fixed-width character fields turn into strings,
 * and how loadconfig fills an inform from config.dat. The loadconfig tests run inside a scratch
 * directory, because loadconfig is given no path and looks in the working directory. Their load
 * helper zeroes the struct first, so a byte the loader leaves alone shows up as zero.
 */
#include "records/inform.h"
#include "support/fixture.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

TEST(textnumber, convertsasthe16bitfieldsstoreit)
{
    // Values past 16 bits wrap modulo 65536: 40000 - 65536 = -25536, and 99999 - 2 * 65536 =
    // -31073. The "\xA0" literal is split because the hex escape would otherwise take in the 5.
    struct {
        const char *text;
        int16_t value;
    } cases[] = {
        {"  42", 42},
        {"\t\r\n 9", 9},
        {"\v\f7", 7},
        {"000012", 12},
        {"+12x", 12},
        {"12 34", 12},
        {"-7", -7},
        {"32767", 32767},
        {"32768", -32768},
        {"40000", -25536},
        {"-40000", 25536},
        {"65535", -1},
        {"65536", 0},
        {"70000", 4464},
        {"99999", -31073},
        {"- 5", 0},
        {"+-5", 0},
        {"", 0},
        {"abc", 0},
        {"\xA0"
         "5",
         0},
        {"12abc", 12},
        {"-1", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(textnumber(c.text), c.value);
    }
}

TEST(fieldtext, endsatthezeroorthefieldsend)
{
    char withzero[10] = {'1', '2', '\0', '9', '9', '9', '9', '9', '9', '9'};
    // With no zero in it, the ten-byte length is all that ends this one.
    char full[10] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', '0'};
    EXPECT_EQ(fieldtext(withzero), "12");
    EXPECT_EQ(fieldtext(full), "1234567890");
}

class loadconfigtest : public ::testing::Test
{
  protected:
    scratch s;
    std::string old;
    void SetUp() override
    {
        old = std::filesystem::current_path();
        std::filesystem::current_path(s.dir);
    }
    // Leaves the scratch directory before s is destroyed, which happens after TearDown.
    void TearDown() override
    {
        std::filesystem::current_path(old);
    }
    inform load(bool expected = true)
    {
        inform n;
        memset(&n, 0, sizeof n);
        EXPECT_EQ(loadconfig(n), expected);
        return n;
    }
};

TEST_F(loadconfigtest, takesthefirst180bytes)
{
    inform want = makeconfig({});
    writefile("config.dat", bytesof(want) + "trailing bytes");
    EXPECT_EQ(bytesof(load()), bytesof(want));
}

TEST_F(loadconfigtest, ashortfilefillsthestartandleavestherestzero)
{
    std::string bytes = bytesof(makeconfig({}));
    writefile("config.dat", bytes.substr(0, 100));
    std::string got = bytesof(load());
    EXPECT_EQ(got.substr(0, 100), bytes.substr(0, 100));
    // 180 bytes less the 100 in the file leaves 80 untouched.
    EXPECT_EQ(got.substr(100), std::string(80, '\0'));
    writefile("config.dat", "");
    EXPECT_EQ(bytesof(load()), std::string(180, '\0'));
}

TEST_F(loadconfigtest, findsthenameinanylettercase)
{
    writefile("CONFIG.DAT", bytesof(makeconfig({})));
    EXPECT_EQ(bytesof(load()), bytesof(makeconfig({})));
}

TEST_F(loadconfigtest, failswhenthereisnone)
{
    load(false);
    // A directory by the right name must count as no file.
    std::filesystem::create_directory("config.dat");
    load(false);
}
