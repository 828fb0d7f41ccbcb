// The console's operations: each changes the cell image, then the terminal
// writer sends what changed, in one write, before the operation returns.
#include "console/textconsole.h"

#include "base/io.h"
#include "base/stops.h"
#include "console/image.h"
#include "console/terminal.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace textconsole
{

static cellimage image;
static terminal term;       // term.fd -1: nothing is drawn
static int out = -1;        // standard output
static bool outistty;       // plain writes go into the cells
static std::string pending; // plain writes not yet sent to out
// the text of the print at hand, kept for its capacity: one runs for each
// record, and none within another
static std::string printed;

// What the signal handlers share with the operations. term changes only
// while writing is set, so a handler that finds it clear may read term; one
// that finds it set leaves the signal in caught for the write's end.
static volatile sig_atomic_t restorefd = -1; // the terminal to restore
static volatile sig_atomic_t writing;        // a terminal write under way
static volatile sig_atomic_t caught;
static volatile sig_atomic_t redraw; // the window changed, or the job went on

static void fence()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Whether a stop by sig may write to the terminal. Ctrl-Z stops the job
// that holds it, and a shell may take it back before we stop, when the job
// has another process (a batch file's shell), so the terminal is restored
// then too. A stop for reading or writing from the background leaves the
// terminal to the shell that holds it.
static bool mayrestore(int sig)
{
    int fd = restorefd;
    if (sig == SIGTSTP || fd < 0)
        return true;
    int e = errno;
    pid_t fg = tcgetpgrp(fd);
    bool holds = fg < 0 ? errno == ENOTTY : fg == getpgrp();
    errno = e;
    return holds;
}

// Sends what leaves the terminal usable; for a signal, the screen is drawn
// again first, over the ^C or ^Z that the terminal echoed for a typed key.
static void restore(bool signalled)
{
    int fd = restorefd;
    int e = errno;
    if (fd >= 0 && signalled)
        termrepaint(term, fd);
    else if (fd >= 0)
        writeall(fd, term.restore, static_cast<size_t>(term.restorelen));
    errno = e;
}

// Stops the job as the signal would have, after leaving the terminal
// usable; when the job goes on, everything is drawn again.
static void stop(int sig)
{
    if (mayrestore(sig))
        restore(true);
    struct sigaction dfl, mine;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, &mine);
    sigset_t only, old;
    sigemptyset(&only);
    sigaddset(&only, sig);
    sigprocmask(SIG_UNBLOCK, &only, &old);
    raise(sig); // the job stops here, until it is continued
    sigprocmask(SIG_SETMASK, &old, nullptr);
    sigaction(sig, &mine, nullptr);
    redraw = 1;
}

// A stop that comes while a write is under way waits for its end, so the
// restore never lands inside a half-sent sequence; but a stop for writing
// from the background must not wait for that write.
static void onsignal(int sig)
{
    if (writing && mayrestore(sig)) {
        caught = sig;
        return;
    }
    stop(sig);
}

static void onredraw(int)
{
    redraw = 1;
}

static void actoncaught()
{
    int sig = caught;
    caught = 0;
    if (sig != 0)
        stop(sig);
}

// Sends what the operation changed, a redraw if one is due, in one write.
// The restore puts the cursor below all that the screen shows, never
// inside the frame.
static void flush()
{
    if (term.fd >= 0) {
        writing = 1;
        fence();
        if (redraw) {
            redraw = 0;
            termresize(term);
        }
        termdraw(term, image);
        termsetrestore(term, image, imagelowest(image));
        termsend(term); // a failed write to the screen is ignored
        fence();
        writing = 0;
        actoncaught();
    }
    imagedrawn(image);
}

// The bytes that go to a standard output that is not the screen as they
// are: printable ASCII, and the line feed.
static constexpr auto plainascii = [] {
    std::array<bool, 256> t{};
    for (int b = 0x20; b < 0x7f; b++)
        t[static_cast<size_t>(b)] = true;
    t['\n'] = true;
    return t;
}();

// Plain text for a standard output that is not the screen: UTF-8, its line
// ends as they are. Printable ASCII is its own glyph and goes in runs.
static void pendtext(const char *text, size_t len)
{
    size_t i = 0;
    while (i < len) {
        size_t j = i;
        while (j < len && plainascii[static_cast<uint8_t>(text[j])])
            j++;
        pending.append(text + i, j - i);
        if (j < len)
            pending += cp437glyph[static_cast<uint8_t>(text[j++])];
        i = j;
    }
}

static void sendpending()
{
    if (!pending.empty())
        writeall(out, pending.data(), pending.size());
    pending.clear();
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

void start(int tty, int output, bool outputistty, uint8_t attr,
           const capabilities &caps)
{
    restorefd = -1;
    imagestart(image, attr);
    termstart(term, tty, caps);
    termsetrestore(term, image, imagelowest(image));
    out = output;
    outistty = outputistty && tty >= 0;
    pending.clear();
    caught = 0;
    redraw = 0;
    restorefd = tty;
}

void finish()
{
    sendpending();
    poll(); // the last window change is drawn too
    writing = 1;
    fence();
    restore(stoppedby() != 0); // over the ^C that a typed Ctrl-C echoed
    restorefd = -1;
    term.fd = -1;
    fence();
    writing = 0;
    actoncaught();
}

void poll()
{
    if (redraw)
        flush();
}

void catchsignals()
{
    sigset_t mask, none;
    sigemptyset(&mask);
    sigemptyset(&none);
    for (int sig : jobstops)
        sigaddset(&mask, sig);
    for (int sig : stopsignals)
        sigaddset(&mask, sig);
    for (int sig : jobstops)
        catchsignal(sig, onsignal, mask);
    catchsignal(SIGWINCH, onredraw, none);
    catchsignal(SIGCONT, onredraw, none);
}

// The terminal is cleared in its own colours, then every cell is drawn: an
// erase in the colours of the clear would rely on back-colour erase.
void clrscr()
{
    imageclear(image);
    redraw = 1;
    flush();
}

void textcolor(int16_t colour)
{
    imagecolour(image, colour);
}

void gotoxy(int16_t x, int16_t y)
{
    // with nothing drawn a move is only the image's
    if (imagegoto(image, x, y) && term.fd >= 0)
        flush();
}

void cprintf(const char *format, ...)
{
    if (term.fd < 0)
        return; // nothing is drawn, and plain writes do not use the cells
    va_list ap;
    va_start(ap, format);
    size_t len = vformat(printed, format, ap);
    va_end(ap);
    imagewrite(image, printed.data(), len);
    flush();
}

void cputglyphs(const char *text)
{
    if (term.fd < 0)
        return;
    imageglyphs(image, text, strlen(text));
    flush();
}

void plainprintf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    size_t len = vformat(printed, format, ap);
    va_end(ap);
    if (outistty)
        imageplain(image, printed.data(), len);
    else
        pendtext(printed.data(), len);
    if (pending.size() >= 4096)
        sendpending();
    flush();
}

void plainblanks(int16_t n)
{
    static const std::string blanks(screencols, ' ');
    auto len = static_cast<size_t>(std::clamp<int16_t>(n, 0, screencols));
    if (!outistty)
        pending.append(len, ' '); // blanks are their own glyphs
    if (term.fd >= 0)
        imageplain(image, blanks.data(), len);
    if (pending.size() >= 4096)
        sendpending();
    flush();
}

void _setcursortype(int16_t shape)
{
    imagecursor(image, shape != 0);
    flush();
}

void putscreen(const uint8_t *cells)
{
    imageput(image, cells);
    flush();
}

cell cellat(int x, int y)
{
    return image.cells[y - 1][x - 1];
}

int wherex()
{
    return image.curx + 1;
}

int wherey()
{
    return image.cury + 1;
}

bool cursorshown()
{
    return image.shown;
}

uint8_t textattr()
{
    return image.attr;
}

} // namespace textconsole
