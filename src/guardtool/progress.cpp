// The progress line of guardtool run, on standard error.
#include "guardtool/runjob.h"

#include "base/clock.h"
#include "base/io.h"
#include "base/stops.h"
#include "engine/run.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/ioctl.h>
#include <unistd.h>

// Set when the window may have changed size since its width was read.
static volatile sig_atomic_t resized = 1;

static void onresize(int)
{
    resized = 1;
}

// The width of the terminal on standard error, read again after the
// window changed size; 0 when it cannot tell.
static size_t widthof(progressline &p)
{
    if (resized == 0)
        return p.cols;
    resized = 0;
    winsize ws;
    p.cols = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
    return p.cols;
}

// Restarts only the clock, so that time spent before does not lower the rate. drawn and width
// stay, and the next line still covers the one on screen.
void ratefromnow(progressline &p)
{
    p.started = monotonic();
}

void startprogress(progressline &p, bool on)
{
    p.on = on;
    p.started = monotonic();
    p.drawn = -1;
    p.width = 0;
    p.cols = 0;
    resized = 1;
    sigset_t none;
    sigemptyset(&none);
    if (on)
        catchsignal(SIGWINCH, onresize, none);
}

// How long the rest takes at the rate so far, as M:SS.
static std::string timeleft(double rate, double left)
{
    if (rate <= 0)
        return "?";
    // Rounded to the nearest second: 150 records left at 2 a second are 75 seconds, "1:15".
    long secs = static_cast<long>(left / rate + 0.5);
    char text[32];
    snprintf(text, sizeof text, "%ld:%02ld", secs / 60, secs % 60);
    return text;
}

static std::string linefor(const runstate &s, bool counting, double secs)
{
    char text[160];
    // tot and x count from 0, hence the + 1 on each: with tot 199 and x 49 the line says 50 of
    // 200, 25.0%.
    long long total = static_cast<long long>(s.tot) + 1;
    if (counting) {
        snprintf(text, sizeof text, "Counting the user base: %lld records",
                 total);
        return text;
    }
    long long done = s.x + 1;
    double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
    double per = total > 0 ? 100.0 * static_cast<double>(done) /
                                 static_cast<double>(total)
                           : 100.0;
    snprintf(text, sizeof text,
             "%lld of %lld records, %d renewed, %.1f%%, %.0f records/s, %s "
             "left",
             done, total, s.ch, per > 100 ? 100.0 : per, rate,
             timeleft(rate, static_cast<double>(total - done)).c_str());
    return text;
}

void drawprogress(progressline &p, const runstate &s, bool counting, bool final)
{
    if (!p.on)
        return;
    double now = monotonic();
    if (!final && resized == 0 && p.drawn >= 0 && now - p.drawn < 0.1)
        return;
    p.drawn = now;
    std::string line = linefor(s, counting, now - p.started);
    // the last column stays free: a character there wraps on some terminals
    size_t room = widthof(p) > 0 ? p.cols - 1 : SIZE_MAX;
    line.resize(std::min(line.size(), room));
    size_t width = line.size();
    if (width < p.width) // over the longer line before
        line.append(std::min(p.width, room) - width, ' ');
    p.width = width;
    line = "\r" + line;
    writeall(STDERR_FILENO, line.data(), line.size());
}

void endprogress(progressline &p)
{
    if (p.on && p.drawn >= 0)
        writeall(STDERR_FILENO, "\n", 1);
    p.drawn = -1;
}
