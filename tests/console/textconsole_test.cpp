#include "base/stops.h"
#include "cells.h"
#include "console/status.h"
#include "support/fixture.h"
#include "vt.h"

#include <array>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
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

// The console drawing on a terminal that the test reads, into a model of
// it: a pipe that keeps each write apart (80x25, as a descriptor without a
// window size counts), or a pseudo-terminal with a window of any size.
// Standard output is a pipe of its own.
struct drawn {
    int tty = -1, peer = -1, out[2] = {-1, -1};
    bool pty;
    vt model;
    int writes = 0; // the writes the last sync found, on a pipe
    drawn(int w, int h, bool bce, bool outistty = true, uint8_t attr = 0x07)
        : pty(w != 80 || h != 25), model(makevt(w, h, bce))
    {
        winsize ws = {static_cast<unsigned short>(h),
                      static_cast<unsigned short>(w), 0, 0};
        int p[2];
        if (pty) {
            termios raw;
            if (openpty(&peer, &tty, nullptr, nullptr, &ws) != 0 ||
                tcgetattr(tty, &raw) != 0)
                abort();
            cfmakeraw(&raw);
            tcsetattr(tty, TCSANOW, &raw);
        } else {
            if (pipe2(p, O_NONBLOCK | O_DIRECT) != 0)
                abort();
            peer = p[0];
            tty = p[1];
        }
        if (pipe2(out, O_NONBLOCK) != 0)
            abort();
        scribble(model);
        tc::start(tty, out[1], outistty, attr, tc::capabilities{bce});
    }
    ~drawn()
    {
        tc::start(-1, -1, false, 0x07, {});
        for (int fd : {tty, peer, out[0], out[1]})
            close(fd);
    }
    drawn(const drawn &) = delete;
    drawn &operator=(const drawn &) = delete;
    // What the terminal got since the last call; the model takes it too.
    // A pty delivers later: a zero byte, which the console never sends,
    // marks the end of what was sent.
    std::string sync()
    {
        std::string s;
        writes = 0;
        char chunk[4096];
        ssize_t r;
        if (!pty) {
            for (; (r = read(peer, chunk, sizeof chunk)) > 0; writes++)
                s.append(chunk, static_cast<size_t>(r));
        } else if (write(tty, "", 1) == 1) {
            pollfd pf = {peer, POLLIN, 0};
            while ((s.empty() || s.back() != '\0') && poll(&pf, 1, 5000) > 0 &&
                   (r = read(peer, chunk, sizeof chunk)) > 0)
                s.append(chunk, static_cast<size_t>(r));
            s.pop_back();
        }
        feed(model, s);
        return s;
    }
    std::string written()
    {
        return drain(out[0]);
    }
    // The window becomes w x h, of whatever it held, and the console hears.
    void resize(int w, int h)
    {
        winsize ws = {static_cast<unsigned short>(h),
                      static_cast<unsigned short>(w), 0, 0};
        ioctl(peer, TIOCSWINSZ, &ws);
        vt bigger = makevt(w, h, model.bce);
        scribble(bigger);
        bigger.fg = model.fg;
        bigger.bg = model.bg;
        bigger.cursorshown = model.cursorshown;
        model = bigger;
        raise(SIGWINCH);
    }
};

static testing::AssertionResult showsconsole(drawn &d)
{
    d.sync();
    std::string why;
    if (showsconsole(d.model, why))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << why;
}

// The signals catchsignals takes, back as they were.
static void uncatch()
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU,
                    SIGWINCH, SIGCONT})
        signal(sig, SIG_DFL);
}

TEST(gotoxy, ignoresplacesoffthescreen)
{
    drawn d(80, 25, false);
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
    EXPECT_TRUE(showsconsole(d));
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
        drawn d(80, 25, false, true, c.start);
        tc::textcolor(c.colour);
        EXPECT_EQ(tc::textattr(), c.attr);
        EXPECT_EQ(tc::cellat(1, 1).attr, c.start & 0x7f); // nothing drawn
    }
}

TEST(clrscr, blanksinthecurrentattribute)
{
    drawn d(80, 25, true, true, 0x87);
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
    EXPECT_TRUE(showsconsole(d));
}

TEST(cprintf, wrapsatcolumn80andscrollsatrow25)
{
    drawn d(80, 25, false);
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
    EXPECT_TRUE(showsconsole(d));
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
        drawn d(80, 25, false);
        tc::gotoxy(1, 3);
        tc::cprintf("bb");
        tc::gotoxy(3, 3);
        tc::cprintf("%s", c.text);
        EXPECT_EQ(tc::wherex(), c.x);
        EXPECT_EQ(tc::wherey(), c.y);
        EXPECT_EQ(rowtext(3, 1, 8), c.row3);
        EXPECT_EQ(rowtext(4, 1, 8), c.row4);
        EXPECT_TRUE(showsconsole(d));
    }
    drawn d(80, 25, false);
    tc::cprintf("\b\b");
    EXPECT_EQ(tc::wherex(), 1); // no further left than column 1
    tc::cprintf("\a");
    d.sync();
    EXPECT_EQ(d.model.bells, 1);
}

// A record's bytes are characters, whatever they are: none rings, moves the
// cursor or starts a sequence on the terminal.
TEST(cputglyphs, showseverybyteasitsglyph)
{
    for (bool bce : {false, true}) {
        SCOPED_TRACE(bce);
        drawn d(80, 25, bce);
        std::string text;
        for (int b = 1; b < 256; b++)
            text += static_cast<char>(b);
        text += "\x1b[2J\x1b]0;title\a";
        tc::gotoxy(1, 2);
        tc::cputglyphs(text.c_str());
        for (size_t i = 0; i < text.size(); i++)
            ASSERT_EQ(tc::cellat(int(i % 80) + 1, int(i / 80) + 2).ch,
                      static_cast<uint8_t>(text[i]));
        EXPECT_EQ(tc::wherex(), int(text.size() % 80) + 1);
        EXPECT_EQ(tc::wherey(), int(text.size() / 80) + 2);
        EXPECT_TRUE(showsconsole(d));
        EXPECT_EQ(d.model.bells, 0);
        EXPECT_EQ(tc::cellat(1, 2).ch, 1);
        EXPECT_EQ(d.model.cells[1][0].glyph, "\xe2\x98\xba"); // 1: a face
    }
}

TEST(cprintf, emptytextchangesnothing)
{
    drawn d(80, 25, false);
    tc::gotoxy(4, 4);
    d.sync();
    tc::cprintf("%s", "");
    EXPECT_EQ(tc::wherex(), 4);
    EXPECT_EQ(tc::wherey(), 4);
    EXPECT_EQ(rowtext(4, 1, 80), std::string(80, ' '));
    EXPECT_EQ(d.sync(), "");
}

TEST(plainprintf, keepsthecoloursonscreen)
{
    drawn d(80, 25, false);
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
    EXPECT_TRUE(showsconsole(d));
    EXPECT_EQ(d.written(), ""); // all of it went into the cells
}

TEST(plainprintf, goestoaredirectedoutputastext)
{
    drawn d(80, 25, false, false);
    tc::gotoxy(16, 1);
    tc::plainprintf("%s", "\xb3");
    tc::plainprintf("Active : %.2f seconds...\n", 1.5);
    EXPECT_EQ(rowtext(1, 1, 80), std::string(80, ' '));
    EXPECT_EQ(tc::wherex(), 16);
    EXPECT_EQ(tc::wherey(), 1);
    tc::finish();
    EXPECT_EQ(d.written(), "\xe2\x94\x82"
                           "Active : 1.50 seconds...\n");
}

// The blanks that clear a field reach the screen whatever standard output
// is, in the colours already there; a redirected output gets them too.
TEST(plainblanks, clearthescreenandgowherestandardoutputgoes)
{
    for (bool outistty : {true, false}) {
        SCOPED_TRACE(outistty);
        drawn d(80, 25, false, outistty);
        tc::textcolor(14);
        tc::gotoxy(3, 2);
        tc::cprintf("xyzw");
        tc::textcolor(1);
        tc::gotoxy(3, 2);
        tc::plainblanks(3);
        EXPECT_EQ(rowtext(2, 3, 6), "   w");
        EXPECT_TRUE(rowattr(2, 3, 6, 0x0E));
        EXPECT_EQ(tc::wherex(), 6);
        EXPECT_TRUE(showsconsole(d));
        tc::finish();
        EXPECT_EQ(d.written(), outistty ? "" : "   ");
    }
}

TEST(putscreen, leavescursorandattributealone)
{
    drawn d(80, 25, false);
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
    EXPECT_TRUE(showsconsole(d));
    tc::putscreen(image.data());
    tc::gotoxy(9, 9); // a hidden cursor is not moved
    tc::textcolor(4);
    EXPECT_EQ(d.sync(), ""); // the terminal shows it all already
}

TEST(terminal, mapsattributestocolours)
{
    struct {
        int16_t colour;
        uint8_t start;
        int fg, bg; // as the terminal numbers them
    } cases[] = {
        {1, 0x07, 4, 0},    {4, 0x07, 1, 0},   {6, 0x07, 3, 0},
        {14, 0x07, 11, 0},  {15, 0x17, 15, 4}, {9, 0x47, 12, 1},
        {0x83, 0x27, 6, 2}, // blink is not shown
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.colour);
        drawn d(80, 25, false, true, c.start);
        tc::textcolor(c.colour);
        tc::gotoxy(1, 1);
        tc::cprintf("x");
        d.sync();
        EXPECT_EQ(d.model.cells[0][0], (shown{"x", c.fg, c.bg}));
    }
}

// Random operations, each followed by a look at the terminal: the cells,
// the cursor and no sequence the console does not make, in windows smaller
// and larger than the screen, with back-colour erase and without. On the
// pipe every operation is one write at most.
TEST(terminal, showstheimageaftereveryoperation)
{
    struct {
        int w, h;
        bool bce;
        uint8_t attr;
    } cases[] = {{80, 25, false, 0x07}, {80, 25, true, 0x07},
                 {80, 25, false, 0x17}, {40, 12, false, 0x07},
                 {40, 12, true, 0x17},  {120, 40, false, 0x07},
                 {120, 40, true, 0x07}, {1, 1, false, 0x07}};
    const char bytes[] = "ab Z~\a\b\n\r\x1b\xb0\xb3\xdb\xff%\x01";
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " bce " << c.bce
                                        << " attr " << int(c.attr));
        drawn d(c.w, c.h, c.bce, true, c.attr);
        std::mt19937 rnd(7);
        auto pick = [&](int n) { return static_cast<int>(rnd() % n); };
        auto text = [&](int len) {
            std::string s;
            for (int i = 0; i < len; i++)
                s += bytes[pick(sizeof bytes - 1)];
            return s;
        };
        for (int op = 0; op < 400; op++) {
            SCOPED_TRACE(op);
            std::string s = text(pick(12));
            switch (pick(op < 5 ? 1 : 12)) {
            case 0:
                tc::putscreen(OUTPUT.data());
                break;
            case 1:
                tc::textcolor(static_cast<int16_t>(pick(16) | pick(2) << 7));
                break;
            case 2:
            case 3:
                tc::gotoxy(static_cast<int16_t>(pick(84) - 1),
                           static_cast<int16_t>(pick(28) - 1));
                break;
            case 4:
                tc::cprintf("%s", s.c_str());
                break;
            case 5:
            case 6:
                tc::cputglyphs(s.c_str());
                break;
            case 7:
                tc::plainprintf("%s", text(pick(12)).c_str());
                break;
            case 8:
            case 9:
                tc::plainblanks(static_cast<int16_t>(pick(24)));
                break;
            case 10:
                tc::_setcursortype(static_cast<int16_t>(pick(2)));
                break;
            default:
                if (pick(8) == 0)
                    tc::clrscr();
                break;
            }
            std::string sent = d.sync(), why;
            ASSERT_TRUE(showsconsole(d.model, why)) << why;
            if (!d.pty) { // a write longer than a pipe's page comes in pages
                ASSERT_LE(d.writes,
                          (static_cast<int>(sent.size()) + 4095) / 4096);
            }
        }
    }
}

// After any number of changes of the window's size, the terminal shows the
// image as a fresh window of the last size would: whatever the window held
// is drawn over, at the next operation or when a waiting run asks.
TEST(terminal, drawsallagainwhenthewindowchanges)
{
    drawn d(80, 24, false);
    tc::catchsignals();
    tc::putscreen(OUTPUT.data());
    tc::gotoxy(15, 5);
    tc::cputglyphs("Some Name");
    tc::_setcursortype(0);
    ASSERT_TRUE(showsconsole(d));
    struct {
        int w, h;
        bool byoperation;
    } sizes[] = {
        {40, 12, true}, {120, 40, false}, {80, 25, true}, {79, 30, false}};
    for (const auto &z : sizes) {
        SCOPED_TRACE(testing::Message() << z.w << "x" << z.h);
        d.resize(z.w, z.h);
        if (z.byoperation)
            tc::cprintf("x");
        else
            tc::poll();
        EXPECT_TRUE(showsconsole(d));
        tc::poll();
        EXPECT_EQ(d.sync(), ""); // drawn once
    }
    tc::finish();
    uncatch();
}

// At the end the terminal's colours are reset and its cursor shows in
// column 1 of the row below the lowest one that shows something.
TEST(finish, leavesthecursorbelowwhatthescreenshows)
{
    struct {
        int w, h;
        uint8_t attr;
        int16_t x, y;
        const char *text;
        int row; // where the cursor goes
    } cases[] = {
        {80, 25, 0x07, 1, 22, "Active\n", 23}, {80, 25, 0x07, 35, 10, "x", 11},
        {80, 25, 0x07, 80, 25, "xy", 25}, // no line below the screen
        {80, 25, 0x07, 1, 1, "", 1},      // nothing shows
        {80, 25, 0x07, 30, 20, " ", 1},   // a blank on black shows nothing
        {80, 25, 0x17, 1, 1, "", 25},     // a blue screen shows everywhere
        {40, 12, 0x07, 1, 20, "x", 12},   // below the window: its last row
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        drawn d(c.w, c.h, false, true, c.attr);
        tc::clrscr();
        tc::_setcursortype(0);
        tc::gotoxy(c.x, c.y);
        tc::plainprintf("%s", c.text);
        d.sync();
        tc::finish();
        d.sync();
        EXPECT_EQ(d.model.unknown, "");
        EXPECT_EQ(d.model.r, c.row - 1);
        EXPECT_EQ(d.model.c, 0);
        EXPECT_TRUE(d.model.cursorshown);
        EXPECT_EQ(d.model.fg, -1);
        EXPECT_EQ(d.model.bg, -1);
        tc::finish();
        tc::cprintf("late"); // nothing is drawn after the end
        EXPECT_EQ(d.sync(), "");
    }
    drawn d(80, 25, false); // what showed lowest is gone again
    tc::clrscr();
    tc::gotoxy(3, 10);
    tc::cprintf("x");
    tc::gotoxy(3, 20);
    tc::cprintf("y");
    tc::gotoxy(3, 20);
    tc::plainblanks(1);
    tc::finish();
    d.sync();
    EXPECT_EQ(d.model.r, 10);
}

// A window that cuts off the lowest row (the active time, at the end)
// scrolls it in above the cursor, cut to its width, in the screen's
// colours; the rows above it keep what they showed.
TEST(finish, scrollsinthelowestrowthatthewindowcutoff)
{
    drawn d(20, 5, false);
    tc::clrscr();
    tc::textcolor(14);
    tc::gotoxy(1, 5);
    tc::cprintf("lowest seen");
    tc::gotoxy(1, 22);
    tc::plainprintf("Active : 0.11 seconds...\n");
    d.sync();
    tc::finish();
    d.sync();
    EXPECT_EQ(d.model.unknown, "");
    EXPECT_EQ(d.model.r, 4);
    EXPECT_EQ(d.model.c, 0);
    EXPECT_EQ(rowof(d.model.cells, 2).substr(0, 20), "lowest seen         ");
    EXPECT_EQ(d.model.cells[2][0].fg, 11); // yellow, as drawn
    EXPECT_EQ(rowof(d.model.cells, 3).substr(0, 20), "Active : 0.11 second");
    EXPECT_EQ(d.model.cells[3][0].fg, 7);
    EXPECT_EQ(rowof(d.model.cells, 4).substr(0, 20), std::string(20, ' '));
    EXPECT_EQ(d.model.cells[4][0].bg, -1);
}

// A child that draws on a pipe, hears the signals as a run does (a stop
// kept until its work is whole), hides its cursor and writes an x at
// column 5, row 7, then raises sig; after a stop it finishes and ends as
// the stop would, else it exits with 0 when it goes on.
static pid_t drawthenraise(int fd, int sig)
{
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0); // a group of its own, so that a stop stops it
        tc::start(fd, -1, false, 0x07, {});
        catchstops();
        deferstops(true);
        tc::catchsignals();
        tc::_setcursortype(0);
        tc::gotoxy(5, 7);
        tc::cprintf("x");
        raise(sig);
        if (stoppedby() != 0) {
            tc::finish();
            endasstopped();
        }
        tc::gotoxy(1, 1);
        _exit(0);
    }
    close(fd);
    return pid;
}

TEST(catchsignals, restoresthenendsasthesignalwould)
{
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        int fd[2];
        ASSERT_EQ(pipe(fd), 0);
        pid_t pid = drawthenraise(fd[1], sig);
        vt t = makevt(80, 25, false);
        feed(t, drain(fd[0]));
        close(fd[0]);
        int st;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(st));
        EXPECT_EQ(WTERMSIG(st), sig);
        EXPECT_EQ(t.cells[6][4].glyph, "x");
        EXPECT_EQ(t.r, 7); // column 1 of row 8, below the x
        EXPECT_EQ(t.c, 0);
        EXPECT_TRUE(t.cursorshown);
        EXPECT_EQ(t.bg, -1);
    }
}

// A stop leaves the terminal usable, as the end does; when the job goes on,
// the whole screen is drawn again, the cursor hidden as before.
TEST(catchsignals, stopsafterrestoringanddrawsallwhencontinued)
{
    for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(sig);
        int fd[2];
        ASSERT_EQ(pipe2(fd, O_NONBLOCK), 0);
        pid_t pid = drawthenraise(fd[1], sig);
        int st;
        ASSERT_EQ(waitpid(pid, &st, WUNTRACED), pid);
        ASSERT_TRUE(WIFSTOPPED(st));
        EXPECT_EQ(WSTOPSIG(st), sig);
        vt t = makevt(80, 25, false);
        feed(t, drain(fd[0]));
        EXPECT_EQ(t.r, 7);
        EXPECT_EQ(t.c, 0);
        EXPECT_TRUE(t.cursorshown);
        scribble(t); // the shell wrote over it meanwhile
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        feed(t, drain(fd[0]));
        close(fd[0]);
        EXPECT_EQ(t.unknown, "");
        for (int r = 0; r < 25; r++)
            for (int c = 0; c < 80; c++)
                ASSERT_EQ(t.cells[r][c], look(r == 6 && c == 4 ? 'x' : ' ', 7))
                    << c + 1 << "," << r + 1;
        EXPECT_FALSE(t.cursorshown);
    }
}

TEST(catchsignals, leavesanignoredsignalignored)
{
    for (int sig : {SIGHUP, SIGTSTP}) {
        struct sigaction old;
        signal(sig, SIG_IGN);
        tc::catchsignals();
        ASSERT_EQ(sigaction(sig, nullptr, &old), 0);
        EXPECT_EQ(old.sa_handler, SIG_IGN);
        uncatch();
    }
}

// A compiled terminfo entry: the header's six counts, the names, the
// booleans.
static std::string entry(int magic, int bools, int bce, size_t cut = 0)
{
    std::string names = "rgtest|a terminal for a test";
    std::string s;
    for (int v : {magic, static_cast<int>(names.size()) + 1, bools, 0, 0, 0}) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    }
    s += names + '\0';
    for (int i = 0; i < bools; i++)
        s += static_cast<char>(i == 28 ? bce : 1);
    return cut > 0 ? s.substr(0, cut) : s;
}

// The environment of a lookup, as it was again afterwards.
struct environment {
    std::vector<std::pair<std::string, std::string>> saved;
    environment()
    {
        for (const char *name : {"TERMINFO", "TERMINFO_DIRS", "HOME"}) {
            const char *v = getenv(name);
            saved.push_back({name, v ? v : "\x01"});
        }
    }
    ~environment()
    {
        for (const auto &[name, v] : saved)
            v == "\x01" ? unsetenv(name.c_str())
                        : setenv(name.c_str(), v.c_str(), 1);
    }
};

static void putentry(const std::string &dir, const std::string &sub,
                     const std::string &bytes)
{
    std::filesystem::create_directories(dir + "/" + sub);
    writefile(dir + "/" + sub + "/rgtest", bytes);
}

TEST(terminfocaps, readstheflagfromthecompiledentry)
{
    const std::string set = entry(0432, 37, 1);
    struct {
        const char *label;
        const char *sub; // letter or hex folder
        std::string bytes;
        bool bce;
    } cases[] = {
        {"letter folder", "r", set, true},
        {"hex folder", "72", set, true},
        {"extended numbers", "r", entry(01036, 38, 1), true},
        {"flag off", "r", entry(0432, 37, 0), false},
        {"flag cancelled", "r", entry(0432, 37, 0xfe), false},
        {"fewer booleans", "r", entry(0432, 20, 1), false},
        {"other magic", "r", entry(0433, 37, 1), false},
        {"cut before the flag", "r", entry(0432, 37, 1, 50), false},
        {"cut in the header", "r", set.substr(0, 8), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch s;
        environment e;
        setenv("TERMINFO", s.dir.c_str(), 1);
        setenv("HOME", s.dir.c_str(), 1);
        unsetenv("TERMINFO_DIRS");
        putentry(s.dir, c.sub, c.bytes);
        EXPECT_EQ(tc::terminfocaps("rgtest").bce, c.bce);
    }
}

TEST(terminfocaps, takesthefirstentryfoundinsearchorder)
{
    struct {
        const char *label;
        const char *terminfo, *home, *dirs; // the entries in each place
        bool bce;
    } cases[] = {
        {"TERMINFO first", "without", "with", "with", false},
        {"then ~/.terminfo", "", "with", "without", true},
        {"then TERMINFO_DIRS", "", "", "with", true},
        {"nowhere", "", "", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        scratch s;
        environment e;
        std::string ti = s.dir + "/ti", home = s.dir + "/home",
                    d1 = s.dir + "/d1", d2 = s.dir + "/d2";
        setenv("TERMINFO", ti.c_str(), 1);
        setenv("HOME", home.c_str(), 1);
        setenv("TERMINFO_DIRS", (d1 + "::" + d2).c_str(), 1);
        auto place = [](const std::string &dir, const std::string &what) {
            if (!what.empty())
                putentry(dir, "r",
                         what == "with" ? entry(0432, 37, 1)
                                        : entry(0432, 37, 0));
        };
        place(ti, c.terminfo);
        place(home + "/.terminfo", c.home);
        place(d2, c.dirs); // the second of the list
        EXPECT_EQ(tc::terminfocaps("rgtest").bce, c.bce);
    }
}

TEST(terminfocaps, takesnopathforatype)
{
    scratch s;
    environment e;
    setenv("TERMINFO", s.dir.c_str(), 1);
    putentry(s.dir, "r", entry(0432, 37, 1));
    for (const char *term : {"r/rgtest", "../r/rgtest", "", ".rgtest"})
        EXPECT_FALSE(tc::terminfocaps(term).bce) << term;
    EXPECT_FALSE(tc::terminfocaps(nullptr).bce);
}
