// Reading the console's cell image in tests.
#pragma once

#include "console/textconsole.h"

#include <string>

// The characters of row y from column x0 to x1, as code page 437 bytes.
inline std::string rowtext(int y, int x0, int x1)
{
    std::string s;
    for (int x = x0; x <= x1; x++)
        s += static_cast<char>(textconsole::cellat(x, y).ch);
    return s;
}

// True when every cell of row y from x0 to x1 has attribute a.
inline bool rowattr(int y, int x0, int x1, uint8_t a)
{
    for (int x = x0; x <= x1; x++)
        if (textconsole::cellat(x, y).attr != a)
            return false;
    return true;
}
