#include "engine/undo.h"

#include "base/io.h"
#include "base/stops.h"
#include "engine/datesteps.h"
#include "expiry/expiry.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

static const char undolockfault[] = "locking record ";
static const char undoreadfault[] = "reading record ";
static const char undowritefault[] = "writing record ";
static const char undosyncfault[] = "flushing the user base after ";
static const char *const sweepnames[] = {"the stand-in dates",
                                         "the ends of the old dates",
                                         "the old dates", "the old values"};

static bool samedate(const DATE &a, const DATE &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Whether d is a date that the run or an undo may have left: the run's,
// the old one, or the stand-in's head over either tail.
static bool knowndate(const DATE &d, const undoentry &e)
{
    DATE head = standin(e.old.subdate);
    return samedate(d, e.now.subdate) || samedate(d, e.old.subdate) ||
           samedate(d, spliced(head, e.now.subdate)) ||
           samedate(d, spliced(head, e.old.subdate));
}

undoleft undoleftof(const USERS &u, const undoentry &e, bool datesdone)
{
    renewalvalues v = valuesof(u);
    undoleft l;
#define NUMBERLEFT(m, c)                                                       \
    if (l.kind == notleft && v.m != e.now.m && v.m != e.old.m)                 \
        l = {leftfield, #m, v.m, e.now.m, e.old.m, {}};
#define NODATE(m, c)
    RENEWALFIELDS(NUMBERLEFT, NODATE)
#undef NODATE
#undef NUMBERLEFT
    if (l.kind == notleft && (datesdone ? !samedate(v.subdate, e.old.subdate)
                                        : !knowndate(v.subdate, e)))
        l = {leftdate, "subdate", 0, 0, 0, v.subdate};
    return l;
}

bool undowants(undostep k, int64_t x)
{
    return k == undovalues || k == undocheck || k == undodate ||
           datestraddles(x);
}

// The bytes of record x that a step writes, and u as the step leaves it.
static void stepof(undostep k, const undoentry &e, USERS &u, size_t &from,
                   size_t &to)
{
    if (k == undovalues) {
        renewalvalues v = e.old;
        v.subdate = u.subdate;
        setvalues(u, v);
        from = valuesfrom;
        to = valuesto;
        return;
    }
    datestep d = k == undostandin ? datestandin
                 : k == undotail  ? datetail
                                  : datenew;
    if (k == undostandin)
        u.subdate = spliced(standin(e.old.subdate), u.subdate);
    else if (k == undotail)
        u.subdate = spliced(u.subdate, e.old.subdate);
    else
        u.subdate = e.old.subdate;
    stepbytes(d, datestraddles(e.record), from, to);
    from += offsetof(USERS, subdate);
    to += offsetof(USERS, subdate);
}

static std::string fault(const char *what, int64_t x)
{
    int e = errno;
    return what + std::to_string(x) + ": " + strerror(e);
}

// Takes e one step on, u its record read afresh under its lock: false
// when the write failed (w.failure says so).
static bool stepped(undowriter &w, const undoentry &e, undostep k, USERS &u,
                    undostepped &r)
{
    if (k == undocheck) {
        r.changed = !samevalues(valuesof(u), e.old);
        return true;
    }
    if (k < undovalues && samedate(u.subdate, e.old.subdate))
        return true; // dated already
    size_t from, to;
    USERS before = u;
    stepof(k, e, u, from, to);
    const char *p = reinterpret_cast<const char *>(&u);
    off_t at = recordat(e.record);
    // a record that holds what the step writes is not written again
    r.changed = memcmp(&before, &u, sizeof u) != 0;
    if (r.changed &&
        !pwriteall(w.fd, p + from, to - from, at + static_cast<off_t>(from))) {
        w.failure = fault(undowritefault, e.record);
        r.changed = false;
        // put back a part that did reach the file, if it can: as a run's
        // writes do, a step goes whole or not at all
        const char *was = reinterpret_cast<const char *>(&before);
        pwriteall(w.fd, was + from, to - from, at + static_cast<off_t>(from));
        return false;
    }
    r.done = k == undovalues;
    return true;
}

bool undoonestep(undowriter &w, const undoentry &e, undostep k, undostepped &r)
{
    r = undostepped{};
    bool dry = k == undocheck;
    lockresult l = dry ? lockheld : waitrecordlock(w.fd, e.record, w.waits);
    if (l == lockbusy)
        r.left.kind = leftlocked;
    if (l == lockfailed)
        w.failure = fault(undolockfault, e.record);
    if (l != lockheld)
        return l == lockbusy;
    sigset_t stops;
    holdstops(stops); // Ctrl-Z waits until the record is left again
    USERS u;
    readresult got = readrecord(w.fd, e.record, u);
    bool ok = got != readfailed;
    if (!ok)
        w.failure = fault(undoreadfault, e.record);
    else if (got == readend)
        r.left.kind = leftgone;
    if (got == readfull) {
        r.name = ptext(u.name);
        r.left = undoleftof(u, e, k == undovalues);
        ok = r.left.kind != notleft || stepped(w, e, k, u, r);
    }
    if (!dry)
        unlockrecord(w.fd, e.record);
    releasestops(stops);
    return ok;
}

bool undoflushed(undowriter &w, undostep k)
{
    if (fdatasync(w.fd) == 0)
        return true;
    w.failure =
        undosyncfault + std::string(sweepnames[k]) + ": " + strerror(errno);
    return false;
}
