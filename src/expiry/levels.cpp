/*
 * Finds the entry that covers a record's security level and builds the renewal texts for it.
 * namefield fills an entry field by field, and sortlevels orders the entries and refuses overlaps.
 * chooselevel needs that order for its binary search.
 */
#include "expiry/levels.h"

#include "records/locate.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>

bool haslevels()
{
    located at;
    bool found = locatepath(AT_FDCWD, levelsname, at) && at.exists;
    release(at);
    return found;
}

bool namefield(level &e, size_t i, const std::string &text)
{
    const renewalfield &f = renewalfieldlist[i];
    if (text.size() >= f.configsize)
        return false;
    char *at = reinterpret_cast<char *>(&e.gives) + f.configat;
    // Clears what a longer earlier text would leave behind the new one.
    memset(at, 0, f.configsize);
    memcpy(at, text.data(), text.size());
    e.names[i] = true;
    return true;
}

bool sortlevels(levels &l, size_t &a, size_t &b)
{
    std::vector<level> &v = l.entries;
    std::stable_sort(v.begin(), v.end(), [](const level &x, const level &y) {
        return x.low < y.low;
    });
    for (size_t i = 1; i < v.size(); i++) {
        // Both ends count, so 10-20 and 20-30 overlap at 20.
        if (v[i].low <= v[i - 1].high) {
            a = i - 1;
            b = i;
            return false;
        }
    }
    return true;
}

const level *chooselevel(const levels &l, uint16_t security, const inform &n,
                         inform &renew)
{
    renew = n;
    const std::vector<level> &v = l.entries;
    auto after =
        std::upper_bound(v.begin(), v.end(), security,
                         [](uint16_t s, const level &e) { return s < e.low; });
    // The only candidate is the last entry whose low is at or below security: with 10-20 and
    // 30-40, level 25 lands on 10-20 and fails on its high.
    if (after == v.begin() || std::prev(after)->high < security)
        return nullptr;
    const level &e = *std::prev(after);
    if (e.exempt)
        return &e;
    for (size_t i = 0; i < renewalcount; i++) {
        const renewalfield &f = renewalfieldlist[i];
        if (!e.names[i])
            continue;
        memcpy(reinterpret_cast<char *>(&renew) + f.configat,
               reinterpret_cast<const char *>(&e.gives) + f.configat,
               f.configsize);
    }
    return &e;
}
