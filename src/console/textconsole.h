// The text console: an 80x25 screen of code page 437 cells, one cursor and a
// current text attribute, drawn on a terminal.
#pragma once

#include <cstdint>

// The UTF-8 text that shows each code page 437 byte.
extern const char *const cp437glyph[256];
