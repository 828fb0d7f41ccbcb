// Copying a user base: only its data, so a sparse file stays sparse.
#include "guardtool/guardtool.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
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
