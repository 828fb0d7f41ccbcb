// Deciding whether a subscription has run out, and renewing it in place.
#pragma once

#include "records/inform.h"
#include "records/users.h"

#include <cstdint>

// Today's date: da_year is the full year until the processing pass, then
// the count of years since 1900.
struct date {
    int16_t da_year;
    int8_t da_day;
    int8_t da_mon;
};

// Today's local calendar date, the full year in da_year. False when the
// clock cannot tell.
bool readtoday(date &d);

// Cuts an expiry text by position into month t1, day t2 and year t3, each at
// most two characters; each buffer holds at least 3 bytes.
void splitdate(const char *expiry, char *t1, char *t2, char *t3);

// True when none of the month, day and year of an expiry text converts to
// 0; a date that is not usable is never renewed.
bool isusable(const char *expiry);

// True when the date is usable and on or before today; d.da_year counts from
// 1900. From 2000 on, a two-digit year stands for the year with those last
// digits from 49 years before to 50 years after today's.
bool isexpired(const char *expiry, const date &d);

// Gives users the renewal values of n: security, credit, the four counters,
// group and the new subscription date. No other byte changes.
void renewfields(USERS &users, const inform &n);

// A date that keeps the year of the expired date old and has month -1, so
// that it is expired whenever old is; five characters long.
void interimdate(DATE &subdate, const char *old);

// Renews record x in place and positions the file back at its start, so the
// next read gives it again; raises ch and lowers x. False, with nothing
// counted and errno saying why, when the record did not reach the file; it
// is then put back as it was read, where the file still takes writes.
bool renewuser(userfile &fp, USERS &users, int32_t &x, const inform &n,
               int32_t &ch);
