/*
 * Cuts an expiry text into month, day and year, judges it against a calendar day and puts renewal
 * values into a user record. isusable and isexpired both read the text through splitdate, and
 * interimdate uses it to build a date that is still expired. isexpired needs the day after aspass,
 * since readtoday gives the full year. The functions that set, copy and compare renewal values
 * expand RENEWALFIELDS, so they follow one list.
 */
#include "expiry/expiry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

date dateof(const struct tm &lt)
{
    date d;
    d.da_year = static_cast<int16_t>(lt.tm_year + 1900);
    d.da_mon = static_cast<int8_t>(lt.tm_mon + 1);
    d.da_day = static_cast<int8_t>(lt.tm_mday);
    return d;
}

bool readtoday(date &d)
{
    time_t t = time(nullptr);
    struct tm lt;
    if (t == static_cast<time_t>(-1) || localtime_r(&t, &lt) == nullptr)
        return false;
    d = dateof(lt);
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
    // The day is the last two of the first five characters: 06-15-24 gives 06-15 and so 15. In a
    // text of five, such as -1-24, day and year are the same two characters.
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
        // From 2000 on the year goes through the window: with Y 124 it starts at 1975, so y 80
        // means 1980, or 80, and has expired, while y 74 means 2074, or 174.
        int yy = Y < 100 ? y : windowyear(y, Y + 1900) - 1900;
        if (yy < Y || (yy == Y && (m < M || (m == M && dd <= D))))
            FLAG1 = 1;
    }
    return FLAG1 == 1;
}

int64_t storednumber(const char *text, fieldkind k)
{
    int16_t v = textnumber(text);
    // A v of -1 becomes 65535 here but stays -1 for signed32.
    if (k == unsigned16)
        return static_cast<uint16_t>(v); // keeps the 16-bit pattern
    return v;                            // sign-extends
}

void setrenewal(USERS &users, const inform &n)
{
#define RENEWNUMBER(m, c)                                                      \
    users.m = static_cast<decltype(USERS::m)>(storednumber(                    \
        fieldtext(n.c).c_str(), numberkind<decltype(USERS::m)>()));
#define RENEWDATE(m, c) setptext(users.m, fieldtext(n.c).c_str());
    RENEWALFIELDS(RENEWNUMBER, RENEWDATE)
#undef RENEWDATE
#undef RENEWNUMBER
}

std::string baddate(const std::string &v)
{
    static const int last[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (v.size() != 8 || v[2] != '-' || v[5] != '-')
        return "not a date in the form MM-DD-YY";
    for (size_t i : {0, 1, 3, 4, 6, 7}) {
        if (v[i] < '0' || v[i] > '9')
            return "not a date in the form MM-DD-YY";
    }
    int m = std::stoi(v.substr(0, 2)), d = std::stoi(v.substr(3, 2)),
        y = std::stoi(v.substr(6));
    if (y == 0)
        return "the year 00 makes the date unusable: renewed users would "
               "never be renewed again";
    bool leap = y % 4 == 0;
    // The month's range is tested first because the month indexes last. The table lets February 29
    // through, and the leap test then refuses 02-29-23.
    if (m < 1 || m > 12 || d < 1 || d > last[m - 1] ||
        (m == 2 && d == 29 && !leap))
        return "not a calendar date";
    return "";
}

void interimdate(DATE &subdate, const char *old)
{
    char t1[10], t2[10], t3[10];
    splitdate(old, t1, t2, t3);
    char text[16];
    // splitdate reads the year digits of this text as the day too: an old year 23 gives -1-23, so
    // month -1, day 23, year 23. The day is thus nonzero whenever the year is, and month -1 lies
    // below today's month even within the same year.
    snprintf(text, sizeof text, "-1-%02d", textnumber(t3));
    setptext(subdate, text);
}

renewalvalues valuesof(const USERS &u)
{
    renewalvalues v;
#define VALUEOF(m, c) v.m = u.m;
    RENEWALFIELDS(VALUEOF, VALUEOF)
#undef VALUEOF
    return v;
}

bool samevalues(const renewalvalues &a, const renewalvalues &b)
{
#define SAMENUMBER(m, c) a.m == b.m &&
#define SAMEDATE(m, c) memcmp(&a.m, &b.m, sizeof a.m) == 0 &&
    return RENEWALFIELDS(SAMENUMBER, SAMEDATE) true;
#undef SAMEDATE
#undef SAMENUMBER
}

void setvalues(USERS &u, const renewalvalues &v)
{
#define SETVALUE(m, c) u.m = v.m;
    RENEWALFIELDS(SETVALUE, SETVALUE)
#undef SETVALUE
}

bool datestraddles(int64_t x)
{
    off_t first = recordat(x) + offsetof(USERS, subdate);
    // A date at byte 505 has its cut at 505 + 7 = 512 and straddles; one at 513 has it at 520 and
    // does not.
    return (first + static_cast<off_t>(datecut)) % sector == 0;
}

DATE standin(const DATE &was)
{
    char old[datetextsize];
    ptext(was, old);
    DATE d = was;
    interimdate(d, old);
    return d;
}

void renewuser(userfile &fp, USERS &users, int32_t &x, const inform &n,
               int32_t &ch)
{
    // keepread must get users with the renewal values already in it, and both file calls need x
    // before it is lowered.
    setrenewal(users, n);
    keepread(fp, x, users);
    seekuser(fp, x);
    ch++;
    x--;
}
