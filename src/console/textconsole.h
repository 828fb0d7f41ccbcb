// The text console: an 80x25 screen of code page 437 cells, one cursor and a
// current text attribute, drawn on a terminal.
#pragma once

#include "base/cp437.h"

#include <cstdint>

namespace textconsole
{

constexpr int screencols = 80;
constexpr int screenrows = 25;
constexpr int imagesize = screencols * screenrows * 2; // a whole cell image

// A screen cell: a code page 437 character and its attribute (bits 0-3
// foreground, 4-6 background, 7 blink).
struct cell {
    uint8_t ch, attr;
};

// What a terminal can do, of what the drawing uses, as its terminfo entry
// says.
struct capabilities {
    bool bce = false; // back-colour erase: erased cells take the colours set
};

// Starts the adapter afresh: the image blank in attr (bit 7 cleared), which
// also becomes the current text attribute; the cursor shown in column 1,
// row 1. Coloured writes are drawn on tty (-1: nowhere), a terminal that
// can do caps, all of it at the first operation. Plain writes go to out, or
// into the cells when outistty says out is that same terminal.
void start(int tty, int out, bool outistty, uint8_t attr,
           const capabilities &caps);

// Resets the terminal's colours, shows its cursor in column 1 below the
// lowest row that shows something and sends what plain writes still hold;
// after a stop (SIGINT, SIGTERM, SIGHUP, SIGQUIT, which the program defers
// while it draws: base/stops.h) the whole screen is drawn first, over the
// ^C that the terminal echoed. Safe to call twice.
void finish();

// From now on SIGTSTP, SIGTTIN and SIGTTOU restore the terminal as finish
// does (the last two only when the job holds the terminal), then stop the
// job; when it goes on, everything is drawn again at the next operation,
// as after a change of the window's size. None of this lands inside a
// terminal write. A signal ignored stays ignored.
void catchsignals();

// Draws everything again if the window changed or the job went on after a
// stop, for a caller that waits without drawing.
void poll();

// What the compiled terminfo entry of terminal type term says the
// terminal can do; nothing when no entry is found.
capabilities terminfocaps(const char *term);

void clrscr();
void textcolor(int16_t colour);
void gotoxy(int16_t x, int16_t y);
void cprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A coloured write of a record's text: every byte is a character, shown as
// its glyph, so that none acts on the screen.
void cputglyphs(const char *text);
void plainprintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A plain write of n blanks that clears the cells on the screen whatever
// standard output is: they go to standard output too when it is elsewhere.
void plainblanks(int16_t n);
void _setcursortype(int16_t shape);
void putscreen(const uint8_t *image);

// What the screen holds, for checks: the cell at column x, row y (1-based),
// the cursor and the current text attribute.
cell cellat(int x, int y);
int wherex();
int wherey();
bool cursorshown();
uint8_t textattr();

} // namespace textconsole
