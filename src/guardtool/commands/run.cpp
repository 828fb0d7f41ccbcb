// guardtool run: the nightly job in one command, the modern front of the
// same run renewguard makes.
#include "guardtool/commands.h"

#include "base/clock.h"
#include "base/cp437.h"
#include "base/io.h"
#include "base/stops.h"
#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/bbs.h"
#include "guardtool/levels.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
#include "guardtool/runjob.h"
#include "guardtool/runrecord.h"
#include "guardtool/safefiles.h"
#include "records/locate.h"
#include "records/users.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char runusage[] =
    "The nightly job in one command, in DIR (default: the current folder):\n"
    "takes the run lock as renewguard does, backs the user base up as\n"
    "guardtool backup does and keeps the newest N backups (default 7; 0\n"
    "keeps all), renews every expired user as renewguard would, or with\n"
    "the values guardtool.toml in DIR gives the user's security level (see\n"
    "guardtool.toml(5); a file it refuses: status 1), and ends with a\n"
    "summary (--json: as one JSON object). Each renewal goes to\n"
    "syslog (ident guardtool); --log FILE appends every renewal, the\n"
    "summary and any failure, with its time, to FILE. On a terminal a\n"
    "progress line is drawn on standard error; --quiet or no terminal:\n"
    "nothing but the summary.\n"
    "--exempt LIST (record numbers and ranges, such as 0,5-9) and\n"
    "--exempt-security N (users at or above security level N) are never\n"
    "renewed.\n"
    "SIGINT, SIGTERM or SIGHUP end the pass between two records, once the\n"
    "renewals made so far are completed and flushed.\n"
    "Exit status: 0 done; 1 a failure, or records left locked or changed by\n"
    "a node; 2 a usage error, or a --log FILE it refuses (nothing is\n"
    "changed); 75 another run, a restore, a backup or another program holds\n"
    "the user base, or a node kept records locked through the backup; 129,\n"
    "130, 143 stopped by a hang-up, Ctrl-C or SIGTERM, the renewals so far\n"
    "kept.\n";

static const optionrow<runopts> runoptions[] = {
    numberoption("--keep", "N", 0, 100000, &runopts::keep),
    flagoption("--no-backup", &runopts::nobackup),
    fileoption("--log", &runopts::log),
    flagoption("--quiet", &runopts::quiet),
    flagoption("--json", &runopts::json),
    listoption("--exempt", &runopts::exempt),
    leveloption("--exempt-security", &runopts::exempt),
};
static const operandrow<runopts> runoperands[] = {
    {"DIR", false, &runopts::dir},
};
const commandtable<runopts> runtable = {
    "run",
    runoptions,
    runoperands,
    {"the nightly job: back up, renew, log, keep N backups"},
    runusage};

// Says each line of an engine report on standard error, in syslog and in
// the log.
static void sayfailure(audittrail &a, const std::string &text)
{
    for (const std::string &line : linesof(text)) {
        if (!line.empty()) {
            fail("run: " + line);
            auditline(a, LOG_ERR, line);
        }
    }
}

// What the pass found, each record counted once.
struct tally {
    int64_t records = 0, current = 0, unusable = 0, exempted = 0;
};

static void count(tally &t, renewresult r)
{
    t.records += r != renewreread;
    t.current += r == renewcurrent;
    t.unusable += r == renewunusable;
    t.exempted += r == renewexempt;
}

// The lines of the renewals for the audit trail, each after its record
// and a space, one a line, said once its date is on the disk.
struct auditlines {
    int fd = -1; // an unnamed file; -1: none yet, -2: none to be had
    std::string pending;
    int64_t count = 0;
};

// The record of the previous run when it is incomplete, read as the pass
// goes: e is the entry read last, while more.
struct previousrun {
    int fd = -1;
    runrecord head;
    linereader in;
    runentry e;
    bool more = false;
};

struct jobresult {
    tally found;
    std::string backup;  // "" for none
    std::string runfile; // the run record, as shown; "" for none
    // the run record, named before its first entry and written ahead of
    // the renewals it lists, each batch of entries flushed before their
    // values are written
    besidefile record;
    std::string recordname; // its name beside the user base
    std::string pending;    // what the record has still to be given
    int64_t entries = 0;
    auditlines lines;       // the renewals' lines for the audit trail
    std::string previous;   // an earlier run's record left incomplete
    previousrun prev;       // and that record, read as the pass goes
    std::string levelsfile; // guardtool.toml as shown; "" for none read
    bool counted = false;   // the count pass is done
    int status = 0;
    std::string failure; // "" for none
    double seconds = 0;
};

// Says why the run record could not be written, and that the pass stopped.
static void recordfault(audittrail &a, jobresult &j, int e)
{
    j.failure = "writing the run record " + j.runfile +
                " failed: " + strerror(e) +
                "; the pass stopped there, and every renewal made is listed "
                "in it";
    auditline(a, LOG_ERR, j.failure);
}

// The entries staged so far to the disk, then their renewal values: an
// entry is always on the disk before the values it describes. False when
// the record or the values could not be written.
static bool flushbatch(runstate &s, progressline &p, audittrail &a,
                       jobresult &j)
{
    putbeside(j.record, j.pending);
    j.pending.clear();
    if (s.batch.empty())
        return true;
    if (!syncbeside(j.record)) {
        recordfault(a, j, errno);
        s.batch.clear();
        return false;
    }
    renewresult r;
    while ((r = writenextstaged(s)) != renewend && r != renewfailed)
        drawprogress(p, s, false, false);
    return r != renewfailed;
}

// Keeps the audit line of renewal x for when its date is on the disk:
// in an unnamed temporary file, or where there is none, in memory.
static void keepline(auditlines &l, int64_t x, const std::string &line)
{
    l.pending += std::to_string(x) + " " + line + "\n";
    l.count++;
    if (l.fd == -1 && (l.fd = opentempfile()) < 0)
        l.fd = -2;
    if (l.fd < 0 || l.pending.size() < 1 << 16)
        return;
    if (!writeall(l.fd, l.pending.data(), l.pending.size())) {
        close(l.fd); // what went out is not told, and what is left stays
        l.fd = -2;
        return;
    }
    l.pending.clear();
}

// Whether the previous run, whose record is incomplete, left record x
// holding the renewal values it gave (v the record's values now): its
// entry for x, read as the pass goes, gives them as new.
static bool halfdone(previousrun &r, int64_t x, const renewalvalues &v)
{
    std::string why;
    while (r.more && r.e.record < x)
        r.more = nextentry(r.in, r.head, r.e, why) == entryread;
    renewalvalues w = r.e.now;
    w.subdate = v.subdate; // the date may be the old, or a stand-in
    return r.more && r.e.record == x && samevalues(v, w);
}

// The processing pass, with the progress line; j gets each renewal and
// its line for the audit trail.
// A renewal the pass staged: its entry in the run record, its line kept
// for the audit trail, and the batch written once it is full. False when
// the batch could not be.
static bool keepstaged(runstate &s, progressline &p, audittrail &a,
                       jobresult &j)
{
    runentry e{s.renewed, dostext(ptext(s.was.name)), valuesof(s.was),
               valuesof(s.users), static_cast<int64_t>(s.level)};
    j.pending += runrecordentry(e, j.entries++ == 0);
    if (j.pending.size() >= 1 << 16) {
        putbeside(j.record, j.pending);
        j.pending.clear();
    }
    // formatting a line that goes nowhere would cost and say nothing
    if (a.logfd >= 0 || j.lines.count < maxrenewals)
        keepline(j.lines, s.renewed,
                 changeline("renewed", s.renewed, s.was, s.users) +
                     levelnote(s.level, j.levelsfile));
    return s.batch.size() < batchsize || flushbatch(s, p, a, j);
}

static bool renewall(runstate &s, progressline &p, audittrail &a, jobresult &j)
{
    beginpass(s);
    ratefromnow(p);
    bool ok = true;
    while (ok && readnext(s)) {
        renewresult r;
        while ((r = renewifexpired(s)) == renewwait)
            drawprogress(p, s, false, false);
        count(j.found, r);
        // a record a run cut off left half renewed is renewed by the
        // level it had, not by the one that run gave it
        if (r == renewstaged && halfdone(j.prev, s.renewed, valuesof(s.was)))
            restage(s, j.prev.e.old.security);
        if (r == renewstaged)
            ok = keepstaged(s, p, a, j);
        if (r == renewfailed)
            ok = false;
        if (r == renewend)
            break;
        drawprogress(p, s, false, false);
    }
    // the renewals staged before a stop or a failure are made all the same
    ok = flushbatch(s, p, a, j) && ok;
    drawprogress(p, s, false, true);
    return ok && s.failure.empty();
}

// Each renewal whose new date reached the disk, to the audit trail, its
// line read back from where the pass left it, with the renewals made,
// which say whose date is on the disk; one staged and then left for the
// next run was never made.
static void audited(audittrail &a, const runstate &s, jobresult &j)
{
    madecursor c{const_cast<madelist *>(&s.made)};
    linereader in{j.lines.fd};
    bool ok = j.lines.fd < 0 || (writeall(j.lines.fd, j.lines.pending.data(),
                                          j.lines.pending.size()) &&
                                 lseek(j.lines.fd, 0, SEEK_SET) == 0);
    size_t next = 0; // in pending, where there is no file
    std::string line;
    int64_t x = -1;
    bool ended;
    for (const renewalmade *m; (m = nextmade(c)) != nullptr;) {
        while (ok && x < m->x) {
            if (j.lines.fd >= 0)
                ok = nextline(in, line, ended);
            else if ((ok = next < j.lines.pending.size())) {
                size_t nl = j.lines.pending.find('\n', next);
                line = j.lines.pending.substr(next, nl - next);
                next = nl + 1;
            }
            x = ok ? strtoll(line.c_str(), nullptr, 10) : INT64_MAX;
        }
        if (m->step != datenew)
            continue;
        if (x == m->x && auditwants(a))
            auditrenewal(a, line.substr(line.find(' ') + 1));
        else
            auditskipped(a);
    }
    endmade(c);
    endrenewals(a);
    if (j.lines.fd >= 0)
        close(j.lines.fd);
    j.lines = auditlines{};
}

// The records the run knows of: those of the count pass, and any that
// joined before the processing pass read them.
static int64_t recordsknown(const runstate &s, const jobresult &j)
{
    return std::max<int64_t>(static_cast<int64_t>(s.tot) + 1, j.found.records);
}

// The lines of an engine report as one line.
static std::string oneline(const std::string &text)
{
    std::string line;
    for (const std::string &l : linesof(text)) {
        if (!l.empty())
            line += (line.empty() ? "" : "; ") + l;
    }
    return line;
}

// What a run says of an earlier run whose record it found incomplete.
static std::string previousnote(const jobresult &j)
{
    return "The previous run's record " + j.previous +
           " is incomplete: that run was killed or cut off; guardtool undo "
           "takes this run back, then that one";
}

// What the run did, as far as it got: the counts, then how it ended when
// it did not end well.
static std::string summary(const runstate &s, const jobresult &j)
{
    char secs[32];
    snprintf(secs, sizeof secs, "%.2f", j.seconds);
    std::string of = j.counted ? " of " + howmany(recordsknown(s, j), "user")
                               : " users (the user base was not counted)";
    std::string text =
        "Renewed " + std::to_string(s.dated) + of + ": " +
        std::to_string(j.found.current) + " current, " +
        std::to_string(j.found.unusable) + " unusable, " +
        std::to_string(s.busy) + " left locked, " +
        (s.changed > 0 ? std::to_string(s.changed) + " changed meanwhile, "
                       : "") +
        std::to_string(j.found.exempted) + " exempt; backup " +
        (j.backup.empty() ? "none" : j.backup) + "; " + secs + " s";
    if (!j.previous.empty())
        text.append("\n").append(previousnote(j));
    return text +
           summaryend(j.failure, j.status, howmany(s.dated, "renewal"), "run");
}

static json summaryjson(const runstate &s, const jobresult &j)
{
    json o;
    o["version"] = jsonversion;
    o["records"] = j.counted ? json(recordsknown(s, j)) : json(nullptr);
    o["previousincomplete"] =
        j.previous.empty() ? json(nullptr) : json(j.previous);
    o["renewed"] = s.dated;
    o["current"] = j.found.current;
    o["unusable"] = j.found.unusable;
    o["locked"] = s.busy;
    o["changed"] = s.changed;
    o["exempt"] = j.found.exempted;
    o["backup"] = j.backup.empty() ? json(nullptr) : json(j.backup);
    o["runrecord"] = j.runfile.empty() ? json(nullptr) : json(j.runfile);
    o["levels"] = j.levelsfile.empty() ? json(nullptr) : json(j.levelsfile);
    o["seconds"] = j.seconds;
    o["status"] = j.status;
    o["failure"] = j.failure.empty() ? json(nullptr) : json(j.failure);
    o["stopped"] =
        j.status > 128 ? json(signalname(j.status - 128)) : json(nullptr);
    return o;
}

// Removes the file name beside the user base at base, as rotation does:
// said in the audit trail, a failure said as one. False when it failed;
// a file already gone is no failure unless must.
static bool removeold(audittrail &a, const located &base,
                      const std::string &name, const char *what, bool must)
{
    std::string shown = shownin(base.dir, name);
    if (unlinkat(base.dir, name.c_str(), 0) == 0) {
        auditline(a, LOG_INFO,
                  std::string("removed the old ") + what + " " + shown);
        return true;
    }
    if (errno == ENOENT && !must)
        return true;
    sayfailure(a, std::string("removing the old ") + what + " " + shown + ": " +
                      strerror(errno));
    return false;
}

// Whether the run record name beside the user base at base, if there is
// one, is whole; one that is not is kept, as rotation says.
static bool keptincomplete(audittrail &a, const located &base,
                           const std::string &name, const std::string &also)
{
    if (recordstate(base.dir, name) != recordincomplete)
        return false;
    auditline(a, LOG_WARNING,
              "kept " + shownin(base.dir, name) + also +
                  ": the record of a run that was killed or cut off, which "
                  "guardtool undo still needs");
    return true;
}

// Keeps the newest keep backups of the user base at base (0: all) and
// deletes the older ones with their run records and undo marks, and with
// --no-backup the run records beyond the newest keep that have no
// backup; never a run's record that is incomplete, nor its backup. False,
// after saying it, when one cannot be deleted.
static bool rotate(audittrail &a, const located &base, unsigned long keep)
{
    if (keep == 0)
        return true;
    bool ok = true;
    std::vector<backupfile> all = listbackups(base);
    for (size_t i = keep; i < all.size(); i++) {
        std::string record = runrecordname(all[i].name);
        if (keptincomplete(a, base, record, " and its backup"))
            continue;
        ok = removeold(a, base, all[i].name, "backup", true) && ok;
        ok = removeold(a, base, record, "run record", false) && ok;
        ok = removeold(a, base, undonename(record), "undo mark", false) && ok;
    }
    std::vector<backupfile> records = listbackups(base, runsuffix);
    size_t alone = 0;
    for (const backupfile &r : records) {
        std::string bak = backupname(r.name);
        struct stat st;
        if (fstatat(base.dir, bak.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
            ++alone <= keep || keptincomplete(a, base, r.name, ""))
            continue;
        ok = removeold(a, base, r.name, "run record", true) && ok;
        ok = removeold(a, base, undonename(r.name), "undo mark", false) && ok;
    }
    return ok;
}

// Backs the user base of b up as guardtool backup does. 0 when done, else
// the status to end with.
static int backupfirst(audittrail &a, const bbs &b, runstate &s, jobresult &j)
{
    backupmade made;
    // one busy record waits within the run's waits, which the pass shares
    int status = makebackup("run", b, true, s.waits, made);
    if (status == 0) {
        j.backup = made.path;
        j.recordname = runrecordname(made.name);
        auditline(a, LOG_INFO, "backed up the user base to " + made.path);
        if (!made.warning.empty()) {
            warn("run: " + made.warning);
            auditline(a, LOG_WARNING, made.warning);
        }
    } else if (status > 128) {
        j.failure = "the backup was stopped by " + signalname(status - 128) +
                    " and left nothing; nothing was renewed";
        auditline(a, LOG_ERR, j.failure);
    } else {
        std::string why = lastfailure();
        if (why.rfind("run: ", 0) == 0)
            why.erase(0, 5);
        j.failure = "the backup failed: " + why + "; nothing was renewed";
        auditline(a, LOG_ERR, j.failure);
    }
    return status;
}

// Notes an earlier run whose record is incomplete and not taken back: the
// newest record beside the user base, before this run's.
static void lookback(audittrail &a, const located &base, jobresult &j)
{
    std::vector<backupfile> records = listbackups(base, runsuffix);
    if (records.empty() ||
        recordstate(base.dir, records.front().name) != recordincomplete)
        return;
    j.previous = shownin(base.dir, records.front().name);
    auditline(a, LOG_WARNING, previousnote(j));
    struct stat st;
    std::string why;
    previousrun &r = j.prev;
    r.fd = openpath(base.dir, records.front().name, O_RDONLY, true, st, why);
    r.more = r.fd >= 0 && openrecord(r.fd, r.head, r.in, why) &&
             nextentry(r.in, r.head, r.e, why) == entryread;
}

// Starts the run record beside the user base of b: its head, named and
// flushed with its folder before the first renewal, so that a run killed
// at any moment leaves the record of what it did. False, after saying it,
// when it cannot be made: nothing is then renewed, for nothing could be
// undone.
static bool startrecord(audittrail &a, const bbs &b, const runstate &s,
                        jobresult &j)
{
    runrecord head;
    struct stat st;
    if (fstat(s.fp.fd, &st) == 0) {
        head.device = st.st_dev;
        head.inode = st.st_ino;
    }
    head.userbase = shownpath(b.userbase);
    head.day = datetext(s.d);
    head.backup = j.backup;
    if (j.recordname.empty())
        j.recordname = stampedname(b.userbase.dir, b.userbase.name, runsuffix);
    j.runfile = shownin(b.userbase.dir, j.recordname);
    std::string warning;
    int made = openbeside("run", b, j.recordname, j.record);
    if (made == 0) {
        putbeside(j.record, runrecordhead(head));
        made = namebeside("run", j.record, warning);
    }
    if (made != 0) {
        std::string why = lastfailure();
        if (why.rfind("run: ", 0) == 0)
            why.erase(0, 5);
        j.failure = why + "; nothing was renewed, as nothing could be undone";
        auditline(a, LOG_ERR, j.failure);
        j.runfile.clear();
        return false;
    }
    if (!warning.empty())
        warn("run: " + warning);
    return true;
}

// Ends the run record once the dates of the renewals it lists are on the
// disk: closed and flushed, it is whole. One that lists no renewal goes.
// False, after saying it, when it cannot be written.
static bool endrecord(audittrail &a, const bbs &b, jobresult &j)
{
    if (j.entries == 0) {
        droptemp(j.record.t);
        bool gone = unlinkat(b.userbase.dir, j.recordname.c_str(), 0) == 0 &&
                    syncfolder(b.userbase.dir, ".");
        if (!gone)
            warn("run: removing the empty run record " + j.runfile + ": " +
                 strerror(errno));
        j.runfile.clear();
        return true;
    }
    putbeside(j.record, j.pending + runrecordend());
    j.pending.clear();
    bool ok = syncbeside(j.record);
    int e = errno;
    int fd = j.record.t.fd;
    j.record.t.fd = -1;
    if (close(fd) != 0 && ok) {
        ok = false;
        e = errno;
    }
    if (!ok) {
        if (j.failure.empty())
            j.failure = "writing the end of the run record " + j.runfile +
                        " failed: " + strerror(e) +
                        "; it lists every renewal and reads as incomplete";
        auditline(a, LOG_ERR, j.failure);
        return false;
    }
    auditline(a, LOG_INFO, "wrote the run record " + j.runfile);
    return true;
}

// The count pass and the processing pass, drawn on the progress line.
static bool renewwithprogress(runstate &s, const runopts &o, audittrail &a,
                              jobresult &j)
{
    progressline p;
    startprogress(p, !o.quiet && isatty(STDERR_FILENO) == 1);
    while (countnext(s))
        drawprogress(p, s, true, false);
    j.counted = s.failure.empty() && s.stopped == 0;
    bool ok = j.counted && renewall(s, p, a, j);
    endprogress(p);
    return ok || (s.stopped != 0 && s.failure.empty() && j.failure.empty());
}

// The status the job ends with, and why when it failed: the job's own
// failure first, then the engine's reports.
static void ending(const runstate &s, int backupstatus, bool ok, jobresult &j)
{
    std::string left = busyreport(s) + changedreport(s);
    std::string said = oneline(s.failure.empty() ? left : s.failure);
    if (!said.empty())
        j.failure += (j.failure.empty() ? "" : "; ") + said;
    if (backupstatus == statusbusy)
        j.status = statusbusy;
    else if (s.stopped != 0 && ok)
        j.status = 128 + s.stopped;
    else if (backupstatus > 128)
        j.status = backupstatus;
    else
        j.status = ok && left.empty() && j.failure.empty() ? 0 : 1;
}

// The summary of a job, said in the audit trail, then on standard output
// as text or JSON. The status, where the log could not be written, is 1.
static int report(audittrail &a, const runopts &o, const runstate &s,
                  jobresult &j)
{
    std::string text = summary(s, j);
    for (const std::string &line : linesof(text))
        auditline(a, j.status == 0 ? LOG_INFO : LOG_ERR, line);
    if (!closeaudit(a)) {
        fail("run: writing " + hosttext(o.log) + ": " + strerror(errno));
        if (j.status == 0 || j.status > 128)
            j.status = 1;
    }
    if (o.json) // a closed or full output changes no status of a writer
        sayjson(summaryjson(s, j));
    else
        say(text + "\n");
    if (j.status > 128)
        endasstopped();
    return j.status;
}

// A job that ends before the passes: the reason said, the summary too.
static int endearly(audittrail &a, const runopts &o, const runstate &s,
                    jobresult &j, int status, const std::string &why)
{
    j.status = status;
    j.failure = oneline(why);
    return report(a, o, s, j);
}

// The run once the user base is open and the run lock held.
static int runopen(audittrail &a, const runopts &o, runstate &s, jobresult &j,
                   double t0)
{
    s.ahead = true;
    bbs b;
    if (!readbbs("run", b)) {
        close(s.fp.fd);
        j.seconds = monotonic() - t0;
        return endearly(a, o, s, j, 1, lastfailure());
    }
    lookback(a, b.userbase, j);
    int backed = o.nobackup ? 0 : backupfirst(a, b, s, j);
    if (backed > 128)
        s.stopped = backed - 128;
    bool recording = backed == 0 && startrecord(a, b, s, j);
    if (backed == 0 && !recording)
        backed = 1;
    bool ok = recording && renewwithprogress(s, o, a, j);
    ok = finishrun(s) && ok;
    audited(a, s, j);
    if (recording)
        ok = endrecord(a, b, j) && ok;
    if (recording && !rotate(a, b.userbase, o.keep))
        ok = false;
    release(b.userbase);
    if (j.prev.fd >= 0)
        close(j.prev.fd);
    if (!s.failure.empty())
        sayfailure(a, s.failure);
    if (ok && s.stopped == 0 && !(busyreport(s) + changedreport(s)).empty())
        sayfailure(a, busyreport(s) + changedreport(s));
    ending(s, backed, ok, j);
    j.seconds = monotonic() - t0;
    return report(a, o, s, j);
}

int runjob(const runopts &o)
{
    double t0 = monotonic();
    // the log first, from the folder we were started in: one refused
    // leaves no trace of the run anywhere
    audittrail a;
    std::string why;
    if (!openaudit(a, AT_FDCWD, o.log, why)) {
        fail("run: " + hosttext(o.log) + why);
        return statusfailed;
    }
    runstate s;
    jobresult j;
    if (!enterfolder(o.dir))
        return endearly(a, o, s, j, 1, lastfailure());
    s.exempt = o.exempt;
    // before anything is written: a file refused leaves the user base as
    // it is
    levelsresult l = readlevels(s.lv, j.levelsfile, why);
    if (l == levelsrefused) {
        sayfailure(a, why);
        j.levelsfile.clear();
        j.seconds = monotonic() - t0;
        return endearly(a, o, s, j, 1, why);
    }
    if (l == levelsnone)
        j.levelsfile.clear();
    if (!prepare(s)) {
        std::string cause = s.shutout ? "" : writeproblem();
        std::string said = s.failure + (cause.empty() ? "" : "\n" + cause);
        sayfailure(a, said);
        j.seconds = monotonic() - t0;
        return endearly(a, o, s, j, s.shutout ? statusbusy : 1, said);
    }
    return runopen(a, o, s, j, t0);
}
