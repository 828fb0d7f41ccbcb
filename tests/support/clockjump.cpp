// A library preloaded into a program under test that moves its monotonic
// clock by a known amount: the first reading is the real one, every later
// reading is that one plus CLOCKJUMP_SECONDS (3600 unless set), so the
// active time a run shows can be checked to the hundredth.
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>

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
    *ts = first;
    ts->tv_sec += jump != nullptr ? atol(jump) : 3600;
    return 0;
}
