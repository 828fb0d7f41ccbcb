// config show and config set: the nine fields of config.dat as renewguard
// reads them, and writing them on a host where the configuration program
// does not run.
#include "guardtool/commands.h"

#include "base/cp437.h"
#include "base/io.h"
#include "expiry/expiry.h"
#include "expiry/renewalfields.h"
#include "guardtool/bbs.h"
#include "guardtool/levels.h"
#include "guardtool/output.h"
#include "guardtool/safefiles.h"
#include "records/inform.h"
#include "records/locate.h"
#include "records/users.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static const char configshowusage[] =
    "Prints the nine fields of config.dat in DIR (default: the current\n"
    "folder) with the values renewguard stores from them, then one verdict\n"
    "on config.dat (where it is, and what its length gives) and one on the\n"
    "user base that path names (where it is on this host, and whether\n"
    "renewguard, run by this user, could open it for writing and would\n"
    "start on it now, and why not). Where guardtool.toml lies beside\n"
    "config.dat, it is checked, and each of its levels follows with the\n"
    "users its range holds now.\n"
    "Exit status: 0 done, whatever the verdicts; 2 an error, a bad\n"
    "guardtool.toml among them; 129, 130, 143 stopped by a hang-up,\n"
    "Ctrl-C or kill (it writes nothing).\n";
static const char configsetusage[] =
    "Writes fields, creating config.dat when there is none: security,\n"
    "credit, upn, dln, upk, dlk and group take a whole number of at most 9\n"
    "characters (a number that does not fit 16 bits is stored wrapped, with\n"
    "a warning), edate a calendar date MM-DD-YY with a year other than 00\n"
    "(one already expired today is written with a warning), path a folder\n"
    "of at most 99 characters in DOS or host form.\n"
    "Exit status: 0 done; 2 an error; 75 busy: renewguard is at work on the\n"
    "user base of the old or the new path; 129, 130, 143 stopped by a\n"
    "hang-up, Ctrl-C or kill: config.dat is as it was.\n";

static const operandrow<configopts> configshowoperands[] = {
    {"DIR", false, &configopts::dir},
};
const commandtable<configopts> configshowtable = {
    "config show", {}, configshowoperands, {}, configshowusage};
static const operandrow<configopts> configsetoperands[] = {
    {.name = "FIELD=VALUE",
     .required = true,
     .rest = &configopts::words,
     .shown = "[DIR] FIELD=VALUE ..."},
};
const commandtable<configopts> configsettable = {"config set",
                                                 {},
                                                 configsetoperands,
                                                 {"read or write config.dat"},
                                                 configsetusage};

struct configfield {
    const char *name;
    size_t offset, size;
    const renewalfield *gives; // the user's field it gives; none for path
};
constexpr size_t configcount = renewalcount + 1;

// The fields of config.dat in file order: those of the renewal fields,
// and path.
static constexpr std::array<configfield, configcount> configorder()
{
    std::array<configfield, configcount> a{};
    for (size_t i = 0; i < renewalcount; i++) {
        const renewalfield &f = renewalfieldlist[i];
        a[i] = {f.config, f.configat, f.configsize, &f};
    }
    a[renewalcount] = {"path", offsetof(inform, path), sizeof(inform::path),
                       nullptr};
    std::sort(a.begin(), a.end(),
              [](const configfield &x, const configfield &y) {
                  return x.offset < y.offset;
              });
    return a;
}
static constexpr std::array<configfield, configcount> fields = configorder();

// True when the fields cover config.dat, each byte in one of them.
static constexpr bool wholerecord()
{
    size_t at = 0;
    for (const configfield &f : fields) {
        if (f.offset != at)
            return false;
        at += f.size;
    }
    return at == sizeof(inform);
}
static_assert(wholerecord(), "each byte of config.dat is in one field");

static const configfield *fieldnamed(const std::string &name)
{
    for (const configfield &f : fields) {
        if (name == f.name)
            return &f;
    }
    return nullptr;
}

// The names of the fields, as a list in a message.
static std::string fieldnames()
{
    std::string s;
    for (const configfield &f : fields)
        s += (s.empty() ? "" : ", ") + std::string(f.name);
    return s;
}

static bool isnumberfield(const configfield &f)
{
    return f.gives != nullptr && f.gives->kind != datefield;
}
static bool isdatefield(const configfield &f)
{
    return f.gives != nullptr && f.gives->kind == datefield;
}

static std::string textof(const inform &n, const configfield &f)
{
    char buf[sizeof n.path] = {}; // zeros after a field that has none
    memcpy(buf, reinterpret_cast<const char *>(&n) + f.offset, f.size);
    return fieldtext(buf);
}

// The note on a number whose stored value is not the text's own.
static std::string wrapnote(const std::string &text, fieldkind kind)
{
    long long own = strtoll(text.c_str(), nullptr, 10);
    int64_t stored = storednumber(text.c_str(), kind);
    if (own == stored)
        return "";
    return std::to_string(own) + " wraps modulo 65536 to " +
           std::to_string(stored);
}

// The verdict on config.dat: where it is and what its length gives.
static std::string configverdict(const bbs &b)
{
    off_t len = b.config.st.st_size, full = sizeof(inform);
    std::string said =
        "config.dat " + shownpath(b.config) + ": " + howmany(len, "byte");
    if (len < full)
        return said + ", shorter than its " + std::to_string(full) +
               ": renewguard reads the rest as zeros";
    if (len > full)
        return said + ": renewguard reads only the first " +
               std::to_string(full);
    return said + ", one whole record";
}

// Why a run would refuse the user base open as fd before its pass: the
// clock behind its last change, or the run lock held; "" for neither.
static std::string refusedrun(int fd)
{
    date today;
    std::string clock = readtoday(today) ? clockrefusal(fd, today) : "";
    return clock.empty() ? lockedby(fd, "it", true) : clock;
}

// The verdict on the user base: usable, and how many records it holds, or
// why renewguard, run by this user, could not open it for writing or
// would refuse it now.
static std::string baseverdict(const bbs &b)
{
    std::string said = "user base " + basewhere(b) + ": ";
    int fd = b.userbase.dir >= 0 ? openbase(b.userbase, false) : -1;
    std::string why = fd >= 0               ? unwritable(fd, b.userbase)
                      : b.userbase.dir >= 0 ? whynot(b.userbase, errno)
                                            : whynot(b.userbase, b.why);
    struct stat st;
    if (why.empty() && fstat(fd, &st) != 0)
        why = strerror(errno);
    std::string now = why.empty() ? refusedrun(fd) : "";
    if (fd >= 0)
        close(fd);
    if (!why.empty())
        return said + "not usable: " + why + wouldstop;
    if (!now.empty())
        return said + "not usable now: " + now + wouldstop;
    int64_t records = st.st_size / usersize;
    return said + "usable, " + howmany(records, "record") +
           piecenote(st.st_size - recordat(records));
}

// The field f of n as shown: its text, what renewguard stores from it, and
// a note where the two differ.
static std::vector<std::string> fieldrow(const bbs &b, const configfield &f)
{
    std::string text = textof(b.n, f), stored, note;
    if (isnumberfield(f)) {
        stored = std::to_string(storednumber(text.c_str(), f.gives->kind));
        note = wrapnote(text, f.gives->kind);
    } else if (isdatefield(f)) {
        USERS probe = {};
        setrenewal(probe, b.n);
        stored = dostext(ptext(probe.subdate));
        if (text.size() > sizeof probe.subdate.Date)
            note = "a subscription date holds only its first 8 characters";
    } else {
        stored = dostext(b.buf9);
    }
    return {f.name, dostext(text), stored, note};
}

// How many records of the user base of b each entry of l covers now,
// in l's order, and last how many no entry covers: one pass, one record
// held at a time. False when the user base cannot be read to its end.
static bool countlevels(const bbs &b, const levels &l,
                        std::vector<int64_t> &counts)
{
    counts.assign(l.entries.size() + 1, 0);
    int fd = b.userbase.dir >= 0 ? openbase(b.userbase, false) : -1;
    if (fd < 0)
        return false;
    userfile f;
    attachusers(f, fd);
    USERS users;
    inform renew;
    readresult r;
    while ((r = readuser(f, users)) == readfull) {
        const level *e = chooselevel(l, users.security, b.n, renew);
        counts[e == nullptr ? l.entries.size() : e - l.entries.data()]++;
    }
    close(fd);
    return r == readend;
}

// The entries of the levels file at where, with the users each covers
// now, as lines or as a table.
static std::string levelsreport(const bbs &b, const levels &l,
                                const std::string &where)
{
    size_t k = l.entries.size();
    std::vector<int64_t> counts;
    bool counted = countlevels(b, l, counts);
    std::vector<std::vector<std::string>> rows = {
        {"Entry", "Security", "Gives", "Users"}};
    std::string lines;
    for (size_t i = 0; i <= k; i++) {
        std::vector<std::string> row = {"none", "other", "config.dat's values",
                                        ""};
        if (i < k)
            row = {std::to_string(l.entries[i].number),
                   levelrange(l.entries[i]), levelgives(l.entries[i]), ""};
        row[3] = counted ? std::to_string(counts[i]) : "not counted";
        bool exempt = i < k && l.entries[i].exempt;
        lines +=
            (i >= k   ? "other levels get " + row[2]
             : exempt ? "entry " + row[0] + " security " + row[1] + " exempt"
                      : "entry " + row[0] + " security " + row[1] + " gives " +
                            row[2]) +
            ": " + (counted ? howmany(counts[i], "user") : "not counted") +
            "\n";
        rows.push_back(row);
    }
    return "levels " + where + ": " + std::to_string(k) +
           (k == 1 ? " entry" : " entries") +
           (counted ? ""
                    : "; the user base cannot be read, so no users are "
                      "counted") +
           "\n" + (toterminal() ? table(rows, {3}) : lines);
}

int configshow(const configopts &o)
{
    bbs b;
    levels l;
    std::string where, why;
    if (!enterfolder(o.dir))
        return statusfailed;
    levelsresult lr = readlevels(l, where, why);
    if (lr == levelsrefused)
        return fail("config show: " + why);
    bbsresult r = loadbbs(b);
    if (r == bbsnoconfig || r == bbsuntrusted)
        return readbbs("config show", b) ? 0 : statusfailed;
    if (r == bbsrefused)
        return emit("config.dat: not usable: " +
                    (b.config.refused.empty() ? configrefusal(b)
                                              : refusal(b.config)) +
                    wouldstop + "\n")
                   ? 0
                   : statusfailed;
    std::vector<std::vector<std::string>> rows = {
        {"Field", "Text", "Stored", "Note"}};
    std::string lines;
    for (const configfield &f : fields) {
        std::vector<std::string> row = fieldrow(b, f);
        lines += row[0] + " " + quoted(row[1]) +
                 (f.gives == nullptr ? " names " : " stores ") +
                 (isdatefield(f) ? quoted(row[2]) : row[2]) +
                 (row[3].empty() ? "" : " (" + row[3] + ")") + "\n";
        rows.push_back(row);
    }
    std::string verdicts = configverdict(b) + "\n" + baseverdict(b) + "\n" +
                           (lr == levelsread ? levelsreport(b, l, where) : "");
    bool ok = toterminal() ? emit(table(rows, {}) + "\n" + verdicts)
                           : emit(lines + verdicts);
    return ok ? 0 : statusfailed;
}

static bool isnumber(const std::string &v)
{
    size_t from = !v.empty() && (v[0] == '+' || v[0] == '-') ? 1 : 0;
    return v.size() > from &&
           v.find_first_not_of("0123456789", from) == std::string::npos;
}

// Why value does not fit field f; "" when it does.
static std::string misfit(const configfield &f, const std::string &v)
{
    if (v.size() >= f.size)
        return "at most " + std::to_string(f.size - 1) +
               " characters fit the field";
    if (isdatefield(f))
        return baddate(v);
    if (isnumberfield(f) && !isnumber(v))
        return "not a whole number";
    return "";
}

// The warning on a new subscription date that runs today would find
// expired; "" when none.
static std::string expirednote(const std::string &v)
{
    date d;
    if (!readtoday(d))
        return "";
    if (!isexpired(v.c_str(), aspass(d)))
        return "";
    return "the date is already expired today, so every run would renew the "
           "same users again";
}

// Checks every FIELD=VALUE and sets it in n. False, after reporting the
// first that does not fit, with nothing set that counts.
static bool assign(const std::vector<std::string> &words, inform &n,
                   std::vector<std::string> &warnings)
{
    for (const std::string &w : words) {
        size_t eq = w.find('=');
        const configfield *f =
            eq == std::string::npos ? nullptr : fieldnamed(w.substr(0, eq));
        if (f == nullptr) {
            fail("config set: " + hosttext(w) +
                 ": not FIELD=VALUE with one of the fields " + fieldnames());
            return false;
        }
        std::string v = w.substr(eq + 1), why = misfit(*f, v);
        if (!why.empty()) {
            fail("config set: " + hosttext(w) + ": " + why);
            return false;
        }
        char *p = reinterpret_cast<char *>(&n) + f->offset;
        memset(p, 0, f->size);
        memcpy(p, v.data(), v.size());
        std::string note = isdatefield(*f)     ? expirednote(v)
                           : isnumberfield(*f) ? wrapnote(v, f->gives->kind)
                                               : "";
        if (!note.empty())
            warnings.push_back(hosttext(w) + ": " + note);
    }
    return true;
}

// The bytes of config.dat at at, or none when it does not exist, and its
// status. False, after reporting it, when it cannot be read.
static bool readold(const located &at, std::string &bytes, struct stat &st)
{
    if (!at.exists)
        return true;
    int fd = openplain(at, O_RDONLY, true, st);
    int e = fd < 0 ? errno : 0;
    if (e == 0) {
        bytes.assign(static_cast<size_t>(st.st_size), '\0');
        ssize_t got = preadall(fd, bytes.data(), bytes.size(), 0);
        e = got == static_cast<ssize_t>(bytes.size()) ? 0
            : got >= 0                                ? EIO // it changed
                                                      : errno;
    }
    if (fd >= 0)
        close(fd);
    std::string kind = e == EINVAL ? notplain(st, true) : "";
    if (!kind.empty())
        fail("config set: " + shownpath(at) + " " + kind);
    else if (e != 0)
        fail("config set: " + shownpath(at) + ": " + strerror(e));
    return e == 0;
}

// Writes bytes in place of config.dat at at, with the mode, owner and
// group of st.
static bool writenew(const located &at, const std::string &bytes,
                     const struct stat &st)
{
    tempfile t;
    bool ok = opentemp(t, at.dir, at.name, st.st_mode & 07777);
    if (ok && (!writeall(t.fd, bytes.data(), bytes.size()) ||
               (at.exists && fchown(t.fd, st.st_uid, st.st_gid) != 0))) {
        droptemp(t);
        ok = false;
    }
    return ok && committemps({&t}, true);
}

// Where config.dat is or goes in the current folder; false, after
// reporting it, when a link on its way is refused.
static bool findconfig(located &at)
{
    if (locate(AT_FDCWD, "config.dat", at)) {
        warnambiguous(at);
        return true;
    }
    fail("config set: config.dat: " +
         (at.refused.empty() ? std::string(strerror(errno)) : refusal(at)));
    return false;
}

// Takes the run lock on the user base that n names, where there is one
// that a run could open, so that no run starts on it while config.dat
// changes; fds gets its descriptor.
static int lockbase(const inform &n, std::vector<int> &fds)
{
    located at;
    int fd = locate(AT_FDCWD, userspath(n), at) && at.exists
                 ? openbase(at, false)
                 : -1;
    int status = fd < 0 ? 0 : holdrun("config set", fd, shownpath(at), false);
    release(at);
    if (fd >= 0)
        fds.push_back(fd);
    return status;
}

static int setfields(const located &at, const std::vector<std::string> &words,
                     std::vector<int> &fds)
{
    std::string bytes;
    struct stat st = {};
    st.st_mode = 0644;
    if (!readold(at, bytes, st))
        return statusfailed;
    if (bytes.size() < sizeof(inform))
        bytes.resize(sizeof(inform), '\0'); // what loadconfig reads as empty
    inform n, old;
    memcpy(&n, bytes.data(), sizeof n);
    old = n;
    std::vector<std::string> warnings;
    if (!assign(words, n, warnings))
        return statusfailed;
    int status = lockbase(old, fds);
    if (status == 0 && userspath(n) != userspath(old))
        status = lockbase(n, fds);
    if (status != 0)
        return status;
    bytes.replace(0, sizeof n, reinterpret_cast<const char *>(&n), sizeof n);
    for (const std::string &w : warnings)
        warn(w);
    if (!writenew(at, bytes, st))
        return fail("config set: writing " + shownpath(at) + ": " +
                    strerror(errno));
    say("Wrote " + shownpath(at) + "\n");
    return 0;
}

int configset(const configopts &o)
{
    std::vector<std::string> words = o.words;
    std::string dir;
    if (!words.empty() && words[0].find('=') == std::string::npos) {
        dir = words[0];
        words.erase(words.begin());
    }
    if (words.empty())
        return fail("config set: give FIELD=VALUE; see guardtool config "
                    "--help");
    located at;
    if (!enterfolder(dir) || !findconfig(at))
        return statusfailed;
    std::vector<int> fds; // holding the run locks until config.dat is new
    int status = setfields(at, words, fds);
    for (int fd : fds)
        close(fd);
    release(at);
    return status;
}
