#include "expiry/expiry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

bool readtoday(date &d)
{
    time_t t = time(nullptr);
    struct tm lt;
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &lt) == nullptr)
        return false;
    d.da_year = static_cast<int16_t>(lt.tm_year + 1900);
    d.da_mon = static_cast<int8_t>(lt.tm_mon + 1);
    d.da_day = static_cast<int8_t>(lt.tm_mday);
    return true;
}

// Copies at most two characters of s from position at.
static void part(const char *s, size_t at, size_t len, char *t)
{
    memcpy(t, s + at, len);
    t[len] = '\0';
}

void splitdate(const char *expiry, char *t1, char *t2, char *t3)
{
    size_t len = strlen(expiry);
    if (len <= 1) {
        part(expiry, 0, len, t1);
        part(expiry, 0, len, t2);
        part(expiry, 0, len, t3);
        return;
    }
    char buf10[6];
    size_t len10 = len < 5 ? len : 5;
    part(expiry, 0, len10, buf10);
    part(expiry, 0, 2, t1);
    part(buf10, len10 - 2, 2, t2);
    part(expiry, len - 2, 2, t3);
}

// The full year that a two-digit year value stands for: the one ending in
// y modulo 100 from 49 years before to 50 years after the full year today.
static int windowyear(int y, int today)
{
    int first = today - 49;
    int digits = ((y % 100) + 100) % 100;
    return first + ((digits - first % 100) + 100) % 100;
}

// Only 0 makes a part unusable; the year is tested first, then the day,
// then the month.
static bool usable(int16_t m, int16_t dd, int16_t y)
{
    return y != 0 && dd != 0 && m != 0;
}

bool isusable(const char *expiry)
{
    char t1[10], t2[10], t3[10];
    splitdate(expiry, t1, t2, t3);
    return usable(textnumber(t1), textnumber(t2), textnumber(t3));
}

bool isexpired(const char *expiry, const date &d)
{
    char t1[10], t2[10], t3[10];
    splitdate(expiry, t1, t2, t3);
    int16_t m = textnumber(t1), dd = textnumber(t2), y = textnumber(t3);
    int16_t FLAG1 = 0, FLAG2 = 0;
    if (!usable(m, dd, y))
        FLAG2 = 1;
    if (FLAG2 == 0) {
        int Y = d.da_year, M = d.da_mon, D = d.da_day;
        int yy = Y < 100 ? y : windowyear(y, Y + 1900) - 1900;
        if (yy < Y || (yy == Y && (m < M || (m == M && dd <= D))))
            FLAG1 = 1;
    }
    return FLAG1 == 1;
}

void renewfields(USERS &users, const inform &n)
{
    users.security = static_cast<uint16_t>(
        textnumber(fieldtext(n.security).c_str())); // keeps the 16-bit pattern
    users.uploadsk = textnumber(fieldtext(n.upk).c_str()); // sign-extends
    users.downloads = textnumber(fieldtext(n.dln).c_str());
    users.uploads = textnumber(fieldtext(n.upn).c_str());
    users.downloadsk = textnumber(fieldtext(n.dlk).c_str());
    users.credit = textnumber(fieldtext(n.credit).c_str());
    users.group = static_cast<uint16_t>(textnumber(fieldtext(n.group).c_str()));
    setptext(users.subdate, fieldtext(n.edate).c_str());
}

void interimdate(DATE &subdate, const char *old)
{
    char t1[10], t2[10], t3[10];
    splitdate(old, t1, t2, t3);
    char text[16];
    snprintf(text, sizeof text, "-1-%02d", textnumber(t3));
    setptext(subdate, text);
}

// Every record starts on an 8-byte boundary and its subscription date one
// byte past one, so a page boundary (a multiple of 8) can fall inside a
// date only 7 bytes in, after the count byte and six characters: the
// stand-in's count byte and five characters lie wholly before it.
constexpr off_t datecut = 8 - offsetof(USERS, subdate) % 8;
static_assert(usersize % 8 == 0 && offsetof(USERS, subdate) % 8 == 1);
static_assert(datecut == 7 && 1 + 5 <= datecut &&
              datecut < static_cast<off_t>(sizeof(DATE)));

// True when a page boundary of the file falls inside record x's
// subscription date.
static bool datestraddles(int32_t x)
{
    static const off_t page = sysconf(_SC_PAGESIZE);
    off_t first = static_cast<off_t>(x) * usersize + offsetof(USERS, subdate);
    return (first + datecut) % page == 0;
}

// A process killed while it writes can leave the bytes before a page
// boundary written and the rest not. Every other renewal field lies before
// the subscription date, so such a cut leaves the record expired and the next
// run renews it whole; a date cut in two could read as current, so where the
// date straddles a boundary a stand-in that stays expired is written first.
static bool writerenewal(userfile &fp, int32_t x, const USERS &users,
                         const char *old)
{
    if (datestraddles(x)) {
        USERS interim = users;
        interimdate(interim.subdate, old);
        if (!writeuser(fp, interim))
            return false;
        seekuser(fp, x);
    }
    return writeuser(fp, users);
}

bool renewuser(userfile &fp, USERS &users, int32_t &x, const inform &n,
               int32_t &ch)
{
    USERS was = users;
    char old[9];
    ptext(users.subdate, old);
    renewfields(users, n);
    seekuser(fp, x);
    if (!writerenewal(fp, x, users, old)) {
        int e = errno;
        seekuser(fp, x);
        writeuser(fp, was); // undo a part that did reach the file, if it can
        errno = e;
        return false;
    }
    seekuser(fp, x);
    ch++;
    x--;
    return true;
}
