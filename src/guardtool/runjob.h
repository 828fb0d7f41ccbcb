// The pieces of guardtool run, the nightly job (commands.h): the audit
// trail it leaves in syslog and, when asked, a log file, and the progress
// line it draws while it renews through the same engine as renewguard.
#pragma once

#include "engine/run.h"
#include "records/users.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The audit trail of one run: each renewal at notice, the summary at info
// and failures at err go to syslog (ident guardtool), at most maxrenewals
// renewal lines a run; every line, with its time, goes to the log file.
constexpr long maxrenewals = 1000;
struct audittrail {
    int logfd = -1;    // the log file, appended to; -1 for none
    int logerror = 0;  // the errno of the first failed write to it
    long logged = 0;   // renewal lines sent to syslog
    long unlogged = 0; // and those held back from it
};
// Opens syslog and, when path is not "", the log file for appending, from
// folder at, as openpath opens a file of one name (created with mode 0600
// when missing). False, why saying so as openpath does, when the file
// cannot be opened.
bool openaudit(audittrail &a, int at, const std::string &path,
               std::string &why);
// One line at priority (LOG_NOTICE, LOG_INFO, LOG_ERR).
void auditline(audittrail &a, int priority, const std::string &text);
// Whether a renewal's line would go anywhere: to syslog, while fewer than
// maxrenewals went there, or to the log file.
bool auditwants(const audittrail &a);
// One renewal's line: to syslog while fewer than maxrenewals went there.
void auditrenewal(audittrail &a, const std::string &text);
// A renewal whose line goes nowhere, counted for syslog.
void auditskipped(audittrail &a);
// Tells syslog how many renewal lines it did not get.
void endrenewals(audittrail &a);
// Flushes and closes the log file. False, errno saying why, when any write
// to it failed.
bool closeaudit(audittrail &a);

// A change of a record's renewal fields as the audit trail gives it, verb
// first ("renewed"): the record, the name, and each field that changed,
// its old and its new value.
std::string changeline(const std::string &verb, int64_t x, const USERS &was,
                       const USERS &now);

// A text from the DOS files as a log shows it: printable ASCII as it is,
// bytes 128 to 255 as their code page 437 characters in UTF-8, control
// bytes, quotes and backslashes escaped.
std::string logtext(const std::string &cp437);

// The progress line on standard error: at most ten times a second, at
// once when the window changes size, and once more at the end; cut to the
// terminal's width, so that it never wraps.
struct progressline {
    bool on = false;    // standard error is a terminal and not --quiet
    double started = 0; // when the pass began
    double drawn = -1;  // when the line was drawn last
    size_t width = 0;   // how long the line drawn last was
    size_t cols = 0;    // the terminal's width, 0: not known
};
void startprogress(progressline &p, bool on);
// The rate and the time left count from now on: the pass begins.
void ratefromnow(progressline &p);
// Draws the line for the run state s, unless it was drawn less than a
// tenth of a second ago and final is not set.
void drawprogress(progressline &p, const runstate &s, bool counting,
                  bool final);
// Ends the line, so that what follows starts on a line of its own.
void endprogress(progressline &p);
