// For checks of what a run may change: a record with its eight renewal
// fields taken from another, so that the rest of the two can be compared.
#pragma once

#include "records/users.h"

inline USERS withrenewalfieldsof(USERS u, const USERS &was)
{
    u.security = was.security;
    u.credit = was.credit;
    u.uploads = was.uploads;
    u.downloads = was.downloads;
    u.uploadsk = was.uploadsk;
    u.downloadsk = was.downloadsk;
    u.group = was.group;
    u.subdate = was.subdate;
    return u;
}
