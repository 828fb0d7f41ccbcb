// The audit trail of guardtool run: syslog, and a log file that holds all.
#include "guardtool/runjob.h"

#include "base/cp437.h"
#include "base/io.h"
#include "guardtool/bbs.h"
#include "guardtool/reports.h"
#include "records/users.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

// Escapes quotes and backslashes so that a quoted name ends where it should and an escape cannot
// be mistaken for plain text. A control byte such as 0x0a becomes \x0a, which keeps an entry on
// one line.
std::string logtext(const std::string &cp437)
{
    std::string s;
    for (unsigned char c : cp437) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        } else if (c < 0x80) {
            s += static_cast<char>(c);
        } else {
            s += cp437glyph[c];
        }
    }
    return s;
}

// Now in local time, ISO 8601 with its offset from UTC.
static std::string timestamp()
{
    time_t t = time(nullptr);
    tm lt;
    char text[40] = "";
    if (localtime_r(&t, &lt) != nullptr)
        strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &lt);
    std::string s = text;
    // 2024-06-15T02:15:00+0100 has 24 characters; the empty text left when localtime_r fails
    // passes through unchanged.
    if (s.size() == 24) // +0100 as +01:00
        s = s.substr(0, 22) + ":" + s.substr(22);
    return s;
}

// only a file of one name, found as every path of ours: a link to
// another's file, a FIFO or a device must not take the run's lines
bool openaudit(audittrail &a, int at, const std::string &path, std::string &why)
{
    openlog("guardtool", LOG_PID, LOG_USER);
    // Without a path a.logfd stays as the caller set it, and logwrite skips a negative one.
    if (path.empty())
        return true;
    struct stat st;
    a.logfd =
        openpath(at, path, O_WRONLY | O_APPEND | O_CREAT, true, st, why, 0600);
    return a.logfd >= 0;
}

static void logwrite(audittrail &a, const std::string &text)
{
    // After the first failed write nothing more is written, and its errno waits in a.logerror for
    // closeaudit.
    if (a.logfd < 0 || a.logerror != 0)
        return;
    std::string line = timestamp() + " " + text + "\n";
    if (!writeall(a.logfd, line.data(), line.size()))
        a.logerror = errno;
}

void auditline(audittrail &a, int priority, const std::string &text)
{
    // The fixed format keeps a % in the text from being read as a conversion.
    syslog(priority, "%s", text.c_str());
    logwrite(a, text);
}

// False once syslog has had maxrenewals lines and there is no log file, so the text need not be
// built; auditskipped then counts the renewal just as auditrenewal would.
bool auditwants(const audittrail &a)
{
    return a.logfd >= 0 || a.logged < maxrenewals;
}

void auditskipped(audittrail &a)
{
    a.unlogged++;
}

void auditrenewal(audittrail &a, const std::string &text)
{
    if (a.logged < maxrenewals) {
        syslog(LOG_NOTICE, "%s", text.c_str());
        a.logged++;
    } else {
        a.unlogged++;
    }
    logwrite(a, text);
}

void endrenewals(audittrail &a)
{
    if (a.unlogged > 0)
        syslog(LOG_NOTICE, "%ld more %s, not sent to syslog one by one",
               a.unlogged, a.unlogged == 1 ? "renewal" : "renewals");
    // Cleared so that a second call does not report them again; a.logged stays, so the limit does
    // not start over.
    a.unlogged = 0;
}

bool closeaudit(audittrail &a)
{
    closelog();
    if (a.logfd < 0)
        return true;
    // The file is closed even after an error, and the first error is the one returned in errno.
    if (a.logerror == 0 && fsync(a.logfd) != 0)
        a.logerror = errno;
    if (close(a.logfd) != 0 && a.logerror == 0)
        a.logerror = errno;
    a.logfd = -1;
    errno = a.logerror;
    return a.logerror == 0;
}

std::string changeline(const std::string &verb, int64_t x, const USERS &was,
                       const USERS &now)
{
    std::vector<fieldchange> changes;
    renewalchanges(was, now, false, changes);
    std::string line = verb + " record " + std::to_string(x) + " \"";
    line += logtext(ptext(was.name));
    line += "\":";
    const char *sep = " ";
    for (const fieldchange &f : changes) {
        line += sep + f.field + " ";
        // Both texts come straight from subdate, so this branch holds only while the date is the
        // list's one text field.
        if (f.text) // the date, in the log's own form even where it shows alike
            line += '"' + logtext(ptext(was.subdate)) + "\" -> \"" +
                    logtext(ptext(now.subdate)) + '"';
        else
            line += f.old + " -> " + f.now;
        sep = ", ";
    }
    return line;
}
