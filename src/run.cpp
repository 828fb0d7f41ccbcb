#include "run.h"

#include "console/status.h"
#include "console/textconsole.h"
#include "records/io.h"
#include "records/userlock.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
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
static const char linkrefused[] =
    "\nNot following the symbolic link %s: it belongs to user %u, and what "
    "it leads to belongs to user %u\n";
static const char runbusy[] = "\nAnother run or a restore is using "
                              "Users.BBS; nothing was changed\n";
static const char lockfault[] = "\nError locking Users.BBS: %s\n";
static const char recordlockfault[] =
    "\nError locking Users.BBS at record %d: %s\n"
    "Records renewed before it: %d\n";
static const char clockfault[] =
    "\nToday's date is %04d-%02d-%02d, but Users.BBS was last changed on "
    "%04d-%02d-%02d: check the system clock\n";
static const char replaced[] =
    "\nUsers.BBS was replaced during the run: the %d renewals went to the "
    "file it replaced\n";
static const char leftbusy[] =
    "%d %s locked by another program and left for the next run; the first "
    "is record %d\n";

// A record waits at most this long for a node to let go of its lock, and
// a run at most runwait in all; after that each locked record gets one try.
constexpr double recordwait = 10.0;
constexpr double runwait = 60.0;

static void writeout(const std::string &s)
{
    writeall(STDOUT_FILENO, s.data(), s.size()); // nothing more can be told
}

static std::string formatted(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
static std::string formatted(const char *format, ...)
{
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int len = vsnprintf(nullptr, 0, format, ap);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    va_end(ap);
    return text;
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

static double monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) +
           static_cast<double>(now.tv_nsec) / 1e9;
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
    s.shrank = false;
    s.busy = 0;
    s.firstbusy = -1;
    s.lockwait = 0;
    s.start = 0;
    s.end = 0;
    memset(&s.n, 0, sizeof s.n);
}

bool openusers(const inform &n, std::string &buf9, userfile &fp,
               located &at)
{
    buf9 = userspath(n);
    if (!locate(AT_FDCWD, buf9, at))
        return false;
    int fd = openbase(at, true);
    release(at);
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
            showfailure(formatted(readfault, k, strerror(errno)).c_str());
            return false;
        }
        showspinner(s.y);
        s.tot += 1.0f;
        k++;
    }
}

// Takes record x's lock, waiting while a node holds it: up to recordwait
// for the record and runwait for the run. Signals are not held while it
// waits, so an operator can still end the run here.
static lockresult waitrecord(runstate &s, int32_t x)
{
    double waited = 0;
    for (;;) {
        lockresult r = lockrecord(s.fp.fd, x);
        if (r != lockbusy || waited >= recordwait || s.lockwait >= runwait)
            return r;
        double before = monotonic();
        timespec pause = {0, 5000000}; // a node holds a lock for milliseconds
        nanosleep(&pause, nullptr);
        double d = monotonic() - before;
        waited += d;
        s.lockwait += d;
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

enum renewresult { renewdone, renewskipped, renewend, renewfailed };

// Renews record s.x from a fresh read of it under its lock, so that what
// another program wrote since the read-ahead is kept: only when the fresh
// copy is still expired. renewend when the file no longer holds the whole
// record; renewfailed, after reporting it, when a call fails.
static renewresult renewfresh(runstate &s)
{
    USERS fresh;
    ssize_t got =
        preadall(s.fp.fd, &fresh, sizeof fresh, s.x * usersize);
    if (got < 0) {
        showfailure(formatted(readfault, s.x, strerror(errno)).c_str());
        return renewfailed;
    }
    if (got < static_cast<ssize_t>(sizeof fresh))
        return renewend;
    char date[9];
    ptext(fresh.subdate, date);
    if (!isexpired(date, s.d))
        return renewskipped;
    s.users = fresh;
    s.written = true;
    if (!renewuser(s.fp, s.users, s.x, s.n, s.ch)) {
        showfailure(
            formatted(writefault, s.x, strerror(errno), s.ch).c_str());
        return renewfailed;
    }
    return renewdone;
}

// Renews record s.x under its record lock; a record that stays locked is
// left for the next run.
static renewresult renewlocked(runstate &s)
{
    int32_t x = s.x;
    lockresult l = waitrecord(s, x);
    if (l == lockbusy) {
        if (s.busy++ == 0)
            s.firstbusy = x;
        return renewskipped;
    }
    if (l == lockfailed) {
        showfailure(
            formatted(recordlockfault, x, strerror(errno), s.ch).c_str());
        return renewfailed;
    }
    sigset_t old;
    holdsignals(true, old);
    renewresult r = renewfresh(s);
    unlockrecord(s.fp.fd, x);
    holdsignals(false, old);
    return r;
}

bool processusers(runstate &s)
{
    int32_t renewed = -1; // a record is renewed at most once in a pass
    for (;;) {
        readresult r = readuser(s.fp, s.users);
        if (r == readend)
            return true;
        if (r == readfailed) {
            showfailure(
                formatted(readfault, s.x + 1, strerror(errno)).c_str());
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
        renewresult rr = renewlocked(s);
        if (rr == renewfailed)
            return false;
        if (rr == renewend) {
            s.shrank = true;
            return true;
        }
    }
}

// Flushes the renewals to stable storage, checks that the path still names
// the file they went to, and closes the user base.
static bool closeusers(runstate &s)
{
    bool ok = true;
    // the file keeps its length, so its data is all there is to flush
    if (s.written && fdatasync(s.fp.fd) != 0) {
        showfailure(formatted(syncfault, s.x, strerror(errno)).c_str());
        ok = false;
    }
    if (ok && !stillnames(s.fp.fd, AT_FDCWD, s.buf9)) {
        showfailure(formatted(replaced, s.ch).c_str());
        ok = false;
    }
    if (close(s.fp.fd) != 0 && ok) {
        showfailure(formatted(closefault, s.x, strerror(errno)).c_str());
        ok = false;
    }
    s.fp.fd = -1;
    return ok;
}

static long daynumber(int year, int month, int day)
{
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return static_cast<long>(timegm(&t) / 86400);
}

// A clock more than a day behind the user base's last change is wrong,
// and every date it compares with would be too: the report, or "".
static std::string clockcheck(const runstate &s)
{
    struct stat st;
    tm m;
    if (fstat(s.fp.fd, &st) != 0 || localtime_r(&st.st_mtime, &m) == nullptr)
        return "";
    int y = m.tm_year + 1900, mo = m.tm_mon + 1;
    if (daynumber(s.d.da_year, s.d.da_mon, s.d.da_day) >=
        daynumber(y, mo, m.tm_mday) - 1)
        return "";
    return formatted(clockfault, s.d.da_year, s.d.da_mon, s.d.da_day, y, mo,
                     m.tm_mday);
}

// The reports of a configuration or user base that cannot be opened.
static std::string openreport(const runstate &s, const located &at,
                              bool config)
{
    std::string text =
        config ? noconfig : nousers + (tryingto + shown(s.buf9));
    if (!at.refused.empty())
        text += formatted(linkrefused, shown(at.refused).c_str(),
                          static_cast<unsigned>(at.refusedowner),
                          static_cast<unsigned>(at.targetowner));
    return text;
}

// Everything before the screen is drawn: the configuration, the user base
// and its run lock, and a clock that can be trusted. "" when the run may
// go on, else what to report.
static std::string prepare(runstate &s)
{
    located at;
    if (!readtoday(s.d))
        return nodate;
    if (!loadconfig(s.n, at))
        return openreport(s, at, true);
    if (!openusers(s.n, s.buf9, s.fp, at))
        return openreport(s, at, false);
    lockresult l = lockrun(s.fp.fd, true);
    std::string text = l == lockbusy   ? runbusy
                       : l == lockfailed ? formatted(lockfault, strerror(errno))
                                         : clockcheck(s);
    if (!text.empty()) {
        close(s.fp.fd);
        s.fp.fd = -1;
    }
    return text;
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
    std::string refused = prepare(s);
    if (!refused.empty()) {
        writeout(refused);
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
    if (ok && s.busy > 0) {
        shownote(formatted(leftbusy, s.busy,
                           s.busy == 1 ? "record was" : "records were",
                           s.firstbusy)
                     .c_str());
        ok = false;
    }
    endconsole();
    return ok ? 0 : 1;
}
