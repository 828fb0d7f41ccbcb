/*
 * Converts between count-prefixed text areas and zero-terminated strings. The MSGTOIDX, DATE and
 * TIME overloads hand their count byte, area and size to the two general functions, which do the
 * copying; the std::string forms go through a local buffer.
 */
#include "records/users.h"

#include <cstring>

void ptext(uint8_t count, const char *area, size_t size, char *out)
{
    size_t len = 0;
    while (len < count && len < size && area[len] != '\0') {
        out[len] = area[len];
        len++;
    }
    out[len] = '\0';
}

void setptext(uint8_t &count, char *area, size_t size, const char *text)
{
    size_t len = strnlen(text, size);
    memcpy(area, text, len);
    // A text that fills the area gets no zero: eight characters in a Date are ended by the count
    // alone.
    if (len < size)
        area[len] = '\0';
    count = static_cast<uint8_t>(len);
}

void ptext(const MSGTOIDX &f, char *out)
{
    ptext(f.l1, f.string, sizeof f.string, out);
}

void ptext(const DATE &f, char *out)
{
    ptext(f.l1, f.Date, sizeof f.Date, out);
}

void ptext(const TIME &f, char *out)
{
    ptext(f.l1, f.Time, sizeof f.Time, out);
}

std::string ptext(const MSGTOIDX &f)
{
    char out[nametextsize];
    ptext(f, out);
    return out;
}

std::string ptext(const DATE &f)
{
    char out[datetextsize];
    ptext(f, out);
    return out;
}

void setptext(MSGTOIDX &f, const char *text)
{
    setptext(f.l1, f.string, sizeof f.string, text);
}

void setptext(DATE &f, const char *text)
{
    setptext(f.l1, f.Date, sizeof f.Date, text);
}
