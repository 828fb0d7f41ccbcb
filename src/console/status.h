// The status screen that a run shows while it works.
#pragma once

#include <cstdint>

// Opens the controlling terminal, if there is one, for the screen.
void startconsole();
// Leaves the terminal usable: colours reset and the cursor shown.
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
