#include "console/status.h"

#include "console/textconsole.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tc = textconsole;

// The spinner's texts for y = 1 to 4; entry 0 is never shown.
static const char slash[5][5] = {"", "-", "/", "\xb3", "\\"};

// True when out is our controlling terminal. The device numbers cannot
// tell: a descriptor of /dev/tty reports /dev/tty's own.
static bool iscontrolling(int out)
{
    return isatty(out) && tcgetsid(out) == getsid(0);
}

// False for a terminal type on which nothing can be drawn: unset, empty or
// dumb.
static bool candraw(const char *term)
{
    return term != nullptr && *term != '\0' && strcmp(term, "dumb") != 0;
}

void startconsole()
{
    const char *term = getenv("TERM");
    int tty =
        candraw(term) ? open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC) : -1;
    bool outistty = tty >= 0 && iscontrolling(STDOUT_FILENO);
    // a terminal cannot tell the colours under its cursor: light grey on
    // black, as a text screen starts
    tc::start(tty, STDOUT_FILENO, outistty, 0x07,
              tty >= 0 ? tc::terminfocaps(term) : tc::capabilities());
    tc::catchsignals();
    // once a process, however often the console starts: each registration
    // would end it again at exit
    static bool registered = false;
    if (!registered)
        registered = atexit(endconsole) == 0;
}

void endconsole()
{
    tc::finish();
}

void showstart()
{
    tc::clrscr();
    tc::textcolor(14);
    tc::cprintf("Initializing.. ");
}

void showspinner(int16_t &y)
{
    tc::gotoxy(16, 1);
    tc::plainprintf("%s", slash[y]);
    y = static_cast<int16_t>(y == 4 ? 1 : y + 1);
}

void drawframe()
{
    tc::gotoxy(1, 1);
    tc::putscreen(OUTPUT.data());
    tc::textcolor(14);
}

// The values take the colour in force: yellow from drawframe for the first
// record, white from showprogress for every later one. The name and the
// date are the record's bytes: each shows as its glyph, none acts.
void showuser(const char *name, int32_t x, const char *expiry)
{
    tc::gotoxy(15, 5);
    tc::plainblanks(23);
    tc::gotoxy(15, 5);
    tc::cputglyphs(name);
    tc::gotoxy(52, 5);
    tc::plainblanks(7);
    tc::gotoxy(52, 5);
    tc::cprintf("%d", x);
    tc::gotoxy(69, 5);
    tc::plainblanks(8);
    tc::gotoxy(69, 5);
    tc::cputglyphs(expiry);
}

// Draws the bar's head in column xy with two marks behind it, and the
// percentage over the middle. A record with no fraction (the only record,
// or one added after the count) stands at the end.
void showprogress(int32_t x, float tot)
{
    float tot1 = static_cast<float>(x);
    tc::_setcursortype(0);
    float per = tot > 0 && tot1 <= tot ? tot1 / tot : 1.0f;
    // the product in double is exact: 7/11 gives 48.99999..., column 50
    auto xy = static_cast<int16_t>(std::trunc(77.0 * per) + 2);
    tc::gotoxy(xy, 10);
    tc::textcolor(1);
    tc::cprintf("\xb0");
    if (xy > 3) {
        tc::gotoxy(static_cast<int16_t>(xy - 2), 10);
        tc::cprintf("\xb1");
    }
    if (xy > 4) {
        tc::gotoxy(static_cast<int16_t>(xy - 3), 10);
        tc::cprintf("\xb2");
    }
    tc::textcolor(15);
    tc::gotoxy(35, 10);
    tc::cprintf("%.2f%% Done", 100.0 * per);
}

void showcount(int32_t ch)
{
    tc::gotoxy(39, 15);
    tc::cprintf("%d", ch);
}

void finishbar()
{
    tc::textcolor(1);
    tc::gotoxy(75, 10);
    tc::cprintf("\xb2\xb2\xb2\xb2\xb2");
    tc::gotoxy(1, 22);
}

void showelapsed(double seconds)
{
    tc::plainprintf("Active : %.2f seconds...\n", seconds);
}

void showfailure(const char *text)
{
    tc::gotoxy(1, 22);
    tc::plainprintf("%s", text);
}

void shownote(const char *text)
{
    tc::plainprintf("%s", text);
}
