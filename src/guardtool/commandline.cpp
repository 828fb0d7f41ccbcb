/*
 * Turns guardtool's arguments into one filled options struct and runs the command that takes it.
 * readcommandline registers the subcommands with CLI11, binding their options to fields of a
 * commandline that the caller owns, and then parses. A callback merely records which command was
 * read; nothing runs until docommand hands the matching struct to its function. Value checks leave
 * their own wording in the shared refused string, and parse prefers that to CLI11's message when
 * it reports an error. The commandline must outlive the parse, since the checks and callbacks hold
 * references into it.
 */
#include "guardtool/commandline.h"

#include "engine/run.h"
#include "expiry/expiry.h"
#include "guardtool/output.h"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

// CLI11 prints this text as it stands and composes nothing from the registered options, so an
// option added or changed in an add... function has to be written here by hand too.
static const char usage[] =
    "usage: guardtool COMMAND [ARGUMENTS]\n"
    "       guardtool -h | --help | --version\n"
    "The operator's companion to renewguard, run beside it on the BBS.\n"
    "\n"
    "  run [DIR] [--keep N] [--no-backup] [--log FILE] [--quiet] [--json]\n"
    "      [--exempt LIST] [--exempt-security N]\n"
    "                  the nightly job: back up, renew, log, keep N backups\n"
    "  preview [DIR] [--date YYYY-MM-DD] [--json] [--exempt LIST]\n"
    "      [--exempt-security N]\n"
    "                  who the next run would renew, and with what; writes\n"
    "                  nothing\n"
    "  expiring [DIR] --within DAYS [--date YYYY-MM-DD] [--json]\n"
    "      [--exempt LIST] [--exempt-security N]\n"
    "                  who is current but runs out within DAYS days\n"
    "  expiring [DIR] --by month [--months N] [--date YYYY-MM-DD] [--json]\n"
    "      [--exempt LIST] [--exempt-security N]\n"
    "                  how many run out in each of the next N months\n"
    "  backup [DIR]    copy the user base beside itself, named by the time\n"
    "  restore [DIR] [BACKUP] [--force] [--in-place] [--even-if-open]\n"
    "                  put the newest (or the named) backup back\n"
    "  undo [DIR] [--run FILE | --backup FILE] [--dry-run] [--json]\n"
    "      [--log FILE]\n"
    "                  take back the newest run's renewals, keeping every\n"
    "                  write made since\n"
    "  diff OLD NEW [--json]\n"
    "                  the records and fields in which two user bases differ\n"
    "  config show [DIR]\n"
    "  config set [DIR] FIELD=VALUE ...\n"
    "                  read or write config.dat\n"
    "  sample DIR [--users N] [--seed S] [--date YYYY-MM-DD]\n"
    "                  write a sample BBS folder\n"
    "\n"
    "DIR is the folder that holds config.dat, the current one by default.\n"
    "guardtool COMMAND --help tells more; an option's value may follow it\n"
    "or be joined to it with '=' (--date=2025-01-01). Exit status: 0 done,\n"
    "2 an error, 75 busy (a run is at work on the user base: try again),\n"
    "129, 130, 143 stopped by a hang-up, Ctrl-C or kill; run, undo,\n"
    "preview, expiring and diff give 1 as their --help says.\n";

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

// Makes text the whole of sub's --help.
static void helptext(CLI::App *sub, const std::string &text)
{
    // The text is captured by value because the formatter runs during a later help request, when a
    // string built for the call, like the joined one in addconfig, is gone.
    sub->formatter_fn([text](const CLI::App *, std::string,
                             CLI::AppFormatMode) { return text; });
}

// A whole number from lo to hi; the message names the range.
static CLI::Validator wholenumber(unsigned long lo, unsigned long hi)
{
    std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    auto check = [lo, hi, range](std::string &s) -> std::string {
        // Parsing as unsigned makes from_chars refuse any sign, so "-1" is reported as not a whole
        // number and does not wrap to a huge one.
        unsigned long v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be used up, so "7x" fails. Overflow is let through to the next test:
        // a string of thirty digits is a whole number, only out of range, and is reported as such.
        if (s.empty() || end != s.data() + s.size() ||
            (ec != std::errc() && ec != std::errc::result_out_of_range))
            return hosttext(s) + " is not a whole number from " + range;
        if (ec == std::errc::result_out_of_range || v < lo || v > hi)
            return hosttext(s) + " is out of range: give " + range;
        return "";
    };
    return CLI::Validator(check, "N");
}

// A day given as YYYY-MM-DD, from 1900 on.
static CLI::Validator calendarday()
{
    auto check = [](std::string &s) -> std::string {
        // The parsed day is dropped: this only checks, and the option keeps the text for the
        // command to read.
        date d;
        dateresult r = parsedate(s, d);
        if (s.empty())
            return "an empty value is not a day in the form YYYY-MM-DD";
        if (r == datebadform)
            return hosttext(s) + " is not in the form YYYY-MM-DD";
        if (r == datenotinyear)
            return hosttext(s) + " is not a calendar date";
        return r == datebefore1900 ? hosttext(s) + " is before 1900" : "";
    };
    return CLI::Validator(check, "YYYY-MM-DD");
}

// The one unit expiring --by takes.
static CLI::Validator monthonly()
{
    auto check = [](std::string &s) -> std::string {
        return s == "month" ? ""
                            : hosttext(s) + " is not a unit it takes: "
                                            "give month";
    };
    return CLI::Validator(check, "month");
}

// Checks each value of opt with v. What v refuses is kept in refused,
// the option's name first: guardtool's words, not CLI11's.
static CLI::Option *checked(CLI::Option *opt, const CLI::Validator &v,
                            std::string &refused)
{
    std::string name = opt->get_name();
    // v and name are copied into the check, which outlives this call; refused is held by reference
    // and must live until parsing ends. Only the first refusal is kept. Returning the text as well
    // is what makes CLI11 raise a ValidationError, on which ourwords looks at refused.
    auto check = [v, name, &refused](std::string &s) {
        std::string why = v(s);
        if (!why.empty() && refused.empty())
            refused = name + ": " + why;
        return why;
    };
    return opt->check(CLI::Validator(check, v.get_description()));
}

// A flag: given, or not; never given a value, as in --json=yes.
static void addflag(CLI::App *sub, const std::string &name, bool &flag,
                    std::string &refused)
{
    // CLI11 hands a flag given alone, or as --json=true, over as "true"
    auto check = [name, &refused](std::string &s) {
        if (s == "true")
            return std::string();
        if (refused.empty())
            refused = name + " takes no value";
        return name + " takes no value";
    };
    sub->add_flag(name, flag)->check(CLI::Validator(check, ""));
}

// The bound string stays empty when --date is absent, which the options structs take as today;
// that is why calendarday refuses an explicit empty value.
static void adddate(CLI::App *sub, std::string &day, std::string &refused)
{
    checked(sub->add_option("--date", day), calendarday(), refused);
}

// A file named on the command line: never the empty text.
static CLI::Validator nonempty()
{
    // In the options structs an empty name means the option was not given: no log, or the newest
    // run. Without this check "--log=" would pass for no --log at all.
    return CLI::Validator(
        [](std::string &s) {
            return s.empty() ? std::string("an empty value is no file")
                             : std::string();
        },
        "FILE");
}

// A list of record numbers and ranges, such as 0,5-9, into e.
static CLI::Validator exemptlist(exemptions &e)
{
    // This check also does the work: it fills e while testing the text. The ranges are cleared
    // first because parseexempt appends, so a check that runs again does not add to an earlier
    // list.
    auto check = [&e](std::string &s) -> std::string {
        std::string why;
        e.ranges.clear();
        return parseexempt(s, e, why) ? "" : hosttext(s) + ": " + why;
    };
    return CLI::Validator(check, "LIST");
}

// --exempt LIST and --exempt-security N, as preview, expiring and run take
// them.
static void addexempt(CLI::App *sub, commandline &c, exemptions &e)
{
    // c.exempt only gives CLI11 a string to bind; the ranges go to e, which belongs to the one
    // command. The commands can share the string because at most one subcommand is accepted.
    checked(sub->add_option("--exempt", c.exempt), exemptlist(e), c.refused);
    checked(sub->add_option("--exempt-security", e.security),
            wholenumber(0, 65535), c.refused);
}

// The pattern the other add... functions follow: o refers into c, so CLI11 writes values straight
// into the struct, and the callback records the choice without running anything. Defaults set in
// the struct stand for options not given.
static void addpreview(CLI::App &app, commandline &c)
{
    previewopts &o = c.preview;
    CLI::App *sub = app.add_subcommand("preview");
    helptext(sub, previewusage);
    sub->add_option("DIR", o.dir);
    adddate(sub, o.day, c.refused);
    addflag(sub, "--json", o.json, c.refused);
    addexempt(sub, c, o.exempt);
    sub->callback([&c] { c.chosen = commandpreview; });
}

static void addexpiring(CLI::App &app, commandline &c)
{
    expiringopts &o = c.expiring;
    CLI::App *sub = app.add_subcommand("expiring");
    helptext(sub, expiringusage);
    sub->add_option("DIR", o.dir);
    // The range starts at 1 because 0 in o.within means that --within was not given, which
    // expiringeither relies on.
    checked(sub->add_option("--within", o.within), wholenumber(1, maxwithin),
            c.refused);
    CLI::Option *by =
        checked(sub->add_option("--by", o.by), monthonly(), c.refused);
    // o.months has a default of 12, so the struct cannot show whether --months was given. The
    // dependence on --by therefore has to be declared here, where CLI11 still knows.
    checked(sub->add_option("--months", o.months), wholenumber(1, maxmonths),
            c.refused)
        ->needs(by);
    adddate(sub, o.day, c.refused);
    addflag(sub, "--json", o.json, c.refused);
    addexempt(sub, c, o.exempt);
    sub->callback([&c] { c.chosen = commandexpiring; });
}

static void addbackup(CLI::App &app, commandline &c)
{
    backupopts &o = c.backup;
    CLI::App *sub = app.add_subcommand("backup");
    helptext(sub, backupusage);
    sub->add_option("DIR", o.dir);
    sub->callback([&c] { c.chosen = commandbackup; });
}

static void addrestore(CLI::App &app, commandline &c)
{
    restoreopts &o = c.restore;
    CLI::App *sub = app.add_subcommand("restore");
    helptext(sub, restoreusage);
    sub->add_option("DIR", o.dir);
    // Positionals fill in the order they are added: a single word is DIR, so naming a backup means
    // giving DIR before it.
    sub->add_option("BACKUP", o.backup);
    addflag(sub, "--force", o.force, c.refused);
    addflag(sub, "--in-place", o.inplace, c.refused);
    addflag(sub, "--even-if-open", o.evenifopen, c.refused);
    sub->callback([&c] { c.chosen = commandrestore; });
}

static void adddiff(CLI::App &app, commandline &c)
{
    diffopts &o = c.diff;
    CLI::App *sub = app.add_subcommand("diff");
    helptext(sub, diffusage);
    sub->add_option("OLD", o.old)->required();
    sub->add_option("NEW", o.now)->required();
    addflag(sub, "--json", o.json, c.refused);
    sub->callback([&c] { c.chosen = commanddiff; });
}

static void addconfig(CLI::App &app, commandline &c)
{
    CLI::App *sub = app.add_subcommand("config");
    helptext(sub, std::string(configshowusage) + "\n" + configsetusage);
    // Allowing no subcommand lets a bare "config" parse, so that runcommand can answer it with a
    // message of its own.
    sub->require_subcommand(0, 1);
    // CLI11 runs this callback after that of show or set when one was read. Without the test it
    // would put commandconfig over their choice.
    sub->callback([sub, &c] {
        if (sub->get_subcommands().empty())
            c.chosen = commandconfig;
    });
    CLI::App *s = sub->add_subcommand("show");
    helptext(s, configshowusage);
    s->add_option("DIR", c.configshow.dir);
    s->callback([&c] { c.chosen = commandconfigshow; });
    s = sub->add_subcommand("set");
    helptext(s, configsetusage);
    // The words include the optional folder. configset takes the first word as DIR when it has no
    // '=': "config set bbs upn=7" arrives as "bbs" and "upn=7".
    s->add_option("FIELD=VALUE", c.configset.words)->required();
    s->callback([&c] { c.chosen = commandconfigset; });
}

static void addsample(CLI::App &app, commandline &c)
{
    sampleopts &o = c.sample;
    CLI::App *sub = app.add_subcommand("sample");
    helptext(sub, sampleusage);
    sub->add_option("DIR", o.dir)->required();
    checked(sub->add_option("--users", o.users), wholenumber(0, maxsample),
            c.refused);
    checked(sub->add_option("--seed", o.seed), wholenumber(0, 4294967295),
            c.refused);
    adddate(sub, o.day, c.refused);
    sub->callback([&c] { c.chosen = commandsample; });
}

static void addrun(CLI::App &app, commandline &c)
{
    runopts &o = c.run;
    CLI::App *sub = app.add_subcommand("run");
    helptext(sub, runusage);
    sub->add_option("DIR", o.dir);
    // 0 is within the range because runopts takes it as keeping all backups.
    checked(sub->add_option("--keep", o.keep), wholenumber(0, 100000),
            c.refused);
    addflag(sub, "--no-backup", o.nobackup, c.refused);
    checked(sub->add_option("--log", o.log), nonempty(), c.refused);
    addflag(sub, "--quiet", o.quiet, c.refused);
    addflag(sub, "--json", o.json, c.refused);
    addexempt(sub, c, o.exempt);
    sub->callback([&c] { c.chosen = commandrun; });
}

static void addundo(CLI::App &app, commandline &c)
{
    undoopts &o = c.undo;
    CLI::App *sub = app.add_subcommand("undo");
    helptext(sub, undousage);
    sub->add_option("DIR", o.dir);
    CLI::Option *run =
        checked(sub->add_option("--run", o.run), nonempty(), c.refused);
    // CLI11 records an exclusion on both options, so declaring it once refuses the pair in
    // whichever order they are given.
    checked(sub->add_option("--backup", o.backup), nonempty(), c.refused)
        ->excludes(run);
    addflag(sub, "--dry-run", o.dryrun, c.refused);
    addflag(sub, "--json", o.json, c.refused);
    checked(sub->add_option("--log", o.log), nonempty(), c.refused);
    sub->callback([&c] { c.chosen = commandundo; });
}

// CLI11's message as a sentence of ours: "--date needs a value" for
// "--date: 1 required YYYY-MM-DD missing", no capital to begin.
static std::string plain(std::string what)
{
    // For "--date: 1 required YYYY-MM-DD missing" the colon is at 6, which leaves "--date". The
    // size test keeps the subtraction of 8, the length of " missing", from wrapping below zero.
    size_t colon = what.find(": 1 required ");
    if (colon != std::string::npos && what.size() > 8 &&
        what.compare(what.size() - 8, 8, " missing") == 0)
        return what.substr(0, colon) + " needs a value";
    // The second letter must be lower case, so a message that begins with a name in capitals, such
    // as DIR, keeps it.
    if (what.size() > 1 && what[0] >= 'A' && what[0] <= 'Z' && what[1] >= 'a' &&
        what[1] <= 'z')
        what[0] = static_cast<char>(what[0] - 'A' + 'a');
    return what;
}

// The subcommand that was being read, as "preview" or "config set".
static std::string chosen(const CLI::App &app)
{
    std::string name;
    // Without a filter get_subcommands gives the subcommands that were read. For "config set" the
    // walk goes from app to config to set, adding a name at each step; it gives "" when no command
    // was read.
    for (const CLI::App *a = &app; !a->get_subcommands().empty();) {
        a = a->get_subcommands().front();
        name += (name.empty() ? "" : " ") + a->get_name();
    }
    return name;
}

// The filter that accepts everything makes CLI11 list the registered subcommands. Without it the
// list holds just those already parsed, and this is asked before parsing.
static bool known(CLI::App &app, const std::string &word)
{
    for (const CLI::App *sub :
         app.get_subcommands([](CLI::App *) { return true; })) {
        if (sub->get_name() == word)
            return true;
    }
    return false;
}

// What CLI11 says of arguments no one took, with them in the order they
// were given (CLI11 2.1 names them backwards).
static std::string unexpected(const CLI::App &app)
{
    const CLI::App *a = &app;
    while (!a->get_subcommands().empty())
        a = a->get_subcommands().front();
    // remaining() covers one level only, so the innermost subcommand is asked first and app only
    // when that has nothing left over.
    std::vector<std::string> rest = a->remaining();
    if (rest.empty())
        rest = app.remaining();
    std::string s = rest.size() == 1
                        ? "the following argument was not expected:"
                        : "the following arguments were not expected:";
    for (const std::string &r : rest)
        s += " " + hosttext(r);
    return s;
}

// The requirement of app or the subcommand it read that the command line
// did not meet, said as guardtool says it: "NEW is required", "--months
// requires --by", "--run excludes --backup"; "" when none is found.
static std::string unmet(const CLI::App &app)
{
    // The loop has no condition of its own: the test at its foot returns at the innermost
    // subcommand, so front() is never called on an empty list.
    for (const CLI::App *a = &app;; a = a->get_subcommands().front()) {
        for (const CLI::Option *opt : a->get_options()) {
            std::string name = opt->get_name();
            if (opt->get_required() && opt->count() == 0)
                return name + " is required";
            for (const CLI::Option *n : opt->get_needs()) {
                // Options are compared by how often they were given: --months counted once with
                // --by at 0 yields "--months requires --by".
                if (opt->count() > 0 && n->count() == 0)
                    return name + " requires " + n->get_name();
            }
            for (const CLI::Option *x : opt->get_excludes()) {
                if (opt->count() > 0 && x->count() > 0)
                    return name + " excludes " + x->get_name();
            }
        }
        if (a->get_subcommands().empty())
            return "";
    }
}

// What a parse error says, in guardtool's words: the arguments no one
// took, the value a check refused (refused), or the requirement not met;
// else CLI11's message made a sentence of ours.
static std::string ourwords(const CLI::App &app, const CLI::ParseError &e,
                            const std::string &refused)
{
    // The caught reference is to the base class, so the casts find the actual kind of error. When
    // refused is empty or unmet finds nothing, the message falls back to CLI11's own, reworded by
    // plain.
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr)
        return unexpected(app);
    if (dynamic_cast<const CLI::ValidationError *>(&e) != nullptr &&
        !refused.empty())
        return refused;
    bool requirement =
        dynamic_cast<const CLI::RequiredError *>(&e) != nullptr ||
        dynamic_cast<const CLI::RequiresError *>(&e) != nullptr ||
        dynamic_cast<const CLI::ExcludesError *>(&e) != nullptr;
    std::string why = requirement ? unmet(app) : "";
    return why.empty() ? plain(e.what()) : why;
}

// Reads the command line into c through app. Usage errors, said with what
// was being read, give status 2.
static int parse(CLI::App &app, int argc, char **argv, commandline &c)
{
    addflag(&app, "--version", c.version, c.refused);
    std::string first = argc > 1 ? argv[1] : "";
    // Tested before parsing so that a mistyped command is called unknown, not an unexpected
    // argument. A word that starts with a dash is left to CLI11 as an option.
    if (!first.empty() && first[0] != '-' && !known(app, first))
        return fail("unknown command " + hosttext(first) +
                    "; see guardtool --help");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        return emit(app.help()) ? 0 : statusfailed;
    } catch (const CLI::ParseError &e) {
        std::string sub = chosen(app);
        if (sub.empty() && app.get_subcommands().empty() && argc <= 1)
            return fail("give a command; see guardtool --help");
        // With a subcommand read, the message takes the form "diff: NEW is required; see guardtool
        // diff --help"; with none, both mentions of it drop out.
        return fail((sub.empty() ? "" : sub + ": ") +
                    ourwords(app, e, c.refused) + "; see guardtool " +
                    (sub.empty() ? "" : sub + " ") + "--help");
    }
    return -1;
}

// The subcommands must be registered before parse, which looks the first word up among them. app
// ends with this call, and what was read lives on in c alone.
int readcommandline(int argc, char **argv, commandline &c)
{
    CLI::App app("guardtool", "guardtool");
    helptext(&app, usage);
    // Zero is allowed so that --version can stand alone; a missing command is left for docommand
    // to report.
    app.require_subcommand(0, 1);
    addpreview(app, c);
    addexpiring(app, c);
    addbackup(app, c);
    addrestore(app, c);
    adddiff(app, c);
    addconfig(app, c);
    addsample(app, c);
    addrun(app, c);
    addundo(app, c);
    return parse(app, argc, argv, c);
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
    int status = runcommand(c);
    // Looked at before the missing command, so that "guardtool --version" on its own is not
    // answered with a request for a command.
    if (c.version)
        return emit("guardtool " GUARDTOOL_VERSION "\n") ? 0 : statusfailed;
    if (c.chosen == commandnone)
        return fail("give a command; see guardtool --help");
    return status;
}

// c is declared here because parsing fills it and docommand reads it afterwards. Exit statuses are
// zero or more, so the -1 from readcommandline can only mean that there is work to do.
int runguardtool(int argc, char **argv)
{
    commandline c;
    int status = readcommandline(argc, argv, c);
    return status >= 0 ? status : docommand(c);
}
