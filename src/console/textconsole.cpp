#include "console/textconsole.h"

#include "records/io.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

namespace textconsole
{

constexpr int cells = screencols * screenrows;

static cell image[screenrows][screencols]; // what the screen holds
static cell sent[screenrows][screencols];  // what the terminal was sent
static int curx, cury;                     // the cursor, 0-based
static bool shown;                         // the cursor is visible
static uint8_t attr;                       // the current text attribute
static int tty = -1, out = -1;             // tty -1: nothing is drawn
static bool outistty;                      // plain writes go into the cells
static int rows, cols;                     // the terminal's window
static int lo, hi;         // cells this operation touched, as row * 80 + column
static bool bell;          // this operation rang the bell
static std::string outbuf; // what this operation sends to the terminal
static std::string pending; // plain writes not yet sent to out

// The terminal's own state: where its cursor is (-1: not known), whether it
// shows, and the colours in force (-1: not known, or reset).
static int termr, termc, termattr;
static bool termshown;

// What a signal sends before the process ends, kept ready for the handler.
static char restoreseq[32];
static volatile sig_atomic_t restorelen, restorefd = -1;
static volatile sig_atomic_t writing, held, caught;

static void putnum(std::string &s, int n)
{
    char digits[12];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0 && len < 11);
    while (len > 0)
        s += digits[--len];
}

static void putcup(std::string &s, int r, int c)
{
    s += "\x1b[";
    putnum(s, r + 1);
    s += ';';
    putnum(s, c + 1);
    s += 'H';
}

// Selects the colours of attribute a. The text-mode colour numbers run
// blue, green, cyan, red where the terminal's run red, green, yellow, blue.
static void putsgr(std::string &s, uint8_t a)
{
    static const char ansi[] = "04261537";
    int fg = a & 0x0f, bg = (a >> 4) & 0x07;
    s += termattr < 0 ? "\x1b[0;" : "\x1b[";
    s += fg < 8 ? '3' : '9';
    s += ansi[fg & 7];
    s += ";4";
    s += ansi[bg];
    s += 'm';
    termattr = a & 0x7f;
}

// The sequence that leaves the terminal usable: colours reset and the cursor
// shown in column 1 of the line below the text written last.
static void setrestore()
{
    static int lastrow = -1;
    int r = curx == 0 ? cury : cury + 1;
    r = std::min(r, rows - 1);
    if (r == lastrow && restorelen > 0)
        return;
    lastrow = r;
    restorelen = snprintf(restoreseq, sizeof restoreseq,
                          "\x1b[0m\x1b[%d;1H\x1b[?25h", r + 1);
}

static void restore()
{
    int fd = restorefd;
    restorefd = -1;
    if (fd >= 0)
        writeall(fd, restoreseq, static_cast<size_t>(restorelen));
}

static void reraise(int sig)
{
    signal(sig, SIG_DFL);
    raise(sig);
}

// A signal that comes while a write is under way waits for its end, so the
// restore never lands inside a half-sent sequence.
static void onsignal(int sig)
{
    if (writing || held) {
        caught = sig;
        return;
    }
    restore();
    reraise(sig);
}

// Sends outbuf to the terminal in one write.
static void send()
{
    writing = 1;
    setrestore();
    if (!outbuf.empty())
        writeall(tty, outbuf.data(), outbuf.size());
    writing = 0;
    outbuf.clear();
    if (caught && !held) {
        restore();
        reraise(caught);
    }
}

static void touch(int r, int c)
{
    int i = r * screencols + c;
    lo = std::min(lo, i);
    hi = std::max(hi, i);
}

// True when the cells of row r from column c to end show on the terminal
// already in the colours in force and are one byte each to send again.
static bool resendable(int r, int c, int end)
{
    for (int k = c; k < end; k++) {
        cell e = sent[r][k];
        if (e.ch < 0x20 || e.ch >= 0x7f || (e.attr & 0x7f) != termattr)
            return false;
    }
    return true;
}

// Moves the terminal's cursor to row r, column c the shortest way: not at
// all, over a few cells it shows already, a few columns back, along the
// row, or to the position.
static void putmove(int r, int c)
{
    if (r == termr && c == termc)
        return;
    if (r == termr && termc >= 0 && termc < c && c - termc <= 4 &&
        resendable(r, termc, c)) {
        for (int k = termc; k < c; k++)
            outbuf += static_cast<char>(sent[r][k].ch);
    } else if (r == termr && termc > c && termc - c <= 4) {
        outbuf.append(static_cast<size_t>(termc - c), '\b');
    } else if (r == termr) {
        outbuf += "\x1b[";
        putnum(outbuf, c + 1);
        outbuf += 'G';
    } else {
        putcup(outbuf, r, c);
    }
    termr = r;
    termc = c;
}

static bool unsent(int r, int c)
{
    return image[r][c].ch != sent[r][c].ch ||
           image[r][c].attr != sent[r][c].attr;
}

// The end (exclusive) of the run of cells to send from column c of row r:
// the changed cells, and between them up to gap unchanged ones in the same
// colours, which cost less to send again than a cursor move.
static int runend(int r, int c)
{
    const int gap = 3;
    int width = std::min(cols, screencols);
    int end = c + 1;
    for (int k = end; k < width && k - end <= gap; k++) {
        if (!unsent(r, k))
            continue;
        bool cheap = true;
        for (int g = end; g < k; g++)
            cheap = cheap && image[r][g].attr == image[r][c].attr &&
                    image[r][g].ch >= 0x20 && image[r][g].ch < 0x7f;
        if (!cheap)
            break;
        end = k + 1;
    }
    return end;
}

static bool allblank(int r, int c, int end)
{
    for (int k = c; k < end; k++) {
        if (image[r][k].ch != ' ' || image[r][k].attr != image[r][c].attr)
            return false;
    }
    return true;
}

// Sends cells c to end of row r. A run of blanks inside a row, as a field
// is cleared before its new value, is erased in place: that leaves the
// cursor at its start, where the value goes next. Blanks at a row's end are
// sent as spaces, since erased cells there read as the end of the line.
static void putrun(int r, int c, int end)
{
    putmove(r, c);
    if ((image[r][c].attr & 0x7f) != termattr)
        putsgr(outbuf, image[r][c].attr);
    if (end - c >= 4 && end < std::min(cols, screencols) &&
        allblank(r, c, end)) {
        outbuf += "\x1b[";
        putnum(outbuf, end - c);
        outbuf += 'X';
        memcpy(&sent[r][c], &image[r][c], sizeof(cell) * (end - c));
        return;
    }
    for (int k = c; k < end; k++) {
        cell e = image[r][k];
        if ((e.attr & 0x7f) != termattr)
            putsgr(outbuf, e.attr);
        outbuf += cp437glyph[e.ch];
        sent[r][k] = e;
    }
    termc = end < cols ? end : -1; // at the edge it may wrap or wait
}

// Puts the terminal's cursor where the image has it, if it shows there.
static void putcursor()
{
    if (shown && cury < rows && curx < cols)
        putmove(cury, curx);
    if (shown && !termshown)
        outbuf += "\x1b[?25h";
    termshown = shown;
}

// Sends the touched cells that differ from what the terminal shows, the
// cursor and the bell, at once. Cells outside the window are not drawn.
static void flush()
{
    if (tty >= 0) {
        if (!shown && termshown)
            outbuf += "\x1b[?25l";
        for (int i = lo; i <= hi;) {
            int r = i / screencols, c = i % screencols;
            if (r >= rows || c >= cols || !unsent(r, c)) {
                i++;
                continue;
            }
            int end = runend(r, c);
            putrun(r, c, end);
            i = r * screencols + end;
        }
        putcursor();
        if (bell)
            outbuf += '\a';
        send();
    }
    lo = cells;
    hi = -1;
    bell = false;
}

static void scroll()
{
    memmove(image[0], image[1], sizeof image - sizeof image[0]);
    for (cell &k : image[screenrows - 1])
        k = {' ', attr};
    lo = 0;
    hi = cells - 1;
}

// Wraps to the next row past column 80 and scrolls past row 25.
static void advance()
{
    if (curx >= screencols) {
        curx = 0;
        cury++;
    }
    if (cury >= screenrows) {
        scroll();
        cury = screenrows - 1;
    }
}

static void store(uint8_t ch, uint8_t a)
{
    image[cury][curx] = {ch, a};
    touch(cury, curx);
    curx++;
}

static void colouredbyte(uint8_t b)
{
    switch (b) {
    case 7:
        bell = true;
        break;
    case 8:
        curx = std::max(curx - 1, 0);
        break;
    case 10:
        cury++;
        break;
    case 13:
        curx = 0;
        break;
    default:
        store(b, attr);
    }
    advance();
}

// Plain text for a standard output that is not the screen: UTF-8, its line
// ends as they are. Printable ASCII is its own glyph and goes in runs.
static void pendtext(const std::string &text, size_t len)
{
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        for (; j < len; j++) {
            auto b = static_cast<uint8_t>(text[j]);
            if (b != '\n' && (b < 0x20 || b >= 0x7f))
                break;
        }
        pending.append(text, i, j - i);
        if (j < len)
            pending += cp437glyph[static_cast<uint8_t>(text[j++])];
        i = j;
    }
}

static void plainbyte(uint8_t b)
{
    if (b == '\n') {
        curx = 0;
        cury++;
    } else {
        store(b, image[cury][curx].attr);
    }
    advance();
}

// Formats into text whatever its length; gives the length. A format with
// no conversion, and "%s", are copied: the screen makes some hundred
// thousand writes a run.
static size_t vformat(std::string &text, const char *format, va_list ap)
{
    if (strchr(format, '%') == nullptr) {
        text = format;
        return text.size();
    }
    if (strcmp(format, "%s") == 0) {
        text = va_arg(ap, const char *);
        return text.size();
    }
    va_list again;
    va_copy(again, ap);
    text.resize(256);
    int n = vsnprintf(text.data(), text.size(), format, ap);
    if (n >= 256) {
        text.resize(static_cast<size_t>(n) + 1);
        vsnprintf(text.data(), text.size(), format, again);
    }
    va_end(again);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

static void sendpending()
{
    if (!pending.empty())
        writeall(out, pending.data(), pending.size());
    pending.clear();
}

void start(int terminal, int output, bool outputistty, uint8_t a)
{
    tty = terminal;
    out = output;
    outistty = outputistty && terminal >= 0;
    attr = a & 0x7f;
    for (int r = 0; r < screenrows; r++)
        for (int c = 0; c < screencols; c++)
            image[r][c] = sent[r][c] = {' ', attr};
    curx = cury = 0;
    shown = termshown = true;
    termr = termc = termattr = -1;
    rows = screenrows;
    cols = screencols;
    winsize ws;
    if (tty >= 0 && ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 &&
        ws.ws_col > 0) {
        rows = ws.ws_row;
        cols = ws.ws_col;
    }
    lo = cells;
    hi = -1;
    bell = false;
    outbuf.clear();
    pending.clear();
    caught = 0;
    setrestore();
    restorefd = tty;
}

void finish()
{
    sendpending();
    writing = 1;
    restore();
    writing = 0;
    tty = -1;
    if (caught)
        reraise(caught);
}

void holdsignals(bool on)
{
    held = on;
    if (!on && caught && !writing) {
        restore();
        reraise(caught);
    }
}

void catchsignals()
{
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (int sig : signals) {
        struct sigaction sa, old;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = onsignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        // a signal ignored by whoever started us (nohup) stays ignored
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &sa, nullptr);
    }
}

void clrscr()
{
    for (auto &row : image)
        for (cell &k : row)
            k = {' ', attr};
    curx = cury = 0;
    if (tty >= 0) {
        // the erase takes the colours in force, so set them first
        if ((attr & 0x7f) != termattr)
            putsgr(outbuf, attr);
        outbuf += "\x1b[2J";
        memcpy(sent, image, sizeof sent);
    }
    flush();
}

void textcolor(int16_t colour)
{
    attr = static_cast<uint8_t>((attr & 0x70) | (colour & 0x8f));
}

void gotoxy(int16_t x, int16_t y)
{
    if (x < 1 || x > screencols || y < 1 || y > screenrows)
        return;
    curx = x - 1;
    cury = y - 1;
    flush();
}

void cprintf(const char *format, ...)
{
    if (tty < 0)
        return; // nothing is drawn, and plain writes do not use the cells
    static std::string text;
    va_list ap;
    va_start(ap, format);
    size_t len = vformat(text, format, ap);
    va_end(ap);
    for (size_t i = 0; i < len; i++)
        colouredbyte(static_cast<uint8_t>(text[i]));
    flush();
}

void plainprintf(const char *format, ...)
{
    static std::string text;
    va_list ap;
    va_start(ap, format);
    size_t len = vformat(text, format, ap);
    va_end(ap);
    if (!outistty)
        pendtext(text, len);
    for (size_t i = 0; outistty && i < len; i++)
        plainbyte(static_cast<uint8_t>(text[i]));
    if (pending.size() >= 4096)
        sendpending();
    flush();
}

void _setcursortype(int16_t shape)
{
    shown = shape != 0;
    flush();
}

void putscreen(const uint8_t *cellimage)
{
    for (int i = 0; i < cells; i++)
        image[i / screencols][i % screencols] = {cellimage[2 * i],
                                                 cellimage[2 * i + 1]};
    lo = 0;
    hi = cells - 1;
    flush();
}

cell cellat(int x, int y)
{
    return image[y - 1][x - 1];
}

int wherex()
{
    return curx + 1;
}

int wherey()
{
    return cury + 1;
}

bool cursorshown()
{
    return shown;
}

uint8_t textattr()
{
    return attr;
}

} // namespace textconsole
