// The files of the BBS as guardtool finds them: the paths it opens and how
// it shows them, config.dat and the user base found as renewguard finds
// them, judged as a run would judge them, and the run lock held on them.
#pragma once

#include "expiry/expiry.h"
#include "expiry/levels.h"
#include "records/inform.h"
#include "records/locate.h"

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

// What guardtool says after a fault that would stop renewguard, which it
// reports in its place.
constexpr char wouldstop[] = " (renewguard would stop there with status 1)";

// Every path guardtool opens, named on its command line or found, keeps
// the rule of the run: a link on the way is followed only where renewguard
// would follow it, the last name is opened with O_NOFOLLOW, and a file is
// read or appended to only when it is a regular file (of one name, with
// onename), found so without an open that could block.
//
// Opens the file at host path p from folder base (AT_FDCWD: the current
// one) so, with flags (and mode where O_CREAT creates it); st gets its
// status. -1 when it cannot, and why says so after p's name: ": " and the
// link refused or the reason, or " is a FIFO, not a file".
int openpath(int base, const std::string &p, int flags, bool onename,
             struct stat &st, std::string &why, mode_t mode = 0);
// The folder at host path p from base so, open with O_PATH; -1 with why
// as for openpath.
int openfolder(int base, const std::string &p, std::string &why);
// Makes dir the current folder, as renewguard runs in it; "" stays here.
// False, after reporting it, when it cannot.
bool enterfolder(const std::string &dir);

// The absolute name of the folder open as fd (AT_FDCWD: the current one);
// "" when this host cannot name it, as for a folder deeper than a path
// may be long.
std::string foldername(int fd);
// Where a located file is, as shown: the folder that the lookup reached by
// its absolute name, no ".." left, and the file's name; at.path where the
// folder cannot be named.
std::string shownpath(const located &at);
// The file name in folder dir, as shown; the name alone where the folder
// cannot be named.
std::string shownin(int dir, const std::string &name);

// The files of the BBS in the current folder, found as renewguard finds
// them.
struct bbs {
    inform n;
    located config;   // config.dat as loadconfig found it
    std::string buf9; // the user base's path as config.dat names it, DOS form
    located userbase; // where that leads: userbase.dir is -1 when the
                      // lookup failed
    int why;          // the errno of a lookup or load that failed
    // why config.dat may not steer us to userbase: "" where it may
    std::string distrust;
};
// Warns of each name of at's lookup that matched more than one entry of
// its folder, and only without regard to letter case.
void warnambiguous(const located &at);
// Loads config.dat of the current folder as the run does and looks the
// user base up, warning of ambiguous names on the way. bbsrefused: a link
// on the way was refused, or config.dat is no regular file of one name;
// bbsuntrusted: config.dat's word is not taken for the user base that it
// names (records/trust.h), b.distrust saying why. A settings file beside
// config.dat is judged for b.userbase the same way, by untrusted.
enum bbsresult { bbsread, bbsnoconfig, bbsrefused, bbsuntrusted };
bbsresult loadbbs(bbs &b);
// Why a settings file beside config.dat of the current folder, called
// name and of status st, may not steer this user's commands onto the user
// base that config.dat names, as config.dat itself is judged (untrusted);
// "" when it may, or when no user base is found to steer onto.
std::string settingsrefusal(const std::string &name, const struct stat &st);
// Why a run refuses the config.dat of b that loadbbs refused.
std::string configrefusal(const bbs &b);
// The same; false, after reporting it as sub, when config.dat cannot be
// opened or is refused.
bool readbbs(const std::string &sub, bbs &b);
// Where the user base is, or where its lookup looked, as shown.
std::string basewhere(const bbs &b);
// Why the file at at cannot be had, e the errno of the attempt: the link
// refused, no regular file, a file without a write bit, or strerror.
std::string whynot(const located &at, int e);
// Why the user base cannot be had, after "config.dat names ...": where it
// was looked for and why (e), or which link was refused.
std::string baseproblem(const bbs &b, int e);
// A link that a lookup refused, said: the link, whose it is, and whose
// file it leads to.
std::string refusal(const located &at);

// Opens the user base of b for reading, found and checked as renewguard
// opens it. -1, after reporting it as sub, when it cannot.
int readbase(const std::string &sub, const bbs &b);
// Why renewguard, run by this user, could not open the user base open as
// fd, found at at, for writing; "" when it could. Besides its own check (a
// write permission bit, even for root): this user's permission, a
// read-only mount, and the immutable and append-only attributes.
std::string unwritable(int fd, const located &at);
// Opens the user base of b for reading as readbase does, and refuses, as
// the run would, one that renewguard could not open for writing.
int readforrun(const std::string &sub, const bbs &b);
// The start of a subcommand that judges the user base as a run would: the
// day (dayarg, or today), DIR entered, config.dat loaded, the user base
// open for reading as readforrun opens it, the levels of guardtool.toml
// into lv (where names the file, "" for none), and a clock on that day
// that the run would not refuse; a warning where the run lock is held.
// -1, after reporting it as sub, when any of it fails: status is then 1
// for the clock, else 2.
int openasrun(const std::string &sub, const std::string &dir,
              const std::string &dayarg, date &day, bbs &b, levels &lv,
              std::string &where, int &status);
// What a run on day (the full year) says of the user base open as fd when
// the clock is more than a day behind its last change, as one line; ""
// when the run would not refuse it.
std::string clockrefusal(int fd, const date &day);

// Why a run, by this user, could not open the user base that config.dat
// of the current folder names for writing, in the words of readforrun:
// "the user base does not resolve: ..." or "could not open X for writing:
// it is on a read-only mount" (where we run under systemd, with the
// ReadWritePaths= drop-in that lets the unit write its folder); "" when
// it could, or where the run's own report says why (config.dat missing,
// refused or not trusted, a link refused, no regular file).
std::string writeproblem();

// Who keeps the run lock on the user base open as fd, shown as shown,
// from being taken (a write lock with write): "a run, an undo or an
// in-place restore is at work on X (it holds the run lock)", or "another
// program (process N) holds a lock over the whole of X"; "" when no one.
std::string lockedby(int fd, const std::string &shown, bool write);
// Takes the run lock on the open user base fd, shown as shown, for as long
// as fd stays open: a read lock, so that no run starts meanwhile, or with
// write a write lock, as a run holds it. 0 when it is held; busy or
// failed, after reporting it as sub, when a run holds it or it cannot be
// taken.
int holdrun(const std::string &sub, int fd, const std::string &shown,
            bool write);

// The processes that have a file open, found through /proc/*/fd as fuser
// finds them, among those we may look into.
struct holders {
    std::vector<std::string> found; // "1234 (bbsnode)"
    int unseen = 0; // processes we may not look into; -1: no /proc at all
};
// Every process but this one that has the file of st open.
holders openers(const struct stat &st);
