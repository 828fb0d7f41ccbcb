// The renewal fields: what a renewal sets in a user's record, from which
// text of config.dat, and where in the record those bytes lie.
#pragma once

#include "records/inform.h"
#include "records/users.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>

// The fields a renewal sets, one line each in the record's file order,
// which is the order the tools show them in.
//   NUMBER(m, c): the USERS member m, as the tools name it, takes the value
//   of the text of the inform member c, as config set names it; m's type
//   says how: uint16_t keeps the value's 16-bit pattern, int32_t
//   sign-extends it. It is shown in decimal.
//   DATETEXT(m, c): the subscription date, last, takes c's text and is
//   shown as text.
// A renewal writes every number before the date (valuesfrom, valuesto).
#define RENEWALFIELDS(NUMBER, DATETEXT)                                        \
    NUMBER(credit, credit)                                                     \
    NUMBER(security, security)                                                 \
    NUMBER(uploads, upn)                                                       \
    NUMBER(downloads, dln)                                                     \
    NUMBER(uploadsk, upk)                                                      \
    NUMBER(downloadsk, dlk)                                                    \
    NUMBER(group, group)                                                       \
    DATETEXT(subdate, edate)

enum fieldkind { unsigned16, signed32, datefield };

// The kind of a number field of type T; one of another type does not build.
template <typename T> constexpr fieldkind numberkind()
{
    static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, int32_t>,
                  "a renewal stores a number as uint16_t or int32_t");
    return std::is_same_v<T, uint16_t> ? unsigned16 : signed32;
}
template <typename T> constexpr fieldkind datekind()
{
    static_assert(std::is_same_v<T, DATE>, "a renewal's text is a DATE");
    return datefield;
}

// One line of the list.
struct renewalfield {
    const char *name;            // the USERS member, as the tools name it
    size_t at, size;             // its bytes in a record
    const char *config;          // the inform member, as config set names it
    size_t configat, configsize; // its bytes in config.dat
    fieldkind kind;
};

#define RENEWALFIELDROW(m, c, kind)                                            \
    {#m,                                                                       \
     offsetof(USERS, m),                                                       \
     sizeof(USERS::m),                                                         \
     #c,                                                                       \
     offsetof(inform, c),                                                      \
     sizeof(inform::c),                                                        \
     kind<decltype(USERS::m)>()},
#define RENEWALNUMBERROW(m, c) RENEWALFIELDROW(m, c, numberkind)
#define RENEWALDATEROW(m, c) RENEWALFIELDROW(m, c, datekind)
inline constexpr renewalfield renewalfieldlist[] = {
    RENEWALFIELDS(RENEWALNUMBERROW, RENEWALDATEROW)};
#undef RENEWALDATEROW
#undef RENEWALNUMBERROW
#undef RENEWALFIELDROW
constexpr size_t renewalcount = std::size(renewalfieldlist);

// The renewal fields as a record holds them.
struct renewalvalues {
#define RENEWALMEMBER(m, c) decltype(USERS::m) m;
    RENEWALFIELDS(RENEWALMEMBER, RENEWALMEMBER)
#undef RENEWALMEMBER
};

// The first byte of the numbers of the list (from) or the byte after the
// last (!from).
constexpr size_t numbersbound(bool from)
{
    size_t at = from ? sizeof(USERS) : 0;
    for (const renewalfield &f : renewalfieldlist) {
        if (f.kind == datefield)
            continue;
        if (from && f.at < at)
            at = f.at;
        if (!from && f.at + f.size > at)
            at = f.at + f.size;
    }
    return at;
}

// Every renewal field but the subscription date lies in bytes [valuesfrom,
// valuesto) of a record, all of them before the date: a renewal writes
// these first and the date only once they are on the disk, so that no
// moment leaves a new date over old values.
constexpr size_t valuesfrom = numbersbound(true);
constexpr size_t valuesto = numbersbound(false);

// A disk writes a sector of 512 bytes whole or not at all, and every
// record's date starts one byte past a multiple of 8, so a sector boundary
// can cut a date only datecut bytes in: its count byte and six characters
// on one side, two characters on the other (one record in 64).
constexpr off_t sector = 512; // every page boundary is a sector boundary too
constexpr size_t datecut = 8 - offsetof(USERS, subdate) % 8;

// What the renewal's two writes and the stand-in date rely on.
constexpr bool infileorder()
{
    for (size_t i = 1; i < renewalcount; i++) {
        const renewalfield &a = renewalfieldlist[i - 1];
        if (a.at + a.size > renewalfieldlist[i].at)
            return false;
    }
    return true;
}
constexpr bool numbersbeforedate()
{
    for (size_t i = 0; i + 1 < renewalcount; i++) {
        const renewalfield &f = renewalfieldlist[i];
        if (f.kind == datefield || f.at < valuesfrom ||
            f.at + f.size > valuesto ||
            f.at + f.size > offsetof(USERS, subdate))
            return false;
    }
    return true;
}
static_assert(infileorder(),
              "the renewal fields are listed in the record's file order");
static_assert(renewalfieldlist[renewalcount - 1].kind == datefield &&
                  renewalfieldlist[renewalcount - 1].at ==
                      offsetof(USERS, subdate),
              "the list ends with the subscription date, its only text");
static_assert(numbersbeforedate() && valuesto <= offsetof(USERS, subdate),
              "every number a renewal writes first lies before the date");
static_assert(usersize % 8 == 0 && offsetof(USERS, subdate) % 8 == 1,
              "every record's date starts one byte past a multiple of 8");
static_assert(datecut == 7 && datecut < sizeof(DATE));
static_assert(1 + 5 + 1 == datecut,
              "the stand-in's count byte, text and zero fill the bytes "
              "before the cut");
