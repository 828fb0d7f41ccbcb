// Calendar days as numbers, so that days can be counted and compared.
#pragma once

#include <cstdint>

// The day year-month-day of the Gregorian calendar as its number of days
// after 1970-01-01 (before it, negative). A day past its month's end counts
// on into the next month, as a calendar does.
int64_t daynumber(int year, int month, int day);

// The calendar day of day number n.
void calendarday(int64_t n, int &year, int &month, int &day);
