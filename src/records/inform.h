// The configuration record config.dat and the decimal conversion of its
// numeric texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#pragma pack(push, 1)
struct inform {
    char security[10]; // 0
    char credit[10];   // 10
    char upn[10];      // 20: uploads
    char dln[10];      // 30: downloads
    char upk[10];      // 40: uploads in kilobytes
    char dlk[10];      // 50: downloads in kilobytes
    char group[10];    // 60
    char edate[10];    // 70: new subscription date, as text
    char path[100];    // 80: directory of users.bbs, DOS form
};
#pragma pack(pop)
static_assert(sizeof(inform) == 180);
static_assert(offsetof(inform, edate) == 70);
static_assert(offsetof(inform, path) == 80);

// The text of a zero-terminated field, which ends at the field's end when
// the file held no zero byte in it.
template <size_t N> std::string fieldtext(const char (&f)[N])
{
    size_t len = 0;
    while (len < N && f[len] != '\0')
        len++;
    return std::string(f, len);
}

// Fills n from the first 180 bytes of config.dat in the current folder (found
// without regard to letter case); the rest of n stays as it was. False only
// when the file cannot be opened, errno saying why: EINVAL for one that is
// no regular file of one name (notplain tells what it is).
bool loadconfig(inform &n);
struct located;
// The same, and at says where config.dat was looked for: at.refused names
// a link that was not followed, and at.st what was found there.
bool loadconfig(inform &n, located &at);

// The user base's path as the configuration names it, in DOS form: the
// directory text n.path followed directly by "\users.bbs".
std::string userspath(const inform &n);

// The value of a decimal text as a 16-bit number: leading blanks skipped, one
// optional sign, digits up to the first other byte, modulo 65536.
int16_t textnumber(const char *s);
