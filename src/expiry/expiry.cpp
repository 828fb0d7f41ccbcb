/*
 * Cuts an expiry text into month, day and year, tests them against today, and fills a record with
 * the values a renewal gives it. A date test needs the day from readtoday, put through aspass,
 * before isexpired compares with it; isusable and isexpired share splitdate and one test for zero
 * parts. renewfields supplies the new values, while datestraddles and standin serve dates that a
 * sector boundary cuts. No state is kept between calls: everything lives in the arguments.
 */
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

date aspass(date d)
{
    d.da_year = static_cast<int16_t>(d.da_year - 1900);
    return d;
}

// Copies at most two characters of s from position at.
static void part(const char *s, size_t at, size_t len, char *t)
{
    memcpy(t, s + at, len);
    t[len] = '\0';
}

// "12-31-99" gives "12", then "31" from the end of its first five characters, then "99" from the
// end of the whole text.
void splitdate(const char *expiry, char *t1, char *t2, char *t3)
{
    size_t len = strlen(expiry);
    // Both len - 2 and len10 - 2 below would wrap around for a text this short, so its one
    // character, or nothing, serves as all three parts.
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
    // With today 2024 the window is 1975 to 2074: 99 gives 1975 + 24 = 1999, 30 gives 1975 + 55 =
    // 2030, and 74 gives 2074.
    int first = today - 49;
    // The remainder of a negative y is negative in C++; adding 100 brings it into 0 to 99, so -1
    // counts as 99.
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
        // Both sides count from 1900: in 2024 Y is 124, and a year part of 25 becomes 125, not yet
        // expired. Before 2000 the two digits are compared as they stand.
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
    // A year of 5 must become "05" to keep the text at five characters. Cut again, "-1-05" gives
    // month -1, which is below every real month, and 05 as both day and year, so no part is zero.
    snprintf(text, sizeof text, "-1-%02d", textnumber(t3));
    setptext(subdate, text);
}

renewalvalues valuesof(const USERS &u)
{
    renewalvalues v;
    v.security = u.security;
    v.uploadsk = u.uploadsk;
    v.downloads = u.downloads;
    v.uploads = u.uploads;
    v.downloadsk = u.downloadsk;
    v.credit = u.credit;
    v.group = u.group;
    v.subdate = u.subdate;
    return v;
}

bool samevalues(const renewalvalues &a, const renewalvalues &b)
{
    // The dates are compared as whole fields, so a difference in bytes beyond the text counts too.
    return a.security == b.security && a.uploadsk == b.uploadsk &&
           a.downloads == b.downloads && a.uploads == b.uploads &&
           a.downloadsk == b.downloadsk && a.credit == b.credit &&
           a.group == b.group &&
           memcmp(&a.subdate, &b.subdate, sizeof a.subdate) == 0;
}

void setvalues(USERS &u, const renewalvalues &v)
{
    u.security = v.security;
    u.uploadsk = v.uploadsk;
    u.downloads = v.downloads;
    u.uploads = v.uploads;
    u.downloadsk = v.downloadsk;
    u.credit = v.credit;
    u.group = v.group;
    u.subdate = v.subdate;
}

static_assert(usersize % 8 == 0 && offsetof(USERS, subdate) % 8 == 1);
static_assert(datecut == 7 && datecut < sizeof(DATE));
// the stand-in's count byte, text and zero fill the bytes before the cut
static_assert(1 + 5 + 1 == datecut);

bool datestraddles(int64_t x)
{
    // The sum is the file offset of the date's eighth byte. A date starting at 505 has that byte
    // at 512, so its first seven bytes end one sector and the rest open the next.
    off_t first = static_cast<off_t>(x) * usersize + offsetof(USERS, subdate);
    return (first + static_cast<off_t>(datecut)) % sector == 0;
}

DATE standin(const DATE &was)
{
    char old[9];
    ptext(was, old);
    DATE d = was;
    interimdate(d, old);
    return d;
}

// The renewal fields that a renewal writes before the date, each wholly in
// [valuesfrom, valuesto).
template <typename T> constexpr bool invalues(size_t at)
{
    return at >= valuesfrom && at + sizeof(T) <= valuesto;
}
static_assert(invalues<uint16_t>(offsetof(USERS, security)) &&
              invalues<int32_t>(offsetof(USERS, uploadsk)) &&
              invalues<int32_t>(offsetof(USERS, downloads)) &&
              invalues<int32_t>(offsetof(USERS, uploads)) &&
              invalues<int32_t>(offsetof(USERS, downloadsk)) &&
              invalues<int32_t>(offsetof(USERS, credit)) &&
              invalues<uint16_t>(offsetof(USERS, group)));
// The first write of a renewal therefore cannot touch a byte of the date.
static_assert(valuesto <= offsetof(USERS, subdate));

void renewuser(userfile &fp, USERS &users, int32_t &x, const inform &n,
               int32_t &ch)
{
    renewfields(users, n);
    keepread(fp, x, users);
    // The seek needs x before it is lowered: for record 7 the file goes back to the start of 7 and
    // x leaves as 6, so the next read meets the same record again.
    seekuser(fp, x);
    ch++;
    x--;
}
