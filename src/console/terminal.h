// Drawing the cell image on a terminal: all that is known of the terminal
// in one struct, and the bytes that bring it to show the image.
#pragma once

#include "console/image.h"

#include <string>

namespace textconsole
{

struct terminal {
    int fd = -1;                       // -1: nothing is drawn
    int rows, cols;                    // its window
    bool bce;                          // an erase fills with the colours set
    bool whole;                        // what it shows is unknown: draw all
    cell sent[screenrows][screencols]; // what it shows, inside the window
    int r, c;                          // its cursor, -1: not known
    int attr;                          // the colours set, -1: unknown or reset
    int shown;                         // its cursor shows: 1, 0, -1 unknown
    std::string out;                   // what the next write sends
    // what leaves it usable at the end: room for a row of 80 cells, each
    // a glyph of up to 3 bytes after its colours
    char restore[80 * 15 + 48];
    int restorelen;
    int restorerow; // the lowest row restore was made for, -2: none yet
};

// Starts on fd (-1: nothing is drawn), a terminal that can do caps, with
// its window size, knowing nothing of what it shows.
void termstart(terminal &t, int fd, const capabilities &caps);
// Reads the window size again and forgets what the terminal shows.
void termresize(terminal &t);
// Puts into t.out what brings the terminal to show the image: the cells
// changed since last drawn (or all, when what it shows is unknown), the
// cursor and the bell. Nothing outside the window is drawn.
void termdraw(terminal &t, const cellimage &m);
// Makes t.restore reset the colours and show the cursor in column 1 of the
// row below row lowest of m (0-based), the lowest that shows something,
// so that the shell's next prompt never lands inside the screen. Where
// the window ends at that row or above it, the cursor goes to the window's
// last row and the terminal scrolls a fresh row in below; a lowest row
// that the window cuts off (the active time, at the end) is written there
// first as the screen has it, cut to the window's width, and one more
// row scrolled in, so that it shows above the prompt.
void termsetrestore(terminal &t, const cellimage &m, int lowest);
// Sends to fd, from what the terminal was sent, all it shows again, on a
// screen erased first, then t.restore: whatever the terminal driver echoed
// for a typed ^C or ^Z is gone. Async-signal-safe, for a handler that runs
// while no write changes t; with nothing drawn yet, only t.restore goes.
void termrepaint(const terminal &t, int fd);
// Sends t.out in one write. False, errno saying why, when it failed.
bool termsend(terminal &t);

} // namespace textconsole
