// The signals that end a program's work early: a hang-up, Ctrl-C, Ctrl-\ (quit)
// and kill. One handler serves every program. At first a stop ends the
// process at once, as the signal would, after removing the temporary names
// given to removeonstop; once stops are deferred, the first that comes is
// only kept, and the work ends between two of its steps, leaving what it
// wrote whole, before endasstopped ends the process as the signal would.
#pragma once

#include <csignal>

constexpr int stopsignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
// The job-control stops: Ctrl-Z, and reading or writing from the
// background. The console acts on them; a step that holds the stops holds
// these too.
constexpr int jobstops[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Catches the stop signals from now on; one that whoever started us
// ignored (nohup) stays ignored.
void catchstops();

// Has handler catch sig, with mask held while it runs and interrupted
// calls restarted, unless whoever started us ignored sig (nohup): then
// it stays ignored.
void catchsignal(int sig, void (*handler)(int), const sigset_t &mask);

// With on, a stop is kept for stoppedby from now on instead of acting; a
// stop kept already stays kept.
void deferstops(bool on);

// The stop signal that came while stops were deferred; 0 while none has.
int stoppedby();

// Ends the process as the kept stop signal would have (the status a shell
// expects of it); returns only when none was kept.
void endasstopped();

// A temporary name in folder dir that a stop acting at once removes, until
// keeponstop; at most three at a time (false when there is no room).
bool removeonstop(int dir, const char *name);
void keeponstop(int dir, const char *name);

// Holds the stop signals and the job-control stops (Ctrl-Z, and reading or
// writing from the background) back until releasestops: for a step that
// must not be cut in two. False, with nothing held, when a stop that acts
// at once came already: it is delivered then.
bool holdstops(sigset_t &old);
void releasestops(const sigset_t &old);
