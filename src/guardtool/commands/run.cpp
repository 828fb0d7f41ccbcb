// guardtool run: the nightly job in one command, the modern front of the
// same run renewguard makes.
#include "guardtool/commands.h"

#include "base/clock.h"
#include "base/cp437.h"
#include "base/stops.h"
#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/reports.h"
#include "guardtool/runjob.h"
#include "guardtool/runrecord.h"
#include "guardtool/safefiles.h"
#include "records/locate.h"
#include "records/users.h"

#include <cerrno>
#include <cstdint>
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
    "keeps all), renews every expired user as renewguard would, and ends\n"
    "with a summary (--json: as one JSON object). Each renewal goes to\n"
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
static void failure(audittrail &a, const std::string &text)
{
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = std::min(text.find('\n', at), text.size());
        std::string line = text.substr(at, nl - at);
        if (!line.empty()) {
            fail("run: " + line);
            auditline(a, LOG_ERR, line);
        }
        at = nl + 1;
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

struct jobresult {
    tally found;
    std::string backup;  // "" for none
    std::string runfile; // the run record, as shown; "" for none
    // the run record, written as the pass renews, named once the dates
    // are on the disk
    besidefile record;
    std::string pending; // what the record has still to be given
    int64_t entries = 0;
    // each renewal's line for the audit trail, "" where it would go
    // nowhere; said once its date is on the disk
    std::vector<std::string> lines;
    bool counted = false; // the count pass is done
    int status = 0;
    std::string failure; // "" for none
    double seconds = 0;
};

// Whether the audit trail would take the line of one more renewal, after
// had: the log file takes all, syslog the first maxrenewals.
static bool wanted(const audittrail &a, size_t had)
{
    return a.logfd >= 0 || static_cast<long>(had) < maxrenewals;
}

// The processing pass, with the progress line; j gets each renewal and
// its line for the audit trail.
static bool renewall(runstate &s, progressline &p, const audittrail &a,
                     jobresult &j)
{
    beginpass(s);
    ratefromnow(p);
    while (readnext(s)) {
        renewresult r;
        while ((r = renewifexpired(s)) == renewwait)
            drawprogress(p, s, false, false);
        count(j.found, r);
        if (r == renewdone) {
            char name[36];
            ptext(s.was.name, name);
            runentry e{s.renewed, dostext(name), valuesof(s.was),
                       valuesof(s.users)};
            j.pending += runrecordentry(e, j.entries++ == 0);
            if (j.pending.size() >= 1 << 16) {
                putbeside(j.record, j.pending);
                j.pending.clear();
            }
            // formatting a line that goes nowhere would cost and say nothing
            j.lines.push_back(
                wanted(a, j.lines.size())
                    ? changeline("renewed", s.renewed, s.was, s.users)
                    : "");
        }
        if (r == renewfailed)
            return false;
        if (r == renewend)
            break;
        drawprogress(p, s, false, false);
    }
    drawprogress(p, s, false, true);
    return s.failure.empty();
}

// Each renewal whose new date reached the disk, to the audit trail; one
// left for the next run was never made.
static void audited(audittrail &a, const runstate &s, const jobresult &j)
{
    for (size_t i = 0; i < s.made.size() && i < j.lines.size(); i++) {
        if (s.made[i].step != datenew)
            continue;
        if (j.lines[i].empty() || !auditwants(a))
            auditskipped(a);
        else
            auditrenewal(a, j.lines[i]);
    }
    endrenewals(a);
}

// A signal as its name: SIGTERM.
static std::string signame(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev
                             : "signal " + std::to_string(sig);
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
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = std::min(text.find('\n', at), text.size());
        if (nl > at)
            line += (line.empty() ? "" : "; ") + text.substr(at, nl - at);
        at = nl + 1;
    }
    return line;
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
    if (!j.failure.empty())
        text += "\nFailed: " + j.failure;
    if (j.status > 128)
        text += "\nStopped by " + signame(j.status - 128) + " after " +
                howmany(s.dated, "renewal") + "; the next run finishes the job";
    return text;
}

static json summaryjson(const runstate &s, const jobresult &j)
{
    json o;
    o["version"] = jsonversion;
    o["records"] = j.counted ? json(recordsknown(s, j)) : json(nullptr);
    o["renewed"] = s.dated;
    o["current"] = j.found.current;
    o["unusable"] = j.found.unusable;
    o["locked"] = s.busy;
    o["changed"] = s.changed;
    o["exempt"] = j.found.exempted;
    o["backup"] = j.backup.empty() ? json(nullptr) : json(j.backup);
    o["runrecord"] = j.runfile.empty() ? json(nullptr) : json(j.runfile);
    o["seconds"] = j.seconds;
    o["status"] = j.status;
    o["failure"] = j.failure.empty() ? json(nullptr) : json(j.failure);
    o["stopped"] =
        j.status > 128 ? json(signame(j.status - 128)) : json(nullptr);
    return o;
}

// Keeps the newest keep backups of the user base at base (0: all) and
// deletes the older ones with their run records, only files named as its
// backups. False, after saying it, when one cannot be deleted.
static bool rotate(audittrail &a, const located &base, unsigned long keep)
{
    if (keep == 0)
        return true;
    std::vector<backupfile> all = listbackups(base);
    bool ok = true;
    for (size_t i = keep; i < all.size(); i++) {
        std::string record = runrecordname(all[i].name);
        for (const std::string &name : {all[i].name, record}) {
            std::string shown = shownin(base.dir, name);
            if (unlinkat(base.dir, name.c_str(), 0) == 0) {
                auditline(a, LOG_INFO,
                          "removed the old " +
                              std::string(name == all[i].name ? "backup "
                                                              : "run record ") +
                              shown);
            } else if (errno != ENOENT || name == all[i].name) {
                failure(a, "removing the old backup " + shown + ": " +
                               strerror(errno));
                ok = false;
            }
        }
    }
    return ok;
}

// Backs the user base of b up as guardtool backup does, then keeps the
// newest. 0 when done, else the status to end with.
static int backupandrotate(audittrail &a, const runopts &o, const bbs &b,
                           jobresult &j)
{
    backupmade made;
    int status = makebackup("run", b, true, made);
    if (status == 0) {
        j.backup = made.path;
        j.runfile = runrecordname(made.name);
        auditline(a, LOG_INFO, "backed up the user base to " + made.path);
        if (!made.warning.empty()) {
            warn("run: " + made.warning);
            auditline(a, LOG_WARNING, made.warning);
        }
        status = rotate(a, b.base, o.keep) ? 0 : 1;
    } else if (status > 128) {
        auditline(a, LOG_ERR,
                  "the backup was stopped by " + signame(status - 128) +
                      " and left nothing; nothing was renewed");
    } else {
        auditline(a, LOG_ERR, "the backup failed; nothing was renewed");
    }
    return status;
}

// Starts the run record beside the user base of b: its head, the
// renewals to follow as the pass makes them. False, after saying it, when
// it cannot be made: nothing is then renewed, for nothing could be undone.
static bool startrecord(audittrail &a, const bbs &b, const runstate &s,
                        jobresult &j)
{
    runrecord head;
    struct stat st;
    if (fstat(s.fp.fd, &st) == 0) {
        head.device = st.st_dev;
        head.inode = st.st_ino;
    }
    head.userbase = shownpath(b.base);
    head.day = datetext(s.d);
    head.backup = j.backup;
    if (j.runfile.empty())
        j.runfile = stampedname(b.base.dir, b.base.name, runsuffix);
    if (openbeside("run", b, j.runfile, j.record) != 0) {
        j.failure = "the run record could not be made; nothing was renewed";
        auditline(a, LOG_ERR, j.failure);
        j.runfile.clear();
        return false;
    }
    j.pending = runrecordhead(head);
    return true;
}

// Gives the run record, whole once the dates of the renewals it lists are
// on the disk, its name, so that the newest record is always this run's.
// False, after saying it, when it cannot be written.
static bool endrecord(audittrail &a, const bbs &b, jobresult &j)
{
    std::string warning;
    putbeside(j.record, j.pending + runrecordend());
    j.pending.clear();
    int status = commitbeside("run", j.record, warning);
    j.runfile = shownin(b.base.dir, j.runfile);
    if (status != 0) {
        auditline(a, LOG_ERR,
                  "writing the run record " + j.runfile + " failed");
        j.runfile.clear();
        return false;
    }
    auditline(a, LOG_INFO, "wrote the run record " + j.runfile);
    if (!warning.empty())
        warn("run: " + warning);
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
    return ok || s.stopped != 0;
}

// The status the job ends with, and why when it failed.
static void ending(const runstate &s, int backupstatus, bool ok, jobresult &j)
{
    std::string left = busyreport(s) + changedreport(s);
    std::string said = oneline(s.failure.empty() ? left : s.failure);
    if (!said.empty())
        j.failure = said;
    if (backupstatus == statusbusy)
        j.status = statusbusy;
    else if (s.stopped != 0 && ok)
        j.status = 128 + s.stopped;
    else if (backupstatus > 128)
        j.status = backupstatus;
    else
        j.status = ok && left.empty() ? 0 : 1;
    if (backupstatus != 0 && backupstatus <= 128 && j.failure.empty())
        j.failure = "the backup failed; nothing was renewed";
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
    if (!enterfolder(o.dir)) {
        closeaudit(a);
        return 1;
    }
    runstate s;
    s.exempt = o.exempt;
    if (!prepare(s)) {
        failure(a, s.failure);
        closeaudit(a);
        return s.shutout ? statusbusy : 1;
    }
    jobresult j;
    bbs b;
    int backed = !readbbs("run", b) ? statusfailed
                 : o.nobackup       ? 0
                                    : backupandrotate(a, o, b, j);
    if (backed > 128)
        s.stopped = backed - 128;
    bool recording = backed == 0 && startrecord(a, b, s, j);
    if (backed == 0 && !recording)
        backed = statusfailed;
    bool ok = recording && renewwithprogress(s, o, a, j);
    ok = finishrun(s) && ok;
    audited(a, s, j);
    if (recording)
        ok = endrecord(a, b, j) && ok;
    release(b.base);
    if (!s.failure.empty())
        failure(a, s.failure);
    if (ok && s.stopped == 0 && !(busyreport(s) + changedreport(s)).empty())
        failure(a, busyreport(s) + changedreport(s));
    ending(s, backed, ok, j);
    j.seconds = monotonic() - t0;
    std::string text = summary(s, j);
    for (size_t at = 0; at < text.size();) {
        size_t nl = std::min(text.find('\n', at), text.size());
        auditline(a, j.status == 0 ? LOG_INFO : LOG_ERR,
                  text.substr(at, nl - at));
        at = nl + 1;
    }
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
