// renewguard's front of the run: the status screen, the texts and the exit
// status of the DOS tool.
#include "renewguard/guard.h"

#include "base/clock.h"
#include "base/io.h"
#include "base/stops.h"
#include "console/status.h"
#include "console/textconsole.h"
#include "expiry/levels.h"

#include <csignal>
#include <unistd.h>

static void writeout(const std::string &s)
{
    writeall(STDOUT_FILENO, s.data(), s.size()); // nothing more can be told
}

// Said after a run beside guardtool's levels file, which a run of
// renewguard does not read; each line fits an 80-column terminal.
static const char levelsnote[] =
    "renewguard: guardtool.toml lies beside config.dat, but its levels were "
    "not\n"
    "used: every expired user was renewed with config.dat's values.\n"
    "guardtool undo --backup FILE can take this run back, where FILE is the\n"
    "backup taken before it.\n";

// The count pass, turning the spinner for each full record. False when a
// read failed.
static bool countusers(runstate &s)
{
    int16_t y = 1; // the spinner's position, 1 to 4
    while (countnext(s))
        showspinner(y);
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
    runstate s;
    return runguard(s);
}

int runguard(runstate &s)
{
    signal(SIGPIPE, SIG_IGN);    // a closed standard output must not end a run
    double origin = monotonic(); // the tick count starts here, at 0
    const int32_t start = 0;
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
        int32_t end = ticks(origin);
        showelapsed(static_cast<double>(end - start) / 18.2);
    }
    std::string left = busyreport(s) + changedreport(s);
    if (ok && s.stopped == 0 && !left.empty()) {
        shownote(left.c_str());
        ok = false;
    }
    endconsole();
    if (haslevels())
        // nothing more can be told where it fails
        writeall(STDERR_FILENO, levelsnote, sizeof levelsnote - 1);
    if (ok)
        endasstopped(); // the renewals made are whole: now the stop acts
    return ok ? 0 : 1;
}
