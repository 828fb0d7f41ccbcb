#include "expiry/expiry.h"

#include <cstring>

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

bool isexpired(const char *expiry, const date &d)
{
    char t1[10], t2[10], t3[10];
    splitdate(expiry, t1, t2, t3);
    int16_t m = textnumber(t1), dd = textnumber(t2), y = textnumber(t3);
    int16_t FLAG1 = 0, FLAG2 = 0;
    if (y == 0 || dd == 0 || m == 0)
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

bool renewuser(userfile &fp, USERS &users, int32_t &x, const inform &n,
               int32_t &ch)
{
    renewfields(users, n);
    seekuser(fp, x);
    if (!writeuser(fp, users))
        return false;
    seekuser(fp, x);
    ch++;
    x--;
    return true;
}
