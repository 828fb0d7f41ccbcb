/*
 * Keeps a growing list of renewals as fixed-size records, spilling each full piece to a temporary
 * file and holding the rest in memory. A cursor walks both as one sequence, file first, through a
 * one-piece buffer that it writes back when marked changed. Adding moves the boundary between file
 * and memory, so a list should not grow while a cursor is on it.
 */
#include "engine/made.h"

#include "base/io.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

static off_t placeof(int64_t i)
{
    return static_cast<off_t>(i) * static_cast<off_t>(sizeof(renewalmade));
}

void addmade(madelist &l, const renewalmade &r)
{
    l.piece.push_back(r);
    // With fd at -2 the piece simply grows past madepiece.
    if (l.piece.size() < madepiece || l.fd == -2)
        return;
    if (l.fd == -1 && (l.fd = opentempfile()) < 0) {
        l.fd = -2;
        return;
    }
    size_t bytes = l.piece.size() * sizeof(renewalmade);
    if (!pwriteall(l.fd, l.piece.data(), bytes, placeof(l.infile))) {
        close(l.fd);
        l.fd = -2; // the pieces from here on stay in memory
        return;
    }
    // Advanced only after a full write, so a failed piece is still counted once, in memory.
    l.infile += static_cast<int64_t>(l.piece.size());
    l.piece.clear();
}

int64_t madecount(const madelist &l)
{
    return l.infile + static_cast<int64_t>(l.piece.size());
}

void dropmade(madelist &l)
{
    if (l.fd >= 0)
        close(l.fd);
    l.fd = -1;
    l.infile = 0;
    l.piece.clear();
}

// Writes the piece read last back where it changed.
static bool putback(madecursor &c)
{
    if (!c.changed)
        return true;
    c.changed = false;
    size_t bytes = c.buf.size() * sizeof(renewalmade);
    if (pwriteall(c.l->fd, c.buf.data(), bytes, placeof(c.first)))
        return true;
    c.error = errno;
    return false;
}

renewalmade *nextmade(madecursor &c)
{
    if (c.error != 0)
        return nullptr;
    if (c.at >= c.l->infile) {
        // With 4096 in the file, at 4097 gives index 1 of the piece in memory.
        int64_t i = c.at++ - c.l->infile;
        if (!putback(c) || i >= static_cast<int64_t>(c.l->piece.size()))
            return nullptr;
        return &c.l->piece[static_cast<size_t>(i)];
    }
    // The buffer is replaced here, so a pointer returned earlier may then show another renewal.
    if (c.first < 0 || c.at >= c.first + static_cast<int64_t>(c.buf.size())) {
        if (!putback(c))
            return nullptr;
        int64_t n = std::min<int64_t>(madepiece, c.l->infile - c.at);
        c.buf.resize(static_cast<size_t>(n));
        size_t bytes = c.buf.size() * sizeof(renewalmade);
        ssize_t got = preadall(c.l->fd, c.buf.data(), bytes, placeof(c.at));
        if (got != static_cast<ssize_t>(bytes)) {
            c.error = got < 0 ? errno : EIO; // a short read: ours, cut
            return nullptr;
        }
        c.first = c.at;
    }
    return &c.buf[static_cast<size_t>(c.at++ - c.first)];
}

bool endmade(madecursor &c)
{
    if (c.error == 0)
        putback(c);
    // Also sets errno to 0 on success.
    errno = c.error;
    return c.error == 0;
}
