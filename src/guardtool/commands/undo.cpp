// undo: takes one night's renewals back and keeps every other write since,
// as the engine's undo takes each record back (engine/undo.h): the front
// chooses the run record, lists its renewals, sweeps them in the engine's
// order and reports what was undone and what was left.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "base/io.h"
#include "base/stops.h"
#include "engine/undo.h"
#include "expiry/expiry.h"
#include "guardtool/bbs.h"
#include "guardtool/levels.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
#include "guardtool/runjob.h"
#include "guardtool/runrecord.h"
#include "guardtool/safefiles.h"
#include "records/inform.h"
#include "records/userlock.h"
#include "records/users.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char undousage[] =
    "Takes back the renewals of the newest guardtool run on the user base\n"
    "that config.dat in DIR (default: the current folder) names, as its run\n"
    "record (users.bbs.YYYYMMDD-HHMMSS.run.json, beside the backup) lists\n"
    "them, or those of the run record FILE. Every write since stays: a\n"
    "record is undone only while each of its renewal fields and its date\n"
    "holds what the run wrote or the old value, and then only those go back;\n"
    "a record changed since is left and listed with the reason. --backup\n"
    "FILE, for a run of renewguard after guardtool backup: undoes the\n"
    "records that were expired in that backup on the day it was written and\n"
    "now hold exactly config.dat's renewal values, or those guardtool.toml\n"
    "gives their level, with their values from the backup. --dry-run\n"
    "lists the same and changes nothing. Each record undone goes to syslog\n"
    "and, with --log FILE, to FILE.\n"
    "Exit status: 0 done, nothing left; 1 records left, or a failure; 2 a\n"
    "usage error, or a run record of another user base; 75 a run or a\n"
    "restore is at work; 129, 130, 143 stopped between two records (what\n"
    "was undone stays undone, the next undo finishes the job).\n";

static const optionrow<undoopts> undooptions[] = {
    fileoption("--run", &undoopts::run),
    {.name = "--backup",
     .kind = optionfile,
     .value = "FILE",
     .excludes = "--run",
     .text = &undoopts::backup},
    flagoption("--dry-run", &undoopts::dryrun),
    flagoption("--json", &undoopts::json),
    fileoption("--log", &undoopts::log),
};
static const operandrow<undoopts> undooperands[] = {
    {"DIR", false, &undoopts::dir},
};
const commandtable<undoopts> undotable = {
    "undo",
    undooptions,
    undooperands,
    {"take back the newest run's renewals, keeping every\nwrite made since"},
    undousage};

// What became of each renewal listed, by its place in the list: a few
// bits a renewal, so that memory does not grow with the list.
struct undobits {
    std::vector<bool> left;    // left; its name and why are in the notes
    std::vector<bool> done;    // its old values written
    std::vector<bool> changed; // a write of the undo reached it
};

// The renewals to take back, kept in a scratch file as they are listed
// and read back in turn for each sweep and each report, so that none is
// held: e is the one read last, at its place in the list. Each is its
// numbers, then its name: far cheaper to read than the run record's JSON.
struct packedentry {
    int64_t record, level;
    renewalvalues old, now;
    uint32_t namesize;
};
struct undolist {
    scratchfile file;
    std::string piece; // written and not yet sent, or read and not yet used
    size_t used = 0;   // of piece, when reading
    bool reading = false;
    runentry e;
    int64_t at = -1;
    int64_t count = 0;
};

struct undostate {
    undowriter w; // the user base, and why a call failed
    undolist list;
    undobits bits;
    scratchfile notes; // each renewal left: its name and why, by its place
    int stopped = 0;
    std::string mark;       // the run record's name beside the user base; ""
    levels lv;              // guardtool.toml's, for an undo from a backup
    std::string levelsfile; // it as shown; "" when none was read
};

// The renewal e as the engine takes it back.
static undoentry entryof(const runentry &e)
{
    return {e.record, e.old, e.now};
}

// A subscription date as a line shows it: in double quotes, as UTF-8.
static std::string quoteddate(const DATE &d)
{
    return quoted(dostext(ptext(d)));
}

// Why renewal e is left, as said.
static std::string reason(const undoleft &l, const runentry &e)
{
    if (l.kind == leftlocked)
        return "locked by another program";
    if (l.kind == leftgone)
        return "the record is no longer in the user base";
    if (l.kind == leftfield)
        return std::string(l.field) + " is " + std::to_string(l.holds) +
               ", neither the run's " + std::to_string(l.run) +
               " nor the old " + std::to_string(l.old);
    if (l.kind == leftdate)
        return "subdate is " + quoteddate(l.date) + ", neither the run's " +
               quoteddate(e.now.subdate) + " nor the old " +
               quoteddate(e.old.subdate);
    return "";
}

// Why the record u, read afresh, may not be undone now; "" when it may.
// After the dates (datesdone) the date must be the old one.
static std::string whyleft(const USERS &u, const runentry &e, bool datesdone)
{
    return reason(undoleftof(u, entryof(e), datesdone), e);
}

// A note in the notes file: the record's name as read (DOS bytes, "" when
// it was not), then why it is left, each ending in a zero byte.
constexpr size_t noteslot = 256;
constexpr size_t notename = nametextsize;

// Notes renewal i as left, with the name read and why. False, s.w.failure
// saying why, when the note cannot be written.
static bool noteleft(undostate &s, int64_t i, const std::string &name,
                     const std::string &why)
{
    char slot[noteslot] = {};
    memcpy(slot, name.data(), std::min(name.size(), notename - 1));
    memcpy(slot + notename, why.data(),
           std::min(why.size(), noteslot - notename - 1));
    s.bits.left[static_cast<size_t>(i)] = true;
    if (pwriteall(s.notes.t.fd, slot, sizeof slot,
                  static_cast<off_t>(i) * static_cast<off_t>(noteslot)))
        return true;
    s.w.failure = std::string("writing a scratch file: ") + strerror(errno);
    return false;
}

// The note of renewal i: the name read ("" when none was) and why.
static void readnote(const undostate &s, int64_t i, std::string &name,
                     std::string &why)
{
    char slot[noteslot] = {};
    if (preadall(s.notes.t.fd, slot, sizeof slot - 1,
                 static_cast<off_t>(i) * static_cast<off_t>(noteslot)) < 0)
        snprintf(slot + notename, noteslot - notename,
                 "(its note could not be read back: %s)", strerror(errno));
    name = std::string(slot, strnlen(slot, notename));
    why = slot + notename;
}

// Writes what the list holds of its file; false, s.w.failure saying why,
// when the scratch file cannot take it.
static bool sendlisted(undostate &s)
{
    undolist &l = s.list;
    if (writeall(l.file.t.fd, l.piece.data(), l.piece.size())) {
        l.piece.clear();
        return true;
    }
    s.w.failure = std::string("writing a scratch file: ") + strerror(errno);
    return false;
}

// Adds e to the list: false, s.w.failure saying why, when the scratch file
// cannot take it.
static bool putlisted(undostate &s, const runentry &e)
{
    undolist &l = s.list;
    packedentry p;
    memset(&p, 0, sizeof p); // no stray bytes between the members
    p.record = e.record;
    p.level = e.level;
    p.old = e.old;
    p.now = e.now;
    p.namesize = static_cast<uint32_t>(e.name.size());
    l.piece.append(reinterpret_cast<const char *>(&p), sizeof p);
    l.piece += e.name;
    l.count++;
    return l.piece.size() < 1 << 16 || sendlisted(s);
}

// Goes back to the first renewal of the list, what is still to be
// written sent first; false, s.w.failure saying why, when the scratch file
// fails.
static bool rewound(undostate &s)
{
    undolist &l = s.list;
    if (!l.reading && !sendlisted(s))
        return false;
    l.reading = true;
    l.piece.clear();
    l.at = -1;
    l.used = 0;
    if (lseek(l.file.t.fd, 0, SEEK_SET) == 0)
        return true;
    s.w.failure =
        std::string("reading back a scratch file: ") + strerror(errno);
    return false;
}

// The next n bytes of the list's file at p; false when it holds no more.
static bool listbytes(undolist &l, size_t n, const char *&p)
{
    if (l.piece.size() - l.used < n) {
        l.piece.erase(0, l.used);
        l.used = 0;
        size_t had = l.piece.size();
        l.piece.resize(had + std::max<size_t>(n, 1 << 16));
        ssize_t got =
            readall(l.file.t.fd, l.piece.data() + had, l.piece.size() - had);
        l.piece.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (l.piece.size() < n)
            return false;
    }
    p = l.piece.data() + l.used;
    l.used += n;
    return true;
}

// Moves on to the next renewal of the list, read into s.list.e. False,
// s.w.failure saying why, when the scratch file no longer gives it.
static bool nextlisted(undostate &s)
{
    undolist &l = s.list;
    packedentry p;
    const char *at;
    l.at++;
    errno = 0;
    if (listbytes(l, sizeof p, at)) {
        memcpy(&p, at, sizeof p);
        l.e = {p.record, "", p.old, p.now, p.level};
        if (listbytes(l, p.namesize, at)) {
            l.e.name.assign(at, p.namesize);
            return true;
        }
    }
    s.w.failure = std::string("reading back a scratch file: ") +
                  (errno != 0 ? strerror(errno) : "it ends early");
    return false;
}

// Takes the renewal s.list.e one step on; false when a call failed
// (s.w.failure says so).
static bool takestep(undostate &s, undostep k)
{
    size_t i = static_cast<size_t>(s.list.at);
    undostepped r;
    if (!undoonestep(s.w, entryof(s.list.e), k, r))
        return false;
    if (r.changed)
        s.bits.changed[i] = true;
    if (r.done)
        s.bits.done[i] = true;
    return r.left.kind == notleft ||
           noteleft(s, s.list.at, r.name, reason(r.left, s.list.e));
}

// Whether step k has anything to do for the renewal s.list.e.
static bool wants(const undostate &s, undostep k)
{
    size_t n = static_cast<size_t>(s.list.at);
    return !s.bits.left[n] && !s.bits.done[n] && undowants(k, s.list.e.record);
}

// Takes every renewal still to undo one step on, between two records
// stopping when a stop came. False when a call failed or a stop came.
static bool sweep(undostate &s, undostep k)
{
    if (!rewound(s))
        return false;
    for (int64_t i = 0; i < s.list.count; i++) {
        if ((s.stopped = stoppedby()) != 0)
            return false;
        if (!nextlisted(s) || (wants(s, k) && !takestep(s, k)))
            return false;
    }
    return true;
}

// The sweeps in the engine's order, each flushed; with dry only the
// checks.
static bool undoall(undostate &s, bool dry)
{
    if (dry)
        return sweep(s, undocheck);
    bool ok = true;
    for (undostep k : undosweeps) {
        if (k != undovalues)
            ok = ok && sweep(s, k) && undoflushed(s.w, k);
    }
    ok = ok && sweep(s, undovalues);
    // what was written before a stop or a failure reaches the disk too
    return undoflushed(s.w, undovalues) && ok;
}

// The run on top of the undo stack beside the user base at base: the
// newest run not taken back, or, past runs taken back, an earlier one
// only while its record is incomplete (a run killed or cut off, whose
// renewals the run after it may have finished). "" when there is none;
// undone then names the newest run taken back, if any.
static std::string ontop(const located &base, std::string &undone)
{
    undone.clear();
    for (const backupfile &f : listbackups(base, runsuffix)) {
        recordresult r = recordstate(base.dir, f.name);
        if (r == recordundone) {
            if (undone.empty())
                undone = f.name;
            continue;
        }
        if (undone.empty())
            return f.name;
        if (r != recordincomplete)
            return "";
        warn("undo: going on past the runs taken back to " +
             shownin(base.dir, f.name) +
             ", whose record is incomplete: that run was killed or cut off");
        return f.name;
    }
    return "";
}

// Gives shown and mark the run record on top of the stack. 0 when there
// is one; -1 when every run was taken back, shown then saying so and
// mark naming the newest; else the status of the failure said.
static int choose(const bbs &b, std::string &shown, std::string &mark)
{
    std::string undone;
    mark = ontop(b.userbase, undone);
    if (!mark.empty()) {
        shown = shownin(b.userbase.dir, mark);
        return 0;
    }
    if (undone.empty())
        return fail("undo: no run record of " + shownpath(b.userbase) +
                    " beside it: give --run FILE, or --backup FILE for a "
                    "run of renewguard");
    mark = undone; // what there is to say of: the run taken back
    shown = "Nothing to undo: the newest run, " +
            shownin(b.userbase.dir, undone) +
            ", was taken back; give --run FILE to take back an earlier one";
    return -1;
}

// The name beside the user base of the run record open as fd, when it is
// one of the user base's run records; "" when not.
static std::string besidename(const bbs &b, int fd, const std::string &shown)
{
    std::string name = shown.substr(shown.rfind('/') + 1), stamp;
    long k;
    struct stat a, here;
    if (!backupof(b.userbase.name, name, runsuffix, stamp, k) ||
        fstat(fd, &a) != 0 ||
        fstatat(b.userbase.dir, name.c_str(), &here, AT_SYMLINK_NOFOLLOW) !=
            0 ||
        a.st_dev != here.st_dev || a.st_ino != here.st_ino)
        return "";
    return name;
}

// Lists renewal e, with a few bits: false, s.w.failure saying why, when
// the scratch file cannot take it.
static bool addlisted(undostate &s, const runentry &e)
{
    s.bits.left.push_back(false);
    s.bits.done.push_back(false);
    s.bits.changed.push_back(false);
    return putlisted(s, e);
}

// Reads the run record open as fd through once into r and s.list, each
// renewal checked as nextentry checks them; false, why saying what
// is wrong, when it holds no record or a write fails.
static bool listentries(undostate &s, int fd, runrecord &r, std::string &why)
{
    linereader in;
    runentry e;
    if (!openrecord(fd, r, in, why))
        return false;
    entryresult got;
    while ((got = nextentry(in, r, e, why)) == entryread) {
        if (!addlisted(s, e)) {
            why = s.w.failure;
            return false;
        }
    }
    return got == entryend;
}

// The run record to undo: the one named, or the one on top of the stack
// beside the user base, listed into s.list with its head in r; s.mark
// gets its name there ("" for none). 0 when it is read; -1 when there is
// nothing to undo; else the status of the failure said.
static int loadrecord(int named, const bbs &b, undostate &s, runrecord &r,
                      std::string &shown)
{
    int fd = named;
    if (fd >= 0)
        s.mark = besidename(b, fd, shown);
    if (fd < 0) {
        int status = choose(b, shown, s.mark);
        if (status != 0)
            return status;
        struct stat st;
        std::string refused;
        fd = openpath(b.userbase.dir, s.mark, O_RDONLY, true, st, refused);
        if (fd < 0)
            return fail("undo: " + shown + refused);
    }
    std::string why;
    bool ok = listentries(s, fd, r, why);
    if (fd != named)
        close(fd);
    if (!ok)
        return fail("undo: " + shown + ": " + why);
    if (!r.complete)
        warn("undo: " + shown +
             " is the record of a run killed or cut off: undoing the " +
             howmany(s.list.count, "renewal") + " it lists");
    return 0;
}

// True when the run record r is of the user base open as fd, shown as
// shown; false, after saying it, when not.
static bool ofthisbase(const runrecord &r, const std::string &from, int fd,
                       const std::string &shown)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        fail("undo: " + shown + ": " + strerror(errno));
        return false;
    }
    if (r.userbase == shown && r.device == st.st_dev && r.inode == st.st_ino)
        return true;
    fail("undo: " + from + " is the record of a run on " +
         hosttext(r.userbase) + " (device " + std::to_string(r.device) +
         ", inode " + std::to_string(r.inode) + "), not on " + shown +
         " (device " + std::to_string(st.st_dev) + ", inode " +
         std::to_string(st.st_ino) + "): nothing was changed");
    return false;
}

// The renewal values that record was of the backup, now read as now, was
// given by the run undone: those of the entry of lv covering its level
// where now holds them (entry gets the entry's number), else config.dat's
// as n gives them (entry 0), which a run of renewguard gives every level.
static renewalvalues givenvalues(const USERS &was, const USERS &now,
                                 const inform &n, const levels &lv,
                                 int64_t &entry)
{
    inform renew;
    const level *e = chooselevel(lv, was.security, n, renew);
    USERS byconfig = was, bylevel = was;
    setrenewal(byconfig, n);
    setrenewal(bylevel, renew);
    runentry t{0, "", valuesof(was), valuesof(bylevel)};
    renewalvalues v = valuesof(now);
    entry = 0;
    if (e == nullptr || e->exempt || samevalues(v, valuesof(byconfig)))
        return valuesof(byconfig);
    // one an undo left partly done holds the old date
    if (!samevalues(v, t.now) && !whyleft(now, t, true).empty())
        return valuesof(byconfig);
    entry = static_cast<int64_t>(e->number);
    return t.now;
}

// Lists record x, was in the backup and now in the user base, when it was
// expired in the backup on day and now holds other values: as renewed by
// the run, or as left where it holds neither the backup's values nor
// those the run gave it. False, after saying it, when the scratch file
// fails.
static bool frombackuprecord(undostate &s, const inform &n, const date &day,
                             int64_t x, const USERS &was, const USERS &now)
{
    int64_t level;
    renewalvalues v = valuesof(now), w = givenvalues(was, now, n, s.lv, level);
    if (!isexpired(ptext(was.subdate).c_str(), day) ||
        samevalues(v, valuesof(was)))
        return true;
    std::string name = ptext(now.name);
    runentry e{x, dostext(name), valuesof(was), w, level};
    // changed since, so neither as the backup has it nor as renewed
    std::string why = samevalues(v, e.now) ? "" : whyleft(now, e, true);
    if (addlisted(s, e) &&
        (why.empty() || noteleft(s, s.list.count - 1, name, why)))
        return true;
    fail("undo: " + s.w.failure);
    return false;
}

// The renewals a run made after the backup open as bak: the records
// expired in it on the day it was written that now hold exactly the
// renewal values of n, or those their level's entry of s.lv gives; those
// that hold neither these nor the backup's are listed as left, with the
// field that differs. False, after saying it, when a read or a write fails.
static bool frombackup(int bak, const std::string &shown, undostate &s,
                       const inform &n, runrecord &r)
{
    struct stat st;
    struct tm lt;
    if (fstat(bak, &st) != 0 || localtime_r(&st.st_mtime, &lt) == nullptr) {
        fail("undo: " + shown + ": " + strerror(errno));
        return false;
    }
    date day = aspass(dateof(lt));
    r.day = datetext(dateof(lt));
    USERS was, now;
    for (int64_t x = 0;; x++) {
        readresult a = readrecord(bak, x, was);
        readresult b = a == readfull ? readrecord(s.w.fd, x, now) : readend;
        if (a == readfailed || b == readfailed) {
            fail("undo: reading " +
                 (a == readfailed ? shown : std::string("the user base")) +
                 " at record " + std::to_string(x) + ": " + strerror(errno));
            return false;
        }
        if (a != readfull || b != readfull)
            return true;
        if (!frombackuprecord(s, n, day, x, was, now))
            return false;
    }
}

// The name record x of the user base holds now (DOS bytes); "" when it
// holds none.
static std::string nameat(const undostate &s, int64_t x)
{
    USERS u;
    return readrecord(s.w.fd, x, u) == readfull ? ptext(u.name) : "";
}

// The renewal s.list.e as the run left it and as undo leaves it, for the
// reports: its name now and its renewal fields, all they look at.
static void beforeafter(const undostate &s, const std::string &name, USERS &was,
                        USERS &now)
{
    was = USERS{};
    setptext(was.name, name.c_str());
    setvalues(was, s.list.e.now);
    now = was;
    setvalues(now, s.list.e.old);
}

static recordchange changeofundo(const undostate &s)
{
    USERS was, now;
    std::string name = nameat(s, s.list.e.record);
    beforeafter(s, name, was, now);
    recordchange c{s.list.e.record, dostext(name), {}};
    renewalchanges(was, now, false, c.fields);
    return c;
}

struct undocount {
    int64_t listed = 0, undone = 0, left = 0, already = 0, partly = 0;
};

// Whether renewal i was undone: a write reached it (with dry, it would
// change).
static bool isundone(const undostate &s, size_t i, bool dry)
{
    return !s.bits.left[i] && s.bits.changed[i] && (dry || s.bits.done[i]);
}

// The renewals listed, those undone, those left and those that held
// their old values already.
static undocount counted(const undostate &s, bool dry)
{
    undocount c;
    for (size_t i = 0; i < static_cast<size_t>(s.list.count); i++) {
        bool left = s.bits.left[i], changed = s.bits.changed[i];
        bool done = s.bits.done[i];
        c.listed++;
        c.left += left;
        c.undone += isundone(s, i, dry);
        c.already += !left && !changed && (dry || done);
        c.partly += !dry && changed && !done;
    }
    return c;
}

static std::string summaryline(const undostate &s, bool dry, int status)
{
    undocount c = counted(s, dry);
    std::string text =
        (dry ? "Would undo " : "Undid ") + std::to_string(c.undone) + " of " +
        howmany(c.listed, "renewal") + "; " + std::to_string(c.left) +
        (dry ? " would be left" : " left") + " because they changed since";
    if (c.already > 0)
        text += "; " + std::to_string(c.already) +
                (c.already == 1 ? " holds" : " hold") +
                " its old values already";
    if (c.partly > 0)
        text += "; " + std::to_string(c.partly) +
                " partly undone, which the next undo finishes";
    return text + summaryend(s.w.failure, status,
                             howmany(c.undone, "record") + " undone", "undo");
}

// Which set of values each record undone from a backup held, where a
// Which renewals a report goes through.
enum wanted { wantundone, wantleft, wantaudited };

static bool iswanted(const undostate &s, int64_t at, wanted w, bool dry)
{
    size_t i = static_cast<size_t>(at);
    if (w == wantundone)
        return isundone(s, i, dry);
    return s.bits.left[i] ||
           (w == wantaudited && s.bits.done[i] && s.bits.changed[i]);
}

// The next renewal that w wants, read into s.list.e; false at the end of
// the list or when the record cannot be read again.
static bool nextwanted(undostate &s, wanted w, bool dry)
{
    while (s.list.at + 1 < s.list.count) {
        if (!nextlisted(s))
            return false;
        if (iswanted(s, s.list.at, w, dry))
            return true;
    }
    return false;
}

// Each renewal undone, as a change to o.
static void reportundone(undostate &s, bool dry, changesout &o)
{
    if (rewound(s)) {
        while (nextwanted(s, wantundone, dry))
            reportchange(o, changeofundo(s));
    }
}

// Which set of values each record undone from a backup held, where a
// levels file was read: one line a record, or as JSON the entry's
// number, or null for config.dat's values.
static void reportmatched(undostate &s, bool dry, changesout &o)
{
    if (s.levelsfile.empty() || !rewound(s))
        return;
    while (nextwanted(s, wantundone, dry)) {
        const runentry &e = s.list.e;
        std::string held = e.level > 0 ? "the values of entry " +
                                             std::to_string(e.level) + " of " +
                                             s.levelsfile
                                       : "config.dat's values";
        if (o.json)
            jsonitem(o.js,
                     {{"record", e.record},
                      {"level", e.level > 0 ? json(e.level) : json(nullptr)}});
        else
            put(o.js.out, "record " + std::to_string(e.record) + " " +
                              ::quoted(dostext(nameat(s, e.record))) +
                              " held " + held + "\n");
    }
}

// Each renewal left, with why.
static void reportleft(undostate &s, changesout &o)
{
    if (!rewound(s))
        return;
    while (nextwanted(s, wantleft, false)) {
        std::string name, why;
        readnote(s, s.list.at, name, why);
        name = name.empty() ? s.list.e.name : dostext(name);
        if (o.json)
            jsonitem(
                o.js,
                {{"record", s.list.e.record}, {"name", name}, {"reason", why}});
        else
            put(o.js.out, "record " + std::to_string(s.list.e.record) + " " +
                              ::quoted(name) + " left: " + why + "\n");
    }
}

// What was undone and what was left, as JSON.
static void reportjson(undostate &s, const undoopts &o, int status,
                       const std::string &from)
{
    undocount c = counted(s, o.dryrun);
    changesout out;
    out.json = true;
    out.js.out.changes = true;
    jsonstream &j = out.js;
    jsonbegin(j);
    jsonkey(j, "version", jsonversion);
    jsonkey(j, "from", from);
    jsonkey(j, "dryrun", o.dryrun);
    jsonkey(j, "renewals", c.listed);
    jsonkey(j, "undid", c.undone);
    jsonkey(j, "leftcount", c.left);
    jsonkey(j, "already", c.already);
    jsonkey(j, "partly", c.partly);
    jsonarray(j, "undone");
    reportundone(s, o.dryrun, out);
    jsonclose(j);
    jsonarray(j, "left");
    reportleft(s, out);
    jsonclose(j);
    if (!s.levelsfile.empty()) {
        jsonarray(j, "matched");
        reportmatched(s, o.dryrun, out);
        jsonclose(j);
    }
    jsonkey(j, "status", status);
    jsonkey(j, "failure",
            s.w.failure.empty() ? json(nullptr) : json(s.w.failure));
    jsonkey(j, "stopped",
            status > 128 ? json(signalname(status - 128)) : json(nullptr));
    jsonend(j);
}

// What was undone and what was left, as lines or a table, and the summary.
static void report(undostate &s, const undoopts &o, int status,
                   const std::string &from)
{
    if (o.json) {
        reportjson(s, o, status, from);
        return;
    }
    std::string text = summaryline(s, o.dryrun, status);
    changesout out;
    out.js.out.changes = true;
    out.table = toterminal();
    if (out.table) {
        changeshead(out);
        reportundone(s, o.dryrun, out); // the columns only
        out.columns.measuring = false;
        changeshead(out);
    }
    reportundone(s, o.dryrun, out);
    reportmatched(s, o.dryrun, out);
    reportleft(s, out);
    put(out.js.out, text + "\n");
    flushout(out.js.out);
}

// The audit trail of an undo: each record undone, each left, the summary.
static void audit(audittrail &a, undostate &s, const std::string &text)
{
    if (rewound(s)) {
        while (nextwanted(s, wantaudited, false)) {
            const runentry &e = s.list.e;
            std::string name, why;
            if (!s.bits.left[static_cast<size_t>(s.list.at)]) {
                USERS was, now;
                beforeafter(s, nameat(s, e.record), was, now);
                auditrenewal(a, changeline("undid", e.record, was, now));
                continue;
            }
            readnote(s, s.list.at, name, why);
            auditline(a, LOG_WARNING,
                      "left record " + std::to_string(e.record) + " \"" +
                          logtext(name) + "\": " + why);
        }
    }
    endrenewals(a);
    for (const std::string &line : linesof(text))
        auditline(a, LOG_INFO, line);
}

// The renewals to take back, from the backup bak or from a run record
// (named, or the newest), into s.list; from says where they come from.
static int listed(const bbs &b, int named, const std::string &namedshown,
                  int bak, const std::string &bakshown, undostate &s,
                  std::string &from)
{
    runrecord r;
    if (bak < 0) {
        from = namedshown;
        int status = loadrecord(named, b, s, r, from);
        if (status == 0 && !ofthisbase(r, from, s.w.fd, shownpath(b.userbase)))
            return statusfailed;
        return status;
    }
    from = bakshown;
    std::string why;
    levelsresult l = readlevels(s.lv, s.levelsfile, why);
    if (l == levelsrefused)
        return fail("undo: " + why);
    if (l == levelsnone)
        s.levelsfile.clear();
    if (!frombackup(bak, bakshown, s, b.n, r))
        return statusfailed;
    warn("undo: no run record: undoing from the backup " + bakshown +
         " the records that were expired in it on " + r.day +
         " and now hold exactly config.dat's renewal values" +
         (s.levelsfile.empty() ? "" : " or their level's in " + s.levelsfile));
    return 0;
}

// Marks the run whose record is s.mark as taken back, beside its record,
// once its undo ran through; a later plain undo then goes past it. False,
// after saying it, when the mark cannot be written.
static bool marked(const bbs &b, const undostate &s, int status)
{
    if (recordstate(b.userbase.dir, s.mark) == recordundone)
        return true; // taken back before, and again with --run
    undocount c = counted(s, false);
    json j;
    j["version"] = jsonversion;
    j["runrecord"] = shownin(b.userbase.dir, s.mark);
    j["undone"] = localtext(time(nullptr));
    j["undid"] = c.undone;
    j["left"] = c.left;
    j["status"] = status;
    besidefile f;
    std::string warning;
    if (openbeside("undo", b, undonename(s.mark), f) != 0)
        return false;
    putbeside(f, j.dump(1) + "\n");
    if (commitbeside("undo", f, warning) != 0)
        return false;
    if (!warning.empty())
        warn("undo: " + warning);
    return true;
}

// What an undo with nothing on the stack says, as text or JSON: status 0.
static int nothingtoundo(const undoopts &o, const std::string &text)
{
    if (!o.json) {
        say(text + "\n");
        return 0;
    }
    json j;
    j["version"] = jsonversion;
    j["from"] = nullptr;
    j["nothing"] = text;
    j["renewals"] = 0;
    j["undid"] = 0;
    j["status"] = 0;
    sayjson(j);
    return 0;
}

// The status an undo ends with.
static int ending(undostate &s, bool dry)
{
    if (s.stopped != 0)
        return 128 + s.stopped;
    if (!s.w.failure.empty())
        return 1;
    return counted(s, dry).left > 0 ? 1 : 0;
}

// The undo of the user base open as s.w.fd, after its records are listed.
static int undolisted(const undoopts &o, const bbs &b, undostate &s,
                      audittrail &a, const std::string &from)
{
    if (!undoall(s, o.dryrun) && !s.w.failure.empty()) // not known on disk
        s.bits.done.assign(s.bits.done.size(), false);
    int status = ending(s, o.dryrun);
    std::string text = summaryline(s, o.dryrun, status);
    if (!o.dryrun)
        audit(a, s, text);
    if (!closeaudit(a)) {
        fail("undo: writing " + hosttext(o.log) + ": " + strerror(errno));
        status = status == 0 ? 1 : status;
    }
    if (status > 128)
        fail("undo: stopped by " + signalname(status - 128) +
                 "; the next undo finishes the job",
             status);
    else if (!o.dryrun && s.w.failure.empty() && !s.mark.empty() &&
             !marked(b, s, status))
        status = 1;
    report(s, o, status, from);
    return status;
}

static int undoopen(const undoopts &o, const bbs &b, undostate &s, int named,
                    const std::string &namedshown, int bak,
                    const std::string &bakshown, int start)
{
    int status = holdrun("undo", s.w.fd, shownpath(b.userbase), true);
    catchstops();
    deferstops(true);
    if (status == 0 && (!openscratch(s.notes) || !openscratch(s.list.file)))
        status = fail(std::string("undo: a scratch file in $TMPDIR or /tmp: ") +
                      strerror(errno));
    std::string from;
    if (status == 0)
        status = listed(b, named, namedshown, bak, bakshown, s, from);
    audittrail a;
    std::string why;
    if (status == 0 && !openaudit(a, start, o.log, why))
        status = fail("undo: " + hosttext(o.log) + why);
    if (status < 0) // nothing to undo
        return nothingtoundo(o, from);
    if (status != 0)
        return status;
    return undolisted(o, b, s, a, from);
}

static int undobase(const undoopts &o, const bbs &b, int named,
                    const std::string &namedshown, int bak,
                    const std::string &bakshown, int start)
{
    undostate s;
    s.w.fd = openbase(b.userbase, true);
    if (s.w.fd < 0)
        return fail("undo: the user base does not resolve: " +
                    baseproblem(b, b.userbase.dir >= 0 ? errno : b.why));
    int status = undoopen(o, b, s, named, namedshown, bak, bakshown, start);
    close(s.w.fd);
    dropscratch(s.list.file);
    dropscratch(s.notes);
    return status;
}

// Opens a file named on the command line, before DIR is entered.
static int opennamed(const std::string &name, std::string &shown)
{
    if (name.empty())
        return -1;
    struct stat st;
    std::string why;
    int fd = openpath(AT_FDCWD, name, O_RDONLY, true, st, why);
    if (fd < 0) {
        fail("undo: " + hosttext(name) + why);
        return -2;
    }
    std::string full = foldername(fd);
    shown = hosttext(full.empty() ? name : full);
    return fd;
}

int undo(const undoopts &o)
{
    std::string runshown, bakshown;
    int start = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int named = opennamed(o.run, runshown);
    int bak = opennamed(o.backup, bakshown);
    bbs b;
    int status = statusfailed;
    if (named != -2 && bak != -2 && enterfolder(o.dir) && readbbs("undo", b))
        status = undobase(o, b, named, runshown, bak, bakshown, start);
    for (int fd : {start, named, bak}) {
        if (fd >= 0)
            close(fd);
    }
    if (status > 128)
        endasstopped();
    return status;
}
