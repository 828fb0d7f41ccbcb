/*
 * Keeps the 80x25 screen in memory and applies console output to it. Writes go through store,
 * which fills the cell under the cursor, widens the changed span and lets advance wrap or scroll.
 * The terminal writer takes the span from lo to hi, and imagedrawn then empties it. imagelowest
 * searches only what that span makes doubtful, so it has to run before imagedrawn, or the changes
 * are lost to it.
 */
#include "console/image.h"

#include <algorithm>
#include <cstring>

namespace textconsole
{

constexpr int cells = screencols * screenrows;

// The changes are one inclusive span, which may cover unchanged cells between two changed ones.
// Empty is lo = 2000 and hi = -1, so the first min and max give exactly the new range.
static void touch(cellimage &m, int from, int to)
{
    m.lo = std::min(m.lo, from);
    m.hi = std::max(m.hi, to);
}

void imagestart(cellimage &m, uint8_t attr)
{
    m.attr = attr & 0x7f;
    for (auto &row : m.cells)
        for (cell &k : row)
            k = {' ', m.attr};
    m.curx = m.cury = 0;
    m.shown = true;
    // The whole screen counts as changed here, so that imagelowest looks at each row it needs:
    // attribute 0x07 gives -1, 0x17 gives 24, as a coloured background shows. Only then is the
    // span emptied.
    m.lowest = -1;
    m.lo = 0;
    m.hi = cells - 1;
    imagelowest(m);
    imagedrawn(m);
}

void imagedrawn(cellimage &m)
{
    m.lo = cells;
    m.hi = -1;
    m.bell = false;
}

static void scroll(cellimage &m)
{
    // The rows overlap, hence memmove: rows 1 to 24 move up by one and the last is blanked in the
    // current attribute.
    memmove(m.cells[0], m.cells[1], sizeof m.cells - sizeof m.cells[0]);
    for (cell &k : m.cells[screenrows - 1])
        k = {' ', m.attr};
    touch(m, 0, cells - 1);
}

// Wraps to the next row past column 80 and scrolls past row 25.
static void advance(cellimage &m)
{
    if (m.curx >= screencols) {
        m.curx = 0;
        m.cury++;
    }
    if (m.cury >= screenrows) {
        scroll(m);
        m.cury = screenrows - 1;
    }
}

static void store(cellimage &m, uint8_t ch, uint8_t attr)
{
    m.cells[m.cury][m.curx] = {ch, attr};
    // The index is taken before the cursor moves, as advance may wrap it or scroll the screen.
    int i = m.cury * screencols + m.curx;
    touch(m, i, i);
    m.curx++;
    advance(m);
}

static void colouredbyte(cellimage &m, uint8_t b)
{
    switch (b) {
    case 7:
        m.bell = true;
        break;
    case 8:
        // A backspace stops in the first column; it neither goes back a row nor erases.
        m.curx = std::max(m.curx - 1, 0);
        break;
    case 10:
        m.cury++;
        break;
    case 13:
        m.curx = 0;
        break;
    default:
        store(m, b, m.attr);
        return;
    }
    // A line feed on the last row leaves cury at 25, and advance scrolls to bring it back to 24.
    advance(m);
}

void imageclear(cellimage &m)
{
    for (auto &row : m.cells)
        for (cell &k : row)
            k = {' ', m.attr};
    m.curx = m.cury = 0;
    touch(m, 0, cells - 1);
}

void imagecolour(cellimage &m, int16_t colour)
{
    // The background bits stay and the rest comes from colour: 0x17 with colour 14 gives 0x1e.
    m.attr = static_cast<uint8_t>((m.attr & 0x70) | (colour & 0x8f));
}

bool imagegoto(cellimage &m, int16_t x, int16_t y)
{
    if (x < 1 || x > screencols || y < 1 || y > screenrows)
        return false;
    m.curx = x - 1;
    m.cury = y - 1;
    return true;
}

void imagewrite(cellimage &m, const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++)
        colouredbyte(m, static_cast<uint8_t>(text[i]));
}

void imageglyphs(cellimage &m, const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++)
        store(m, static_cast<uint8_t>(text[i]), m.attr);
}

void imageplain(cellimage &m, const char *text, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        auto b = static_cast<uint8_t>(text[i]);
        if (b != '\n') {
            // The cell's own attribute is written back, so only its character changes.
            store(m, b, m.cells[m.cury][m.curx].attr);
            continue;
        }
        m.curx = 0;
        m.cury++;
        advance(m);
    }
}

void imagecursor(cellimage &m, bool shown)
{
    m.shown = shown;
}

void imageput(cellimage &m, const uint8_t *image)
{
    for (int i = 0; i < cells; i++)
        m.cells[i / screencols][i % screencols] = {image[2 * i],
                                                   image[2 * i + 1]};
    touch(m, 0, cells - 1);
}

// A blank on black shows nothing: the frame's empty rows, the clear.
static bool rowshows(const cellimage &m, int r)
{
    for (cell k : m.cells[r]) {
        // Codes 0, 32 and 255 all draw as empty, so only the background can make them show.
        bool blank = k.ch == ' ' || k.ch == 0 || k.ch == 255;
        if (!blank || (k.attr & 0x70) != 0)
            return true;
    }
    return false;
}

// Rows below both the changed ones and the lowest one known are blank
// still, and that one still shows if it did not change: the search starts
// below neither and stops there at the latest.
int imagelowest(cellimage &m)
{
    if (m.lo > m.hi)
        return m.lowest;
    int r0 = m.lo / screencols, r1 = m.hi / screencols;
    int r = std::max(r1, m.lowest);
    for (; r >= 0; r--) {
        bool changed = r >= r0 && r <= r1;
        // An unchanged row below the old lowest is known to be blank. With lowest 3 and only row
        // 10 changed, and blank, the search reads row 10, skips 9 to 4 and stops at 3 unread.
        if (!changed && r > m.lowest)
            continue;
        if ((!changed && r == m.lowest) || rowshows(m, r))
            break;
    }
    // When no row shows anything the loop runs out with r at -1, the value for none.
    m.lowest = r;
    return r;
}

} // namespace textconsole
