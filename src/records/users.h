// The user base users.bbs: its record layout, record I/O and length-prefixed
// text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#pragma pack(push, 1)
struct MSGTOIDX {
    uint8_t l1; // count of string
    char string[35];
};
struct DATE {
    uint8_t l1; // count of Date
    char Date[8];
};
struct TIME {
    uint8_t l1; // count of Time
    char Time[5];
};
struct COMBINED {
    uint16_t info[200];
};
struct FlagType {
    uint8_t flag[4];
};

struct USERS {
    MSGTOIDX name;         // 0
    uint8_t l1;            // 36: count of location
    char location[25];     // 37
    uint8_t l2;            // 62: count of organization
    char organization[50]; // 63
    uint8_t l3;            // 113: count of address1
    char address1[50];     // 114
    uint8_t l4;            // 164: count of address2
    char address2[50];     // 165
    uint8_t l5;            // 215: count of address3
    char address3[50];     // 216
    uint8_t l6;            // 266: count of handle
    char handle[35];       // 267
    uint8_t l7;            // 302: count of comment
    char comment[80];      // 303
    int32_t passwordcrc;   // 383
    uint8_t l8;            // 387: count of dataphone
    char dataphone[15];    // 388
    uint8_t l9;            // 403: count of voicephone
    char voicephone[15];   // 404
    TIME lasttime;         // 419
    DATE lastdate;         // 425
    uint8_t attribute;     // 434
    uint8_t Attribute2;    // 435
    FlagType flags;        // 436
    int32_t credit;        // 440
    int32_t pending;       // 444
    uint16_t msgsposted;   // 448
    uint16_t security;     // 450
    int32_t lastread;      // 452
    int32_t nocalls;       // 456
    int32_t uploads;       // 460
    int32_t downloads;     // 464
    int32_t uploadsk;      // 468
    int32_t downloadsk;    // 472
    int32_t todayk;        // 476
    int16_t elapsed;       // 480
    uint16_t screenlength; // 482
    uint8_t lastpwdchange; // 484
    uint16_t group;        // 485
    COMBINED combinedinfo; // 487
    DATE firstdate;        // 887
    DATE birthdate;        // 896
    DATE subdate;          // 905
    uint8_t screenwidth;   // 914
    uint8_t language;      // 915
    uint8_t dateformat;    // 916
    uint8_t l10;           // 917: count of forwardto
    char forwardto[35];    // 918
    uint16_t msgarea;      // 953
    uint16_t filearea;     // 955
    int8_t defualtprot;    // 957
    uint16_t filegroup;    // 958
    uint8_t lastdobcheck;  // 960
    uint8_t sex;           // 961
    int32_t XIrecord;      // 962
    uint16_t msggroup;     // 966
    uint8_t freespace[48]; // 968
};
#pragma pack(pop)

static_assert(std::endian::native == std::endian::little,
              "the user base is little-endian and read as it is stored");
static_assert(sizeof(MSGTOIDX) == 36 && sizeof(DATE) == 9 &&
              sizeof(TIME) == 6 && sizeof(COMBINED) == 400 &&
              sizeof(FlagType) == 4);
static_assert(sizeof(USERS) == 1016);
static_assert(offsetof(USERS, l1) == 36 && offsetof(USERS, location) == 37);
static_assert(offsetof(USERS, l2) == 62 && offsetof(USERS, organization) == 63);
static_assert(offsetof(USERS, l3) == 113 && offsetof(USERS, address1) == 114);
static_assert(offsetof(USERS, l4) == 164 && offsetof(USERS, address2) == 165);
static_assert(offsetof(USERS, l5) == 215 && offsetof(USERS, address3) == 216);
static_assert(offsetof(USERS, l6) == 266 && offsetof(USERS, handle) == 267);
static_assert(offsetof(USERS, l7) == 302 && offsetof(USERS, comment) == 303);
static_assert(offsetof(USERS, passwordcrc) == 383);
static_assert(offsetof(USERS, l8) == 387 && offsetof(USERS, dataphone) == 388);
static_assert(offsetof(USERS, l9) == 403 && offsetof(USERS, voicephone) == 404);
static_assert(offsetof(USERS, lasttime) == 419);
static_assert(offsetof(USERS, lastdate) == 425);
static_assert(offsetof(USERS, attribute) == 434);
static_assert(offsetof(USERS, Attribute2) == 435);
static_assert(offsetof(USERS, flags) == 436);
static_assert(offsetof(USERS, credit) == 440);
static_assert(offsetof(USERS, pending) == 444);
static_assert(offsetof(USERS, msgsposted) == 448);
static_assert(offsetof(USERS, security) == 450);
static_assert(offsetof(USERS, lastread) == 452);
static_assert(offsetof(USERS, nocalls) == 456);
static_assert(offsetof(USERS, uploads) == 460);
static_assert(offsetof(USERS, downloads) == 464);
static_assert(offsetof(USERS, uploadsk) == 468);
static_assert(offsetof(USERS, downloadsk) == 472);
static_assert(offsetof(USERS, todayk) == 476);
static_assert(offsetof(USERS, elapsed) == 480);
static_assert(offsetof(USERS, screenlength) == 482);
static_assert(offsetof(USERS, lastpwdchange) == 484);
static_assert(offsetof(USERS, group) == 485);
static_assert(offsetof(USERS, combinedinfo) == 487);
static_assert(offsetof(USERS, firstdate) == 887);
static_assert(offsetof(USERS, birthdate) == 896);
static_assert(offsetof(USERS, subdate) == 905);
static_assert(offsetof(USERS, screenwidth) == 914);
static_assert(offsetof(USERS, language) == 915);
static_assert(offsetof(USERS, dateformat) == 916);
static_assert(offsetof(USERS, l10) == 917 && offsetof(USERS, forwardto) == 918);
static_assert(offsetof(USERS, msgarea) == 953);
static_assert(offsetof(USERS, filearea) == 955);
static_assert(offsetof(USERS, defualtprot) == 957);
static_assert(offsetof(USERS, filegroup) == 958);
static_assert(offsetof(USERS, lastdobcheck) == 960);
static_assert(offsetof(USERS, sex) == 961);
static_assert(offsetof(USERS, XIrecord) == 962);
static_assert(offsetof(USERS, msggroup) == 966);
static_assert(offsetof(USERS, freespace) == 968);

constexpr off_t usersize = sizeof(USERS);

// Where record x starts in the user base.
constexpr off_t recordat(int64_t x)
{
    return static_cast<off_t>(x) * usersize;
}

// The open user base. Records are read ahead in blocks, so that a pass costs
// one read call per block; readuser still hands out one record at a time.
constexpr size_t readblock = 64 * sizeof(USERS);
struct userfile {
    int fd = -1;       // -1: not open
    off_t pos = 0;     // file offset of the next record readuser gives
    off_t bufpos = 0;  // file offset of buf[0]
    size_t buflen = 0; // bytes of buf that hold the file from bufpos
    std::vector<unsigned char> buf; // readblock bytes once attached
};

struct located;

// Opens the user base found at at: an existing regular file (of any number
// of names) with some write permission bit, for reading and writing when
// write is set, else for reading only, as openplain opens it. -1 when it
// cannot, errno saying why (EINVAL for no regular file, EACCES for a file
// with no write permission at all, which is never to be written).
int openbase(const located &at, bool write);

enum readresult { readfull, readend, readfailed };

// Makes f a user base on the open descriptor fd, at its start.
void attachusers(userfile &f, int fd);

// Reads the next record into u. A piece shorter than a record is the end;
// readfailed leaves errno saying why.
readresult readuser(userfile &f, USERS &u);
// Record x of the file open as fd, read afresh, whatever the read-ahead
// block holds: readend when the file no longer holds it whole.
readresult readrecord(int fd, int64_t x, USERS &u);

// The bytes of the file open as fd after its first records full records.
// False, errno saying why, when its length cannot be learnt.
bool piecesize(int fd, int64_t records, off_t &piece);

// Positions the file at record x, so that the next readuser gives it.
void seekuser(userfile &f, int32_t x);

// Writes bytes [from, to) of u over those of record x; the rest of the
// record in the file stays as it is. False when not every byte reached the
// file; errno says why.
bool writepart(userfile &f, int32_t x, const USERS &u, size_t from, size_t to);

// Makes the next read of record x give u where the read-ahead block holds
// it, so that a pass reads a renewal whole before all of it is written.
void keepread(userfile &f, int32_t x, const USERS &u);

// The text of a length-prefixed field, zero-terminated into out, which holds
// at least the area's size plus one. A count larger than the area gives the
// whole area, up to its first zero byte.
void ptext(const MSGTOIDX &f, char *out);
void ptext(const DATE &f, char *out);
void ptext(const TIME &f, char *out);
// The sizes of an out that holds any text of a name or a date.
constexpr size_t nametextsize = sizeof(MSGTOIDX::string) + 1;
constexpr size_t datetextsize = sizeof(DATE::Date) + 1;
// The same text as a string.
std::string ptext(const MSGTOIDX &f);
std::string ptext(const DATE &f);

// Stores text into a length-prefixed field; a text longer than the area
// stores its first area-size characters. Nothing outside the field changes.
void setptext(MSGTOIDX &f, const char *text);
void setptext(DATE &f, const char *text);

// The same for any count byte and the area of size characters that it
// counts, such as l1 and location of a USERS record.
void ptext(uint8_t count, const char *area, size_t size, char *out);
void setptext(uint8_t &count, char *area, size_t size, const char *text);
