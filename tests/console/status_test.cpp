#include "cells.h"
#include "console/status.h"
#include "support/fixture.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace tc = textconsole;

// The console on /dev/null, as on a terminal that standard output is: plain
// writes go into the cells. With redirected, they go to a pipe instead.
struct screen {
    // Both pipe ends stay -1 unless output is redirected, which lets the destructor tell what
    // there is to close.
    int null, out[2] = {-1, -1};
    explicit screen(bool redirected = false)
    {
        null = open("/dev/null", O_WRONLY);
        // Nonblocking, because the write end stays open while written() reads: on an empty pipe a
        // blocking read would wait forever instead of ending the loop.
        if (null < 0 || (redirected && pipe2(out, O_NONBLOCK) != 0))
            abort();
        tc::start(null, redirected ? out[1] : null, !redirected, 0x07, {});
    }
    ~screen()
    {
        // Restarts the console with no descriptors before they are closed, so that it does not
        // hold numbers a later open may hand out again.
        tc::start(-1, -1, false, 0x07, {});
        for (int fd : {null, out[0], out[1]})
            if (fd >= 0)
                close(fd);
    }
    // Empties the pipe, so a second call would give just what came after the first. Nothing reads
    // the pipe earlier, so a test's whole output has to fit in it.
    std::string written()
    {
        tc::finish();
        std::string s;
        char chunk[4096];
        ssize_t r;
        while ((r = read(out[0], chunk, sizeof chunk)) > 0)
            s.append(chunk, static_cast<size_t>(r));
        return s;
    }
};

// One record's showing in a fixed order. The order matters for colour: showprogress leaves white
// (0x0F) as the current colour, so the count after it is white even for the first record, whose
// name is yellow.
static void showrecord(const char *name, int32_t x, const char *expiry,
                       float tot, int32_t ch)
{
    showuser(name, x, expiry);
    showprogress(x, tot);
    showcount(ch);
}

// True when cell x, y holds what the template has there.
static bool astemplate(int x, int y)
{
    // Columns and rows count from 1, and a cell takes two bytes, character then attribute. Column
    // 45 of row 5 gives (4 * 80 + 44) * 2 = 728.
    int i = ((y - 1) * 80 + (x - 1)) * 2;
    tc::cell k = tc::cellat(x, y);
    return k.ch == OUTPUT[i] && k.attr == OUTPUT[i + 1];
}

TEST(output, matchesthetemplatetable)
{
    // Rows and columns count from 1 and both ends are included. Cells that neither this table nor
    // the texts name are expected to be blanks, such as the value fields in row 5.
    struct fill {
        int row, from, to;
        uint8_t ch;
    } fills[] = {
        {3, 1, 1, 218},   {3, 2, 79, 196},   {3, 80, 80, 191},
        {4, 1, 1, 179},   {4, 2, 79, 177},   {4, 80, 80, 179},
        {5, 1, 1, 179},   {5, 2, 3, 177},    {5, 38, 43, 177},
        {5, 59, 60, 177}, {5, 78, 79, 177},  {5, 80, 80, 179},
        {6, 1, 1, 179},   {6, 2, 79, 177},   {6, 80, 80, 179},
        {7, 1, 1, 192},   {7, 2, 79, 196},   {7, 80, 80, 217},
        {9, 1, 1, 218},   {9, 2, 79, 196},   {9, 80, 80, 191},
        {10, 1, 1, 179},  {10, 80, 80, 179}, {11, 1, 1, 192},
        {11, 2, 79, 196}, {11, 80, 80, 217},
    };
    struct text {
        int row, from, to;
        const char *s;
    } texts[] = {
        {2, 22, 56, "Tallowmere Membership Renewal Guard"},
        {5, 4, 13, "USER NAME:"},
        {5, 44, 50, "USER #:"},
        {5, 61, 67, "EXPIRY:"},
        {8, 31, 49, "Percentage Complete"},
        {13, 25, 55, "Number Of Subscriptions Expired"},
        {15, 37, 37, "["},
        {15, 43, 43, "]"},
    };
    // Covers the whole screen, blanks included, since a blank cell has an attribute too. A cell
    // left out fails the test below through its 0xff mark.
    struct colour {
        int row, from, to;
        uint8_t fg;
    } colours[] = {
        {1, 1, 80, 15},   {2, 1, 21, 15},   {2, 22, 56, 14},  {2, 57, 80, 15},
        {3, 1, 80, 1},    {4, 1, 80, 1},    {5, 1, 3, 1},     {5, 4, 37, 15},
        {5, 38, 43, 1},   {5, 44, 58, 15},  {5, 59, 60, 1},   {5, 61, 77, 15},
        {5, 78, 80, 1},   {6, 1, 80, 1},    {7, 1, 80, 1},    {8, 1, 30, 15},
        {8, 31, 49, 14},  {8, 50, 80, 15},  {9, 1, 80, 1},    {10, 1, 1, 1},
        {10, 2, 79, 15},  {10, 80, 80, 1},  {11, 1, 80, 1},   {12, 1, 80, 1},
        {13, 1, 1, 1},    {13, 2, 2, 15},   {13, 3, 24, 1},   {13, 25, 63, 15},
        {13, 64, 71, 1},  {13, 72, 80, 15}, {14, 1, 80, 1},   {15, 1, 33, 1},
        {15, 34, 43, 15}, {15, 44, 79, 1},  {15, 80, 80, 15}, {16, 1, 80, 1},
        {17, 1, 80, 15},  {18, 1, 80, 15},  {19, 1, 80, 15},  {20, 1, 80, 15},
        {21, 1, 80, 15},  {22, 1, 80, 15},  {23, 1, 80, 15},  {24, 1, 80, 15},
        {25, 1, 80, 15},
    };
    uint8_t want[4000];
    for (int i = 0; i < 2000; i++) {
        want[2 * i] = ' ';
        want[2 * i + 1] = 0xff; // no colour yet
    }
    // Gives the index of a cell's character byte; the attribute is the byte after it. Row 5,
    // column 4 gives (4 * 80 + 3) * 2 = 646.
    auto at = [](int row, int col) { return ((row - 1) * 80 + col - 1) * 2; };
    for (const fill &f : fills)
        for (int c = f.from; c <= f.to; c++)
            want[at(f.row, c)] = f.ch;
    for (const text &t : texts) {
        // Ties the hand-written columns to the text's length: a wrong end column would otherwise
        // read past the string or cut it short.
        ASSERT_EQ(t.to - t.from + 1, static_cast<int>(strlen(t.s))) << t.s;
        for (int c = t.from; c <= t.to; c++)
            want[at(t.row, c)] = static_cast<uint8_t>(t.s[c - t.from]);
    }
    for (const colour &k : colours)
        for (int c = k.from; c <= k.to; c++)
            want[at(k.row, c) + 1] = k.fg;
    for (int i = 0; i < 2000; i++) {
        SCOPED_TRACE(testing::Message()
                     << "row " << i / 80 + 1 << " column " << i % 80 + 1);
        ASSERT_NE(want[2 * i + 1], 0xff); // the table gives every colour
        ASSERT_EQ(OUTPUT[2 * i], want[2 * i]);
        ASSERT_EQ(OUTPUT[2 * i + 1], want[2 * i + 1]);
    }
    // 2000 cells of two bytes make 4000; the one byte more is the closing zero checked next.
    EXPECT_EQ(sizeof OUTPUT, 4001u);
    EXPECT_EQ(OUTPUT[4000], 0);
}

TEST(showstart, writesthestartuplineinyellow)
{
    screen s;
    // Text left in the middle of the screen shows that showstart clears what was there before it
    // writes its line.
    tc::gotoxy(30, 12);
    tc::cprintf("left over");
    showstart();
    EXPECT_EQ(rowtext(1, 1, 15), "Initializing.. ");
    EXPECT_TRUE(rowattr(1, 1, 15, 0x0E));
    for (int y = 1; y <= 25; y++) {
        // Row 1 is blank only after the 15 characters of the start-up line, so 81 - 16 = 65 blanks
        // are expected there and 80 in the other rows.
        int x0 = y == 1 ? 16 : 1;
        EXPECT_EQ(rowtext(y, x0, 80), std::string(81 - x0, ' '));
        EXPECT_TRUE(rowattr(y, x0, 80, 0x07));
    }
    EXPECT_EQ(tc::wherex(), 16);
    EXPECT_EQ(tc::wherey(), 1);
    EXPECT_EQ(tc::textattr(), 0x0E);
}

TEST(showspinner, turnsincolumn16inthecolourofthecell)
{
    screen s;
    showstart();
    struct {
        int16_t y;
        uint8_t ch;
        int16_t next;
    } turns[] = {
        {1, '-', 2}, {2, '/', 3}, {3, 179, 4}, {4, '\\', 1}, {1, '-', 2}};
    // showspinner moves y on itself, and the loop hands the same variable back in, so the turns
    // must follow one another as listed, 4 wrapping to 1.
    int16_t y = 1;
    for (const auto &t : turns) {
        SCOPED_TRACE(t.y);
        ASSERT_EQ(y, t.y);
        showspinner(y);
        EXPECT_EQ(tc::cellat(16, 1).ch, t.ch);
        // The current colour is yellow after showstart, yet the spinner takes the 0x07 already in
        // the cell: a plain write changes the character and leaves the attribute.
        EXPECT_EQ(tc::cellat(16, 1).attr, 0x07);
        EXPECT_EQ(tc::wherex(), 17);
        EXPECT_EQ(y, t.next);
    }
}

TEST(statusscreen, emptyuserbase)
{
    screen s;
    showstart();
    drawframe();
    EXPECT_EQ(tc::wherex(), 1);
    EXPECT_EQ(tc::wherey(), 1);
    EXPECT_EQ(tc::textattr(), 0x0E);
    // With no records showprogress is not called, so the bar holds nothing but the five closing
    // marks in columns 75 to 79.
    finishbar();
    showelapsed(1.5);
    const char active[] = "Active : 1.50 seconds...";
    for (int y = 1; y <= 25; y++) {
        for (int x = 1; x <= 80; x++) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            if (y == 10 && x >= 75 && x <= 79) {
                EXPECT_EQ(tc::cellat(x, y).ch, 178);
                EXPECT_EQ(tc::cellat(x, y).attr, 0x01);
            } else if (y == 22 && x <= 24) {
                EXPECT_EQ(tc::cellat(x, y).ch, active[x - 1]);
                EXPECT_EQ(tc::cellat(x, y).attr, 0x0F);
            } else {
                EXPECT_TRUE(astemplate(x, y));
            }
        }
    }
    EXPECT_TRUE(tc::cursorshown());
    EXPECT_EQ(tc::wherex(), 1);
    EXPECT_EQ(tc::wherey(), 23);
}

TEST(showprogress, placesthemarksandthepercentage)
{
    // The heads follow 2 + 77 * x / tot with the fraction dropped: 1 of 2 gives 40.5, so 40. Exact
    // arithmetic would give 51 for 7 of 11 and 6 for 4 of 77; the table expects 50 and 5, so
    // reordering or widening the calculation can fail here.
    struct {
        float tot;
        int32_t x;
        int head;
        const char *text;
    } cases[] = {
        {2, 0, 2, "0.00% Done"},    {2, 1, 40, "50.00% Done"},
        {2, 2, 79, "100.00% Done"}, {11, 7, 50, "63.64% Done"}, // not 51
        {32, 1, 4, "3.12% Done"},   {32, 3, 9, "9.38% Done"},   // half: even
        {3, 1, 27, "33.33% Done"},  {77, 4, 5, "5.19% Done"},
        {77, 5, 7, "6.49% Done"},   {1, 0, 2, "0.00% Done"},
        {0, 0, 79, "100.00% Done"}, // the only record
        {5, 9, 79, "100.00% Done"}, // a record added after the count
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "/" << c.tot);
        // A new screen and frame for each case, as marks from the case before would otherwise
        // remain in row 10.
        screen s;
        drawframe();
        showprogress(c.x, c.tot);
        int len = static_cast<int>(strlen(c.text));
        EXPECT_EQ(rowtext(10, 35, 34 + len), c.text);
        EXPECT_TRUE(rowattr(10, 35, 34 + len, 0x0F));
        auto mark = [&](int x, uint8_t ch) {
            if (x >= 35 && x < 35 + len)
                return; // the percentage covers it
            SCOPED_TRACE(x);
            EXPECT_EQ(tc::cellat(x, 10).ch, ch);
            EXPECT_EQ(tc::cellat(x, 10).attr, 0x01);
        };
        mark(c.head, 176);
        // The trailing marks sit two and three columns behind the head and are expected only from
        // column 2 on, so the frame's side in column 1 stays whole. A head at 4 has its 177 in
        // column 2 and no 178.
        if (c.head > 3)
            mark(c.head - 2, 177);
        if (c.head > 4)
            mark(c.head - 3, 178);
        // Checks the rest of the row against the template, including the column just behind the
        // head, which gets no mark.
        for (int x = 1; x <= 80; x++) {
            bool drawn = x == c.head || (c.head > 3 && x == c.head - 2) ||
                         (c.head > 4 && x == c.head - 3) ||
                         (x >= 35 && x < 35 + len);
            EXPECT_TRUE(drawn || astemplate(x, 10)) << x;
        }
        EXPECT_FALSE(tc::cursorshown());
        EXPECT_EQ(tc::textattr(), 0x0F);
    }
}

TEST(showprogress, tworecordsendwithfinishbar)
{
    screen s;
    drawframe();
    showrecord("One", 0, "01-01-90", 1, 0);
    showrecord("Two", 1, "01-01-90", 1, 0);
    finishbar();
    // The first record's head stays in column 2 because nothing draws there again. The second head
    // is at 79 with marks at 77 and 76, and finishbar covers all three with its closing marks.
    std::string row = "\xb3\xb0" + std::string(32, ' ') + "100.00% Done" +
                      std::string(28, ' ') + std::string(5, '\xb2') + "\xb3";
    EXPECT_EQ(rowtext(10, 1, 80), row);
    EXPECT_TRUE(rowattr(10, 2, 2, 0x01));
    EXPECT_TRUE(rowattr(10, 35, 46, 0x0F));
    EXPECT_TRUE(rowattr(10, 75, 80, 0x01));
    EXPECT_EQ(tc::wherex(), 1);
    EXPECT_EQ(tc::wherey(), 22);
    EXPECT_EQ(tc::textattr(), 0x01);
}

TEST(showprogress, fillsthebarbehinditsheadfrom78recordson)
{
    screen s;
    drawframe();
    // With tot at 100 the head moves 0.77 of a column a record, so it skips none and the 178
    // trailing it fills the bar. With tot at 50 it would move 1.54 and leave gaps.
    for (int32_t x = 0; x <= 100; x++)
        showprogress(x, 100);
    finishbar();
    std::string row = "\xb3" + std::string(33, '\xb2') + "100.00% Done" +
                      std::string(33, '\xb2') + "\xb3";
    EXPECT_EQ(rowtext(10, 1, 80), row);
    EXPECT_TRUE(rowattr(10, 1, 34, 0x01));
    EXPECT_TRUE(rowattr(10, 47, 80, 0x01));
}

TEST(showuser, blanksthefieldsbeforeeachvalue)
{
    screen s;
    drawframe();
    // Fills columns 15 to 44, while the blanks for the next name reach only column 37. The last
    // seven characters therefore stay and cover the U of the label at column 44.
    const char *longname = "Bartholomew Featherstonehaugh1"; // 30
    showuser(longname, 12345, "12-31-99");
    showuser("Bobby", 7, "1-1-99");
    EXPECT_EQ(rowtext(5, 15, 19), "Bobby");
    EXPECT_EQ(rowtext(5, 20, 37), std::string(18, ' '));
    EXPECT_EQ(rowtext(5, 38, 44), "ehaugh1");
    EXPECT_EQ(rowtext(5, 52, 58), "7      ");
    EXPECT_EQ(rowtext(5, 69, 77), "1-1-99   ");
    EXPECT_TRUE(rowattr(5, 38, 44, 0x0E)); // the first name, in yellow
    EXPECT_TRUE(astemplate(45, 5));
}

TEST(showuser, firstrecordrenewedturnsfromyellowtowhite)
{
    screen s;
    drawframe();
    showrecord("Ann Smith", 0, "01-01-90", 2, 0);
    EXPECT_EQ(rowtext(5, 15, 23), "Ann Smith");
    EXPECT_TRUE(rowattr(5, 15, 23, 0x0E));
    EXPECT_EQ(rowtext(5, 52, 52), "0");
    EXPECT_TRUE(rowattr(5, 52, 52, 0x0E));
    EXPECT_TRUE(rowattr(5, 69, 76, 0x0E));
    EXPECT_EQ(rowtext(15, 39, 39), "0");
    EXPECT_TRUE(rowattr(15, 39, 39, 0x0F));
    // The same record shown again after its renewal: the values are rewritten in white, since the
    // first showing left that colour current.
    showrecord("Ann Smith", 0, "12-31-29", 2, 1);
    EXPECT_TRUE(rowattr(5, 15, 23, 0x0F));
    EXPECT_TRUE(rowattr(5, 52, 52, 0x0F));
    EXPECT_EQ(rowtext(5, 69, 76), "12-31-29");
    EXPECT_TRUE(rowattr(5, 69, 76, 0x0F));
    EXPECT_EQ(rowtext(15, 39, 39), "1");
}

TEST(showcount, afivedigitcountercoversthebracket)
{
    screen s;
    drawframe();
    // The digits start at column 39, so five of them end at 43, where the template has the closing
    // bracket. No showprogress came before, hence the yellow.
    showcount(10000);
    EXPECT_EQ(rowtext(15, 37, 43), "[ 10000");
    EXPECT_TRUE(rowattr(15, 39, 43, 0x0E));
}

// With standard output elsewhere the spinner and the blanks go there, and
// the blanks clear the fields on the screen all the same.
TEST(statusscreen, redirectedoutputgetsthespinnerandtheblanks)
{
    screen s(true);
    showstart();
    int16_t y = 1;
    showspinner(y);
    showspinner(y);
    // The cell stays blank because the two turns went into the pipe; they are the "-/" at the head
    // of the expected output.
    EXPECT_EQ(tc::cellat(16, 1).ch, ' ');
    drawframe();
    showrecord("A long name here", 12345, "01-01-90", 1, 0);
    showrecord("Bo", 1, "1-1-90", 1, 0);
    finishbar();
    showelapsed(2.0);
    EXPECT_EQ(rowtext(5, 15, 37), "Bo" + std::string(21, ' '));
    EXPECT_EQ(rowtext(5, 52, 58), "1      ");
    EXPECT_EQ(rowtext(5, 69, 76), "1-1-90  ");
    EXPECT_TRUE(astemplate(1, 22));
    // The widths of the name, number and expiry fields. Each showing sends all 38 blanks whatever
    // the length of the values, and two records are shown.
    std::string blanks(23 + 7 + 8, ' ');
    EXPECT_EQ(s.written(),
              "-/" + blanks + blanks + "Active : 2.00 seconds...\n");
}

// A name's bytes are its characters: a bell, a backspace, a line feed, a
// carriage return or an escape in it neither acts nor moves what follows.
TEST(showuser, showsthebytesofanameastheyare)
{
    screen s;
    drawframe();
    const char name[] = "Bel\aBs\bLf\nCr\rEsc\x1b[2J";
    showuser(name, 7, "\x07-\x0a-29");
    // sizeof counts the closing zero, so the 20 characters of the name end at column 34.
    EXPECT_EQ(rowtext(5, 15, 14 + sizeof name - 1), name);
    EXPECT_EQ(rowtext(5, 52, 52), "7");
    EXPECT_EQ(rowtext(5, 69, 76), "\x07-\x0a-29  ");
    EXPECT_EQ(tc::wherey(), 5);
    // The six characters of the expiry start at column 69, so the cursor ends at 75; a line feed
    // or carriage return that acted would have moved it elsewhere.
    EXPECT_EQ(tc::wherex(), 75);
    EXPECT_TRUE(astemplate(1, 6));
}

TEST(showfailure, reportsbelowtheframe)
{
    std::string line = "Error reading Users.BBS at record 3: " + errtext(EIO);
    std::string report = "\n" + line + "\n";
    {
        screen s;
        drawframe();
        showfailure(report.c_str());
        EXPECT_EQ(rowtext(23, 1, static_cast<int>(line.size())), line);
        EXPECT_EQ(tc::wherex(), 1);
        EXPECT_EQ(tc::wherey(), 24);
    }
    screen s(true);
    drawframe();
    showfailure(report.c_str());
    EXPECT_TRUE(astemplate(1, 23));
    EXPECT_EQ(s.written(), report);
}
