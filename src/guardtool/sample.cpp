// sample: a sample BBS folder, a config.dat and a users.bbs of N users
// whose subscription dates are a seeded mix around a given day, about a
// third of them expired, half current and the rest unusable.
#include "guardtool/guardtool.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>

namespace chr = std::chrono;

// Turns a folder, a day, a count and a seed into two files, refusing a folder that already has
// either. Control runs from sample through the folder check to writeconfig and then writeusers,
// which makes one record at a time and writes it before the next. The random values come from one
// generator, seeded in writeusers and passed down by reference, so the order of the draws is part
// of the result: a draw added or moved changes what follows it. The configuration draws nothing
// and depends on the day alone.
const char sampleusage[] =
    "usage: guardtool sample DIR [--users N] [--seed S] [--date YYYY-MM-DD]\n"
    "Writes DIR/config.dat and DIR/users.bbs: N users (default 1000) whose\n"
    "subscription dates are a mix around the date (default today), about a\n"
    "third of them expired. The same arguments give the same bytes. DIR is\n"
    "created when missing, and must not hold a config.dat or users.bbs.\n";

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

// Takes one draw, whatever the list. N comes from the array's type, so a list can grow with no
// count to keep in step, but a new length changes what the same seed picks.
template <size_t N>
static const char *pick(std::mt19937 &rng, const char *const (&list)[N])
{
    return list[rng() % N];
}

// Keeps only the last two digits of the year: 15 June 2025 becomes 06-15-25, and a birth in 1957
// ends in 57.
static std::string mmddyy(chr::sys_days day)
{
    chr::year_month_day ymd{day};
    char s[16];
    snprintf(s, sizeof s, "%02u-%02u-%02d", static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day()),
             static_cast<int>(ymd.year()) % 100);
    return s;
}

// Stores text as a length and a fixed area with no terminator promised: ten characters put into an
// area of eight leave the first eight and a count of 8. Bytes after a shorter text are zero, so
// nothing left over reaches the file. N must stay below 256 for the count to hold it.
template <size_t N>
static void settext(uint8_t &count, char (&area)[N], const std::string &text)
{
    size_t len = text.size() < N ? text.size() : N;
    memset(area, 0, N);
    memcpy(area, text.data(), len);
    count = static_cast<uint8_t>(len);
}

// The subscription date of user k: about a third expired, half current.
static std::string subdatefor(std::mt19937 &rng, chr::sys_days today, int k)
{
    if (k == 0)
        return mmddyy(today + chr::days(3650)); // the operator's own account
    // Of the six values, 0 and 1 give a past date, 2 to 4 a coming one and 5 an unusable text,
    // hence the shares of a third, a half and a sixth.
    unsigned r = rng() % 6;
    // From the day itself back to 1099 days before it.
    if (r < 2)
        return mmddyy(today - chr::days(rng() % 1100));
    // The added 1 keeps the day itself out of this branch, which reaches from 1 to 700 days ahead.
    if (r < 5)
        return mmddyy(today + chr::days(1 + rng() % 700));
    return pick(rng, unusable);
}

static USERS sampleuser(std::mt19937 &rng, chr::sys_days today, int k)
{
    USERS u;
    // The record is written to the file as raw bytes, so whatever is not set below must be zero
    // rather than what the stack held.
    memset(&u, 0, sizeof u);
    std::string name = k == 0 ? "Sysop"
                              : std::string(pick(rng, firstnames)) + " " +
                                    pick(rng, lastnames);
    setptext(u.name, name.c_str());
    settext(u.l1, u.location, pick(rng, towns));
    // The handle is the name up to its first blank, so "Mary Van der Berg" gets "Mary".
    settext(u.l6, u.handle, k == 0 ? "SYSOP" : name.substr(0, name.find(' ')));
    char phone[16];
    snprintf(phone, sizeof phone, "555-%03u-%04u",
             static_cast<unsigned>(rng() % 1000),
             static_cast<unsigned>(rng() % 10000));
    settext(u.l8, u.dataphone, phone);
    settext(u.l9, u.voicephone, phone);
    u.passwordcrc = static_cast<int32_t>(rng());
    settext(u.lasttime.l1, u.lasttime.Time, "21:45");
    settext(u.lastdate.l1, u.lastdate.Date,
            mmddyy(today - chr::days(rng() % 60)));
    u.credit = static_cast<int32_t>(rng() % 5000);
    u.msgsposted = static_cast<uint16_t>(rng() % 900);
    u.security = k == 0 ? 255 : 50;
    u.nocalls = static_cast<int32_t>(rng() % 3000);
    u.uploads = static_cast<int32_t>(rng() % 200);
    u.downloads = static_cast<int32_t>(rng() % 800);
    // Derived from the counts without a draw, so the totals agree with them: at most 199 * 37 =
    // 7363 here and 799 * 41 = 32759 below.
    u.uploadsk = u.uploads * 37;
    u.downloadsk = u.downloads * 41;
    u.screenlength = 24;
    u.group = 2;
    // At least 400 days back, while the last call is at most 59 days back, so a user's first date
    // comes before the last.
    settext(u.firstdate.l1, u.firstdate.Date,
            mmddyy(today - chr::days(400 + rng() % 4000)));
    // Between 6570 and 24569 days back, so a user is about 18 to 67 years old.
    settext(u.birthdate.l1, u.birthdate.Date,
            mmddyy(today - chr::days(6570 + rng() % 18000)));
    std::string sub = subdatefor(rng, today, k);
    settext(u.subdate.l1, u.subdate.Date, sub);
    u.screenwidth = 80;
    u.msgarea = 1;
    u.filearea = 1;
    u.defualtprot = 'Z';
    u.filegroup = 1;
    // The record's place in users.bbs counted from 0, as writeusers writes the users in the order
    // of k.
    u.XIrecord = k;
    u.msggroup = 1;
    return u;
}

static std::string configbytes(chr::sys_days today)
{
    inform n;
    // Clears the unused tail of each text field too, since the whole struct becomes the file.
    memset(&n, 0, sizeof n);
    strcpy(n.security, "10");
    strcpy(n.credit, "0");
    strcpy(n.upn, "0");
    strcpy(n.dln, "0");
    strcpy(n.upk, "0");
    strcpy(n.dlk, "0");
    strcpy(n.group, "1");
    // Eight characters and the terminator take nine of the field's ten bytes.
    strcpy(n.edate, mmddyy(today + chr::days(365)).c_str());
    strcpy(n.path, ".");
    return std::string(reinterpret_cast<const char *>(&n), sizeof n);
}

static bool writeconfig(const std::string &dir, chr::sys_days today)
{
    tempfile t;
    std::string bytes = configbytes(today);
    if (!opentemp(t, dir + "/config.dat", 0644))
        return false;
    if (writeall(t.fd, bytes.data(), bytes.size()))
        return committemp(t);
    // droptemp leaves errno as it was, so the caller still reports why the write failed.
    droptemp(t);
    return false;
}

static bool writeusers(const std::string &dir, chr::sys_days today,
                       long count, unsigned seed)
{
    // Seeded once for the whole file, and the count takes no part in the draws: with the same seed
    // and day, the file for 10 users is the beginning of the one for 1000.
    std::mt19937 rng(seed);
    tempfile t;
    if (!opentemp(t, dir + "/users.bbs", 0644))
        return false;
    for (long k = 0; k < count; k++) {
        USERS u = sampleuser(rng, today, static_cast<int>(k));
        if (!writeall(t.fd, &u, sizeof u)) {
            droptemp(t);
            return false;
        }
    }
    return committemp(t);
}

// Whether dir holds a file of the BBS, which a sample must not replace.
static bool holdsbbs(const std::string &dir)
{
    struct stat st;
    // lstat does not follow links, so a link of either name counts as held even when it leads
    // nowhere.
    return lstat((dir + "/config.dat").c_str(), &st) == 0 ||
           lstat((dir + "/users.bbs").c_str(), &st) == 0;
}

int sample(const sampleopts &o)
{
    date d;
    if (!dayof(o.day, d))
        return failed;
    chr::sys_days day = chr::sys_days(chr::year_month_day{
        chr::year(d.da_year), chr::month(static_cast<unsigned>(d.da_mon)),
        chr::day(static_cast<unsigned>(d.da_day))});
    const std::string &dir = o.dir;
    // A folder that exists is accepted here and judged by what it holds. Only the last folder of
    // the path is made, so its parent must exist.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        return fail("sample: " + utf8(dir) + ": " + strerror(errno));
    if (holdsbbs(dir))
        return fail("sample: " + utf8(dir) +
                    " already holds a config.dat or users.bbs; a sample "
                    "goes only into a new folder");
    // users.bbs is begun only once config.dat is done, so errno tells of the first step that
    // failed.
    if (!writeconfig(dir, day) ||
        !writeusers(dir, day, static_cast<long>(o.users),
                    static_cast<unsigned>(o.seed)))
        return fail("sample: writing " + utf8(dir) + ": " + strerror(errno));
    return 0;
}
