// A library preloaded into a program under test that moves its monotonic
// clock by a known amount: the first reading is the real one, every later
// reading is that one plus CLOCKJUMP_SECONDS (3600 unless set), so the
// active time a run shows can be checked to the hundredth.
//
// With CLOCKJUMP_SLEEP set, the clock moves only as the program sleeps: a
// nanosleep returns at once and moves every later reading on by that many
// seconds, so that waits of a minute take no time and are counted
// exactly. With CLOCKJUMP_FD too, each nanosleep first writes one byte to
// that descriptor and then waits for one back (from CLOCKJUMP_BACKFD where
// that is set, as for a pair of FIFOs): a test thus knows that the program
// is waiting, and how long it has, and lets it go on when it will.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <unistd.h>

static double slept; // seconds added by the sleeps so far

extern "C" int clock_gettime(clockid_t id, struct timespec *ts)
{
    using realclock = int (*)(clockid_t, struct timespec *);
    static auto real =
        reinterpret_cast<realclock>(dlsym(RTLD_NEXT, "clock_gettime"));
    static struct timespec first;
    static bool taken = false;
    if (real == nullptr)
        return -1;
    if (id != CLOCK_MONOTONIC)
        return real(id, ts);
    if (!taken) {
        if (real(id, &first) != 0)
            return -1;
        taken = true;
        *ts = first;
        return 0;
    }
    const char *jump = getenv("CLOCKJUMP_SECONDS");
    long whole = static_cast<long>(slept);
    *ts = first;
    ts->tv_sec += (jump != nullptr ? atol(jump) : 3600) + whole;
    ts->tv_nsec +=
        static_cast<long>((slept - static_cast<double>(whole)) * 1e9);
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
    return 0;
}

// One byte to fd and one back from back, each tried again when a signal
// cuts it.
static void handshake(int fd, int back)
{
    char c = 'w';
    while (write(fd, &c, 1) < 0 && errno == EINTR) {
    }
    while (read(back, &c, 1) < 0 && errno == EINTR) {
    }
}

extern "C" int nanosleep(const struct timespec *req, struct timespec *rem)
{
    using realsleep = int (*)(const struct timespec *, struct timespec *);
    static auto real =
        reinterpret_cast<realsleep>(dlsym(RTLD_NEXT, "nanosleep"));
    const char *step = getenv("CLOCKJUMP_SLEEP");
    if (step == nullptr)
        return real != nullptr ? real(req, rem) : -1;
    const char *fd = getenv("CLOCKJUMP_FD"), *back = getenv("CLOCKJUMP_BACKFD");
    if (fd != nullptr)
        handshake(atoi(fd), atoi(back != nullptr ? back : fd));
    slept += atof(step);
    return 0;
}
