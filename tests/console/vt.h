// What a terminal shows: a small ECMA-48 terminal that takes the bytes the
// console sends, and the look of the console's cells on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A cell as a terminal shows it: its text and its colours, as terminal
// colour numbers 0 to 15, -1 for the terminal's default. A blank shows only
// its background: the foreground of an erased cell is the default.
struct shown {
    std::string glyph = " ";
    int fg = -1, bg = -1;
    bool operator==(const shown &o) const
    {
        return glyph == o.glyph && bg == o.bg && (glyph == " " || fg == o.fg);
    }
};
using grid = std::vector<std::vector<shown>>;

// How a terminal shows a text-mode cell: blue and red trade places, and so
// do cyan and brown; blink is not shown.
shown look(uint8_t ch, uint8_t attr);

// Row r (0-based) as text: the glyphs, then the foregrounds, then the
// backgrounds, one character a cell (. for the default).
std::string rowof(const grid &g, size_t r);

// A terminal of w x h cells that wraps at its right edge, as terminals do,
// and scrolls at its bottom. With bce an erase fills with the background
// set, without it with the terminal's own.
struct vt {
    int w, h;
    bool bce;
    grid cells;
    int r = 0, c = 0;         // the cursor
    bool pendingwrap = false; // a glyph went into the last column
    bool cursorshown = true;
    int fg = -1, bg = -1; // the colours set
    int bells = 0;
    std::string unknown; // the first byte or sequence it does not know
};

vt makevt(int w, int h, bool bce);
// Fills every cell with a mark in odd colours, as a window holds whatever
// it held before: a test sees any cell that the console did not draw.
void scribble(vt &t);
void feed(vt &t, const std::string &bytes);

// What the console's image looks like in a window of w x h: its top-left
// part, or all of it with the terminal's own blanks around it.
grid consolelook(int w, int h);

// Whether the terminal shows want, cell for cell; if not, the first row
// that differs.
bool samecells(const grid &got, const grid &want, std::string &why);

// Whether t shows the console as it stands: its cells, and its cursor where
// the console has it, shown or hidden as the console has it.
bool showsconsole(const vt &t, std::string &why);
