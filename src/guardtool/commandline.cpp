#include "guardtool/commandline.h"

#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/output.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <getopt.h>
#include <string>
#include <vector>

static const char usagehead[] =
    "usage: guardtool COMMAND [ARGUMENTS]\n"
    "       guardtool -h | --help | --version\n"
    "The operator's companion to renewguard, run beside it on the BBS.\n"
    "\n";
static const char usagetail[] =
    "\n"
    "DIR is the folder that holds config.dat, the current one by default.\n"
    "guardtool COMMAND --help tells more; an option's value may follow it\n"
    "or be joined to it with '=' (--date=2025-01-01). Exit status: 0 done,\n"
    "2 an error, 75 busy (a run is at work on the user base: try again),\n"
    "129, 130, 143 stopped by a hang-up, Ctrl-C or kill;\n";

// The exit statuses of each command, in one place: every command gives 0
// done, statusfailed and 128 + the signal that stopped it (a hang-up,
// Ctrl-C, kill); these say which give 1, as their --help says, and which
// statusbusy. Each --help ends with its command's, and a test holds the
// --help and the man page to them.
struct givenstatuses {
    const char *name;
    bool one, busy;
};
static const givenstatuses given[] = {
    {"run", true, true},         {"preview", true, false},
    {"expiring", true, false},   {"backup", false, true},
    {"restore", false, true},    {"undo", true, true},
    {"diff", true, false},       {"config show", false, false},
    {"config set", false, true}, {"sample", false, false},
};

static std::vector<int> statusesof(const std::string &name)
{
    std::vector<int> s = {0, statusfailed, 128 + SIGHUP, 128 + SIGINT,
                          128 + SIGTERM};
    for (const givenstatuses &g : given) {
        if (name != g.name)
            continue;
        if (g.one)
            s.push_back(1);
        if (g.busy)
            s.push_back(statusbusy);
    }
    std::sort(s.begin(), s.end());
    return s;
}

constexpr size_t synopsiswidth = 71; // the longest line of a synopsis
constexpr size_t aboutcolumn = 18;   // where guardtool --help tells what
                                     // a command does
// getopt_long's code for row i of a table: past every byte and 'h'
constexpr int firstrow = 256;

// A record number at the start of s, moved past; false, with why saying
// so, when there is none or it is out of range.
static bool number(const char *&s, const char *end, int64_t &v,
                   std::string &why)
{
    // from_chars skips no blanks and takes no plus sign, so " 5" and "+5" stop at the first
    // character and end as a malformed list.
    auto [p, ec] = std::from_chars(s, end, v);
    if (ec == std::errc::result_out_of_range) {
        // On overflow p stands past the digits while s is still at their start, so the message can
        // quote the whole number, such as 99999999999999999999.
        why = std::string(s, p) +
              " is out of range: a record number is from 0 to " +
              std::to_string(INT64_MAX);
        return false;
    }
    // from_chars does accept a minus sign for a signed type: "-5" parses as -5 and is turned away
    // by v < 0.
    if (ec != std::errc() || p == s || v < 0) {
        why = "not a list of record numbers and ranges such as 0,5-9";
        return false;
    }
    s = p;
    return true;
}

bool parseexempt(const std::string &list, exemptions &e, std::string &why)
{
    const char *s = list.data(), *end = s + list.size();
    while (s < end) {
        int64_t first, last;
        if (!number(s, end, first, why))
            return false;
        last = first;
        bool range = s < end && *s == '-';
        // The increment steps over the dash, and happens only when there is one. The next
        // character must be a digit, because number would take a second dash as a minus sign:
        // "5--3" and "5-" both stop here, with a message about the range.
        if (range && (++s == end || *s < '0' || *s > '9')) {
            why = "a range needs its last record, as in 5-9";
            return false;
        }
        if (range && !number(s, end, last, why))
            return false;
        if (last < first) {
            why = "the range " + std::to_string(first) + "-" +
                  std::to_string(last) + " runs backwards";
            return false;
        }
        e.ranges.push_back({first, last});
        // After an item comes the end, or a comma with something behind it. "5," is refused here;
        // in "5,,6" the second comma gets past this test and is refused by number on the next
        // turn.
        if (s < end && (*s != ',' || s + 1 == end)) {
            why = "not a list of record numbers and ranges such as 0,5-9";
            return false;
        }
        if (s < end)
            s++;
    }
    // An empty list never enters the loop, so it is caught here, provided the caller started with
    // no ranges.
    if (e.ranges.empty()) {
        why = "give record numbers and ranges such as 0,5-9";
        return false;
    }
    return true;
}

// A whole number from lo to hi into v; why not, naming the range.
static std::string wholenumber(const std::string &s, unsigned long lo,
                               unsigned long hi, unsigned long &v)
{
    std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || end != s.data() + s.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range))
        return hosttext(s) + " is not a whole number from " + range;
    if (ec == std::errc::result_out_of_range || v < lo || v > hi)
        return hosttext(s) + " is out of range: give " + range;
    return "";
}

// Why s is no day given as YYYY-MM-DD from 1900 on; "" when it is one.
static std::string calendarday(const std::string &s)
{
    date d;
    dateresult r = parsedate(s, d);
    if (s.empty())
        return "an empty value is not a day in the form YYYY-MM-DD";
    if (r == datebadform)
        return hosttext(s) + " is not in the form YYYY-MM-DD";
    if (r == datenotinyear)
        return hosttext(s) + " is not a calendar date";
    return r == datebefore1900 ? hosttext(s) + " is before 1900" : "";
}

// Puts value s of option r into o; why it is refused, else "".
template <class O>
static std::string store(const optionrow<O> &r, const std::string &s, O &o)
{
    unsigned long n = 0;
    std::string why;
    switch (r.kind) {
    case optionflag:
        o.*r.flag = true;
        return "";
    case optionfile:
        why = s.empty() ? "an empty value is no file" : "";
        break;
    case optionday:
        why = calendarday(s);
        break;
    case optionword:
        if (s != r.value)
            why = hosttext(s) + " is not a unit it takes: give " + r.value;
        break;
    case optionnumber:
        why = wholenumber(s, r.lo, r.hi, n);
        if (why.empty())
            o.*r.number = n;
        return why;
    case optionlist:
        (o.*r.exempt).ranges.clear();
        return parseexempt(s, o.*r.exempt, why) ? "" : hosttext(s) + ": " + why;
    case optionlevel:
        why = wholenumber(s, r.lo, r.hi, n);
        if (why.empty())
            (o.*r.exempt).security = static_cast<int32_t>(n);
        return why;
    }
    if (why.empty())
        o.*r.text = s;
    return why;
}

// What reading a command's arguments came to.
struct reading {
    std::vector<std::string> operands;
    std::vector<int> given; // how often each row of the table was
    std::string refused;    // the first thing refused, in our words
    bool help = false;
};

static void refuse(reading &g, const std::string &why)
{
    if (g.refused.empty())
        g.refused = why;
}

static std::string notexpected(const std::vector<std::string> &words)
{
    std::string s = words.size() == 1
                        ? "the following argument was not expected:"
                        : "the following arguments were not expected:";
    for (const std::string &w : words)
        s.append(" ").append(hosttext(w));
    return s;
}

// An option as it was written, the part before any '=': "--dry" for an
// abbreviation, "-x" for an unknown letter.
static std::string written(const char *word)
{
    std::string w = word;
    return w.rfind("--", 0) == 0 ? w.substr(0, w.find('=')) : w;
}

// False for an abbreviation ("--dry" for "--dry-run"), which getopt_long
// takes and guardtool refuses: a script's words keep their meaning when
// an option is added beside the one they abbreviate.
static bool wholename(const char *word, const char *name)
{
    return strncmp(word, "--", 2) != 0 || written(word) == name;
}

// The long options of table t for getopt_long; a flag (--help too) takes
// an optional value only so that --json=yes is told, not taken.
template <class O>
static std::vector<struct option> longoptions(const commandtable<O> &t)
{
    std::vector<struct option> l;
    for (size_t i = 0; i < t.options.size(); i++) {
        const optionrow<O> &r = t.options[i];
        l.push_back(
            {r.name + 2,
             r.kind == optionflag ? optional_argument : required_argument,
             nullptr, firstrow + static_cast<int>(i)});
    }
    l.push_back({"help", optional_argument, nullptr, 'h'});
    l.push_back({nullptr, 0, nullptr, 0});
    return l;
}

// Takes what getopt_long gave as k for the word argv[at] of t into o.
template <class O>
static void take(const commandtable<O> &t, int k, char **argv, int at,
                 reading &g, O &o)
{
    if (k == 1) {
        g.operands.push_back(optarg);
        return;
    }
    if (k == ':' && optopt >= firstrow) {
        refuse(g, std::string(t.options[optopt - firstrow].name) +
                      " needs a value");
        return;
    }
    const optionrow<O> *r = k >= firstrow ? &t.options[k - firstrow] : nullptr;
    if (k == '?' || k == ':' || !wholename(argv[at], r ? r->name : "--help")) {
        refuse(g, notexpected({written(argv[at])}));
        return;
    }
    if (r == nullptr && optarg != nullptr)
        return refuse(g, "--help takes no value");
    if (r == nullptr) {
        g.help = true;
        return;
    }
    std::string name = r->name;
    bool again = g.given[k - firstrow]++ > 0; // a flag given twice is given
    std::string why;
    if (r->kind == optionflag && optarg != nullptr)
        why = name + " takes no value";
    else if (r->kind != optionflag && again)
        why = name + " is given more than once";
    else if (r->kind != optionflag && *optarg == '\0' &&
             strchr(argv[at], '=') != nullptr)
        why = name + " needs a value"; // --date=, as --date alone
    std::string bad = why.empty() ? store(*r, optarg ? optarg : "", o) : "";
    if (!bad.empty())
        why = name + ": " + bad;
    if (!why.empty())
        refuse(g, why);
}

// Puts the operands read into t's operands of o, in order; refuses what is
// missing or left over.
template <class O>
static void placeoperands(const commandtable<O> &t, reading &g, O &o)
{
    size_t next = 0;
    for (const operandrow<O> &p : t.operands) {
        if (p.required && next == g.operands.size())
            return refuse(g, std::string(p.name) + " is required");
        for (; p.rest != nullptr && next < g.operands.size(); next++)
            (o.*p.rest).push_back(g.operands[next]);
        if (p.one != nullptr && next < g.operands.size())
            o.*p.one = g.operands[next++];
    }
    if (next < g.operands.size())
        refuse(g, notexpected(
                      {g.operands.begin() + static_cast<std::ptrdiff_t>(next),
                       g.operands.end()}));
}

// Refuses an option given without the one it needs, or beside the one it
// excludes.
template <class O> static void checkrules(const commandtable<O> &t, reading &g)
{
    for (size_t i = 0; i < t.options.size(); i++) {
        const optionrow<O> &r = t.options[i];
        for (size_t j = 0; g.given[i] > 0 && j < t.options.size(); j++) {
            const char *other = t.options[j].name;
            bool there = g.given[j] > 0;
            if (r.needs != nullptr && strcmp(r.needs, other) == 0 && !there)
                refuse(g, std::string(r.name) + " requires " + other);
            if (r.excludes != nullptr && strcmp(r.excludes, other) == 0 &&
                there)
                refuse(g, std::string(other) + " excludes " + r.name);
        }
    }
}

// Reads the arguments of command t, argv[0] its own name, into o. -1 when
// the command is to run; else the exit status once its help is told (0)
// or what is refused is reported (2). help: --help came before its name.
template <class O>
static int readcommand(const commandtable<O> &t, const std::string &helptext,
                       bool help, int argc, char **argv, O &o)
{
    std::vector<struct option> l = longoptions(t);
    reading g;
    g.help = help;
    g.given.assign(t.options.size(), 0);
    optind = 0; // starts getopt_long afresh
    opterr = 0;
    for (;;) {
        int at = optind > 0 ? optind : 1;
        // '-': options and operands in any order, whatever POSIXLY_CORRECT
        // says; ':': a missing value told apart from an unknown option
        int k = getopt_long(argc, argv, "-:h", l.data(), nullptr);
        if (k == -1)
            break;
        take(t, k, argv, at, g, o);
    }
    for (; optind < argc; optind++)
        g.operands.push_back(argv[optind]); // after "--"
    if (!g.help && g.refused.empty())
        placeoperands(t, g, o);
    if (!g.help && g.refused.empty())
        checkrules(t, g);
    if (g.help)
        return emit(helptext) ? 0 : statusfailed;
    if (g.refused.empty())
        return -1;
    std::string name = t.name;
    return fail(name + ": " + g.refused + "; see guardtool " + name +
                " --help");
}

// Form f of t (1 for the first) as the words of its synopsis.
template <class O>
static std::vector<std::string> synopsiswords(const commandtable<O> &t, int f)
{
    std::vector<std::string> w;
    for (const operandrow<O> &p : t.operands) {
        std::string name = p.name;
        w.push_back(p.shown ? p.shown : p.required ? name : "[" + name + "]");
    }
    for (const optionrow<O> &r : t.options) {
        if (r.form != 0 && r.form != f)
            continue;
        std::string s = r.name;
        if (r.value != nullptr)
            s += std::string(" ") + r.value;
        if (r.excludes != nullptr && !w.empty())
            w.back().insert(w.back().size() - 1, " | " + s);
        else
            w.push_back(r.needed ? s : "[" + s + "]");
    }
    return w;
}

// What table t declares: its forms (as many as its rows name, at least
// one), what each does, and its options by kind.
template <class O> static declared declare(const commandtable<O> &t)
{
    declared d;
    d.name = t.name;
    int forms = 1;
    for (const optionrow<O> &r : t.options)
        forms = std::max(forms, r.form);
    for (int f = 1; f <= forms; f++) {
        d.forms.push_back(synopsiswords(t, f));
        d.about.push_back(t.about[f - 1] ? t.about[f - 1] : "");
    }
    for (const optionrow<O> &r : t.options) {
        (r.kind == optionflag ? d.flags : d.valued).push_back(r.name);
        if (r.kind == optionword)
            d.words.push_back(std::string(r.name) + " " + r.value);
    }
    d.statuses = statusesof(d.name);
    return d;
}

std::vector<declared> declaredcommands()
{
    return {declare(runtable),       declare(previewtable),
            declare(expiringtable),  declare(backuptable),
            declare(restoretable),   declare(undotable),
            declare(difftable),      declare(configshowtable),
            declare(configsettable), declare(sampletable)};
}

// The words w after lead, each line at most synopsiswidth long, each line
// after the first indented by indent.
static std::string wrapped(const std::string &lead,
                           const std::vector<std::string> &w, size_t indent)
{
    std::string s = lead;
    size_t line = lead.size();
    for (const std::string &word : w) {
        if (line + 1 + word.size() > synopsiswidth) {
            s.append("\n").append(indent, ' ').append(word);
            line = indent + word.size();
        } else {
            s += " " + word;
            line += 1 + word.size();
        }
    }
    return s;
}

// The --help of d: its synopsis in each form, then its usage.
static std::string helpof(const declared &d, const char *usage)
{
    std::string s;
    for (size_t f = 0; f < d.forms.size(); f++) {
        std::string lead = (f == 0 ? "usage: guardtool " : "       guardtool ");
        lead += d.name;
        s.append(wrapped(lead, d.forms[f], lead.size() + 1)).append("\n");
    }
    return s + usage;
}

template <class O> static std::string helpof(const commandtable<O> &t)
{
    return helpof(declare(t), t.usage);
}

// The commands that give 1, in the order of guardtool --help: "run,
// preview, ... and diff".
static std::string givingone()
{
    std::vector<std::string> names;
    for (const declared &d : declaredcommands()) {
        if (std::find(d.statuses.begin(), d.statuses.end(), 1) !=
            d.statuses.end())
            names.push_back(d.name);
    }
    std::string s;
    for (size_t i = 0; i < names.size(); i++)
        s += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    return s;
}

// guardtool --help: each command's synopsis with what it does beside it,
// or under it where the synopsis is too long.
static std::string usage()
{
    std::string s = usagehead;
    for (const declared &d : declaredcommands()) {
        for (size_t f = 0; f < d.forms.size(); f++) {
            std::string line =
                wrapped(std::string("  ").append(d.name), d.forms[f], 6);
            size_t last = line.size() - (line.rfind('\n') + 1);
            s += line;
            if (d.about[f].empty()) {
                s += "\n";
                continue;
            }
            std::string pad(aboutcolumn, ' ');
            s += last + 2 <= aboutcolumn ? pad.substr(last) : "\n" + pad;
            for (char ch : d.about[f])
                s += ch == '\n' ? "\n" + pad : std::string(1, ch);
            s += "\n";
        }
    }
    std::vector<std::string> one = {"give",  "1",      "as",
                                    "their", "--help", "says."};
    return s + usagetail + wrapped(givingone(), one, 0) + "\n";
}

struct namedcommand {
    const char *name;
    command is;
};
static const namedcommand commands[] = {
    {"run", commandrun},           {"preview", commandpreview},
    {"expiring", commandexpiring}, {"backup", commandbackup},
    {"restore", commandrestore},   {"undo", commandundo},
    {"diff", commanddiff},         {"config", commandconfig},
    {"sample", commandsample},
};

static command commandnamed(const char *word)
{
    for (const namedcommand &n : commands) {
        if (strcmp(n.name, word) == 0)
            return n.is;
    }
    return commandnone;
}

// config with no show or set: nothing but --help is taken.
static const commandtable<configopts> configtable = {
    "config", {}, {}, {}, nullptr};

// Reads command t as readcommand does, with its own help.
template <class O>
static int readtable(const commandtable<O> &t, bool help, int argc, char **argv,
                     O &o)
{
    return readcommand(t, helpof(t), help, argc, argv, o);
}

// Reads the arguments of command k, argv[0] its name, into c.
static int readof(command k, bool help, int argc, char **argv, commandline &c)
{
    switch (k) {
    case commandrun:
        return readtable(runtable, help, argc, argv, c.run);
    case commandpreview:
        return readtable(previewtable, help, argc, argv, c.preview);
    case commandexpiring:
        return readtable(expiringtable, help, argc, argv, c.expiring);
    case commandbackup:
        return readtable(backuptable, help, argc, argv, c.backup);
    case commandrestore:
        return readtable(restoretable, help, argc, argv, c.restore);
    case commandundo:
        return readtable(undotable, help, argc, argv, c.undo);
    case commanddiff:
        return readtable(difftable, help, argc, argv, c.diff);
    case commandconfig:
        return readcommand(configtable,
                           helpof(configshowtable) + "\n" +
                               helpof(configsettable),
                           help, argc, argv, c.configshow);
    case commandconfigshow:
        return readtable(configshowtable, help, argc, argv, c.configshow);
    case commandconfigset:
        return readtable(configsettable, help, argc, argv, c.configset);
    case commandsample:
        return readtable(sampletable, help, argc, argv, c.sample);
    case commandnone:
        break;
    }
    return statusfailed;
}

// Reads command k, argv[0] its name, and its arguments into c: config
// show and config set by the word after config.
static int readchosen(command k, bool help, int argc, char **argv,
                      commandline &c)
{
    if (k == commandconfig && argc > 1 && strcmp(argv[1], "show") == 0)
        k = commandconfigshow;
    if (k == commandconfig && argc > 1 && strcmp(argv[1], "set") == 0)
        k = commandconfigset;
    if (k == commandconfigshow || k == commandconfigset) {
        argc--;
        argv++;
    }
    int status = readof(k, help, argc, argv, c);
    if (status < 0)
        c.chosen = k;
    return status;
}

// Reads guardtool's own options, those before the command: -h, --help
// and --version. Gives the status of what it reports, else -1 with optind
// at the command.
static int readown(int argc, char **argv, bool &help, bool &version)
{
    static const struct option own[] = {
        {"help", optional_argument, nullptr, 'h'},
        {"version", optional_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    reading g;
    optind = 0;
    opterr = 0;
    for (;;) {
        int at = optind > 0 ? optind : 1;
        // '+': the first operand is the command, and ends guardtool's own
        int k = getopt_long(argc, argv, "+:h", own, nullptr);
        if (k == -1)
            break;
        const char *name = k == 'v' ? "--version" : "--help";
        if (k == '?' || !wholename(argv[at], name))
            refuse(g, notexpected({written(argv[at])}));
        else if (optarg != nullptr)
            refuse(g, std::string(name) + " takes no value");
        else
            (k == 'v' ? version : help) = true;
    }
    if (!g.refused.empty() && !help)
        return fail(g.refused + "; see guardtool --help");
    return -1;
}

int readcommandline(int argc, char **argv, commandline &c)
{
    bool help = false, version = false;
    int status = readown(argc, argv, help, version);
    if (status >= 0)
        return status;
    // a version beside a command is refused, not taken for either: given
    // in a nightly job's line, it would silently run nothing, or more
    if (version && !help && optind < argc)
        return fail("--version takes no command or argument; see guardtool "
                    "--help");
    command k = optind < argc ? commandnamed(argv[optind]) : commandnone;
    if (k != commandnone)
        return readchosen(k, help, argc - optind, argv + optind, c);
    if (help)
        return emit(usage()) ? 0 : statusfailed;
    if (version) {
        c.version = true;
        return -1;
    }
    if (optind == argc)
        return fail("give a command; see guardtool --help");
    return fail("unknown command " + hosttext(argv[optind]) +
                "; see guardtool --help");
}

// expiring: either the list or the forecast.
static int expiringeither(const expiringopts &o)
{
    // The two sides are equal when neither or both were given. With --within 30 and --by month
    // both are false, and the nonzero o.within adds ", not both"; with neither, both are true and
    // the addition is left out.
    if ((o.within == 0) == o.by.empty())
        return fail("expiring: give --within DAYS or --by month" +
                    std::string(o.within ? ", not both" : "") +
                    "; see guardtool expiring --help");
    return expiring(o);
}

// Runs the command c names; 0 for none.
static int runcommand(const commandline &c)
{
    switch (c.chosen) {
    // No command is not an error at this point, because --version may have been asked for;
    // docommand decides.
    case commandnone:
        return 0;
    case commandrun:
        return runjob(c.run);
    case commandpreview:
        return preview(c.preview);
    case commandexpiring:
        return expiringeither(c.expiring);
    case commandbackup:
        return backup(c.backup);
    case commandrestore:
        return restore(c.restore);
    case commandundo:
        return undo(c.undo);
    case commanddiff:
        return diff(c.diff);
    case commandconfig:
        return fail("config: give show or set; see guardtool config --help");
    case commandconfigshow:
        return configshow(c.configshow);
    case commandconfigset:
        return configset(c.configset);
    case commandsample:
        return sample(c.sample);
    }
    return statusfailed;
}

int docommand(const commandline &c)
{
    if (c.version)
        return emit("guardtool " GUARDTOOL_VERSION "\n") ? 0 : statusfailed;
    if (c.chosen == commandnone)
        return fail("give a command; see guardtool --help");
    return runcommand(c);
}

// c is declared here because parsing fills it and docommand reads it afterwards. Exit statuses are
// zero or more, so the -1 from readcommandline can only mean that there is work to do.
int runguardtool(int argc, char **argv)
{
    commandline c;
    int status = readcommandline(argc, argv, c);
    return status >= 0 ? status : docommand(c);
}
