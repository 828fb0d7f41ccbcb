#include "cells.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

namespace tc = textconsole;

static std::string drain(int fd)
{
    std::string s;
    char chunk[4096];
    ssize_t r;
    while ((r = read(fd, chunk, sizeof chunk)) > 0)
        s.append(chunk, static_cast<size_t>(r));
    return s;
}

// The adapter started on two pipes: one stands for the terminal, the other
// for standard output.
struct pipes {
    int tty[2], out[2];
    explicit pipes(bool outistty, uint8_t attr = 0x07)
    {
        if (pipe2(tty, O_NONBLOCK) != 0 || pipe2(out, O_NONBLOCK) != 0)
            abort();
        tc::start(tty[1], out[1], outistty, attr);
    }
    ~pipes()
    {
        tc::start(-1, -1, false, 0x07);
        for (int fd : {tty[0], tty[1], out[0], out[1]})
            close(fd);
    }
    std::string sent()
    {
        return drain(tty[0]);
    }
    std::string written()
    {
        return drain(out[0]);
    }
};

// True when every control byte in s is BEL, a backspace, or starts a
// sequence the adapter makes: a cursor position or column, colours, the
// erase of the screen or of some cells, cursor hide and show.
static bool onlyownsequences(const std::string &s)
{
    static const std::regex own(
        "\x1b\\[(\\d+;\\d+H|\\d+G|\\d+X|(0;)?(3[0-7]|9[0-7]);4[0-7]m|0m|2J|"
        "\\?25[hl])");
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 7 || c == 8 || (c >= 0x20 && c != 0x7f))
            continue;
        std::smatch m;
        if (c != 0x1b ||
            !std::regex_search(s.begin() + static_cast<long>(i), s.end(), m,
                               own, std::regex_constants::match_continuous))
            return false;
        i += static_cast<size_t>(m.length()) - 1;
    }
    return true;
}

TEST(gotoxy, ignoresplacesoffthescreen)
{
    pipes p(true);
    struct {
        int16_t x, y;
    } cases[] = {{0, 5}, {81, 1}, {1, 0}, {1, 26}, {-1, -1}, {80, 26}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        tc::gotoxy(10, 3);
        tc::gotoxy(c.x, c.y);
        EXPECT_EQ(tc::wherex(), 10);
        EXPECT_EQ(tc::wherey(), 3);
        tc::cprintf("A");
        EXPECT_EQ(tc::cellat(10, 3).ch, 'A');
    }
    tc::gotoxy(80, 25);
    EXPECT_EQ(tc::wherex(), 80);
    EXPECT_EQ(tc::wherey(), 25);
}

TEST(textcolor, keepsthebackground)
{
    struct {
        uint8_t start;
        int16_t colour;
        uint8_t attr;
    } cases[] = {
        {0x17, 14, 0x1E},   {0x17, 1, 0x11},
        {0x07, 15, 0x0F},   {0x17, 0x8F, 0x9F}, // bit 7 comes from the colour
        {0x17, 0x7E, 0x1E}, // background bits of the colour are dropped
        {0x87, 1, 0x01},    // a start with bit 7 set begins without it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << std::hex << int(c.start) << " " << c.colour);
        pipes p(true, c.start);
        tc::textcolor(c.colour);
        EXPECT_EQ(tc::textattr(), c.attr);
        EXPECT_EQ(tc::cellat(1, 1).attr, c.start & 0x7f); // nothing drawn
    }
}

TEST(clrscr, blanksinthecurrentattribute)
{
    pipes p(true, 0x87);
    EXPECT_EQ(tc::textattr(), 0x07);
    tc::gotoxy(5, 5);
    tc::textcolor(14);
    tc::cprintf("text");
    tc::_setcursortype(0);
    tc::clrscr();
    for (int y = 1; y <= 25; y++) {
        EXPECT_EQ(rowtext(y, 1, 80), std::string(80, ' '));
        EXPECT_TRUE(rowattr(y, 1, 80, 0x0E));
    }
    EXPECT_EQ(tc::wherex(), 1);
    EXPECT_EQ(tc::wherey(), 1);
    EXPECT_FALSE(tc::cursorshown());
}

TEST(cprintf, wrapsatcolumn80andscrollsatrow25)
{
    pipes p(true);
    tc::gotoxy(80, 3);
    tc::cprintf("A");
    EXPECT_EQ(tc::cellat(80, 3).ch, 'A');
    EXPECT_EQ(tc::wherex(), 1);
    EXPECT_EQ(tc::wherey(), 4);

    tc::gotoxy(1, 2);
    tc::cprintf("second");
    tc::gotoxy(1, 25);
    tc::cprintf("last");
    tc::textcolor(14);
    tc::gotoxy(80, 25);
    tc::cprintf("B");
    EXPECT_EQ(rowtext(1, 1, 6), "second");
    EXPECT_EQ(rowtext(24, 1, 4), "last");
    EXPECT_EQ(tc::cellat(80, 24).ch, 'B');
    EXPECT_EQ(tc::cellat(80, 24).attr, 0x0E);
    EXPECT_EQ(rowtext(25, 1, 80), std::string(80, ' '));
    EXPECT_TRUE(rowattr(25, 1, 80, 0x0E));
    EXPECT_EQ(tc::wherex(), 1);
    EXPECT_EQ(tc::wherey(), 25);
}

TEST(cprintf, actsoncontrolbytes)
{
    struct {
        const char *text;
        int x, y;         // the cursor afterwards
        const char *row3; // columns 1 to 8 of row 3
        const char *row4;
    } cases[] = {
        {"ab\rc", 2, 3, "cbab    ", "        "},  // 13: back to column 1
        {"ab\ncd", 7, 4, "bbab    ", "    cd  "}, // 10: down, same column
        {"ab\bc", 5, 3, "bbac    ", "        "},  // 8: back, no erasing
        {"a\ab", 5, 3, "bbab    ", "        "},   // 7: the bell, no move
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        pipes p(true);
        tc::gotoxy(1, 3);
        tc::cprintf("bb");
        tc::gotoxy(3, 3);
        tc::cprintf("%s", c.text);
        EXPECT_EQ(tc::wherex(), c.x);
        EXPECT_EQ(tc::wherey(), c.y);
        EXPECT_EQ(rowtext(3, 1, 8), c.row3);
        EXPECT_EQ(rowtext(4, 1, 8), c.row4);
    }
    pipes p(true);
    tc::cprintf("\b\b");
    EXPECT_EQ(tc::wherex(), 1); // no further left than column 1
    tc::cprintf("\a");
    EXPECT_NE(p.sent().find('\a'), std::string::npos);
}

TEST(cprintf, emptytextchangesnothing)
{
    pipes p(true);
    tc::gotoxy(4, 4);
    p.sent();
    tc::cprintf("%s", "");
    EXPECT_EQ(tc::wherex(), 4);
    EXPECT_EQ(tc::wherey(), 4);
    EXPECT_EQ(rowtext(4, 1, 80), std::string(80, ' '));
    EXPECT_EQ(p.sent(), "");
}

TEST(plainprintf, keepsthecoloursonscreen)
{
    pipes p(true);
    tc::textcolor(14);
    tc::gotoxy(3, 2);
    tc::cprintf("xyz");
    tc::textcolor(1);
    tc::gotoxy(3, 2);
    tc::plainprintf("  ");
    EXPECT_EQ(rowtext(2, 3, 5), "  z");
    EXPECT_TRUE(rowattr(2, 3, 5, 0x0E));
    EXPECT_TRUE(rowattr(2, 6, 6, 0x07));
    tc::plainprintf("ok\nnext");
    EXPECT_EQ(rowtext(2, 5, 6), "ok");
    EXPECT_EQ(rowtext(3, 1, 4), "next");
    EXPECT_EQ(tc::wherex(), 5);
    EXPECT_EQ(tc::wherey(), 3);
    EXPECT_EQ(p.written(), ""); // all of it went into the cells
}

TEST(plainprintf, goestoaredirectedoutputastext)
{
    pipes p(false);
    tc::gotoxy(16, 1);
    tc::plainprintf("%s", "\xb3");
    tc::plainprintf("Active : %.2f seconds...\n", 1.5);
    EXPECT_EQ(rowtext(1, 1, 80), std::string(80, ' '));
    EXPECT_EQ(tc::wherex(), 16);
    EXPECT_EQ(tc::wherey(), 1);
    tc::finish();
    EXPECT_EQ(p.written(), "\xe2\x94\x82"
                           "Active : 1.50 seconds...\n");
}

TEST(putscreen, leavescursorandattributealone)
{
    pipes p(true);
    std::array<uint8_t, tc::imagesize> image;
    for (size_t i = 0; i < image.size(); i += 2) {
        image[i] = static_cast<uint8_t>('A' + i / 2 % 26);
        image[i + 1] = static_cast<uint8_t>(i / 2 % 128);
    }
    tc::_setcursortype(0);
    tc::textcolor(1);
    tc::gotoxy(7, 8);
    tc::putscreen(image.data());
    EXPECT_FALSE(tc::cursorshown());
    EXPECT_EQ(tc::textattr(), 0x01);
    EXPECT_EQ(tc::wherex(), 7);
    EXPECT_EQ(tc::wherey(), 8);
    for (int i = 0; i < 2000; i++) {
        tc::cell k = tc::cellat(i % 80 + 1, i / 80 + 1);
        ASSERT_EQ(k.ch, image[2 * i]) << i;
        ASSERT_EQ(k.attr, image[2 * i + 1]) << i;
    }
    EXPECT_TRUE(onlyownsequences(p.sent()));
    tc::putscreen(image.data());
    EXPECT_EQ(p.sent(), ""); // the terminal shows it already
}

TEST(terminal, getsrecordbytesonlyasglyphs)
{
    pipes p(true);
    std::string name;
    for (int b = 1; b < 256; b++)
        if (b != 7 && b != 8 && b != 10 && b != 13)
            name += static_cast<char>(b);
    tc::cprintf("%s", name.c_str());
    tc::cprintf("%s", "\x1b[2J");
    for (size_t i = 0; i < name.size(); i++)
        ASSERT_EQ(tc::cellat(int(i % 80) + 1, int(i / 80) + 1).ch,
                  static_cast<uint8_t>(name[i]));
    std::string s = p.sent();
    EXPECT_TRUE(onlyownsequences(s));
    EXPECT_NE(s.find("\xe2\x86\x90[2J"), std::string::npos); // ESC as its glyph
}

TEST(terminal, mapsattributestocolours)
{
    struct {
        int16_t colour;
        uint8_t start;
        const char *sgr;
    } cases[] = {
        {1, 0x07, "34;40"},    {4, 0x07, "31;40"},  {6, 0x07, "33;40"},
        {14, 0x07, "93;40"},   {15, 0x17, "97;44"}, {9, 0x47, "94;41"},
        {0x83, 0x27, "36;42"}, // blink is not shown
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sgr);
        pipes p(true, c.start);
        tc::textcolor(c.colour);
        tc::gotoxy(1, 1);
        p.sent();
        tc::cprintf("x");
        EXPECT_EQ(p.sent(), std::string("\x1b[0;") + c.sgr + "mx");
    }
}

TEST(terminal, getsonlywhatdiffers)
{
    pipes p(true);
    tc::gotoxy(1, 1);
    tc::textcolor(14);
    tc::cprintf("ab");
    p.sent();
    tc::cprintf("c"); // cursor and colour are in place already
    EXPECT_EQ(p.sent(), "c");
    tc::gotoxy(1, 1); // three columns back
    EXPECT_EQ(p.sent(), "\b\b\b");
    tc::cprintf("abX"); // a and b are on the terminal already: sent again
    EXPECT_EQ(p.sent(), "abX"); // rather than moved over
    tc::gotoxy(10, 1);
    tc::cprintf("Y");
    EXPECT_EQ(p.sent(), "\x1b[10GY"); // along the row
    tc::textcolor(15);
    tc::gotoxy(1, 2);
    tc::cprintf("d");
    EXPECT_EQ(p.sent(), "\x1b[2;1H\x1b[97;40md");
    tc::_setcursortype(0);
    tc::gotoxy(9, 9); // a hidden cursor is not moved
    EXPECT_EQ(p.sent(), "\x1b[?25l");
}

TEST(finish, resetscoloursandshowsthecursorbelowthetext)
{
    struct {
        int16_t x, y;
        const char *text;
        const char *cup;
    } cases[] = {
        {1, 22, "Active\n", "\x1b[23;1H"}, // in column 1 already
        {35, 10, "x", "\x1b[11;1H"},       // the line below
        {80, 25, "xy", "\x1b[25;1H"},      // no line below the screen
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cup);
        pipes p(true);
        tc::_setcursortype(0);
        tc::gotoxy(c.x, c.y);
        tc::plainprintf("%s", c.text);
        p.sent();
        tc::finish();
        EXPECT_EQ(p.sent(), std::string("\x1b[0m") + c.cup + "\x1b[?25h");
        tc::finish();
        EXPECT_EQ(p.sent(), "");
        tc::cprintf("late"); // nothing is drawn after the end
        EXPECT_EQ(p.sent(), "");
    }
}

TEST(catchsignals, restoresthenendsasthesignalwould)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            tc::start(fd[1], -1, false, 0x07);
            tc::catchsignals();
            tc::_setcursortype(0);
            tc::gotoxy(5, 7);
            tc::cprintf("x");
            raise(sig);
            _exit(0);
        }
        close(fd[1]);
        std::string s = drain(fd[0]);
        close(fd[0]);
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), sig);
        EXPECT_TRUE(s.ends_with("x\x1b[0m\x1b[8;1H\x1b[?25h")) << s;
    }
}

TEST(catchsignals, leavesanignoredsignalignored)
{
    struct sigaction old;
    signal(SIGHUP, SIG_IGN);
    tc::catchsignals();
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &old), 0);
    EXPECT_EQ(old.sa_handler, SIG_IGN);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        signal(sig, SIG_DFL);
}
