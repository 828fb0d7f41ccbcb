// sample: a sample BBS folder, a config.dat and a users.bbs of N users
// whose subscription dates are a seeded mix around a given day, about a
// third of them expired, half current and the rest unusable.
#include "guardtool/commands.h"

#include "base/days.h"
#include "base/io.h"
#include "expiry/expiry.h"
#include "expiry/renewalfields.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "guardtool/safefiles.h"
#include "records/inform.h"
#include "records/locate.h"
#include "records/users.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace chr = std::chrono;

// Builds a made-up user base and the config file that goes with it in a folder that has neither.
// sample turns the chosen day into a day count, has makefolders create and open the path, asks
// holdsbbs whether to refuse, then hands over to writesample. That fills two temporary files, one
// through writeconfig and one through writeusers, before either gets its real name. One random
// generator, seeded in writeusers, is passed by reference down to the helpers that invent each
// user. Each value depends on how many draws came before it, so adding, removing or reordering a
// draw changes the users that follow.
static const char sampleusage[] =
    "Writes DIR/config.dat and DIR/users.bbs: N users (default 1000) whose\n"
    "subscription dates are a mix around the date (default today), about a\n"
    "third of them expired; N is at most 10000000 (about 10 GB). The same\n"
    "arguments give the same bytes. DIR is created when missing, with any\n"
    "folder above it that is missing, and must not hold a config.dat or\n"
    "users.bbs.\n"
    "Exit status: 0 done; 2 an error; 129, 130, 143 stopped by a hang-up,\n"
    "Ctrl-C or kill: neither file is left.\n";

// The seed's upper limit is the largest 32-bit unsigned value, so the cast to unsigned in
// writesample loses nothing. A user count of 0 is accepted and gives an empty users.bbs.
static const optionrow<sampleopts> sampleoptions[] = {
    numberoption("--users", "N", 0, maxsample, &sampleopts::users),
    numberoption("--seed", "S", 0, 4294967295, &sampleopts::seed),
    dayoption("--date", &sampleopts::day),
};
static const operandrow<sampleopts> sampleoperands[] = {
    {"DIR", true, &sampleopts::dir},
};
const commandtable<sampleopts> sampletable = {"sample",
                                              sampleoptions,
                                              sampleoperands,
                                              {"write a sample BBS folder"},
                                              sampleusage};

static const char *const firstnames[] = {
    "James",   "Mary",    "Robert",  "Patricia",  "John",    "Jennifer",
    "Michael", "Linda",   "David",   "Elizabeth", "William", "Barbara",
    "Richard", "Susan",   "Joseph",  "Jessica",   "Thomas",  "Sarah",
    "Charles", "Karen",   "Daniel",  "Nancy",     "Matthew", "Lisa",
    "Anthony", "Betty",   "Mark",    "Margaret",  "Steven",  "Sandra",
    "Paul",    "Ashley",  "Andrew",  "Dorothy",   "Kenneth", "Kimberly",
    "Joshua",  "Emily",   "Kevin",   "Donna",     "Brian",   "Michelle",
    "George",  "Carol",   "Timothy", "Amanda",    "Ronald",  "Melissa",
    "Edward",  "Deborah", "Jason",   "Stephanie", "Jeffrey", "Rebecca",
    "Ryan",    "Sharon",  "Jacob",   "Laura",     "Gary",    "Cynthia",
};
static const char *const lastnames[] = {
    "Smith",    "Johnson", "Williams",     "Brown",    "Jones",     "Garcia",
    "Miller",   "Davis",   "Rodriguez",    "Martinez", "Hernandez", "Lopez",
    "Gonzalez", "Wilson",  "Anderson",     "Thomas",   "Taylor",    "Moore",
    "Jackson",  "Martin",  "Lee",          "Perez",    "Thompson",  "White",
    "Harris",   "Sanchez", "Clark",        "Ramirez",  "Lewis",     "Robinson",
    "Walker",   "Young",   "Allen",        "King",     "Wright",    "Scott",
    "Torres",   "Nguyen",  "Hill",         "Flores",   "Green",     "Adams",
    "Nelson",   "Baker",   "Hall",         "Rivera",   "Campbell",  "Mitchell",
    "Carter",   "Roberts", "Van der Berg", "O'Connor", "Kowalski",  "Lindqvist",
};
static const char *const towns[] = {
    "Springfield, IL", "Portland, OR", "Austin, TX", "Madison, WI",
    "Raleigh, NC",     "Tucson, AZ",   "Boise, ID",  "Albany, NY",
    "Dayton, OH",      "Fresno, CA",   "Omaha, NE",  "Tampa, FL",
    "Reno, NV",        "Duluth, MN",   "Bangor, ME", "Mobile, AL",
};
static const char *const unusable[] = {"00-00-00", "", "12-31-00", "  -  -  ",
                                       "--"};

// N comes from the array itself, so a list can grow or shrink without a count to update. Each call
// uses one draw, but a new length changes which entry a given draw selects.
template <size_t N>
static const char *pick(std::mt19937 &rng, const char *const (&list)[N])
{
    return list[rng() % N];
}

// Only the last two digits of the year are kept: 9 March 2005 becomes 03-09-05, and the century is
// lost.
static std::string mmddyy(chr::sys_days day)
{
    chr::year_month_day ymd{day};
    char s[16];
    snprintf(s, sizeof s, "%02u-%02u-%02d", static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day()),
             static_cast<int>(ymd.year()) % 100);
    return s;
}

// The subscription date of user k: about a third expired, half current.
static std::string subdatefor(std::mt19937 &rng, chr::sys_days today, int k)
{
    // This returns before any draw, so user 0 takes fewer numbers from the generator than the
    // others do.
    if (k == 0)
        return mmddyy(today + chr::days(3650)); // the operator's own account
    // Of the six remainders, 0 and 1 give a past date, 2 to 4 a future one and 5 an unusable one:
    // two, three and one sixth of the users.
    unsigned r = static_cast<unsigned>(rng() % 6);
    // Goes back 0 to 1099 days, so the given day itself can come up here.
    if (r < 2)
        return mmddyy(today - chr::days(rng() % 1100));
    // Goes 1 to 700 days ahead; the added 1 keeps the given day out of this group.
    if (r < 5)
        return mmddyy(today + chr::days(1 + rng() % 700));
    return pick(rng, unusable);
}

// Who sample user k is: name, town, handle and phones; user 0 is the
// operator.
static void nameuser(std::mt19937 &rng, USERS &u, int k)
{
    std::string name = k == 0 ? "Sysop"
                              : std::string(pick(rng, firstnames)) + " " +
                                    pick(rng, lastnames);
    setptext(u.name, name.c_str());
    setptext(u.l1, u.location, sizeof u.location, pick(rng, towns));
    // The handle is the name up to its first space, so "Mary Van der Berg" gets "Mary".
    std::string handle = k == 0 ? "SYSOP" : name.substr(0, name.find(' '));
    setptext(u.l6, u.handle, sizeof u.handle, handle.c_str());
    char phone[16];
    snprintf(phone, sizeof phone, "555-%03u-%04u",
             static_cast<unsigned>(rng() % 1000),
             static_cast<unsigned>(rng() % 10000));
    setptext(u.l8, u.dataphone, sizeof u.dataphone, phone);
    setptext(u.l9, u.voicephone, sizeof u.voicephone, phone);
}

static USERS sampleuser(std::mt19937 &rng, chr::sys_days today, int k)
{
    USERS u;
    // The struct goes to disk as raw bytes, so fields not set below, and any padding, must be zero
    // rather than whatever was on the stack.
    memset(&u, 0, sizeof u);
    nameuser(rng, u, k);
    // A bare random number, not worked out from any password.
    u.passwordcrc = static_cast<int32_t>(rng());
    setptext(u.lasttime.l1, u.lasttime.Time, sizeof u.lasttime.Time, "21:45");
    setptext(u.lastdate, mmddyy(today - chr::days(rng() % 60)).c_str());
    u.credit = static_cast<int32_t>(rng() % 5000);
    u.msgsposted = static_cast<uint16_t>(rng() % 900);
    u.security = k == 0 ? 255 : 50;
    u.nocalls = static_cast<int32_t>(rng() % 3000);
    u.uploads = static_cast<int32_t>(rng() % 200);
    u.downloads = static_cast<int32_t>(rng() % 800);
    // The sizes follow from the counts, so they agree: 10 uploads give 370, and none gives 0.
    u.uploadsk = u.uploads * 37;
    u.downloadsk = u.downloads * 41;
    u.screenlength = 24;
    u.group = 2;
    // 400 to 4399 days back, so it comes before lastdate, which is at most 59 days back.
    setptext(u.firstdate,
             mmddyy(today - chr::days(400 + rng() % 4000)).c_str());
    // 6570 to 24569 days back, which makes the users about 18 to 67 years old.
    setptext(u.birthdate,
             mmddyy(today - chr::days(6570 + rng() % 18000)).c_str());
    std::string sub = subdatefor(rng, today, k);
    setptext(u.subdate, sub.c_str());
    u.screenwidth = 80;
    u.msgarea = 1;
    u.filearea = 1;
    u.defualtprot = 'Z';
    u.filegroup = 1;
    // Equals the record's position in users.bbs, as writeusers writes the users in order from 0.
    u.XIrecord = k;
    u.msggroup = 1;
    return u;
}

// A renewal gives security 10, group 1, every other number 0 and a year's
// subscription; the user base is in the folder itself.
static std::string configbytes(chr::sys_days today)
{
    inform n;
    memset(&n, 0, sizeof n);
    char *p = reinterpret_cast<char *>(&n);
    // The numbers in config.dat are text, so each gets the digit "0" at its offset. This has to
    // run before the lines below, which put other values over some of them.
    for (const renewalfield &f : renewalfieldlist) {
        if (f.kind != datefield)
            strcpy(p + f.configat, "0");
    }
    strcpy(n.security, "10");
    strcpy(n.group, "1");
    strcpy(n.edate, mmddyy(today + chr::days(365)).c_str());
    strcpy(n.path, ".");
    // The explicit size keeps the zero bytes inside the struct; without it the string would end at
    // the first one.
    return std::string(p, sizeof n);
}

static bool writeconfig(tempfile &t, chr::sys_days today)
{
    std::string bytes = configbytes(today);
    return writeall(t.fd, bytes.data(), bytes.size());
}

static bool writeusers(tempfile &t, chr::sys_days today, unsigned long count,
                       unsigned seed)
{
    std::mt19937 rng(seed);
    // Records are written 64 at a time, so memory use does not grow with the number of users.
    std::vector<USERS> block(64);
    // Only the inner loop advances k. For 150 users the rounds write 64, 64 and 22 records; for 0
    // nothing is written and the result is still true.
    for (unsigned long k = 0; k < count;) {
        size_t n = 0;
        for (; n < block.size() && k < count; n++, k++)
            block[n] = sampleuser(rng, today, static_cast<int>(k));
        // Writes just the n records filled in this round; in a short last round the rest of the
        // block still holds users already written.
        if (!writeall(t.fd, block.data(), n * sizeof block[0]))
            return false;
    }
    return true;
}

// Whether the folder holds a file of the BBS, which a sample must not
// replace.
static bool holdsbbs(int dir)
{
    located a, b;
    // A lookup that fails counts as held, so nothing is written into a folder that could not be
    // checked. It also skips the lookups after it, so release must accept a located that was never
    // filled.
    bool held = !locate(dir, "config.dat", a) || a.exists ||
                !locate(dir, "users.bbs", b) || b.exists;
    release(a);
    release(b);
    return held;
}

// Writes both files of the sample into the folder dir; they take their
// names together or not at all.
static bool writesample(int dir, const sampleopts &o, chr::sys_days day)
{
    tempfile c, u;
    // The chain stops at the first failure, so droptemp below may be given a file that was never
    // opened.
    bool ok = opentemp(c, dir, "config.dat", 0644) &&
              opentemp(u, dir, "users.bbs", 0644) && writeconfig(c, day) &&
              writeusers(u, day, o.users, static_cast<unsigned>(o.seed));
    if (ok)
        return committemps({&c, &u}, false);
    droptemp(c);
    droptemp(u);
    return false;
}

// Makes the folder at host path p unless there is one.
static bool makefolder(const std::string &p, std::string &why)
{
    located at;
    bool ok = locatepath(AT_FDCWD, p, at);
    bool made = ok && !at.exists && mkdirat(at.dir, at.name.c_str(), 0755) == 0;
    // EEXIST means someone else made the folder between the lookup and mkdirat, which serves just
    // as well. errno is consulted only when mkdirat has just failed.
    ok = ok && (at.exists || made || errno == EEXIST);
    // a new folder's name lasts a power cut once its parent is flushed
    ok = ok && (!made || syncfolder(at.dir, "."));
    if (!ok && !at.refused.empty())
        why = ": " + refusal(at);
    else if (!ok)
        why = std::string(": ") + strerror(errno);
    // Comes last because the flush and the messages above still use at, and because releasing it
    // might change errno before it is read.
    release(at);
    return ok;
}

// Makes the folder at host path p and each missing folder above it, every
// one looked up as openfolder looks it up; gives it open, or -1 with why
// as openfolder says it.
static int makefolders(const std::string &p, std::string &why)
{
    // Searching from position 1 skips a leading slash. For "/srv/bbs/new" the loop makes "/srv"
    // and "/srv/bbs", and the call after it makes the full path. Folders already made stay when a
    // later one fails.
    for (size_t end = p.find('/', 1); end != std::string::npos;
         end = p.find('/', end + 1)) {
        if (!makefolder(p.substr(0, end), why))
            return -1;
    }
    if (!makefolder(p, why))
        return -1;
    return openfolder(AT_FDCWD, p, why);
}

int sample(const sampleopts &o)
{
    date d;
    if (!dayof(o.day, d))
        return statusfailed;
    // sys_days counts from 1 January 1970, so daynumber has to count from that same day.
    chr::sys_days day(chr::days(daynumber(d.da_year, d.da_mon, d.da_day)));
    std::string why;
    int dir = makefolders(o.dir, why);
    if (dir < 0)
        return fail("sample: " + hosttext(o.dir) + why);
    bool held = holdsbbs(dir);
    bool ok = !held && writesample(dir, o, day);
    // Saved at once, since foldername and close may overwrite errno before the messages below use
    // it.
    int e = errno;
    // Needs dir still open, so it comes before close; when it gives nothing, the final message
    // shows the path as typed.
    std::string shown = foldername(dir);
    close(dir);
    // EEXIST from writesample gets the same message as holdsbbs, for a file that turns up after
    // the check.
    if (held || (!ok && e == EEXIST))
        return fail("sample: " + hosttext(o.dir) +
                    " already holds a config.dat or users.bbs; a sample "
                    "goes only into a new folder");
    if (!ok)
        return fail("sample: writing " + hosttext(o.dir) + ": " + strerror(e));
    // 64 bits are needed for the byte total: at the largest count it is about 10 GB, more than 32
    // bits hold.
    int64_t users = static_cast<int64_t>(o.users);
    say("Wrote a sample BBS to " + hosttext(shown.empty() ? o.dir : shown) +
        ": config.dat and users.bbs of " + howmany(users, "user") + " (" +
        howmany(users * usersize, "byte") + ")\n");
    return 0;
}
