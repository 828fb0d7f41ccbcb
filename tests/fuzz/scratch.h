// The folder a fuzz target writes its files in: one of its own under
// $TMPDIR (which tools/fuzz removes after) or /tmp, made the working
// folder on the first call. False when it cannot be.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

static bool inscratch(const char *name)
{
    static bool done = false;
    if (done)
        return true;
    const char *tmp = getenv("TMPDIR");
    std::string dir =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" +
        name + ".XXXXXX";
    done = mkdtemp(dir.data()) != nullptr && chdir(dir.c_str()) == 0;
    return done;
}

// Writes the len bytes at p to the file name, or aborts.
static void putfile(const char *name, const void *p, size_t len)
{
    FILE *f = fopen(name, "wb");
    if (f == nullptr || fwrite(p, 1, len, f) != len || fclose(f) != 0)
        abort();
}
