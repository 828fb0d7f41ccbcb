/*
 * Reads user records in order through a block buffer and writes parts of them straight to the
 * file. attachusers must run before readuser, which refills the block when the record at pos is
 * not wholly inside it. Writes leave the block untouched, so keepread has to patch it where a
 * later read should see the change. Reading a single record afresh and measuring the trailing
 * piece bypass the block.
 */
#include "records/users.h"

#include "base/io.h"
#include "records/locate.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int openbase(const located &at, bool write)
{
    struct stat st;
    int fd = openplain(at, write ? O_RDWR : O_RDONLY, false, st);
    // Root can open a file whatever its mode, so the bits themselves are tested.
    if (fd >= 0 && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

void attachusers(userfile &f, int fd)
{
    f.fd = fd;
    f.pos = 0;
    f.bufpos = 0;
    f.buflen = 0;
    f.buf.resize(readblock);
}

// Fills the read-ahead block from f.pos. False when the read failed.
static bool refill(userfile &f)
{
    f.bufpos = f.pos;
    ssize_t got = preadall(f.fd, f.buf.data(), f.buf.size(), f.bufpos);
    // A failed read empties the block, so inblock cannot accept stale bytes.
    f.buflen = got < 0 ? 0 : static_cast<size_t>(got);
    return got >= 0;
}

static bool inblock(const userfile &f)
{
    return f.pos >= f.bufpos &&
           f.pos + usersize <= f.bufpos + static_cast<off_t>(f.buflen);
}

readresult readuser(userfile &f, USERS &u)
{
    if (!inblock(f)) {
        if (!refill(f))
            return readfailed;
        // The refill began at pos, so less than one whole record is left; pos stays where it is.
        if (!inblock(f))
            return readend;
    }
    memcpy(&u, f.buf.data() + (f.pos - f.bufpos), sizeof u);
    f.pos += usersize;
    return readfull;
}

void seekuser(userfile &f, int32_t x)
{
    f.pos = recordat(x);
}

bool writepart(userfile &f, int32_t x, const USERS &u, size_t from, size_t to)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&u);
    return pwriteall(f.fd, p + from, to - from,
                     recordat(x) + static_cast<off_t>(from));
}

void keepread(userfile &f, int32_t x, const USERS &u)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&u);
    off_t at = recordat(x);
    // Only the overlap is copied: a block that ends 500 bytes into the record takes just those
    // 500.
    off_t lo = std::max(at, f.bufpos);
    off_t hi = std::min(at + usersize, f.bufpos + static_cast<off_t>(f.buflen));
    if (lo < hi)
        memcpy(f.buf.data() + (lo - f.bufpos), p + (lo - at),
               static_cast<size_t>(hi - lo));
}

bool piecesize(int fd, int64_t records, off_t &piece)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    // A file shorter than the given records yields 0, not a negative length.
    piece = std::max<off_t>(st.st_size - recordat(records), 0);
    return true;
}

readresult readrecord(int fd, int64_t x, USERS &u)
{
    ssize_t got = preadall(fd, &u, sizeof u, recordat(x));
    if (got < 0)
        return readfailed;
    return got < static_cast<ssize_t>(sizeof u) ? readend : readfull;
}
