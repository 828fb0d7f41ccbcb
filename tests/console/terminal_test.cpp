// The built program in real terminals: a detached tmux window of a chosen
// size, and GNU screen inside one. After the run the window's cells
// (characters and colours), its cursor, the exit status and the user base
// are read; a pane's log shows every byte the terminal got.
#include "console/status.h"
#include "console/textconsole.h"
#include "support/fixture.h"
#include "support/tmux.h"
#include "vt.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// What the status screen should hold: a cell image as the program keeps it.
struct image {
    uint8_t ch[25][80], attr[25][80];
};

static void pause(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

static void applysgr(const std::string &params, shown &pen)
{
    std::vector<int> p;
    for (size_t i = 0; i <= params.size();) {
        size_t j = params.find(';', i);
        if (j == std::string::npos)
            j = params.size();
        p.push_back(j > i ? std::stoi(params.substr(i, j - i)) : 0);
        i = j + 1;
    }
    for (size_t i = 0; i < p.size(); i++) {
        int v = p[i];
        if (v == 0)
            pen.fg = pen.bg = -1;
        else if (v >= 30 && v <= 37)
            pen.fg = v - 30;
        else if (v >= 90 && v <= 97)
            pen.fg = v - 90 + 8;
        else if (v == 39)
            pen.fg = -1;
        else if (v >= 40 && v <= 47)
            pen.bg = v - 40;
        else if (v >= 100 && v <= 107)
            pen.bg = v - 100 + 8;
        else if (v == 49)
            pen.bg = -1;
        else if ((v == 38 || v == 48) && i + 2 < p.size() && p[i + 1] == 5) {
            (v == 38 ? pen.fg : pen.bg) = p[i + 2];
            i += 2;
        } else
            pen.glyph = "?"; // anything else: a look the program never sets
    }
}

// The cells of a capture-pane -e: colours carry on from line to line, and
// cells a line does not reach are blank.
static grid parsecapture(const std::string &s, int w, int h)
{
    grid g(static_cast<size_t>(h), std::vector<shown>(static_cast<size_t>(w)));
    shown pen;
    int r = 0, c = 0;
    for (size_t i = 0; i < s.size() && r < h;) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b == '\n') {
            r++;
            c = 0;
            i++;
        } else if (b == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
            size_t end = s.find('m', i);
            std::string params = s.substr(i + 2, end - i - 2);
            pen.glyph = " ";
            applysgr(params, pen);
            if (pen.glyph == "?")
                ADD_FAILURE() << "unexpected SGR " << params;
            i = end + 1;
        } else {
            size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
            if (c < w)
                g[static_cast<size_t>(r)][static_cast<size_t>(c)] = {
                    s.substr(i, len), pen.fg, pen.bg};
            c++;
            i += len;
        }
    }
    return g;
}

static grid lookof(const image &m, int w, int h)
{
    grid g(static_cast<size_t>(h), std::vector<shown>(static_cast<size_t>(w)));
    for (int r = 0; r < h && r < 25; r++)
        for (int c = 0; c < w && c < 80; c++)
            g[static_cast<size_t>(r)][static_cast<size_t>(c)] =
                look(m.ch[r][c], m.attr[r][c]);
    return g;
}

static image frame()
{
    image m;
    for (int i = 0; i < 2000; i++) {
        m.ch[i / 80][i % 80] = OUTPUT[2 * i];
        m.attr[i / 80][i % 80] = OUTPUT[2 * i + 1];
    }
    return m;
}

// Puts s at column x, row y; keep leaves the cells' attributes as they are.
constexpr int keep = -1;
static void put(image &m, int x, int y, const std::string &s, int attr)
{
    for (size_t i = 0; i < s.size(); i++) {
        m.ch[y - 1][x - 1 + static_cast<int>(i)] = static_cast<uint8_t>(s[i]);
        if (attr != keep)
            m.attr[y - 1][x - 1 + static_cast<int>(i)] =
                static_cast<uint8_t>(attr);
    }
}

constexpr int blue = 0x01, yellow = 0x0E, white = 0x0F;

// Row 10 as the last record and the closing bar leave it: with full the bar
// filled behind its head, else only the closing marks.
static void lastbar(image &m, bool full)
{
    std::string row = full ? std::string(78, '\xb2') : std::string(78, ' ');
    row.replace(33, 12, "100.00% Done");
    row.replace(73, 5, "\xb2\xb2\xb2\xb2\xb2");
    put(m, 2, 10, row, white);
    for (int x = 2; x <= 79; x++)
        if (row[static_cast<size_t>(x - 2)] == '\xb2')
            m.attr[9][x - 1] = blue;
}

static testing::AssertionResult samescreen(const grid &got, const grid &want)
{
    std::string why;
    if (samecells(got, want, why))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << why;
}

// Whether rows r0 to r1 of got are those of want.
static testing::AssertionResult samerows(const grid &got, const grid &want,
                                         int r0, int r1)
{
    grid a(got.begin() + r0 - 1, got.begin() + r1);
    grid b(want.begin() + r0 - 1, want.begin() + r1);
    return samescreen(a, b);
}

struct outcome {
    int status;
    grid screen;
    std::string cursor; // x,y,shown after the run and the X printed after it
    std::string out;    // the redirected standard output
};

// How a run is started: in a window of w x h, standard output to a file or
// not, after the test says go (once it has set up the pane's log), with
// more words for env before the program (TERM=dumb, -u TERM).
struct plan {
    int w = 80, h = 25;
    bool redirected = false;
    bool gate = false;
    std::string env;
    std::string preload; // libraries preloaded first, joined with ':'
};

// The active time a run shows: its monotonic clock jumps an hour between
// the two readings, 65,543 whole ticks, divided by 18.2.
static const char activetime[] = "3601.26";

// One run in a tmux window: a test folder with the base and the default
// configuration, the program started there on 15 June 2024 with its clock
// jumping, then the shell prints an X where the run left the cursor, in the
// colours it left.
class terminaltest : public ::testing::Test
{
  protected:
    scratch s;
    std::string path(const std::string &name)
    {
        return s.dir + "/" + name;
    }
    void setup(const std::vector<USERS> &recs)
    {
        writefile(path("config.dat"), bytesof(makeconfig({})));
        writefile(path("users.bbs"), userbytes(recs));
        for (const char *left : {"status", "pid", "out.txt", "log"})
            std::remove(path(left).c_str()); // from a run before
        setday(s.dir, "2024-06-15");
    }
    // The program as a command line, on 15 June 2024, its clock jumping.
    std::string programline(const plan &p)
    {
        return "env " + p.env +
               " FAKETIME='2024-06-15 12:00:00' FAKETIME_DONT_FAKE_MONOTONIC=1"
               " FAKETIME_DONT_RESET=1 NO_FAKE_STAT=1"
               " LD_PRELOAD=" +
               (p.preload.empty() ? "" : p.preload + ":") +
               CLOCKJUMP_LIB
               ":" FAKETIME_LIB
               " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " +
               std::string(RENEWGUARD_BIN) + (p.redirected ? " >out.txt" : "");
    }
    // What the shell does after the run.
    std::string afterrun(const tmux &t)
    {
        return "echo $? >status; printf X; " + t.t +
               " wait-for -S done; sleep 60";
    }
    // The run as a shell script: Ctrl-C ends the program, not the script.
    std::string script(const tmux &t, const plan &p)
    {
        std::string sh = "cd '" + s.dir +
                         "' || exit\n"
                         "exec 2>stderr.txt\n" // the shell's word on a signal
                         "trap : INT\n" +
                         (p.gate ? t.t + " wait-for go\n" : "") +
                         "sh -c 'echo $$ >pid; exec \"$@\"' sh " +
                         programline(p) + "\n" + afterrun(t) + "\n";
        writefile(path("run.sh"), sh);
        return path("run.sh");
    }
    // Starts the run of p in t; with a gate, it waits for go.
    void start(tmux &t, const plan &p)
    {
        t.start("sh " + script(t, p));
    }
    outcome run(const plan &p = {})
    {
        tmux t(p.w, p.h);
        start(t, p);
        if (p.gate) {
            t.log(path("log"));
            t.signal("go");
        }
        t.waitfor("done");
        return finished(t, p.w, p.h);
    }
    outcome finished(tmux &t, int w, int h)
    {
        outcome o;
        o.screen = parsecapture(t.capture(), w, h);
        o.cursor = t.cursor();
        o.status = std::stoi(readfile(path("status")));
        std::ifstream f(path("out.txt"));
        if (f)
            o.out = readfile(path("out.txt"));
        return o;
    }
    bool running()
    {
        std::ifstream f(path("status"));
        return !f;
    }
    // Types line at the pane's shell, and Enter.
    void type(tmux &t, const std::string &line)
    {
        writefile(path("line"), line);
        shell(t.t + " load-buffer " + path("line") +
              " \\; paste-buffer -t run");
        t.keys("Enter");
    }
    // Waits for the end of a run over recs (members): it completed, and its
    // screen, its cursor and the user base are as after an undisturbed run.
    void expectcompleted(tmux &t, const std::vector<USERS> &recs);
};

// The X that the shell prints after the run, in the default colours.
static void putx(grid &g, int x, int y)
{
    g[static_cast<size_t>(y - 1)][static_cast<size_t>(x - 1)] = {"X", -1, -1};
}

static void putactive(image &m)
{
    put(m, 1, 22, std::string("Active : ") + activetime + " seconds...", keep);
}

// The 80 x 25 screen that a run whose last frame is m leaves: the active
// time below it, and the shell's X below that.
static grid leftscreen(image m)
{
    putactive(m);
    grid g = lookof(m, 80, 25);
    putx(g, 1, 23);
    return g;
}

TEST_F(terminaltest, emptyuserbase)
{
    setup({});
    outcome o = run();
    EXPECT_EQ(o.status, 0);
    image m = frame();
    put(m, 75, 10, "\xb2\xb2\xb2\xb2\xb2", blue);
    grid want = leftscreen(m);
    EXPECT_TRUE(samescreen(o.screen, want));
    EXPECT_EQ(o.cursor, "1,22,1\n"); // after the X, never hidden
}

// One record, not expired: its values stay in the yellow of the first call,
// whatever bytes its name holds.
TEST_F(terminaltest, onerecord)
{
    struct {
        const char *label, *name;
    } cases[] = {
        {"plain", "Solo User"},
        {"escapes", "\x1b[2J\x1b[H\x1b[31mEvil\x1b]0;owned\x1b\\"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const char *name = c.name;
        setup({makeuser(name, "12-31-29")});
        outcome o = run();
        EXPECT_EQ(o.status, 0);
        image m = frame();
        put(m, 15, 5, name, yellow);
        put(m, 52, 5, "0", yellow);
        put(m, 69, 5, "12-31-29", yellow);
        put(m, 39, 15, "0", white);
        lastbar(m, false);
        grid want = leftscreen(m);
        EXPECT_TRUE(samescreen(o.screen, want));
        EXPECT_EQ(o.cursor, "1,22,1\n");
    }
}

// True when every escape in s starts a sequence the program makes: a
// cursor position or column, colours, an erase of the screen or of some
// cells, the cursor shown or hidden.
static bool onlyownsequences(const std::string &s)
{
    static const std::regex own(
        "\x1b\\[(\\d+;\\d+H|\\d+G|\\d+X|H|(0;)?(3[0-7]|9[0-7]);4[0-7]m|0m|2J|"
        "\\?25[hl])");
    for (size_t i = s.find('\x1b'); i != std::string::npos;
         i = s.find('\x1b', i + 1)) {
        if (!std::regex_search(s.begin() + static_cast<long>(i), s.end(), own,
                               std::regex_constants::match_continuous))
            return false;
    }
    return true;
}

// A name holding a bell, a backspace, a line feed, a carriage return and an
// escape shows them as glyphs: none reaches the terminal as itself.
TEST_F(terminaltest, recordbytesneveract)
{
    const char name[] = "Bel\aBs\bLf\nCr\rEsc\x1b]0;x\x1b\\ end";
    setup({makeuser(name, "12-31-29"), makeuser("Next", "\x1b\a-31-29")});
    plan p;
    p.gate = true;
    outcome o = run(p);
    EXPECT_EQ(o.status, 0);
    image m = frame();
    put(m, 15, 5, name, yellow);
    put(m, 15, 5, std::string(23, ' '), keep);
    put(m, 15, 5, "Next", white);
    put(m, 52, 5, "1", white);
    put(m, 69, 5, "\x1b\a-31-29", white);
    put(m, 39, 15, "0", white);
    lastbar(m, false);
    m.ch[9][1] = 176; // the head of the first record
    m.attr[9][1] = blue;
    grid want = leftscreen(m);
    EXPECT_TRUE(samescreen(o.screen, want));
    std::string log = readfile(path("log"));
    EXPECT_EQ(log.find('\a'), std::string::npos);
    EXPECT_TRUE(onlyownsequences(log));
    EXPECT_NE(log.find("Esc\xe2\x86\x90]0;x\xe2\x86\x90\\"), std::string::npos);
}

// 300 members, every third expired; record 150 has a 35-character name.
static std::vector<USERS> fewhundred()
{
    std::vector<USERS> recs;
    for (int i = 0; i < 300; i++) {
        char name[40];
        snprintf(name, sizeof name, "Member %03d", i);
        std::string n = i == 150 ? "Maximilian Bartholomew Featherstone" : name;
        recs.push_back(
            makeuser(n.c_str(), i % 3 == 0 ? "01-15-90" : "12-31-29"));
    }
    return recs;
}

static std::string renewedbase(std::vector<USERS> recs)
{
    for (size_t i = 0; i < recs.size(); i += 3)
        recs[i] = renewedas(recs[i]);
    return userbytes(recs);
}

// The screen after the 300: the last member in white, what the long name
// wrote past the blanked field, the bar full and 100 renewals.
static image fewhundredscreen()
{
    image m = frame();
    put(m, 15, 5, "Member 299" + std::string(13, ' '), keep);
    put(m, 15, 5, "Member 299", white);
    put(m, 38, 5, "Featherstone", white);
    put(m, 52, 5, "299", white);
    put(m, 69, 5, "12-31-29", white);
    put(m, 39, 15, "100", white);
    lastbar(m, true);
    return m;
}

// The screen in a window of w x h as a run leaves it. One too short for
// the line below the active time (row 22) has scrolled up: a row for the
// shell came in below, and where the active time was cut off, first that
// row, cut to the width.
static grid scrolledin(const image &m, int w, int h)
{
    if (h > 22)
        return lookof(m, w, h);
    grid all = lookof(m, w, 25), g(all.begin(), all.begin() + h);
    if (h < 22)
        g.push_back(all[21]);
    g.emplace_back(static_cast<size_t>(w));
    return grid(g.end() - h, g.end());
}

// In a window of any size the shell goes on below all the screen shows:
// where the window is too short for it, the active time scrolls in above
// the shell's next line, never written over.
TEST_F(terminaltest, fewhundredwithrenewals)
{
    struct {
        int w, h;
        int xrow; // where the shell's X lands: the line below the last text
    } sizes[] = {{80, 25, 23}, {100, 30, 23}, {80, 22, 22},
                 {40, 12, 12}, {40, 10, 10},  {20, 5, 5}};
    for (const auto &z : sizes) {
        SCOPED_TRACE(testing::Message() << z.w << "x" << z.h);
        setup(fewhundred());
        plan p;
        p.w = z.w;
        p.h = z.h;
        outcome o = run(p);
        EXPECT_EQ(o.status, 0);
        image m = fewhundredscreen();
        putactive(m);
        grid want = scrolledin(m, z.w, z.h);
        putx(want, 1, z.xrow);
        EXPECT_TRUE(samescreen(o.screen, want));
        EXPECT_EQ(o.cursor, "1," + std::to_string(z.xrow - 1) + ",1\n");
        EXPECT_TRUE(
            sameusers(readfile(path("users.bbs")), renewedbase(fewhundred())));
    }
}

// Past the 16-bit record index: the last of 40,000 records shows as 39999,
// and records on both sides of 32,768 are renewed.
TEST_F(terminaltest, fortythousandrecords)
{
    std::vector<USERS> recs(40000, makeuser("Member", "12-31-29"));
    recs[32768] = makeuser("Past the old limit", "01-15-90");
    recs[39999] = makeuser("Last Member", "01-15-90");
    setup(recs);
    outcome o = run();
    EXPECT_EQ(o.status, 0);
    image m = frame();
    put(m, 15, 5, "Last Member" + std::string(12, ' '), keep);
    put(m, 15, 5, "Last Member", white);
    put(m, 52, 5, "39999", white);
    put(m, 69, 5, "12-31-29", white);
    put(m, 39, 15, "2", white);
    lastbar(m, true);
    grid want = leftscreen(m);
    EXPECT_TRUE(samescreen(o.screen, want));
    recs[32768] = renewedas(recs[32768]);
    recs[39999] = renewedas(recs[39999]);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// What standard output gets when it is not the terminal: the spinner for
// each of the 300, the blanks of the 400 showings (100 are renewed and shown
// twice), then the active-time line.
static void expectplaintext(const std::string &out)
{
    std::string spinner;
    for (int i = 0; i < 300; i++)
        spinner += i % 4 == 0   ? "-"
                   : i % 4 == 1 ? "/"
                   : i % 4 == 2 ? "\xe2\x94\x82"
                                : "\\";
    std::string head = spinner + std::string(400 * (23 + 7 + 8), ' ');
    EXPECT_EQ(out.substr(0, head.size()), head);
    EXPECT_TRUE(std::regex_match(
        out.substr(std::min(head.size(), out.size())),
        std::regex("Active : [0-9]+\\.[0-9]{2} seconds\\.\\.\\.\n")));
}

// The spinner, the blanks and the active-time line go to the file; the
// blanks clear the fields on the screen all the same, so a shorter name
// after a longer one leaves nothing of it within columns 15 to 37. The
// cursor ends below the counter, the lowest thing on the screen.
TEST_F(terminaltest, redirectedoutput)
{
    setup(fewhundred());
    plan p;
    p.redirected = true;
    outcome o = run(p);
    EXPECT_EQ(o.status, 0);
    grid want = lookof(fewhundredscreen(), 80, 25);
    putx(want, 1, 16);
    EXPECT_TRUE(samescreen(o.screen, want));
    EXPECT_EQ(o.cursor, "1,15,1\n");
    expectplaintext(o.out);
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), renewedbase(fewhundred())));
}

// A batch job without a terminal: the whole job is done, nothing is drawn.
TEST_F(terminaltest, nocontrollingterminal)
{
    setup(fewhundred());
    runoptions opt;
    opt.dir = s.dir;
    runresult r = runprogram(RENEWGUARD_BIN, opt);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    expectplaintext(r.out);
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), renewedbase(fewhundred())));
}

// A terminal type that cannot draw is as no terminal: not one escape
// reaches the pane, the plain writes do, and the whole job is done.
TEST_F(terminaltest, terminalsthatcannotdraw)
{
    for (const char *env : {"TERM=dumb", "TERM=", "-u TERM"}) {
        SCOPED_TRACE(env);
        setup(fewhundred());
        plan p;
        p.gate = true;
        p.env = env;
        outcome o = run(p);
        EXPECT_EQ(o.status, 0);
        std::string log = readfile(path("log"));
        EXPECT_EQ(log.find('\x1b'), std::string::npos);
        EXPECT_NE(
            log.find(std::string("Active : ") + activetime + " seconds...\r\n"),
            std::string::npos);
        EXPECT_TRUE(
            sameusers(readfile(path("users.bbs")), renewedbase(fewhundred())));
    }
}

// Members 00000 on, every third expired: enough for a run that lasts.
static std::vector<USERS> members(int n)
{
    std::vector<USERS> recs;
    for (int i = 0; i < n; i++) {
        char name[20];
        snprintf(name, sizeof name, "Member %05d", i);
        recs.push_back(makeuser(name, i % 3 == 0 ? "01-15-90" : "12-31-29"));
    }
    return recs;
}

// Every record either as stored or wholly renewed, or while the run is at
// work (midrun) with its renewal values written and its date still as
// stored; gives how many were renewed whole.
static size_t wholerecords(const std::string &got,
                           const std::vector<USERS> &recs, bool midrun = false)
{
    EXPECT_EQ(got.size(), recs.size() * sizeof(USERS));
    size_t renewed = 0;
    for (size_t i = 0; i < recs.size() && got.size() >= recs.size() * 1016;
         i++) {
        std::string r = got.substr(i * sizeof(USERS), sizeof(USERS));
        bool asstored = r == bytesof(recs[i]);
        bool whole = i % 3 == 0 && r == bytesof(renewedas(recs[i]));
        if (midrun && i % 3 == 0 && r == bytesof(valuesonly(recs[i])))
            continue;
        EXPECT_TRUE(asstored || whole) << "record " << i;
        if (!asstored && !whole)
            break;
        renewed += whole;
    }
    return renewed;
}

// The screen after the members' run: n of them, a third renewed.
static image membersscreen(int n)
{
    char name[20], number[12], count[12];
    snprintf(name, sizeof name, "Member %05d", n - 1);
    snprintf(number, sizeof number, "%d", n - 1);
    snprintf(count, sizeof count, "%d", (n + 2) / 3);
    image m = frame();
    put(m, 15, 5, name, white);
    put(m, 52, 5, number, white);
    put(m, 69, 5, "12-31-29", white); // as stored, or as renewed
    put(m, 39, 15, count, white);
    lastbar(m, true);
    return m;
}

// Whether the ^C or ^Z that the terminal echoes for a typed key stands in
// the frame's rows: the run draws over it, and below them it may stay.
static bool echoinframe(const grid &g, const std::string &echo)
{
    for (size_t r = 0; r < 15; r++) {
        std::string row;
        for (const shown &k : g[r])
            row += k.glyph;
        if (row.find(echo) != std::string::npos)
            return true;
    }
    return false;
}

void terminaltest::expectcompleted(tmux &t, const std::vector<USERS> &recs)
{
    t.waitfor("done");
    outcome o = finished(t, 80, 25);
    EXPECT_EQ(o.status, 0);
    grid want = leftscreen(membersscreen(static_cast<int>(recs.size())));
    EXPECT_TRUE(samescreen(o.screen, want));
    EXPECT_EQ(o.cursor, "1,22,1\n");
    EXPECT_EQ(wholerecords(readfile(path("users.bbs")), recs),
              (recs.size() + 2) / 3);
}

// A signal in the middle of the processing pass: Ctrl-C as typed (the ^C
// that the terminal echoes drawn over), a kill or a hang-up. The terminal
// shows the cursor and the default colours again in column 1 below the
// counter, the lowest thing on the screen, and every record is either as
// stored or wholly renewed.
TEST_F(terminaltest, asignalmidrunleavesterminalandbasewhole)
{
    std::vector<USERS> recs = members(20000);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        setup(recs);
        tmux t(80, 25);
        start(t, {});
        ASSERT_TRUE(t.waitscreen("% Done")); // the pass has begun
        if (sig == SIGINT)
            t.keys("C-c");
        else
            ASSERT_EQ(kill(std::stoi(readfile(path("pid"))), sig), 0);
        t.waitfor("done");
        outcome o = finished(t, 80, 25);
        EXPECT_FALSE(echoinframe(parsecapture(t.capture(), 80, 25), "^C"))
            << t.capture();
        EXPECT_EQ(o.status, 128 + sig);
        EXPECT_EQ(o.screen[15][0], (shown{"X", -1, -1})) << rowof(o.screen, 15);
        EXPECT_TRUE(samerows(o.screen, lookof(frame(), 80, 25), 11, 14));
        EXPECT_EQ(o.cursor, "1,15,1\n");
        EXPECT_LT(wholerecords(readfile(path("users.bbs")), recs),
                  (recs.size() + 2) / 3); // it did stop midway
    }
}

// A signal that comes while a renewal's first write is under way (the
// stand-in date of a date that a page boundary cuts) waits until the record
// is wholly renewed; then the terminal is left as after any signal.
TEST_F(terminaltest, asignalinsidearenewalwaitsforitsendandrestores)
{
    long page = sysconf(_SC_PAGESIZE);
    size_t x = 0;
    while ((x * 1016 + 905) / page == (x * 1016 + 913) / page)
        x++;
    std::vector<USERS> recs(x + 2, makeuser("Current", "12-31-29"));
    recs[x] = makeuser("Cut", "01-15-24");
    setup(recs);
    tmux t(80, 25);
    plan p;
    p.preload = FAULTINJECT_LIB;
    p.env = "FAULT_CALL=pwrite FAULT_AT=1 FAULT_MODE=signal FAULT_SIGNAL=" +
            std::to_string(SIGTERM);
    start(t, p);
    t.waitfor("done");
    outcome o = finished(t, 80, 25);
    EXPECT_EQ(o.status, 128 + SIGTERM);
    EXPECT_EQ(o.screen[15][0], (shown{"X", -1, -1})) << rowof(o.screen, 15);
    EXPECT_EQ(o.cursor, "1,15,1\n");
    recs[x] = renewedas(recs[x]);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// The window changes size three times during the pass: each time the
// screen is drawn again for the new size, and at the end it is what a
// fresh window of the last size shows.
TEST_F(terminaltest, windowchangesmidrun)
{
    std::vector<USERS> recs = members(60000);
    setup(recs);
    tmux t(80, 25);
    start(t, {});
    ASSERT_TRUE(t.waitscreen("% Done"));
    struct {
        int w, h;
    } sizes[] = {{40, 12}, {120, 40}, {80, 25}};
    for (const auto &z : sizes) {
        SCOPED_TRACE(testing::Message() << z.w << "x" << z.h);
        t.resize(z.w, z.h);
        grid want = lookof(frame(), z.w, z.h), got;
        for (int k = 0; k < 500; k++, pause(10)) { // the frame's rows, drawn
            got = parsecapture(t.capture(), z.w, z.h);
            if (samerows(got, want, 1, 4) &&
                samerows(got, want, std::min(z.h, 6), std::min(z.h, 9)))
                break;
        }
        EXPECT_TRUE(samerows(got, want, 1, 4));
        EXPECT_TRUE(samerows(got, want, std::min(z.h, 6), std::min(z.h, 9)));
        if (z.h > 25) { // below the screen: the terminal's own blanks
            EXPECT_TRUE(samerows(got, want, 26, z.h));
        }
    }
    ASSERT_TRUE(running()) << "the run ended before the last change";
    expectcompleted(t, recs);
}

// Ctrl-Z at a shell with job control, then fg: while the job is stopped the
// shell has the terminal, its cursor shown below the frame; when it goes on
// the whole screen is drawn again and the run completes.
TEST_F(terminaltest, stopandgoon)
{
    std::vector<USERS> recs = members(20000);
    setup(recs);
    tmux t(80, 25);
    writefile(path("shell.sh"), "cd '" + s.dir +
                                    "' && ENV=/dev/null PS1='$ ' "
                                    "exec /bin/sh -i\n");
    t.start("sh " + path("shell.sh"));
    ASSERT_TRUE(t.waitscreen("$ "));
    type(t, programline({}));
    ASSERT_TRUE(t.waitscreen("% Done"));
    t.keys("C-z");
    ASSERT_TRUE(t.waitscreen("Stopped"));
    grid stopped = parsecapture(t.capture(), 80, 25);
    EXPECT_FALSE(echoinframe(stopped, "^Z")) << t.capture();
    std::string cursor = t.cursor();
    EXPECT_EQ(cursor.substr(cursor.rfind(',')), ",1\n");
    grid framelook = lookof(frame(), 80, 25);
    EXPECT_TRUE(samerows(stopped, framelook, 1, 4));
    EXPECT_TRUE(samerows(stopped, framelook, 6, 9));
    EXPECT_TRUE(samerows(stopped, framelook, 11, 14));
    wholerecords(readfile(path("users.bbs")), recs, true); // between records
    ASSERT_TRUE(running());
    type(t, "fg; " + afterrun(t));
    expectcompleted(t, recs);
}

// A GNU screen session of its own: a private socket folder and a
// configuration written here, quit however the test ends.
struct gnuscreen {
    std::string screen, name = "rg";
    explicit gnuscreen(const std::string &dir)
    {
        std::string sockets = dir + "/screendir", rc = dir + "/screenrc";
        mkdir(sockets.c_str(), 0700);
        writefile(rc, "startup_message off\ndefbce off\nterm screen\n"
                      "defutf8 on\nhardstatus off\nvbell off\n");
        screen = "env SCREENDIR=" + sockets +
                 " SYSSCREENRC=/dev/null " SCREEN_BIN " -c " + rc;
    }
    ~gnuscreen()
    {
        shell(screen + " -S " + name + " -X quit >/dev/null 2>&1");
    }
    gnuscreen(const gnuscreen &) = delete;
    gnuscreen &operator=(const gnuscreen &) = delete;
    std::string run(const std::string &command)
    {
        return screen + " -U -S " + name + " " + command;
    }
    // The window's text, one line a row, trailing blanks cut; screen keeps
    // only the low byte of each character.
    std::string hardcopy(const std::string &file)
    {
        shell(screen + " -S " + name + " -X hardcopy " + file);
        std::string text;
        for (int k = 0; k < 500; k++, pause(10)) {
            std::ifstream f(file);
            if (f && (text = readfile(file),
                      text.size() >= 25 &&
                          std::count(text.begin(), text.end(), '\n') >= 25))
                break;
        }
        return text;
    }
};

// The code point of a glyph, cut to its low byte as a hardcopy keeps it.
static char lowbyte(const std::string &glyph)
{
    auto b = static_cast<unsigned char>(glyph[0]);
    unsigned v = b < 0x80   ? b
                 : b < 0xe0 ? b & 0x1f
                 : b < 0xf0 ? b & 0x0f
                            : b & 7;
    for (size_t i = 1; i < glyph.size(); i++)
        v = v << 6 | (static_cast<unsigned char>(glyph[i]) & 0x3f);
    return static_cast<char>(v & 0xff);
}

// The same run in GNU screen, which has no back-colour erase (defbce off,
// TERM=screen): attached in a tmux pane, its screen is tmux's own, cell for
// cell and colour for colour, and its hardcopy holds the same text.
TEST_F(terminaltest, gnuscreenshowsthesamescreen)
{
    setup(fewhundred());
    grid intmux = run().screen;
    setup(fewhundred());
    gnuscreen g(s.dir);
    tmux t(80, 25);
    t.start(g.run("sh " + script(t, {})));
    t.waitfor("done");
    outcome o = finished(t, 80, 25);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(samescreen(o.screen, intmux));
    std::string want;
    for (const auto &row : intmux) {
        std::string line;
        for (const shown &k : row)
            line += lowbyte(k.glyph);
        want += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
    }
    if (geteuid() != 0) // it takes -X hardcopy and writes nothing
        GTEST_SKIP() << "GNU screen writes no hardcopy of a session "
                        "attached in tmux for a user other than root";
    EXPECT_EQ(g.hardcopy(path("hardcopy")), want);
}
