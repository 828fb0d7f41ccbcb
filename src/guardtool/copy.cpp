// Copying a user base: only its data, so a sparse file stays sparse, and
// for a backup of a live one, again record by record until a reading finds
// the copy equal to the file.
#include "guardtool/guardtool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The part [from, to) of a file.
struct extent {
    off_t from, to;
};

// The stretches of fd before len that hold data, found with SEEK_DATA and
// SEEK_HOLE; where the file system cannot tell, all of it.
static bool dataof(int fd, off_t len, std::vector<extent> &out)
{
    out.clear();
    for (off_t at = 0; at < len;) {
        off_t from = lseek(fd, at, SEEK_DATA);
        if (from < 0 && errno == ENXIO)
            return true; // a hole to the end
        if (from < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) {
            out = {{0, len}};
            return true;
        }
        off_t to = from < 0 ? -1 : lseek(fd, from, SEEK_HOLE);
        if (from < 0 || to < 0)
            return false;
        out.push_back({from, std::min(to, len)});
        at = to;
    }
    return true;
}

// Copies [from, to) of in to out by reads and writes.
static copyresult copybywrites(int in, int out, off_t from, off_t to)
{
    static char chunk[1 << 16];
    while (from < to) {
        size_t want = static_cast<size_t>(
            std::min<off_t>(to - from, static_cast<off_t>(sizeof chunk)));
        ssize_t got = preadall(in, chunk, want, from);
        if (got < 0)
            return copyreadfault;
        if (got == 0)
            return copydone; // it has shrunk since
        if (!pwriteall(out, chunk, static_cast<size_t>(got), from))
            return copywritefault;
        from += got;
    }
    return copydone;
}

// Copies [from, to) of in to out at the same place: in the kernel where it
// can, in pieces, so that a stop is never held up long.
static copyresult copyrange(int in, int out, off_t from, off_t to)
{
    while (from < to) {
        off_t inat = from, outat = from;
        size_t want =
            static_cast<size_t>(std::min<off_t>(to - from, off_t(64) << 20));
        ssize_t got = copy_file_range(in, &inat, out, &outat, want, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // where the kernel cannot copy, or fails without saying which side
        // failed, reads and writes do it and tell
        if (got < 0)
            return copybywrites(in, out, from, to);
        if (got == 0)
            return copydone; // it has shrunk since
        from += got;
    }
    return copydone;
}

copyresult copysparse(int in, int out, off_t len)
{
    std::vector<extent> data;
    if (!dataof(in, len, data))
        return copyreadfault;
    for (const extent &e : data) {
        copyresult r = copyrange(in, out, e.from, e.to);
        if (r != copydone)
            return r;
    }
    return ftruncate(out, len) == 0 ? copydone : copywritefault;
}

// The stretches that hold data in a or in b, whole records each.
static std::vector<extent> eitherdata(const std::vector<extent> &a,
                                      const std::vector<extent> &b, off_t len)
{
    std::vector<extent> all = a;
    all.insert(all.end(), b.begin(), b.end());
    for (extent &e : all) {
        e.from = e.from / usersize * usersize;
        e.to = std::min((e.to + usersize - 1) / usersize * usersize, len);
    }
    std::sort(all.begin(), all.end(),
              [](const extent &x, const extent &y) { return x.from < y.from; });
    std::vector<extent> merged;
    for (const extent &e : all) {
        if (!merged.empty() && e.from <= merged.back().to)
            merged.back().to = std::max(merged.back().to, e.to);
        else if (e.from < e.to)
            merged.push_back(e);
    }
    return merged;
}

// Reads [from, to) of in and of out and writes to out each record of in
// that differs, counting it in differed.
static copyresult settlerange(int in, int out, extent e, int64_t &differed)
{
    static char a[64 * sizeof(USERS)], b[sizeof a];
    for (off_t at = e.from; at < e.to;) {
        size_t want = static_cast<size_t>(
            std::min<off_t>(e.to - at, static_cast<off_t>(sizeof a)));
        ssize_t got = preadall(in, a, want, at);
        if (got < 0)
            return copyreadfault;
        ssize_t had = preadall(out, b, static_cast<size_t>(got), at);
        if (had != got)
            return copywritefault;
        for (ssize_t k = 0; k < got; k += usersize) {
            size_t n =
                static_cast<size_t>(std::min<ssize_t>(usersize, got - k));
            if (memcmp(a + k, b + k, n) == 0)
                continue;
            differed++;
            if (!pwriteall(out, a + k, n, at + k))
                return copywritefault;
        }
        if (got == 0)
            return copydone;
        at += got;
    }
    return copydone;
}

copyresult settle(int in, int out, off_t &len, int64_t &differed)
{
    differed = 0;
    struct stat st;
    if (fstat(in, &st) != 0)
        return copyreadfault;
    if (st.st_size != len) {
        differed++; // users joined, or left
        if (ftruncate(out, st.st_size) != 0)
            return copywritefault;
        len = st.st_size;
    }
    std::vector<extent> a, b;
    if (!dataof(in, len, a))
        return copyreadfault;
    if (!dataof(out, len, b))
        return copywritefault;
    for (const extent &e : eitherdata(a, b, len)) {
        copyresult r = settlerange(in, out, e, differed);
        if (r != copydone)
            return r;
    }
    if (fstat(in, &st) != 0)
        return copyreadfault;
    if (st.st_size != len)
        differed++; // it grew or shrank while it was read: read it again
    return copydone;
}

// Makes [from, to) of out read as zeros: a hole where the file system can
// punch one, else zeros written.
static copyresult zero(int out, off_t from, off_t to)
{
    if (from >= to)
        return copydone;
    if (fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from,
                  to - from) == 0)
        return copydone;
    static const char zeros[1 << 16] = {};
    for (; from < to; from += static_cast<off_t>(sizeof zeros)) {
        size_t n = static_cast<size_t>(
            std::min<off_t>(to - from, static_cast<off_t>(sizeof zeros)));
        if (!pwriteall(out, zeros, n, from))
            return copywritefault;
    }
    return copydone;
}

copyresult copyover(int in, int out, off_t len)
{
    std::vector<extent> data;
    if (!dataof(in, len, data))
        return copyreadfault;
    off_t at = 0;
    for (const extent &e : data) {
        copyresult r = zero(out, at, e.from);
        if (r == copydone)
            r = copyrange(in, out, e.from, e.to);
        if (r != copydone)
            return r;
        at = e.to;
    }
    copyresult r = zero(out, at, len);
    if (r != copydone)
        return r;
    return ftruncate(out, len) == 0 && fsync(out) == 0 ? copydone
                                                        : copywritefault;
}
