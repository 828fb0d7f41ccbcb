// The status screen that a run shows while it works.
#pragma once

#include <array>
#include <cstdint>

// The status screen's template: a whole cell image (character and attribute
// byte per cell, row by row) and a zero byte that is never drawn.
extern const std::array<uint8_t, 4001> OUTPUT;

// Opens the controlling terminal for the screen, if there is one and its
// type (TERM) can draw, and has the terminal restored when the process
// ends, by a signal too, or stops.
void startconsole();
// Leaves the terminal usable: colours reset, the cursor shown on the line
// below the last text, and what standard output holds sent.
void endconsole();

void showstart();
void showspinner(int16_t &y);
void drawframe();
void showuser(const char *name, int32_t x, const char *expiry);
void showprogress(int32_t x, float tot);
void showcount(int32_t ch);
void finishbar();
void showelapsed(double seconds);

// Reports a failure once the screen is drawn: from column 1 of row 22, as a
// plain write, so that it goes where standard output goes.
void showfailure(const char *text);
// Writes a note where the cursor stands, as a plain write.
void shownote(const char *text);
