// Copying a user base: only its data, so a sparse file stays sparse, and
// for a backup of a live one in pieces of whole records, each read under a
// lock that the BBS's nodes respect.
#include "guardtool/safefiles.h"

#include "base/io.h"
#include "base/stops.h"
#include "records/userlock.h"
#include "records/users.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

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
    std::vector<char> chunk(size_t(1) << 16);
    while (from < to) {
        size_t want = static_cast<size_t>(
            std::min<off_t>(to - from, static_cast<off_t>(chunk.size())));
        ssize_t got = preadall(in, chunk.data(), want, from);
        if (got < 0)
            return copyreadfault;
        if (got == 0)
            return copydone; // it has shrunk since
        if (!pwriteall(out, chunk.data(), static_cast<size_t>(got), from))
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

// Writes the got bytes of p, which the file holds from at, to out at the
// same place, but for the blocks of the file that are all zeros: those
// stay holes.
static bool writeholding(int out, const unsigned char *p, size_t got, off_t at)
{
    constexpr off_t block = 4096;
    size_t i = 0;
    while (i < got) {
        off_t next = (at + static_cast<off_t>(i)) / block * block + block;
        size_t n = std::min(got - i, static_cast<size_t>(next - at) - i);
        bool zero = std::all_of(p + i, p + i + n,
                                [](unsigned char c) { return c == 0; });
        if (!zero && !pwriteall(out, p + i, n, at + static_cast<off_t>(i)))
            return false;
        i += n;
    }
    return true;
}

// The pieces a live copy reads at once: few enough records that a node
// waits for their lock no longer than a read of them takes.
constexpr off_t piecebytes = 64 * usersize;

// Reads the piece [at, end) of in under a read lock on it, unless a node
// holds a lock on one of its records (copybusy); got says how much of it
// the file holds (less once it shrank).
static copyresult readpiece(int in, unsigned char *p, off_t at, off_t end,
                            ssize_t &got)
{
    lockresult l = lockpiece(in, at, end - at);
    if (l == lockbusy)
        return copybusy;
    if (l == lockfailed)
        return copyreadfault;
    got = preadall(in, p, static_cast<size_t>(end - at), at);
    unlockpiece(in, at, end - at);
    return got < 0 ? copyreadfault : copydone;
}

// Copies the piece [at, end) of in to out at the same place, through
// buffer p; where the file ends in it (it shrank since), len is cut there.
static copyresult copypiece(int in, int out, unsigned char *p, off_t at,
                            off_t end, off_t &len)
{
    ssize_t got = 0;
    copyresult r = readpiece(in, p, at, end, got);
    if (r != copydone)
        return r;
    if (!writeholding(out, p, static_cast<size_t>(got), at))
        return copywritefault;
    if (got < end - at)
        len = at + got;
    return copydone;
}

// A piece that a node kept locked at its first try: its first record and
// its length, in a bit a record at most however many there are.
struct laterpiece {
    uint32_t first;
    uint32_t bytes;
};

// Copies each piece of the stretches data of in that no node holds a
// lock in, as far as len reaches; later gets the others, in order.
static copyresult copyfree(int in, int out, const std::vector<extent> &data,
                           unsigned char *p, off_t &len,
                           std::vector<laterpiece> &later)
{
    off_t done = 0; // whole records up to here are copied or put off
    for (const extent &e : data) {
        off_t at = std::max(done, e.from / usersize * usersize);
        off_t to = std::min((e.to + usersize - 1) / usersize * usersize, len);
        for (off_t end; at < to && at < len; at = done = end) {
            if (stoppedby() != 0)
                return copystopped; // between two pieces, the copy left
            end = std::min(to, at + piecebytes);
            copyresult r = copypiece(in, out, p, at, end, len);
            if (r == copybusy)
                later.push_back({static_cast<uint32_t>(at / usersize),
                                 static_cast<uint32_t>(end - at)});
            else if (r != copydone)
                return r;
        }
    }
    return copydone;
}

// Comes back to each piece put off, waiting for its lock within what is
// left of the run's waits w; a stop cuts the wait short.
static copyresult copylater(int in, int out,
                            const std::vector<laterpiece> &later,
                            unsigned char *p, off_t &len, lockwaits &w,
                            int64_t &busyat)
{
    for (const laterpiece &k : later) {
        off_t at = recordat(k.first);
        off_t end = std::min<off_t>(len, at + k.bytes);
        if (at >= len)
            break; // it shrank since, to before this piece
        copyresult r;
        while ((r = copypiece(in, out, p, at, end, len)) == copybusy &&
               stoppedby() == 0 && waitwithinrun(w)) {
        }
        if (stoppedby() != 0)
            return copystopped;
        if (r == copybusy)
            busyat = lockedfrom(in, at, end - at) / usersize;
        if (r != copydone)
            return r;
        donewaiting(w);
    }
    return copydone;
}

copyresult copylive(int in, int out, off_t &len, lockwaits &w, int64_t &busyat)
{
    std::vector<extent> data;
    if (!dataof(in, len, data))
        return copyreadfault;
    std::vector<unsigned char> piece(static_cast<size_t>(piecebytes));
    std::vector<laterpiece> later;
    copyresult r = copyfree(in, out, data, piece.data(), len, later);
    if (r == copydone)
        r = copylater(in, out, later, piece.data(), len, w, busyat);
    if (r != copydone)
        return r;
    return ftruncate(out, len) == 0 ? copydone : copywritefault;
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
    const std::vector<char> zeros(size_t(1) << 16);
    for (; from < to; from += static_cast<off_t>(zeros.size())) {
        size_t n = static_cast<size_t>(
            std::min<off_t>(to - from, static_cast<off_t>(zeros.size())));
        if (!pwriteall(out, zeros.data(), n, from))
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
