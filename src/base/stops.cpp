/*
 * Decides what a stop signal does, through static state that the one handler shares with the
 * program. A stop either acts at once, removing the pending names and raising itself again under
 * the default action, or waits in kept until endasstopped raises it. A true holdstops must be
 * followed by releasestops.
 */
#include "base/stops.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

static volatile sig_atomic_t deferred, kept;

// Temporary names to remove when a stop acts at once; a slot is free while
// its dir is -1.
static struct {
    volatile sig_atomic_t dir;
    char name[NAME_MAX + 1];
} pending[3] = {{-1, ""}, {-1, ""}, {-1, ""}};

static void actnow(int sig)
{
    for (auto &p : pending) {
        if (p.dir >= 0)
            unlinkat(p.dir, p.name, 0);
    }
    // Without the default action back in place, the raise would only run the handler again.
    signal(sig, SIG_DFL);
    raise(sig); // delivered once the handler returns
}

static void onstop(int sig)
{
    if (!deferred) {
        actnow(sig);
        return;
    }
    if (kept == 0)
        kept = sig;
}

void catchstops()
{
    sigset_t mask;
    sigemptyset(&mask);
    // The full mask keeps a second stop from interrupting the handler.
    for (int sig : stopsignals)
        sigaddset(&mask, sig);
    for (int sig : stopsignals)
        catchsignal(sig, onstop, mask);
}

void catchsignal(int sig, void (*handler)(int), const sigset_t &mask)
{
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sa.sa_mask = mask;
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
        sigaction(sig, &sa, nullptr);
}

void deferstops(bool on)
{
    deferred = on;
}

int stoppedby()
{
    return kept;
}

void endasstopped()
{
    int sig = kept;
    if (sig == 0)
        return;
    signal(sig, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    // A raise of a blocked signal would only leave it pending, and the process would go on.
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(sig);
}

bool removeonstop(int dir, const char *name)
{
    for (auto &p : pending) {
        if (p.dir < 0 && strlen(name) < sizeof p.name) {
            // The name goes in before dir marks the slot taken: the other way round, a stop in
            // between could unlink a half-written name.
            memcpy(p.name, name, strlen(name) + 1);
            p.dir = dir;
            return true;
        }
    }
    return false;
}

void keeponstop(int dir, const char *name)
{
    for (auto &p : pending) {
        if (p.dir == dir && strcmp(p.name, name) == 0)
            p.dir = -1;
    }
}

bool holdstops(sigset_t &old)
{
    sigset_t hold, now;
    sigemptyset(&hold);
    for (int sig : stopsignals)
        sigaddset(&hold, sig);
    for (int sig : jobstops)
        sigaddset(&hold, sig);
    sigprocmask(SIG_BLOCK, &hold, &old);
    bool came = false;
    // Blocked stops stay pending, so one that came can be seen here; with stops deferred, onstop
    // keeps it after the release.
    if (!deferred && sigpending(&now) == 0) {
        for (int sig : stopsignals)
            came = came || sigismember(&now, sig) == 1;
    }
    if (!came)
        return true;
    releasestops(old); // a stop came first: it ends us now
    return false;
}

void releasestops(const sigset_t &old)
{
    sigprocmask(SIG_SETMASK, &old, nullptr);
}
