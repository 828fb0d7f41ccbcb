#include "engine/datesteps.h"

#include "base/stops.h"
#include "expiry/expiry.h"

#include <cstring>

DATE spliced(const DATE &head, const DATE &tail)
{
    DATE d = tail;
    memcpy(&d, &head, datecut);
    return d;
}

void stepbytes(datestep to, bool cut, size_t &at, size_t &upto)
{
    at = to == datetail ? datecut : 0;
    upto = to == datestandin || (to == datenew && cut) ? datecut : sizeof(DATE);
}

lockresult waitrecordlock(int fd, int64_t x, lockwaits &w)
{
    lockresult l;
    // a stop cuts the wait short: a record left so is as it was
    while ((l = lockrecord(fd, x)) == lockbusy && stoppedby() == 0 &&
           waitagain(w)) {
    }
    if (l != lockbusy)
        donewaiting(w);
    return l;
}
