/*
 * Checks the conversion between counted text fields and C strings in both directions. Reading ends
 * at the count, at a zero or at the end of the area, whichever comes first; writing cuts long text
 * to the area. Known bytes placed after a field reveal a read or write that runs past it.
 */
#include "records/users.h"

#include <cstring>
#include <gtest/gtest.h>

static DATE makedate(uint8_t count, const char (&area)[9])
{
    DATE d;
    d.l1 = count;
    memcpy(d.Date, area, 8);
    return d;
}

TEST(ptext, givesthecountedcharactersuptoazero)
{
    struct {
        uint8_t count;
        const char area[9];
        const char *text;
    } cases[] = {
        {0, "06-15-93", ""},
        {3, "06-15-93", "06-"},
        {8, "06-15-93", "06-15-93"},
        {8, {'1', '2', '-', '3', '1', '\0', '9', '3'}, "12-31"},
        {200, "06-15-93", "06-15-93"}, // a count past the area: the area
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        DATE d = makedate(c.count, c.area);
        char out[datetextsize];
        ptext(d, out);
        EXPECT_STREQ(out, c.text);
        EXPECT_EQ(ptext(d), c.text);
    }
}

TEST(ptext, readsnothingbeyondanamefield)
{
    struct {
        MSGTOIDX name;
        char after[4];
    } f;
    // The count exceeds the 35-character area and the area holds no zero, so its size alone can
    // end the text before XYZ.
    f.name.l1 = 255;
    memset(f.name.string, 'N', sizeof f.name.string);
    memcpy(f.after, "XYZ", 4);
    char out[nametextsize];
    ptext(f.name, out);
    EXPECT_EQ(std::string(out), std::string(35, 'N'));
    EXPECT_EQ(ptext(f.name), std::string(35, 'N'));
}

// The field and the byte after it, as a record holds them.
struct datefield {
    DATE d;
    uint8_t after;
};

TEST(setptext, storesthetextandkeepstherestofthearea)
{
    struct {
        const char *text;
        uint8_t count;
        const char area[9];
    } cases[] = {
        {"12-31-99", 8, "12-31-99"},
        {"1-1-99", 6, {'1', '-', '1', '-', '9', '9', '\0', 'h'}},
        {"", 0, {'\0', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {"12-31-2099", 8, "12-31-20"}, // too long: its first 8 characters
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        datefield f;
        // Distinct letters show which bytes are kept: "1-1-99" writes six characters and a zero,
        // leaving only h, and "" writes just the zero, leaving b to h.
        f.d = makedate(7, "abcdefgh");
        f.after = 0x5A;
        setptext(f.d, c.text);
        EXPECT_EQ(f.d.l1, c.count);
        // The explicit length compares all 8 bytes, those behind a zero included.
        EXPECT_EQ(std::string(f.d.Date, 8), std::string(c.area, 8));
        EXPECT_EQ(f.after, 0x5A);
        char out[9];
        ptext(f.d, out);
        EXPECT_EQ(std::string(out), std::string(c.text).substr(0, 8));
    }
}
