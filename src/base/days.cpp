/*
 * Converts between calendar dates and day counts with chrono's calendar types, in both directions.
 */
#include "base/days.h"

#include <chrono>

namespace chr = std::chrono;

int64_t daynumber(int year, int month, int day)
{
    // Adding months carries into the year: month 13 of 1999 becomes January 2000.
    chr::year_month ym =
        chr::year(year) / chr::January + chr::months(month - 1);
    chr::sys_days first{ym / chr::day(1)};
    // The day is added as a count, so 31 April gives 1 May and day 0 the last day of the month
    // before.
    return (first + chr::days(day - 1)).time_since_epoch().count();
}

void calendarday(int64_t n, int &year, int &month, int &day)
{
    chr::year_month_day ymd{chr::sys_days{chr::days(n)}};
    year = static_cast<int>(ymd.year());
    month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    day = static_cast<int>(static_cast<unsigned>(ymd.day()));
}
