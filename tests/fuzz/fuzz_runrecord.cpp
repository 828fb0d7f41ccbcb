// The run record reader on any file: what it reads is whole entries in their
// ranges; what it reads, written again, reads back the same and complete;
// and a cut of a record it reads gives a first part of the same entries.
#include "expiry/expiry.h"
#include "fuzz/scratch.h"
#include "guardtool/runrecord.h"
#include "guardtool/wholerecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

// Whether the file of bytes holds a run record, read into r.
static bool readof(const void *bytes, size_t size, wholerecord &r)
{
    putfile("users.bbs.run.json", bytes, size);
    int fd = open("users.bbs.run.json", O_RDONLY);
    if (fd < 0)
        abort();
    std::string why;
    bool read = readwhole(fd, r, why);
    close(fd);
    if (!read && why.empty())
        abort(); // a refusal says why
    return read;
}

static bool sameentry(const runentry &a, const runentry &b)
{
    return a.record == b.record && a.name == b.name && a.level == b.level &&
           samevalues(a.old, b.old) && samevalues(a.now, b.now);
}

// Whether the entries of a are the first of b's.
static bool firstof(const wholerecord &a, const wholerecord &b)
{
    if (a.renewals.size() > b.renewals.size())
        return false;
    for (size_t k = 0; k < a.renewals.size(); k++) {
        if (!sameentry(a.renewals[k], b.renewals[k]))
            return false;
    }
    return true;
}

static std::string written(const wholerecord &r)
{
    std::string text = runrecordhead(r.r);
    for (size_t k = 0; k < r.renewals.size(); k++)
        text += runrecordentry(r.renewals[k], k == 0);
    return text + runrecordend();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!inscratch("fuzzrunrecord"))
        abort();
    wholerecord r;
    if (!readof(data, size, r))
        return 0;
    for (const runentry &e : r.renewals) {
        if (e.record < 0 || e.record > INT32_MAX || e.level < 0)
            abort();
    }
    std::string again = written(r);
    wholerecord back;
    if (!readof(again.data(), again.size(), back) || !back.r.complete ||
        back.r.userbase != r.r.userbase || back.r.device != r.r.device ||
        back.r.inode != r.r.inode || back.r.day != r.r.day ||
        !firstof(r, back) || !firstof(back, r))
        abort(); // what was read does not survive being written again
    size_t cut = size > 0 ? data[0] * size / 256 : 0;
    std::string tail(reinterpret_cast<const char *>(data) + cut, size - cut);
    bool blank = tail.find_first_not_of(" \t\r\n") == std::string::npos;
    wholerecord part;
    if (readof(data, cut, part) &&
        ((part.r.complete && !(r.r.complete && blank)) || !firstof(part, r)))
        abort(); // a cut read as whole, or as other entries
    return 0;
}
