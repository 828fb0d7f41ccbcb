// A run record read through the reader undo uses, an entry at a time,
// into one list, for the tests that look at every entry of a small one.
#pragma once

#include "guardtool/runrecord.h"

#include <string>
#include <vector>

struct wholerecord {
    runrecord r;
    std::vector<runentry> renewals;
};

// False, why saying what is wrong, when the file open as fd holds no run
// record or one of its entries is bad.
inline bool readwhole(int fd, wholerecord &w, std::string &why)
{
    linereader in;
    if (!openrecord(fd, w.r, in, why))
        return false;
    for (runentry e;;) {
        entryresult got = nextentry(in, w.r, e, why);
        if (got != entryread)
            return got == entryend;
        w.renewals.push_back(e);
    }
}
