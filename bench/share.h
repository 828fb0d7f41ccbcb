// The kernel's share of a run's file work, the run left out: on a copy of
// the user base put on the disk first, read it twice; for each record that
// a run renews (its date expired today), take its lock, read it again,
// write its renewal values and let the lock go; flush; for the dates that
// a sector boundary cuts, write the head under the lock, flush, the tail,
// flush; then for each renewed record again the lock, a read, its date and
// the unlock; flush.
#pragma once

#include <string>

// The parts of the share in the order a run takes them.
enum sharepart {
    sharereads,  // the base read twice
    sharevalues, // each renewal's values
    shareflush,  // the flush after them
    sharecuts,   // the cut dates' heads and tails, each flushed
    sharedates,  // each renewal's date
    sharelast,   // the flush after them
    shareparts
};

struct share {
    long renewed, cut;    // records renewed, of them dates cut
    double t[shareparts]; // seconds of each part
    double all;
};

// One round of the share for the user base at users, on a copy beside it.
// False, errno saying why, when a call failed.
bool kernelshare(const std::string &users, share &s);
