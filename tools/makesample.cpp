// Writes a sample BBS folder: a config.dat and a users.bbs of N users whose
// subscription dates are a seeded mix around a given day, about a third of
// them expired, half current and the rest unusable.
#include "records/inform.h"
#include "records/users.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace chr = std::chrono;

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
// Drawn from by subdatefor for the users who are to have neither a past nor a coming date.
static const char *const unusable[] = {"00-00-00", "", "12-31-00", "  -  -  ",
                                       "--"};

// N comes from the array itself, so a list can grow without a count to keep up to date. Each pick
// uses up one number of rng.
template <size_t N>
static const char *pick(std::mt19937 &rng, const char *const (&list)[N])
{
    return list[rng() % N];
}

static std::string mmddyy(chr::sys_days day)
{
    chr::year_month_day ymd{day};
    char s[16];
    // The year keeps its last two digits only: 7 March 2031 becomes "03-07-31", and 2131 would
    // give the same text. Dates built here are eight characters long.
    snprintf(s, sizeof s, "%02u-%02u-%02d", static_cast<unsigned>(ymd.month()),
             static_cast<unsigned>(ymd.day()),
             static_cast<int>(ymd.year()) % 100);
    return s;
}

template <size_t N>
static void settext(uint8_t &count, char (&area)[N], const std::string &text)
{
    // Text longer than the field is cut: 30 characters in a field of 25 leave 25 and a count of
    // 25. A full field has no closing null, so the count is what tells its length, and N must not
    // pass 255 or the count would wrap.
    size_t len = text.size() < N ? text.size() : N;
    // Clears the whole field, so that no bytes of an earlier text stay behind a shorter one.
    memset(area, 0, N);
    memcpy(area, text.data(), len);
    count = static_cast<uint8_t>(len);
}

// The subscription date of user k: about a third expired, half current.
static std::string subdatefor(std::mt19937 &rng, chr::sys_days today, int k)
{
    // Ten years ahead, and returned before anything is drawn from rng.
    if (k == 0)
        return mmddyy(today + chr::days(3650)); // the operator's own account
    // r is 0 to 5: 0 and 1 give a past date (a third), 2 to 4 a coming one (half), and 5 an
    // unusable one (a sixth).
    unsigned r = rng() % 6;
    // 0 to 1099 days back, so today itself can come up here. The coming dates start at tomorrow,
    // so the two groups never share a day.
    if (r < 2)
        return mmddyy(today - chr::days(rng() % 1100));
    if (r < 5)
        return mmddyy(today + chr::days(1 + rng() % 700));
    return pick(rng, unusable);
}

// All users draw from one rng in turn, so a draw added or taken out here changes the records after
// it for the same seed. Record 0 is the operator and gets fixed name, handle and security.
static USERS makeuser(std::mt19937 &rng, chr::sys_days today, int k)
{
    USERS u;
    // The struct goes to the file byte for byte, so fields not set below, and any padding, must
    // hold zeros and not leftovers from the stack.
    memset(&u, 0, sizeof u);
    std::string name = k == 0 ? "Sysop"
                              : std::string(pick(rng, firstnames)) + " " +
                                    pick(rng, lastnames);
    setptext(u.name, name.c_str());
    settext(u.l1, u.location, pick(rng, towns));
    // The handle is the first name, up to the first space: "Mary Van der Berg" gives "Mary".
    settext(u.l6, u.handle, k == 0 ? "SYSOP" : name.substr(0, name.find(' ')));
    char phone[16];
    snprintf(phone, sizeof phone, "555-%03u-%04u",
             static_cast<unsigned>(rng() % 1000),
             static_cast<unsigned>(rng() % 10000));
    settext(u.l8, u.dataphone, phone);
    settext(u.l9, u.voicephone, phone);
    // A drawn number, not worked out from any password.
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
    // Follows the count so that the two agree: 100 uploads give 3700, and no uploads give 0.
    u.uploadsk = u.uploads * 37;
    u.downloadsk = u.downloads * 41;
    u.screenlength = 24;
    u.group = 2;
    // 400 to 4399 days back, while the last call is at most 59 days back, so the first call always
    // comes before the last.
    settext(u.firstdate.l1, u.firstdate.Date,
            mmddyy(today - chr::days(400 + rng() % 4000)));
    // From 6570 days, which is 18 years of 365 days, up to 24569.
    settext(u.birthdate.l1, u.birthdate.Date,
            mmddyy(today - chr::days(6570 + rng() % 18000)));
    std::string sub = subdatefor(rng, today, k);
    settext(u.subdate.l1, u.subdate.Date, sub);
    u.screenwidth = 80;
    u.msgarea = 1;
    u.filearea = 1;
    u.defualtprot = 'Z';
    u.filegroup = 1;
    // The record's own place in users.bbs counted from 0, as writeusers writes the users in order
    // of k.
    u.XIrecord = k;
    u.msggroup = 1;
    return u;
}

static bool writeall(FILE *f, const void *p, size_t len)
{
    // With an item size of 1 fwrite returns bytes, so a partial write shows as a smaller number.
    return fwrite(p, 1, len, f) == len;
}

static bool writeconfig(const std::string &dir, chr::sys_days today)
{
    inform n;
    memset(&n, 0, sizeof n);
    // These fields hold null-ended text, unlike the counted ones in USERS. strcpy checks no room,
    // so a new value must fit its field with the null; edate needs 9 bytes.
    strcpy(n.security, "10");
    strcpy(n.credit, "0");
    strcpy(n.upn, "0");
    strcpy(n.dln, "0");
    strcpy(n.upk, "0");
    strcpy(n.dlk, "0");
    strcpy(n.group, "1");
    strcpy(n.edate, mmddyy(today + chr::days(365)).c_str());
    strcpy(n.path, ".");
    FILE *f = fopen((dir + "/config.dat").c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = writeall(f, &n, sizeof n);
    // fclose stands first so that the file is closed even when the write failed. It also writes
    // out what is still buffered, so its result counts as much as ok.
    return fclose(f) == 0 && ok;
}

static bool writeusers(const std::string &dir, chr::sys_days today, long count,
                       unsigned seed)
{
    // Seeded here and used for nothing else, so what is drawn depends on the seed alone and not on
    // the config written before.
    std::mt19937 rng(seed);
    FILE *f = fopen((dir + "/users.bbs").c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = true;
    // Stops at the first record that fails. A count of 0 writes none and leaves an empty file,
    // which is a success.
    for (long k = 0; k < count && ok; k++) {
        USERS u = makeuser(rng, today, static_cast<int>(k));
        ok = writeall(f, &u, sizeof u);
    }
    return fclose(f) == 0 && ok;
}

static bool parsedate(const char *s, chr::sys_days &day)
{
    int y;
    unsigned m, d;
    if (sscanf(s, "%d-%u-%u", &y, &m, &d) != 3)
        return false;
    chr::year_month_day ymd{chr::year(y), chr::month(m), chr::day(d)};
    // Turns down days the calendar lacks, such as 2023-02-30. day is set only past this point, so
    // the caller's date survives a failure.
    if (!ymd.ok())
        return false;
    day = chr::sys_days(ymd);
    return true;
}

// Help that was asked for goes to stdout with status 0, a wrong command line to stderr with 2. The
// status is handed back so that main can return it directly.
static int usage(FILE *to, int status)
{
    fprintf(to, "usage: makesample DIR [--users N] [--seed S] "
                "[--date YYYY-MM-DD]\n"
                "Writes DIR/config.dat and DIR/users.bbs: N users (default "
                "1000) whose\nsubscription dates are a mix around the date "
                "(default today).\n");
    return status;
}

int main(int argc, char **argv)
{
    std::string dir;
    long count = 1000;
    unsigned seed = 1;
    time_t t = time(nullptr);
    struct tm lt;
    localtime_r(&t, &lt);
    // The local calendar day, held as a plain day count so that adding days needs no care for time
    // zones. tm_year counts from 1900 and tm_mon from 0, hence the additions.
    chr::sys_days today = chr::sys_days(
        chr::year_month_day{chr::year(lt.tm_year + 1900),
                            chr::month(lt.tm_mon + 1), chr::day(lt.tm_mday)});
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option given last has no value to take. It then matches none of the branches below
        // and, starting with '-', ends in usage.
        bool more = i + 1 < argc;
        if (a == "--help")
            return usage(stdout, 0);
        if (a == "--users" && more)
            count = strtol(argv[++i], nullptr, 10);
        else if (a == "--seed" && more)
            seed = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        else if (a == "--date" && more) {
            if (!parsedate(argv[++i], today))
                return usage(stderr, 2);
        } else if (dir.empty() && a[0] != '-')
            dir = a;
        else
            return usage(stderr, 2);
    }
    if (dir.empty() || count < 0)
        return usage(stderr, 2);
    // A folder that is already there is used, and its two files are written over. Only the last
    // part of DIR is made, so its parent must exist.
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "makesample: %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    // The config comes first, and if it fails users.bbs is not touched.
    if (!writeconfig(dir, today) || !writeusers(dir, today, count, seed)) {
        fprintf(stderr, "makesample: writing %s: %s\n", dir.c_str(),
                strerror(errno));
        return 1;
    }
    return 0;
}
