// The progress line of guardtool run, on standard error.
#include "guardtool/runjob.h"

#include "base/clock.h"
#include "base/io.h"
#include "engine/run.h"

#include <cstdio>
#include <ctime>
#include <unistd.h>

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
    // -1 means no line is on screen: the next draw need not wait, and endprogress then writes no
    // line break.
    p.drawn = -1;
    p.width = 0;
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
    // At most ten lines a second, save that a final one is drawn regardless, so the last state is
    // shown.
    if (!final && p.drawn >= 0 && now - p.drawn < 0.1)
        return;
    p.drawn = now;
    std::string line = linefor(s, counting, now - p.started);
    // Measured before the padding is added: a line of 60 after one of 64 gets 4 spaces, but 60 is
    // remembered.
    size_t width = line.size();
    if (width < p.width)
        line.append(p.width - width, ' '); // over the longer line before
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
