// renewguard's front of the run: the status screen, the texts and the exit
// status of the DOS tool.
#include "renewguard/guard.h"

#include "base/stops.h"
#include "console/status.h"
#include "console/textconsole.h"
#include "base/io.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

static void writeout(const std::string &s)
{
    writeall(STDOUT_FILENO, s.data(), s.size()); // nothing more can be told
}

// Whole ticks since the process started, at 1,573,040 a day.
static int32_t ticks()
{
    static timespec origin;
    static bool sampled = false;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!sampled) {
        origin = now;
        sampled = true;
    }
    double seconds = static_cast<double>(now.tv_sec - origin.tv_sec) +
                     static_cast<double>(now.tv_nsec - origin.tv_nsec) / 1e9;
    return static_cast<int32_t>(seconds * 1573040.0 / 86400.0);
}

// The count pass, turning the spinner for each full record. False when a
// read failed.
static bool countusers(runstate &s)
{
    while (countnext(s))
        showspinner(s.y);
    return s.failure.empty();
}

// The processing pass on the status screen. False when it failed.
static bool processusers(runstate &s)
{
    while (readnext(s)) {
        showuser(s.buf6, s.x, s.buf);
        showprogress(s.x, s.tot);
        showcount(s.ch);
        renewresult r;
        while ((r = renewifexpired(s)) == renewwait)
            textconsole::poll(); // a resize while a node holds the record
        if (r == renewfailed)
            return false;
        if (r == renewend)
            return true;
    }
    return s.failure.empty();
}

int runguard()
{
    static runstate s; // static: the read-ahead block is too big for a stack
    return runguard(s);
}

int runguard(runstate &s)
{
    initstate(s);
    signal(SIGPIPE, SIG_IGN); // a closed standard output must not end a run
    s.start = ticks();
    if (!prepare(s)) {
        writeout(s.failure);
        return 1;
    }
    startconsole();
    showstart();
    bool ok = countusers(s);
    if (ok && s.stopped == 0) {
        beginpass(s);
        drawframe();
        ok = processusers(s);
    }
    ok = finishrun(s) && ok;
    if (!ok) {
        showfailure(s.failure.c_str());
    } else if (s.stopped == 0) {
        finishbar();
        s.end = ticks();
        showelapsed(static_cast<double>(s.end - s.start) / 18.2);
    }
    std::string left = busyreport(s) + changedreport(s);
    if (ok && s.stopped == 0 && !left.empty()) {
        shownote(left.c_str());
        ok = false;
    }
    endconsole();
    if (ok)
        endasstopped(); // the renewals made are whole: now the stop acts
    return ok ? 0 : 1;
}
