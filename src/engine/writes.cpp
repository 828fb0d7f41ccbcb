// The order in which a run's renewals reach the disk. A renewal is two
// writes. The pass writes the renewal values (writevalues), which all lie
// before the subscription date, leaving the date as stored, so the record
// still tests expired. At the end of the pass (finishrun) those are
// flushed, and only then does each new date go out, and only into a record
// that still holds what the pass left in it: a node that wrote the record
// meanwhile keeps its write, and the record, still expired, is left for
// the next run. So at any moment of a power cut a record is as stored,
// renewed whole, or expired with renewal values changed, which the next
// run renews whole.
//
// A disk writes a sector of 512 bytes whole or not at all, and every
// record's date starts one byte past a multiple of 8, so a sector boundary
// can cut a date only 7 bytes in: its count byte and six characters on one
// side, two characters on the other (one record in 64). Such a date goes in
// flushed steps, each of which reads as an expired date whatever the other
// part holds: first a stand-in that ends its text before the cut, then the
// new tail, then the new head. The steps of all such records share their
// flushes, so a run costs three or four flushes, never one a record.
#include "engine/datesteps.h"
#include "engine/runparts.h"

#include "base/io.h"
#include "base/stops.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static const char writefault[] = "\nError writing Users.BBS at record %d: %s\n";
static const char syncfault[] =
    "\nError flushing Users.BBS to disk after writing %s: %s\n";
static const char spillfault[] =
    "\nError keeping the renewals in a temporary file: %s\n";
static const char closefault[] =
    "\nError closing Users.BBS after record %d: %s\n";
static const char replaced[] =
    "\nUsers.BBS was replaced during the run: the %d renewals went to the "
    "file it replaced\n";
static const char renewedbefore[] = "Records renewed before it: %d\n";
static const char leftbusy[] =
    "%d %s locked by another program and left for the next run; the first "
    "is record %d\n";
static const char leftchangedtext[] =
    "%d %s changed by another program during the run and left for the next "
    "run; the first is record %d\n";

// The date that record m holds on the disk at its step, as this run wrote
// it: the head of one date and the tail of another.
static DATE dateat(const renewalmade &m)
{
    DATE head = m.was, tail = m.was;
    if (m.step >= datestandin)
        head = standin(m.was);
    if (m.step >= datetail)
        tail = m.now.subdate;
    if (m.step == datenew)
        head = tail;
    return spliced(head, tail);
}

// True when u holds what this run left in it: the renewal values that m
// was given and the date d.
static bool asleft(const USERS &u, const renewalmade &m, const DATE &d)
{
    USERS v = u;
    setvalues(v, m.now);
    v.subdate = u.subdate;
    return memcmp(&v, &u, sizeof u) == 0 &&
           memcmp(&u.subdate, &d, sizeof d) == 0;
}

bool writevalues(runstate &s, int32_t x, const USERS &fresh,
                 const renewalvalues &now)
{
    USERS renewed = fresh;
    setvalues(renewed, now);
    if (!writepart(s.fp, x, renewed, valuesfrom, valuesto)) {
        s.failure += formatted(writefault, x, strerror(errno));
        s.counttold = true;
        // undo a part that did reach the file, if it can
        writepart(s.fp, x, fresh, valuesfrom, valuesto);
        return false;
    }
    addmade(s.made, {x, fresh.subdate, dateasstored, now});
    return true;
}

void leftchanged(runstate &s, int32_t x)
{
    if (s.changed++ == 0 || x < s.firstchanged)
        s.firstchanged = x;
}

lockresult waitlock(runstate &s, int32_t x)
{
    return waitrecordlock(s.fp.fd, x, s.waits);
}

enum stepresult { stepdone, stepleft, stepfailed };

// The values of staged renewal b, its lock held, where the record still
// holds what its entry gives as old.
static renewresult writestaged(runstate &s, const staged &b)
{
    sigset_t old;
    holdstops(old); // Ctrl-Z waits until the record is left again
    USERS fresh;
    readresult got = readrecord(s.fp.fd, b.x, fresh);
    renewresult r = renewdone;
    if (got == readfailed) {
        s.failure += formatted(readfault, b.x, strerror(errno));
        s.counttold = true;
        r = renewfailed;
    } else if (got == readend || !samevalues(valuesof(fresh), b.old)) {
        leftchanged(s, b.x);
    } else if (!writevalues(s, b.x, fresh, b.now)) {
        r = renewfailed;
    } else {
        s.ch++;
    }
    unlockrecord(s.fp.fd, b.x);
    releasestops(old);
    return r;
}

renewresult writenextstaged(runstate &s)
{
    if (s.stopped == 0)
        s.stopped = stoppedby();
    if (s.batchat == s.batch.size() || s.stopped != 0) {
        // a stop ends the batch between two records, as it ends the pass:
        // a renewal whose values were not written is as stored
        s.batch.clear();
        s.batchat = 0;
        return renewend;
    }
    const staged b = s.batch[s.batchat];
    bool wait;
    lockresult l = trylock(s, b.x, wait);
    if (wait)
        return renewwait;
    s.batchat++;
    if (l == lockbusy) {
        leftlocked(s, b.x);
        return renewbusy;
    }
    if (l == lockfailed) {
        s.failure += formatted(recordlockfault, b.x, strerror(errno));
        s.counttold = true;
        return renewfailed;
    }
    return writestaged(s, b);
}

// Writes the bytes [from, upto) of m's date at step to over record m,
// fresh as read under its lock; a write that fails leaves m at its step.
static stepresult writestep(runstate &s, renewalmade &m, datestep to,
                            size_t from, size_t upto, const USERS &fresh)
{
    uint8_t was = m.step;
    USERS stepped = fresh;
    m.step = static_cast<uint8_t>(to);
    stepped.subdate = dateat(m);
    size_t at = offsetof(USERS, subdate);
    if (writepart(s.fp, m.x, stepped, at + from, at + upto))
        return stepdone;
    s.failure += formatted(writefault, m.x, strerror(errno));
    m.step = was;
    // put back a part that did reach the file, if it can: half a step is
    // a date that may read as current
    writepart(s.fp, m.x, fresh, at + from, at + upto);
    return stepfailed;
}

// Takes m to step to from a fresh read of its record, its lock held: when
// the record holds what the step before left.
static stepresult steplocked(runstate &s, renewalmade &m, datestep to,
                             size_t from, size_t upto)
{
    USERS fresh;
    readresult got = readrecord(s.fp.fd, m.x, fresh);
    if (got == readfailed) {
        s.failure += formatted(readfault, m.x, strerror(errno));
        return stepfailed;
    }
    if (got == readend || !asleft(fresh, m, dateat(m))) {
        leftchanged(s, m.x);
        m.step = dateleft;
        return stepleft;
    }
    return writestep(s, m, to, from, upto, fresh);
}

// Under record m's lock and from a fresh read of it, takes m to step to:
// writes the bytes [from, to) of its date as that step has them, when the
// record holds what the step before left.
static stepresult takestep(runstate &s, renewalmade &m, datestep to,
                           size_t from, size_t upto)
{
    lockresult l = waitlock(s, m.x);
    if (l == lockbusy) {
        leftlocked(s, m.x);
        m.step = dateleft;
        return stepleft;
    }
    if (l == lockfailed) {
        s.failure += formatted(recordlockfault, m.x, strerror(errno));
        return stepfailed;
    }
    sigset_t old;
    holdstops(old); // Ctrl-Z waits until the record is left again
    stepresult r = steplocked(s, m, to, from, upto);
    unlockrecord(s.fp.fd, m.x);
    releasestops(old);
    return r;
}

// Whether the cursor over the renewals ended well; false, s.failure
// saying why, when their file failed.
static bool madefine(runstate &s, madecursor &c)
{
    if (endmade(c))
        return true;
    s.failure += formatted(spillfault, strerror(errno));
    return false;
}

// Takes every renewal still at work to step to, in record order: to the
// stand-in and the new tail only those whose date a sector boundary cuts.
// False when a step failed.
static bool sweep(runstate &s, datestep to)
{
    madecursor c{&s.made};
    bool ok = true;
    while (renewalmade *m = ok ? nextmade(c) : nullptr) {
        bool cut = datestraddles(m->x);
        if (m->step == dateleft || (to != datenew && !cut))
            continue;
        size_t at, upto;
        stepbytes(to, cut, at, upto);
        ok = takestep(s, *m, to, at, upto) != stepfailed;
        c.changed = true;
    }
    return madefine(s, c) && ok;
}

static bool flushed(runstate &s, const char *after)
{
    if (fdatasync(s.fp.fd) == 0)
        return true;
    s.failure += formatted(syncfault, after, strerror(errno));
    return false;
}

// The dates of the renewals, in the order the head of this file gives.
static bool writedates(runstate &s)
{
    bool cut = false;
    madecursor c{&s.made};
    while (const renewalmade *m = nextmade(c))
        cut = cut || datestraddles(m->x);
    if (!madefine(s, c))
        return false;
    if (!flushed(s, "the renewal values"))
        return false;
    if (cut && !(sweep(s, datestandin) && flushed(s, "the stand-in dates") &&
                 sweep(s, datetail) && flushed(s, "the ends of the new dates")))
        return false;
    bool ok = sweep(s, datenew);
    // the dates written before a failure reach the disk all the same
    if (!flushed(s, "the new dates"))
        return false;
    madecursor d{&s.made};
    while (const renewalmade *m = nextmade(d))
        s.dated += m->step == datenew;
    return madefine(s, d) && ok;
}

bool finishrun(runstate &s)
{
    bool ok = madecount(s.made) == 0 || writedates(s);
    if (ok && !stillnames(s.fp.fd, AT_FDCWD, s.buf9)) {
        s.failure += formatted(replaced, s.dated);
        ok = false;
    }
    if (close(s.fp.fd) != 0 && ok) {
        s.failure += formatted(closefault, s.x, strerror(errno));
        ok = false;
    }
    s.fp.fd = -1;
    if (!s.failure.empty() && (s.counttold || madecount(s.made) != 0))
        s.failure += formatted(renewedbefore, s.dated);
    return ok;
}

std::string busyreport(const runstate &s)
{
    if (s.busy == 0)
        return "";
    return formatted(leftbusy, static_cast<int>(s.busy),
                     s.busy == 1 ? "record was" : "records were", s.firstbusy);
}

std::string changedreport(const runstate &s)
{
    if (s.changed == 0)
        return "";
    return formatted(leftchangedtext, static_cast<int>(s.changed),
                     s.changed == 1 ? "record" : "records", s.firstchanged);
}
