/*
 * Plays a terminal for the tests and judges what it ends up showing. feed takes the output bytes
 * one unit at a time: glyphs go through putglyph, control sequences through escape, which splits
 * out the numbers, and csi, which acts on them. All of them work on one vt, whose cursor is
 * 0-based though sequences count from 1. The first input not understood is kept in unknown, and
 * showsconsole fails on it before it compares any cell with the grid consolelook builds.
 */
#include "vt.h"

#include "console/textconsole.h"

#include <algorithm>

// The low four bits give the foreground, the next three the background, and bit 7 is dropped. For
// attr 0x1e, fg is 14: ansi[6] is 3, plus the bright bit 8 makes 11; bg is 1, which becomes 4.
shown look(uint8_t ch, uint8_t attr)
{
    static const int ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    int fg = attr & 0x0f, bg = (attr >> 4) & 7;
    return {cp437glyph[ch], ansi[fg & 7] + (fg & 8), ansi[bg]};
}

std::string rowof(const grid &g, size_t r)
{
    std::string s;
    for (const shown &k : g[r])
        s += k.glyph;
    s += "\n";
    for (const shown &k : g[r])
        s += k.fg < 0 ? '.' : "0123456789abcdef"[k.fg];
    s += "\n";
    for (const shown &k : g[r])
        s += k.bg < 0 ? '.' : "0123456789abcdef"[k.bg];
    return s;
}

vt makevt(int w, int h, bool bce)
{
    vt t;
    t.w = w;
    t.h = h;
    t.bce = bce;
    t.cells.assign(static_cast<size_t>(h),
                   std::vector<shown>(static_cast<size_t>(w)));
    return t;
}

void scribble(vt &t)
{
    for (auto &row : t.cells)
        for (shown &k : row)
            k = {"#", 13, 11};
}

// r and c are 0-based and not checked, so callers must keep them inside the grid.
static shown &at(vt &t, int r, int c)
{
    return t.cells[static_cast<size_t>(r)][static_cast<size_t>(c)];
}

static shown erased(const vt &t)
{
    return {" ", -1, t.bce ? t.bg : -1};
}

// On the bottom row the cursor stays and the top row is dropped; the new row is blank in the
// colour an erase would give, so with bce it takes the background set.
static void down(vt &t)
{
    if (t.r + 1 < t.h) {
        t.r++;
        return;
    }
    t.cells.erase(t.cells.begin());
    t.cells.push_back(std::vector<shown>(static_cast<size_t>(t.w), erased(t)));
}

static void putglyph(vt &t, const std::string &g)
{
    // The wrap waits for the next glyph: at width 80 the 80th glyph leaves c at 79, and only the
    // 81st moves down. Filling the bottom right cell therefore does not scroll.
    if (t.pendingwrap) {
        t.c = 0;
        down(t);
        t.pendingwrap = false;
    }
    at(t, t.r, t.c) = {g, t.fg, t.bg};
    if (t.c + 1 < t.w)
        t.c++;
    else
        t.pendingwrap = true;
}

static void sgr(vt &t, const std::vector<int> &p, const std::string &seq)
{
    // Values apply in order, so 0;97;44 resets both colours, then sets fg to 15 and bg to 4.
    for (int v : p) {
        if (v == 0)
            t.fg = t.bg = -1;
        else if (v >= 30 && v <= 37)
            t.fg = v - 30;
        else if (v >= 90 && v <= 97)
            t.fg = v - 90 + 8;
        else if (v >= 40 && v <= 47)
            t.bg = v - 40;
        else if (t.unknown.empty())
            t.unknown = seq;
    }
}

// A missing parameter and a zero both give the fallback.
static int arg(const std::vector<int> &p, size_t i, int fallback)
{
    return i < p.size() && p[i] > 0 ? p[i] : fallback;
}

// One control sequence, ESC [ ... final: the cursor moves, the erases, the
// colours and the cursor's visibility.
static void csi(vt &t, bool priv, const std::vector<int> &p, char final,
                const std::string &seq)
{
    if (priv && arg(p, 0, 0) == 25 && (final == 'h' || final == 'l')) {
        t.cursorshown = final == 'h';
        return;
    }
    if (!priv && final == 'H') {
        t.r = std::min(arg(p, 0, 1), t.h) - 1;
        t.c = std::min(arg(p, 1, 1), t.w) - 1;
        t.pendingwrap = false;
    } else if (!priv && final == 'G') {
        t.c = std::min(arg(p, 0, 1), t.w) - 1;
        t.pendingwrap = false;
    } else if (!priv && final == 'X') {
        // Erases from the cursor up to the right edge at most, and leaves the cursor where it is.
        for (int k = t.c; k < std::min(t.c + arg(p, 0, 1), t.w); k++)
            at(t, t.r, k) = erased(t);
    } else if (!priv && final == 'J' && arg(p, 0, 0) == 2) {
        for (auto &row : t.cells)
            for (shown &k : row)
                k = erased(t);
    } else if (!priv && final == 'm') {
        // No parameters at all means a reset, the same as a single 0.
        sgr(t, p.empty() ? std::vector<int>{0} : p, seq);
    } else if (t.unknown.empty()) {
        t.unknown = seq;
    }
}

// Gives the end of the sequence that starts at ESC in s[i].
static size_t escape(vt &t, const std::string &s, size_t i)
{
    if (i + 1 >= s.size() || s[i + 1] != '[') {
        if (t.unknown.empty())
            t.unknown = s.substr(i, 2);
        return i + 2;
    }
    size_t j = i + 2;
    bool priv = j < s.size() && s[j] == '?';
    j += priv;
    std::vector<int> p;
    // -1 means no digit seen since the last separator, so an empty parameter becomes 0: "5;" gives
    // 5 and 0, while no text at all gives an empty list.
    int v = -1;
    for (; j < s.size() && (isdigit(s[j]) || s[j] == ';'); j++) {
        if (s[j] == ';') {
            p.push_back(std::max(v, 0));
            v = -1;
        } else {
            v = std::max(v, 0) * 10 + (s[j] - '0');
        }
    }
    if (v >= 0 || !p.empty())
        p.push_back(std::max(v, 0));
    std::string seq = s.substr(i, j + 1 - i);
    // No state is kept between calls, so a sequence cut off by the end of the input counts as
    // unknown; each feed must get whole sequences.
    if (j < s.size())
        csi(t, priv, p, s[j], seq);
    else if (t.unknown.empty())
        t.unknown = seq;
    return j + 1;
}

void feed(vt &t, const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b == 0x1b) {
            i = escape(t, s, i);
        } else if (b == '\a') {
            t.bells++;
            i++;
        } else if (b == '\b') {
            t.c = std::max(t.c - 1, 0);
            t.pendingwrap = false;
            i++;
        } else if (b == '\n' || b == '\r') {
            if (b == '\n')
                down(t); // a line feed keeps the column
            else
                t.c = 0;
            // Without this, a glyph in the last column followed by a line feed would move down
            // twice.
            t.pendingwrap = false;
            i++;
        } else if (b < 0x20 || b == 0x7f) {
            if (t.unknown.empty())
                t.unknown = s.substr(i, 1);
            i++;
        } else {
            // The lead byte tells the length of a UTF-8 glyph: 0xe2 means three bytes, which fill
            // one cell.
            size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
            putglyph(t, s.substr(i, len));
            i += len;
        }
    }
}

grid consolelook(int w, int h)
{
    grid g(static_cast<size_t>(h), std::vector<shown>(static_cast<size_t>(w)));
    // Cells beyond the console's screen keep the default blank; cellat takes the column first,
    // counted from 1.
    for (int r = 0; r < h && r < textconsole::screenrows; r++)
        for (int c = 0; c < w && c < textconsole::screencols; c++) {
            textconsole::cell k = textconsole::cellat(c + 1, r + 1);
            g[static_cast<size_t>(r)][static_cast<size_t>(c)] =
                look(k.ch, k.attr);
        }
    return g;
}

bool samecells(const grid &got, const grid &want, std::string &why)
{
    for (size_t r = 0; r < want.size(); r++) {
        if (r >= got.size() || got[r] != want[r]) {
            why = "row " + std::to_string(r + 1) + " shows\n" +
                  (r < got.size() ? rowof(got, r) : "nothing") +
                  "\ninstead of\n" + rowof(want, r);
            return false;
        }
    }
    return true;
}

bool showsconsole(const vt &t, std::string &why)
{
    namespace tc = textconsole;
    if (!t.unknown.empty()) {
        why = "the terminal got " + t.unknown;
        return false;
    }
    if (!samecells(t.cells, consolelook(t.w, t.h), why))
        return false;
    if (t.cursorshown != tc::cursorshown()) {
        why = t.cursorshown ? "the cursor shows" : "the cursor is hidden";
        return false;
    }
    int x = tc::wherex() - 1, y = tc::wherey() - 1;
    // The position matters only while the cursor shows and lies inside the window: a console
    // cursor in column 80 is not compared in a window 40 wide.
    if (t.cursorshown && x < t.w && y < t.h && (t.c != x || t.r != y)) {
        why = "the cursor is at " + std::to_string(t.c + 1) + "," +
              std::to_string(t.r + 1) + ", not " + std::to_string(x + 1) + "," +
              std::to_string(y + 1);
        return false;
    }
    return true;
}
