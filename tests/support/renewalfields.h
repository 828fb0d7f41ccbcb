// For checks of what a run may change: a record with its renewal fields
// taken from another, so that the rest of the two can be compared.
#pragma once

#include "expiry/renewalfields.h"
#include "records/users.h"

inline USERS withrenewalfieldsof(USERS u, const USERS &was)
{
#define TAKEFIELD(m, c) u.m = was.m;
    RENEWALFIELDS(TAKEFIELD, TAKEFIELD)
#undef TAKEFIELD
    return u;
}
