#include "console/terminal.h"

#include "base/io.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>

namespace textconsole
{

void termstart(terminal &t, int fd, const capabilities &caps)
{
    t.fd = fd;
    t.bce = caps.bce;
    t.out.clear();
    t.restorelen = 0;
    termresize(t);
}

void termresize(terminal &t)
{
    t.rows = screenrows;
    t.cols = screencols;
    winsize ws;
    if (t.fd >= 0 && ioctl(t.fd, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 &&
        ws.ws_col > 0) {
        t.rows = ws.ws_row;
        t.cols = ws.ws_col;
    }
    t.whole = true;
    t.r = t.c = t.attr = t.shown = -1;
    t.restorerow = -2; // the window it was made for may be another
}

// The digits of n, 0 or more, at p; gives their count. This and sgrtext
// are async-signal-safe, for termrepaint.
static int digits(char *p, int n)
{
    char d[12];
    int len = 0;
    do {
        d[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && len < 11);
    for (int i = 0; i < len; i++)
        p[i] = d[len - 1 - i];
    return len;
}

// The sequence that selects the colours of attribute a, at p, after a reset
// of all else with reset; gives its length, at most 12. The text-mode
// colour numbers run blue, green, cyan, red where the terminal's run red,
// green, yellow, blue.
static int sgrtext(char *p, uint8_t a, bool reset)
{
    static const char ansi[] = "04261537";
    int fg = a & 0x0f, bg = (a >> 4) & 0x07, len = 0;
    p[len++] = '\x1b';
    p[len++] = '[';
    if (reset) {
        p[len++] = '0';
        p[len++] = ';';
    }
    p[len++] = fg < 8 ? '3' : '9';
    p[len++] = ansi[fg & 7];
    p[len++] = ';';
    p[len++] = '4';
    p[len++] = ansi[bg];
    p[len++] = 'm';
    return len;
}

static void putnum(std::string &s, int n)
{
    char d[12];
    s.append(d, static_cast<size_t>(digits(d, n)));
}

static void putsgr(terminal &t, uint8_t a)
{
    char seq[12];
    t.out.append(seq, static_cast<size_t>(sgrtext(seq, a, t.attr < 0)));
    t.attr = a & 0x7f;
}

// True when the cells of row r from column c to end show on the terminal
// already in the colours set and are one byte each to send again.
static bool resendable(const terminal &t, int r, int c, int end)
{
    for (int k = c; k < end; k++) {
        cell e = t.sent[r][k];
        if (e.ch < 0x20 || e.ch >= 0x7f || (e.attr & 0x7f) != t.attr)
            return false;
    }
    return true;
}

// Moves the terminal's cursor to row r, column c the shortest way: not at
// all, over a few cells it shows already, a few columns back, along the
// row, or to the position.
static void putmove(terminal &t, int r, int c)
{
    if (r == t.r && c == t.c)
        return;
    if (r == t.r && t.c >= 0 && t.c < c && c - t.c <= 4 &&
        resendable(t, r, t.c, c)) {
        for (int k = t.c; k < c; k++)
            t.out += static_cast<char>(t.sent[r][k].ch);
    } else if (r == t.r && t.c > c && t.c - c <= 4) {
        t.out.append(static_cast<size_t>(t.c - c), '\b');
    } else if (r == t.r) {
        t.out += "\x1b[";
        putnum(t.out, c + 1);
        t.out += 'G';
    } else {
        t.out += "\x1b[";
        putnum(t.out, r + 1);
        t.out += ';';
        putnum(t.out, c + 1);
        t.out += 'H';
    }
    t.r = r;
    t.c = c;
}

static bool unsent(const terminal &t, const cellimage &m, int r, int c)
{
    return m.cells[r][c].ch != t.sent[r][c].ch ||
           m.cells[r][c].attr != t.sent[r][c].attr;
}

// The end (exclusive) of the run of cells to send from column c of row r:
// the changed cells, and between them up to gap unchanged ones in the same
// colours, which cost less to send again than a cursor move.
static int runend(const terminal &t, const cellimage &m, int r, int c)
{
    const int gap = 3;
    int width = std::min(t.cols, screencols);
    int end = c + 1;
    for (int k = end; k < width && k - end <= gap; k++) {
        if (!unsent(t, m, r, k))
            continue;
        bool cheap = true;
        for (int g = end; g < k; g++)
            cheap = cheap && m.cells[r][g].attr == m.cells[r][c].attr &&
                    m.cells[r][g].ch >= 0x20 && m.cells[r][g].ch < 0x7f;
        if (!cheap)
            break;
        end = k + 1;
    }
    return end;
}

static bool allblank(const cellimage &m, int r, int c, int end)
{
    for (int k = c; k < end; k++) {
        if (m.cells[r][k].ch != ' ' || m.cells[r][k].attr != m.cells[r][c].attr)
            return false;
    }
    return true;
}

// Sends cells c to end of row r. Where erased cells take the colours set, a
// run of blanks inside a row, as a field is cleared before its new value,
// is erased in place: that leaves the cursor at its start, where the value
// goes next. Elsewhere blanks go as spaces: a terminal without back-colour
// erase fills erased cells with its own background, and erased cells at a
// row's end read as the end of the line.
static void putrun(terminal &t, const cellimage &m, int r, int c, int end)
{
    putmove(t, r, c);
    if ((m.cells[r][c].attr & 0x7f) != t.attr)
        putsgr(t, m.cells[r][c].attr);
    if (t.bce && end - c >= 4 && end < std::min(t.cols, screencols) &&
        allblank(m, r, c, end)) {
        t.out += "\x1b[";
        putnum(t.out, end - c);
        t.out += 'X';
        memcpy(&t.sent[r][c], &m.cells[r][c], sizeof(cell) * (end - c));
        return;
    }
    for (int k = c; k < end; k++) {
        cell e = m.cells[r][k];
        if ((e.attr & 0x7f) != t.attr)
            putsgr(t, e.attr);
        t.out += cp437glyph[e.ch];
        t.sent[r][k] = e;
    }
    t.c = end < t.cols ? end : -1; // at the edge it may wrap or wait
}

// Sends the cells from lo to hi (row * 80 + column) that differ from what
// the terminal shows, within the window.
static void putchanges(terminal &t, const cellimage &m, int lo, int hi)
{
    for (int i = lo; i <= hi;) {
        int r = i / screencols, c = i % screencols;
        if (r >= t.rows || c >= t.cols || !unsent(t, m, r, c)) {
            i++;
            continue;
        }
        int end = runend(t, m, r, c);
        putrun(t, m, r, c, end);
        i = r * screencols + end;
    }
}

// Clears the terminal in its own colours, so that nothing outside the image
// is painted, and sends every cell of the image that the window holds.
static void putwhole(terminal &t, const cellimage &m)
{
    t.out += "\x1b[?25l\x1b[0m\x1b[H\x1b[2J";
    t.shown = 0;
    t.attr = -1;
    t.r = t.c = 0;
    int rows = std::min(t.rows, screenrows),
        cols = std::min(t.cols, screencols);
    for (int r = 0; r < rows; r++) {
        for (auto &k : t.sent[r])
            k = {' ', 0xff}; // no cell shows that: every one is sent
        putrun(t, m, r, 0, cols);
    }
    t.whole = false;
}

// Puts the terminal's cursor where the image has it, if it shows there.
static void putcursor(terminal &t, const cellimage &m)
{
    if (m.shown && m.cury < t.rows && m.curx < t.cols)
        putmove(t, m.cury, m.curx);
    if (m.shown && t.shown != 1)
        t.out += "\x1b[?25h";
    if (!m.shown && t.shown != 0)
        t.out += "\x1b[?25l";
    t.shown = m.shown;
}

void termdraw(terminal &t, const cellimage &m)
{
    if (t.fd < 0)
        return;
    if (t.whole) {
        putwhole(t, m);
    } else {
        if (!m.shown && t.shown != 0) {
            t.out += "\x1b[?25l"; // before the cells, so it never shows there
            t.shown = 0;
        }
        putchanges(t, m, m.lo, m.hi);
    }
    putcursor(t, m);
    if (m.bell)
        t.out += '\a';
}

// Puts the first cols cells of row r of m at p as termrepaint sends a
// row, each glyph after its colours where they change; gives the length,
// at most 15 bytes a cell.
static size_t putrow(char *p, const cellimage &m, int r, int cols)
{
    size_t len = 0;
    for (int c = 0, attr = -1; c < cols && c < screencols; c++) {
        cell k = m.cells[r][c];
        if (k.attr != attr)
            len += static_cast<size_t>(sgrtext(p + len, k.attr, true));
        attr = k.attr;
        size_t n = strlen(cp437glyph[k.ch]);
        memcpy(p + len, cp437glyph[k.ch], n);
        len += n;
    }
    return len;
}

// Whether m changed row r since it was last drawn.
static bool rowchanged(const cellimage &m, int r)
{
    return m.lo <= m.hi && r >= m.lo / screencols && r <= m.hi / screencols;
}

void termsetrestore(terminal &t, const cellimage &m, int lowest)
{
    int last = t.rows - 1;
    bool cut = lowest > last;
    if (lowest == t.restorerow && !(cut && rowchanged(m, lowest)))
        return;
    t.restorerow = lowest;
    char *p = t.restore;
    size_t len = 0;
    memcpy(p, "\x1b[0m\x1b[", 6);
    len = 6 + static_cast<size_t>(digits(p + 6, std::min(lowest + 2, t.rows)));
    memcpy(p + len, ";1H", 3);
    len += 3;
    if (lowest >= last)
        p[len++] = '\n'; // at the last row: a fresh row scrolls in
    if (cut) {
        len += putrow(p + len, m, lowest, t.cols);
        memcpy(p + len, "\x1b[0m\r\n", 6);
        len += 6;
    }
    memcpy(p + len, "\x1b[?25h", 6);
    t.restorelen = static_cast<int>(len + 6);
}

// What a signal handler sends, gathered in a fixed buffer and sent each
// time it fills.
struct safeout {
    int fd;
    size_t len;
    char b[4096];
};

static void safeput(safeout &o, const char *p, size_t n)
{
    if (o.len + n > sizeof o.b) {
        writeall(o.fd, o.b, o.len);
        o.len = 0;
    }
    memcpy(o.b + o.len, p, n);
    o.len += n;
}

void termrepaint(const terminal &t, int fd)
{
    safeout o;
    o.fd = fd;
    o.len = 0;
    if (!t.whole)
        safeput(o, "\x1b[0m\x1b[2J", 8);
    int rows = std::min(t.rows, screenrows),
        cols = std::min(t.cols, screencols);
    for (int r = 0; r < rows && !t.whole; r++) {
        char seq[16];
        size_t len = 0;
        seq[len++] = '\x1b';
        seq[len++] = '[';
        len += static_cast<size_t>(digits(seq + len, r + 1));
        memcpy(seq + len, ";1H", 3);
        safeput(o, seq, len + 3);
        for (int c = 0, attr = -1; c < cols; c++) {
            cell k = t.sent[r][c];
            if (k.attr != attr)
                safeput(o, seq,
                        static_cast<size_t>(sgrtext(seq, k.attr, true)));
            attr = k.attr;
            safeput(o, cp437glyph[k.ch], strlen(cp437glyph[k.ch]));
        }
    }
    safeput(o, t.restore, static_cast<size_t>(t.restorelen));
    writeall(fd, o.b, o.len);
}

bool termsend(terminal &t)
{
    bool ok = t.out.empty() || writeall(t.fd, t.out.data(), t.out.size());
    t.out.clear();
    return ok;
}

} // namespace textconsole
