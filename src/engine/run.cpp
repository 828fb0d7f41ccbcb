#include "engine/runparts.h"

#include "base/cp437.h"
#include "base/days.h"
#include "base/io.h"
#include "base/stops.h"
#include "records/trust.h"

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
const char readfault[] = "\nError reading Users.BBS at record %d: %s\n";
static const char linkrefused[] =
    "\nNot following the symbolic link %s: it belongs to user %u, and what "
    "it leads to belongs to user %u\n";
static const char danglingrefused[] =
    "\nNot following the symbolic link %s: it belongs to user %u and leads "
    "to %s, which does not exist\n";
static const char distrusted[] = "\n%s\n";
static const char runbusy[] = "\nAnother run or a restore is using "
                              "Users.BBS; nothing was changed\n";
static const char runholder[] = "The run lock is held by %s\n";
static const char otherholder[] =
    "\n%s holds a lock over the whole of Users.BBS; nothing was changed\n";
static const char notafile[] = "\n%s %s\n";
static const char leadsto[] = "\n%s leads to %s, which %s\n";
static const char lockfault[] = "\nError locking Users.BBS: %s\n";
const char recordlockfault[] = "\nError locking Users.BBS at record %d: %s\n";
static const char clockfault[] =
    "\nToday's date is %04d-%02d-%02d, but Users.BBS was last changed on "
    "%04d-%02d-%02d: check the system clock\n";

std::string formatted(const char *format, ...)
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

bool openusers(const inform &n, const struct stat &config, std::string &buf9,
               userfile &fp, located &at, std::string &distrust)
{
    buf9 = userspath(n);
    if (!locate(AT_FDCWD, buf9, at))
        return false;
    distrust = untrusted("config.dat", config, at, dostext(at.path));
    int fd = distrust.empty() ? openbase(at, true) : -1;
    int e = distrust.empty() ? errno : EPERM;
    release(at);
    errno = e;
    if (fd < 0)
        return false;
    attachusers(fp, fd);
    return true;
}

// A clock more than a day behind the user base's last change is wrong,
// and every date it compares with would be too.
std::string clockreport(int fd, const date &d)
{
    struct stat st;
    tm m;
    if (fstat(fd, &st) != 0 || localtime_r(&st.st_mtime, &m) == nullptr)
        return "";
    date f = dateof(m);
    if (daynumber(d.da_year, d.da_mon, d.da_day) >=
        daynumber(f.da_year, f.da_mon, f.da_day) - 1)
        return "";
    return formatted(clockfault, d.da_year, d.da_mon, d.da_day, f.da_year,
                     f.da_mon, f.da_day);
}

// The reports of a configuration or user base that cannot be opened: the
// DOS tool's text, then why, where that is a link refused or no file.
static std::string openreport(const runstate &s, const located &at, bool config)
{
    std::string text =
        config ? noconfig : nousers + (tryingto + dostext(s.buf9));
    std::string kind = at.exists ? notplain(at.st, config) : "";
    if (!at.refused.empty() && !at.refusedto.empty())
        text += formatted(danglingrefused, dostext(at.refused).c_str(),
                          static_cast<unsigned>(at.refusedowner),
                          dostext(at.refusedto).c_str());
    else if (!at.refused.empty())
        text += formatted(linkrefused, dostext(at.refused).c_str(),
                          static_cast<unsigned>(at.refusedowner),
                          static_cast<unsigned>(at.targetowner));
    else if (!kind.empty() && at.followed)
        text +=
            formatted(leadsto, config ? "config.dat" : dostext(s.buf9).c_str(),
                      dostext(at.path).c_str(), kind.c_str());
    else if (!kind.empty())
        text += formatted(notafile, dostext(at.path).c_str(), kind.c_str());
    return text;
}

std::string holdertext(const lockholder &h)
{
    switch (h.kind) {
    case holderwriter:
        return "a run, an undo or an in-place restore";
    case holderreader:
        return "a restore, a backup or a config set";
    case holderother:
        return h.pid > 0
                   ? "another program (process " + std::to_string(h.pid) + ")"
                   : "another program";
    case holdernone:
        break;
    }
    return "";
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
    catchstops();
    deferstops(true);
    located at;
    if (!readtoday(s.d)) {
        s.failure = nodate;
        return false;
    }
    if (!loadconfig(s.n, at)) {
        s.failure = openreport(s, at, true);
        return false;
    }
    struct stat config = at.st;
    std::string distrust;
    if (!openusers(s.n, config, s.buf9, s.fp, at, distrust)) {
        s.failure = openreport(s, at, false);
        if (!distrust.empty())
            s.failure += formatted(distrusted, distrust.c_str());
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

// True when a stop came: the pass ends before the next record.
static bool stopcame(runstate &s)
{
    s.stopped = stoppedby();
    return s.stopped != 0;
}

bool countnext(runstate &s)
{
    if (stopcame(s))
        return false;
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
    s.d = aspass(s.d);
}

bool readnext(runstate &s)
{
    if (stopcame(s))
        return false;
    readresult r = readuser(s.fp, s.users);
    if (r != readfull) {
        if (r == readfailed)
            s.failure += formatted(readfault, s.x + 1, strerror(errno));
        return false;
    }
    s.x++;
    ptext(s.users.name, s.buf6);
    ptext(s.users.subdate, s.buf);
    return true;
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
static renewresult leftalone(const char *date)
{
    return isusable(date) ? renewcurrent : renewunusable;
}

// What record u renews with, into renew: config.dat's values with those
// the entry of s.lv covering its security level names, s.level then that
// entry's number (0 for none). False when that entry is exempt.
static bool renewalfor(runstate &s, const USERS &u, inform &renew)
{
    const level *e = chooselevel(s.lv, u.security, s.n, renew);
    s.level = e != nullptr ? e->number : 0;
    return e == nullptr || !e->exempt;
}

// Renews record s.x from a fresh read of it, so that what another program
// wrote since the read-ahead is kept: only when the fresh copy is still
// expired and not exempt.
static renewresult renewfresh(runstate &s)
{
    USERS fresh;
    readresult got = readrecord(s.fp.fd, s.x, fresh);
    if (got == readfailed) {
        s.failure += formatted(readfault, s.x, strerror(errno));
        return renewfailed;
    }
    if (got == readend)
        return renewend;
    char date[datetextsize];
    ptext(fresh.subdate, date);
    if (!isexpired(date, s.d))
        return leftalone(date);
    inform renew;
    if (isexempt(s.exempt, s.x, fresh) || !renewalfor(s, fresh, renew))
        return renewexempt;
    USERS renewed = fresh;
    setrenewal(renewed, renew);
    if (!writevalues(s, s.x, fresh, valuesof(renewed)))
        return renewfailed;
    s.was = fresh;
    s.users = fresh;
    s.renewed = s.x;
    renewuser(s.fp, s.users, s.x, renew, s.ch);
    return renewdone;
}

lockresult trylock(runstate &s, int32_t x, bool &wait)
{
    lockresult l = lockrecord(s.fp.fd, x);
    wait = l == lockbusy && waitagain(s.waits);
    if (l != lockbusy)
        donewaiting(s.waits);
    return l;
}

void leftlocked(runstate &s, int32_t x)
{
    if (s.busy++ == 0 || x < s.firstbusy)
        s.firstbusy = x;
}

// Stages record s.x, as the pass read it, for its entry and then its
// values. No lock is needed for the read: the values are written only
// where a fresh read under the lock still holds what the entry says.
void restage(runstate &s, uint16_t security)
{
    inform renew;
    const level *e = chooselevel(s.lv, security, s.n, renew);
    if (s.batch.empty() || (e != nullptr && e->exempt))
        return;
    s.level = e != nullptr ? e->number : 0;
    s.users = s.was;
    setrenewal(s.users, renew);
    s.batch.back().now = valuesof(s.users);
}

static renewresult stage(runstate &s)
{
    inform renew;
    if (!renewalfor(s, s.users, renew))
        return renewexempt;
    s.was = s.users;
    setrenewal(s.users, renew);
    s.renewed = s.x;
    s.batch.push_back({s.x, valuesof(s.was), valuesof(s.users)});
    return renewstaged;
}

renewresult renewifexpired(runstate &s)
{
    if (s.x == s.renewed)
        return renewreread; // a record is renewed at most once in a pass
    if (!isexpired(s.buf, s.d))
        return leftalone(s.buf);
    if (isexempt(s.exempt, s.x, s.users))
        return renewexempt;
    if (s.ahead)
        return stage(s);
    if (stopcame(s))
        return renewend; // while the lock was waited for
    bool wait;
    lockresult l = trylock(s, s.x, wait);
    if (wait)
        return renewwait;
    if (l == lockbusy) {
        leftlocked(s, s.x);
        return renewbusy;
    }
    if (l == lockfailed) {
        s.failure += formatted(recordlockfault, s.x, strerror(errno));
        s.counttold = true;
        return renewfailed;
    }
    sigset_t old;
    int32_t x = s.x;
    holdstops(old); // Ctrl-Z waits until the record is left again
    renewresult r = renewfresh(s);
    unlockrecord(s.fp.fd, x);
    releasestops(old);
    return r;
}
