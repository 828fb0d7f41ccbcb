// The console's cell image: 80x25 cells, one cursor and the current text
// attribute, as the console's operations leave them. No I/O: each operation
// marks the cells it changed, for the terminal writer to send.
#pragma once

#include "console/textconsole.h"

#include <cstddef>

namespace textconsole
{

struct cellimage {
    cell cells[screenrows][screencols];
    int curx, cury; // the cursor, 0-based
    bool shown;     // the cursor is visible
    uint8_t attr;   // the current text attribute
    int lo, hi;     // cells changed since last drawn, as row * 80 + column
    bool bell;      // a coloured write rang the bell since
    int lowest;     // the lowest row that shows something, -1: none
};

// Blank cells in attr (bit 7 cleared), which is also the current text
// attribute; the cursor shown in column 1, row 1.
void imagestart(cellimage &m, uint8_t attr);

void imageclear(cellimage &m);
void imagecolour(cellimage &m, int16_t colour);
// False, and nothing moves, for a place off the screen.
bool imagegoto(cellimage &m, int16_t x, int16_t y);
// A coloured write: bell, backspace, line feed and carriage return act.
void imagewrite(cellimage &m, const char *text, size_t len);
// A coloured write in which every byte is a character, control bytes too.
void imageglyphs(cellimage &m, const char *text, size_t len);
// A plain write: the characters take the colours of the cells they cover,
// and a line feed goes to column 1 of the next row.
void imageplain(cellimage &m, const char *text, size_t len);
void imagecursor(cellimage &m, bool shown);
// All cells from a 4000-byte cell image.
void imageput(cellimage &m, const uint8_t *cells);

// The lowest row (0-based) that holds a cell showing something, -1 when
// none does: what a terminal left after the run must not be written over.
int imagelowest(cellimage &m);
// The changes have been drawn: none is pending any more.
void imagedrawn(cellimage &m);

} // namespace textconsole
