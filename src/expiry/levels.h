// Renewal by level: what a lapsed subscription gives, chosen by the
// security level the record holds, each entry over a range of levels.
#pragma once

#include "expiry/renewalfields.h"
#include "records/inform.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// guardtool's settings file, which holds the levels, in the BBS folder
// beside config.dat.
constexpr char levelsname[] = "guardtool.toml";
// Whether a file of that name lies in the current folder, found as
// guardtool finds it (by its name as written, under the link rule); it is
// not read.
bool haslevels();

// One entry: the security levels low to high, both included, and what a
// record at one of them gets: nothing when exempt (never renewed), else
// config.dat's values with the fields the entry names in place of theirs.
struct level {
    uint16_t low = 0, high = 0;
    bool exempt = false;
    bool names[renewalcount] = {}; // it names renewalfieldlist[i]
    inform gives = {}; // the text of each field it names, at its place in
                       // config.dat; zeros elsewhere
    size_t number = 0; // its place among the entries of its file, from 1
    size_t line = 0;   // the line of its file it starts on; 0 unknown
};

// The entries of a levels file, ordered by low once sortlevels has taken
// them, no two covering one level. None: every record gets config.dat's
// values.
struct levels {
    std::vector<level> entries;
};

// Sets field i of the list of renewal fields in e to text, which fits the
// field with its zero byte (at most configsize - 1 characters). False,
// with nothing set, when it does not.
bool namefield(level &e, size_t i, const std::string &text);

// Orders the entries by low. False when two cover one level: a and b are
// then the places (in the new order) of the two that overlap first.
bool sortlevels(levels &l, size_t &a, size_t &b);

// The entry of l that covers security, or nullptr when none does; renew
// gets what a record at that level renews with: n with the fields the
// entry names in place of n's, so that setrenewal(users, renew) renews as
// the entry says (n itself where no entry covers the level or it is
// exempt). l's entries are those sortlevels ordered.
const level *chooselevel(const levels &l, uint16_t security, const inform &n,
                         inform &renew);
