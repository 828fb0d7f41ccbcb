// Code page 437, the character set of the DOS files: how their bytes are
// shown, the one way, so that no byte of a record acts on a terminal.
#pragma once

#include <string>

// The UTF-8 text that shows each code page 437 byte: the control range as
// its graphic glyphs, byte 0 as a space.
extern const char *const cp437glyph[256];

// DOS bytes (a name, a date, a configured path) as UTF-8 text.
std::string dostext(const std::string &cp437);
