#include "console/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

static void writeout(const char *s, size_t len)
{
    while (len > 0) {
        ssize_t r = write(STDOUT_FILENO, s, len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return; // a failed write to standard output is ignored
        s += r;
        len -= static_cast<size_t>(r);
    }
}

void startconsole() {}
void endconsole() {}
void showstart() {}
void showspinner(int16_t &y)
{
    y = static_cast<int16_t>(y == 4 ? 1 : y + 1);
}
void drawframe() {}
void showuser(const char *, int32_t, const char *) {}
void showprogress(int32_t, float) {}
void showcount(int32_t) {}
void finishbar() {}

void showelapsed(double seconds)
{
    char line[64];
    int len =
        snprintf(line, sizeof line, "Active : %.2f seconds...\n", seconds);
    writeout(line, static_cast<size_t>(len));
}

void showfailure(const char *text)
{
    writeout(text, strlen(text));
}
