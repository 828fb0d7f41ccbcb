#include "run.h"

#include "console/status.h"
#include "console/textconsole.h"
#include "records/io.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

static const char noconfig[] =
    "\nError opening Config.Dat, Please run Kelpset\n";
static const char nousers[] =
    "\nError Opening Users.BBS Please Check that you set the path Correctly\n";
static const char tryingto[] = "I am trying to open ";
static const char nodate[] = "\nError reading today's date from the clock\n";
static const char readfault[] = "\nError reading Users.BBS at record %d: %s\n";
static const char writefault[] = "\nError writing Users.BBS at record %d: %s\n"
                                 "Records renewed before it: %d\n";
static const char syncfault[] =
    "\nError flushing Users.BBS to disk after record %d: %s\n";
static const char closefault[] =
    "\nError closing Users.BBS after record %d: %s\n";

static void writeout(const std::string &s)
{
    writeall(STDOUT_FILENO, s.data(), s.size()); // nothing more can be told
}

// A configuration text as the report shows it: printable ASCII as it is,
// every other byte as its code page 437 glyph, so none acts on a terminal.
static std::string shown(const std::string &s)
{
    std::string out;
    for (unsigned char c : s)
        out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c))
                                     : std::string(cp437glyph[c]);
    return out;
}

// Writes a failure report once the screen may be drawn.
static void report(const char *format, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    showfailure(text);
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

static void initstate(runstate &s)
{
    attachusers(s.fp, -1);
    s.buf9.clear();
    s.x = -1;
    s.tot = -1.0f;
    s.y = 1;
    s.ch = 0;
    s.written = false;
    s.start = 0;
    s.end = 0;
    memset(&s.n, 0, sizeof s.n);
}

bool openusers(const inform &n, std::string &buf9, userfile &fp)
{
    buf9 = userspath(n);
    int fd = openbase(hostpath(buf9), true);
    if (fd < 0)
        return false;
    attachusers(fp, fd);
    return true;
}

bool countusers(runstate &s)
{
    int32_t k = 0;
    for (;;) {
        readresult r = readuser(s.fp, s.users);
        if (r == readend)
            return true;
        if (r == readfailed) {
            report(readfault, k, strerror(errno));
            return false;
        }
        showspinner(s.y);
        s.tot += 1.0f;
        k++;
    }
}

// The signals that end or stop a run wait while a record is rewritten, so
// that none leaves it half written.
static void holdsignals(bool on, sigset_t &old)
{
    if (!on) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return;
    }
    sigset_t hold;
    sigemptyset(&hold);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN,
                    SIGTTOU})
        sigaddset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, &old);
}

static bool renewheld(runstate &s)
{
    sigset_t old;
    holdsignals(true, old);
    s.written = true;
    bool ok = renewuser(s.fp, s.users, s.x, s.n, s.ch);
    int e = errno;
    holdsignals(false, old);
    errno = e;
    return ok;
}

bool processusers(runstate &s)
{
    int32_t renewed = -1; // a record is renewed at most once in a pass
    for (;;) {
        readresult r = readuser(s.fp, s.users);
        if (r == readend)
            return true;
        if (r == readfailed) {
            report(readfault, s.x + 1, strerror(errno));
            return false;
        }
        s.x++;
        ptext(s.users.name, s.buf6);
        ptext(s.users.subdate, s.buf);
        showuser(s.buf6, s.x, s.buf);
        showprogress(s.x, s.tot);
        showcount(s.ch);
        if (!isexpired(s.buf, s.d) || s.x == renewed)
            continue;
        renewed = s.x;
        if (!renewheld(s)) {
            report(writefault, s.x, strerror(errno), s.ch);
            return false;
        }
    }
}

// Flushes the renewals to stable storage and closes the user base.
static bool closeusers(runstate &s)
{
    bool ok = true;
    // the file keeps its length, so its data is all there is to flush
    if (s.written && fdatasync(s.fp.fd) != 0) {
        report(syncfault, s.x, strerror(errno));
        ok = false;
    }
    if (close(s.fp.fd) != 0 && ok) {
        report(closefault, s.x, strerror(errno));
        ok = false;
    }
    s.fp.fd = -1;
    return ok;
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
    if (!readtoday(s.d)) {
        writeout(nodate);
        return 1;
    }
    if (!loadconfig(s.n)) {
        writeout(noconfig);
        return 1;
    }
    if (!openusers(s.n, s.buf9, s.fp)) {
        writeout(nousers);
        writeout(tryingto + shown(s.buf9));
        return 1;
    }
    startconsole();
    showstart();
    bool ok = countusers(s);
    if (ok) {
        seekuser(s.fp, 0);
        drawframe();
        s.d.da_year = static_cast<int16_t>(s.d.da_year - 1900);
        ok = processusers(s);
    }
    ok = closeusers(s) && ok;
    if (ok) {
        finishbar();
        s.end = ticks();
        showelapsed(static_cast<double>(s.end - s.start) / 18.2);
    }
    endconsole();
    return ok ? 0 : 1;
}
