// Deciding whether a subscription has run out, and renewing it in place.
#pragma once

#include "expiry/renewalfields.h"
#include "records/inform.h"
#include "records/users.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

// Today's date: da_year is the full year until the processing pass, then
// the count of years since 1900.
struct date {
    int16_t da_year;
    int8_t da_day;
    int8_t da_mon;
};

// The calendar day of a broken-down time, the full year in da_year.
date dateof(const struct tm &lt);

// Today's local calendar date, the full year in da_year. False when the
// clock cannot tell.
bool readtoday(date &d);

// The day d (the full year) with its year counted from 1900, as the
// processing pass compares dates with it.
date aspass(date d);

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

// Why v is no date MM-DD-YY that a renewal can give, as an edate of
// config set or of a level; "" when it is one. A two-digit year is a leap
// year when a multiple of 4 (00, which makes a date unusable, is refused
// anyway).
std::string baddate(const std::string &v);

// Gives users the renewal values of n: each field of the list takes the
// value of its text in n. No other byte changes.
void setrenewal(USERS &users, const inform &n);
// The value a renewal stores from the text of a number of kind k: that of
// textnumber, its 16-bit pattern kept for unsigned16, sign-extended for
// signed32.
int64_t storednumber(const char *text, fieldkind k);

// The renewal fields of u.
renewalvalues valuesof(const USERS &u);
// True when a and b hold the same values, the dates byte for byte.
bool samevalues(const renewalvalues &a, const renewalvalues &b);
// Gives u the values v; no other byte changes.
void setvalues(USERS &u, const renewalvalues &v);

// True when a sector boundary falls inside record x's subscription date.
bool datestraddles(int64_t x);

// A date that keeps the year of the expired date old and has month -1, so
// that it is expired whenever old is; five characters long, so that its
// count byte, its text and the zero after it are the date's first 7 bytes.
void interimdate(DATE &subdate, const char *old);
// The whole stand-in of the expired date was, its other bytes as in was.
DATE standin(const DATE &was);

// Renews record x, whose renewal values the run has written to the file
// (its date follows at the run's end): users gets the renewal values of
// n, the next read of the file gives it so, whole with its new date, and
// the file is positioned back at its start; ch is raised and x lowered.
void renewuser(userfile &fp, USERS &users, int32_t &x, const inform &n,
               int32_t &ch);
