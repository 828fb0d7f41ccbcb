#include "run.h"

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
static const char runholder[] = "The run lock is held by %s\n";
static const char otherholder[] =
    "\n%s holds a lock over the whole of Users.BBS; nothing was changed\n";
static const char notafile[] = "\n%s %s\n";
static const char leadsto[] = "\n%s leads to %s, which %s\n";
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

double monotonic()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) +
           static_cast<double>(now.tv_nsec) / 1e9;
}

void initstate(runstate &s)
{
    attachusers(s.fp, -1);
    s.buf9.clear();
    s.x = -1;
    s.tot = -1.0f;
    s.y = 1;
    s.ch = 0;
    s.renewed = -1;
    s.written = false;
    s.waited = 0;
    s.lockwait = 0;
    s.start = 0;
    s.end = 0;
    memset(&s.n, 0, sizeof s.n);
    s.exempt = exemptions();
    s.records = s.current = s.unusable = s.busy = s.exempted = 0;
    s.firstbusy = -1;
    s.shutout = false;
    s.failure.clear();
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

static long daynumber(int year, int month, int day)
{
    tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    return static_cast<long>(timegm(&t) / 86400);
}

// A clock more than a day behind the user base's last change is wrong,
// and every date it compares with would be too.
std::string clockreport(int fd, const date &d)
{
    struct stat st;
    tm m;
    if (fstat(fd, &st) != 0 || localtime_r(&st.st_mtime, &m) == nullptr)
        return "";
    int y = m.tm_year + 1900, mo = m.tm_mon + 1;
    if (daynumber(d.da_year, d.da_mon, d.da_day) >=
        daynumber(y, mo, m.tm_mday) - 1)
        return "";
    return formatted(clockfault, d.da_year, d.da_mon, d.da_day, y, mo,
                     m.tm_mday);
}

// The reports of a configuration or user base that cannot be opened: the
// DOS tool's text, then why, where that is a link refused or no file.
static std::string openreport(const runstate &s, const located &at,
                              bool config)
{
    std::string text =
        config ? noconfig : nousers + (tryingto + shown(s.buf9));
    std::string kind = at.exists ? notplain(at.st, config) : "";
    if (!at.refused.empty())
        text += formatted(linkrefused, shown(at.refused).c_str(),
                          static_cast<unsigned>(at.refusedowner),
                          static_cast<unsigned>(at.targetowner));
    else if (!kind.empty() && at.followed)
        text +=
            formatted(leadsto, config ? "config.dat" : shown(s.buf9).c_str(),
                      shown(at.path).c_str(), kind.c_str());
    else if (!kind.empty())
        text += formatted(notafile, shown(at.path).c_str(), kind.c_str());
    return text;
}

// What a run says when it cannot take the run lock: who holds it, as the
// kernel tells.
static std::string holderreport(int fd)
{
    lockholder h = runlockholder(fd, true);
    std::string who = holdertext(h);
    if (h.kind == holderother) {
        who[0] = 'A'; // "another program", as the sentence begins
        return formatted(otherholder, who.c_str());
    }
    if (h.kind == holdernone)
        return runbusy;
    return runbusy + formatted(runholder, who.c_str());
}

bool prepare(runstate &s)
{
    located at;
    if (!readtoday(s.d)) {
        s.failure = nodate;
        return false;
    }
    if (!loadconfig(s.n, at)) {
        s.failure = openreport(s, at, true);
        return false;
    }
    if (!openusers(s.n, s.buf9, s.fp, at)) {
        s.failure = openreport(s, at, false);
        return false;
    }
    lockresult l = lockrun(s.fp.fd, true);
    s.shutout = l == lockbusy;
    s.failure = l == lockbusy     ? holderreport(s.fp.fd)
                : l == lockfailed ? formatted(lockfault, strerror(errno))
                                  : clockreport(s.fp.fd, s.d);
    if (s.failure.empty())
        return true;
    close(s.fp.fd);
    s.fp.fd = -1;
    return false;
}

bool countnext(runstate &s)
{
    readresult r = readuser(s.fp, s.users);
    if (r == readfull) {
        s.tot += 1.0f;
        return true;
    }
    if (r == readfailed)
        s.failure += formatted(readfault, static_cast<int32_t>(s.tot + 1),
                               strerror(errno));
    return false;
}

void beginpass(runstate &s)
{
    seekuser(s.fp, 0);
    s.d.da_year = static_cast<int16_t>(s.d.da_year - 1900);
}

bool shownext(runstate &s)
{
    readresult r = readuser(s.fp, s.users);
    if (r != readfull) {
        if (r == readfailed)
            s.failure +=
                formatted(readfault, s.x + 1, strerror(errno));
        return false;
    }
    s.x++;
    if (s.x != s.renewed)
        s.records++;
    ptext(s.users.name, s.buf6);
    ptext(s.users.subdate, s.buf);
    return true;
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

bool isexempt(const exemptions &e, int64_t x, const USERS &u)
{
    if (e.security >= 0 && u.security >= e.security)
        return true;
    for (const auto &r : e.ranges) {
        if (x >= r.first && x <= r.second)
            return true;
    }
    return false;
}

// Counts a record that is not renewed by its date text.
static renewresult leftalone(runstate &s, const char *date)
{
    (isusable(date) ? s.current : s.unusable)++;
    return renewnone;
}

// Renews record s.x from a fresh read of it, so that what another program
// wrote since the read-ahead is kept: only when the fresh copy is still
// expired and not exempt.
static renewresult renewfresh(runstate &s)
{
    USERS fresh;
    ssize_t got = preadall(s.fp.fd, &fresh, sizeof fresh, s.x * usersize);
    if (got < 0) {
        s.failure += formatted(readfault, s.x, strerror(errno));
        return renewfailed;
    }
    if (got < static_cast<ssize_t>(sizeof fresh))
        return renewend;
    char date[9];
    ptext(fresh.subdate, date);
    if (!isexpired(date, s.d))
        return leftalone(s, date);
    if (isexempt(s.exempt, s.x, fresh)) {
        s.exempted++;
        return renewnone;
    }
    s.was = fresh;
    s.users = fresh;
    s.written = true;
    s.renewed = s.x;
    if (!renewuser(s.fp, s.users, s.x, s.n, s.ch)) {
        s.failure += formatted(writefault, s.x, strerror(errno), s.ch);
        return renewfailed;
    }
    return renewdone;
}

// Waits a moment for another program to let go of a record lock, and
// counts the wait.
static void pause(runstate &s)
{
    double before = monotonic();
    timespec pause = {0, 5000000}; // a node holds a lock for milliseconds
    nanosleep(&pause, nullptr);
    double d = monotonic() - before;
    s.waited += d;
    s.lockwait += d;
}

renewresult renewcurrent(runstate &s)
{
    if (s.x == s.renewed)
        return renewnone; // a record is renewed at most once in a pass
    if (!isexpired(s.buf, s.d))
        return leftalone(s, s.buf);
    if (isexempt(s.exempt, s.x, s.users)) {
        s.exempted++;
        return renewnone;
    }
    lockresult l = lockrecord(s.fp.fd, s.x);
    if (l == lockbusy && s.waited < recordwait && s.lockwait < runwait) {
        pause(s);
        return renewwait;
    }
    s.waited = 0;
    if (l == lockbusy) {
        if (s.busy++ == 0)
            s.firstbusy = s.x;
        return renewbusy;
    }
    if (l == lockfailed) {
        s.failure += formatted(recordlockfault, s.x, strerror(errno), s.ch);
        return renewfailed;
    }
    sigset_t old;
    int32_t x = s.x;
    holdsignals(true, old);
    renewresult r = renewfresh(s);
    unlockrecord(s.fp.fd, x);
    holdsignals(false, old);
    return r;
}

bool finishrun(runstate &s)
{
    bool ok = true;
    // the file keeps its length, so its data is all there is to flush
    if (s.written && fdatasync(s.fp.fd) != 0) {
        s.failure += formatted(syncfault, s.x, strerror(errno));
        ok = false;
    }
    if (ok && !stillnames(s.fp.fd, AT_FDCWD, s.buf9)) {
        s.failure += formatted(replaced, s.ch);
        ok = false;
    }
    if (close(s.fp.fd) != 0 && ok) {
        s.failure += formatted(closefault, s.x, strerror(errno));
        ok = false;
    }
    s.fp.fd = -1;
    return ok;
}

std::string busyreport(const runstate &s)
{
    return formatted(leftbusy, static_cast<int>(s.busy),
                     s.busy == 1 ? "record was" : "records were",
                     s.firstbusy);
}
