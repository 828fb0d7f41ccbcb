// guardtool's own settings, guardtool.toml beside config.dat, and the
// levels it holds: what a lapsed subscription gives by the security level
// the user had.
#pragma once

#include "expiry/levels.h"

#include <string>

// Reads guardtool.toml in the current folder, the BBS folder beside
// config.dat, under config.dat's path rule (bbs.h: openpath, one name, no
// FIFO or folder). l gets its entries ordered by range (sortlevels), none
// when there is no such file; where gets the file as shown when it is
// there. levelsrefused when it cannot be read or is no levels file: why
// then says what is wrong and where, the file, the line and column where
// they are known, and the entry ("entry 2", the second [[level]]).
enum levelsresult { levelsnone, levelsread, levelsrefused };
levelsresult readlevels(levels &l, std::string &where, std::string &why);

// The security levels an entry covers, as shown: "70" or "50-59".
std::string levelrange(const level &e);
// What an entry gives, as config set names the fields: "exempt", the
// fields it names ("security=20 credit=0 group=1"), or "config.dat's
// values" when it names none.
std::string levelgives(const level &e);
// Which values a renewal was given, where a levels file was read (where,
// as shown): " (entry 2 of guardtool.toml)" for entry 2, " (config.dat's
// values)" for number 0; "" when where is "" (no file read).
std::string levelnote(size_t number, const std::string &where);
