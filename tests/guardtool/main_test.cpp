// The command line as a whole: help, version and commands it does not know.
#include "guardtool/tool.h"

// The cases run in the scratch folder as it stands, with no user base set up, so help must work
// with no BBS there. "config set" is in the table beside "config" because it is a command of two
// words with a usage of its own.
TEST_F(tooltest, everycommandtellsitsusage)
{
    struct {
        std::vector<std::string> args;
        // Only the start of the output is pinned, so the text below the usage line can change
        // without touching this table.
        const char *start;
    } cases[] = {
        {{"--help"}, "usage: guardtool COMMAND"},
        {{"run", "--help"}, "usage: guardtool run [DIR] [--keep N]"},
        {{"preview", "--help"}, "usage: guardtool preview [DIR]"},
        {{"expiring", "-h"}, "usage: guardtool expiring [DIR] --within"},
        {{"backup", "--help"}, "usage: guardtool backup [DIR]"},
        {{"restore", "--help"}, "usage: guardtool restore [DIR] [BACKUP]"},
        {{"undo", "-h"}, "usage: guardtool undo [DIR] [--run FILE | --backup"},
        {{"diff", "--help"}, "usage: guardtool diff OLD NEW"},
        {{"config", "--help"}, "usage: guardtool config show [DIR]"},
        {{"config", "set", "--help"}, "usage: guardtool config set [DIR]"},
        {{"sample", "--help"}, "usage: guardtool sample DIR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 can match only at index 0, which makes it a prefix test: any other
        // output gives npos. The output is printed on failure.
        EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    // Nothing was put in the folder beforehand, so an empty listing shows that no command began
    // its work, not even sample, which otherwise makes a folder.
    EXPECT_EQ(listing(s.dir), std::vector<std::string>{});
}

// A synopsis is made from the command's table: each form on lines of its
// own wrapped under the command, options that exclude each other in one
// pair of brackets; guardtool --help tells beside a short one what the
// command does, under a long one.
TEST_F(tooltest, tellsthesynopsisofeachform)
{
    // Continuation lines are indented to the column after the command name: "usage: guardtool
    // expiring " is 7 + 10 + 9 = 26 characters, so 26 spaces, and for undo 7 + 10 + 5 = 22. A
    // second form starts after 7 spaces, under the first "guardtool". The closing words, such as
    // "Takes back", pin that the description follows the synopsis directly.
    struct {
        std::vector<std::string> args;
        std::string synopsis;
    } cases[] = {
        {{"expiring", "--help"},
         "usage: guardtool expiring [DIR] --within DAYS [--date YYYY-MM-DD]\n"
         "                          [--json] [--exempt LIST]\n"
         "                          [--exempt-security N]\n"
         "       guardtool expiring [DIR] --by month [--months N]\n"
         "                          [--date YYYY-MM-DD] [--json] [--exempt "
         "LIST]\n"
         "                          [--exempt-security N]\n"
         "Lists every user"},
        {{"undo", "--help"},
         "usage: guardtool undo [DIR] [--run FILE | --backup FILE] "
         "[--dry-run]\n"
         "                      [--json] [--log FILE]\n"
         "Takes back"},
        {{"--help"},
         "  backup [DIR]    copy the user base beside itself, named by the "
         "time\n"
         "  restore [DIR] [BACKUP] [--force] [--in-place] [--even-if-open]\n"
         "                  put the newest (or the named) backup back\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, 0);
        // The text is sought anywhere, not just at the start, because the lines for backup and
        // restore stand inside the list that guardtool --help prints.
        EXPECT_NE(r.out.find(c.synopsis), std::string::npos) << r.out;
    }
}

TEST_F(tooltest, tellsitsversion)
{
    // The whole output is compared, so a new version number has to be entered here too.
    toolresult r = tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "guardtool 1.0.0\n");
}

// --help is answered before anything else is read or done, wherever it
// stands; --version goes alone, since beside a command it would either
// run the command or silently not run it.
TEST_F(tooltest, answershelpbeforeanythingandversionalone)
{
    // Ann's credit has run out, so a run that was carried out in spite of --help would renew her
    // and show in the comparison of users.bbs at the end.
    setup({makeuser("Ann", "01-01-24")});
    std::string users = readfile(path("users.bbs"));
    // The plain form gives the expected text, so the cases below need not repeat it. They surround
    // --help with things that would be refused without it, such as a surplus operand or --bogus.
    std::string runhelp = tool({"run", "--help"}).out;
    struct {
        std::vector<std::string> args;
        std::string out;
    } answered[] = {
        {{"--help", "run"}, runhelp},
        {{"run", "--keep", "x", "--help"}, runhelp},
        {{"run", "a", "b", "--bogus", "-h"}, runhelp},
        {{"--version", "--help", "run"}, runhelp},
    };
    for (const auto &c : answered) {
        SCOPED_TRACE(c.args.back());
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The first element spells out its type because the loop deduces the list's element type from
    // it; bare nested braces alone would not compile.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--version", "run"},
          {"--version", "diff", "users.bbs", "users.bbs"},
          {"--version", "x"}}) {
        SCOPED_TRACE(args[1]);
        expectrefused(tool(args), "guardtool: --version takes no command or "
                                  "argument; see guardtool --help\n");
    }
    // after a command, it is an option the command does not know
    for (std::vector<std::string> args :
         {std::vector<std::string>{"run", "--version"},
          {"undo", "--version"},
          {"diff", "users.bbs", "users.bbs", "--version"}}) {
        SCOPED_TRACE(args[0]);
        toolresult r = tool(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Only the prefix with the command's name and the mention of --version are checked, so the
        // wording between them stays free.
        EXPECT_EQ(r.err.rfind("guardtool: " + args[0] + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("--version"), std::string::npos) << r.err;
    }
    EXPECT_EQ(readfile(path("users.bbs")), users);
    // The two files are those that setup wrote: neither a backup nor a log has joined them.
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
}

TEST_F(tooltest, reportsanoutputitcannotwrite)
{
    // /dev/full opens like any file and fails each write with ENOSPC, so the error appears only
    // when the output is really written. Output as short as this may sit in a buffer until it is
    // flushed, and a failure at that point must be reported too.
    o.outfile = "/dev/full";
    expectrefused(tool({"--version"}), "guardtool: writing standard output: " +
                                           errtext(ENOSPC) + "\n");
}

TEST_F(tooltest, refuseswhatitdoesnotknow)
{
    // Each message ends with the help nearest to the mistake: "config list" points to guardtool
    // config --help, "config set" to guardtool config set --help. The two huge --users values, of
    // 11 and 30 digits, must give the same range message, so a number too long for any integer
    // type is not taken for a malformed one. "--keep=" followed by 3 shows that an empty joined
    // value does not take the next argument instead.
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "guardtool: give a command; see guardtool --help\n"},
        {{"renew"}, "guardtool: unknown command renew; see guardtool --help\n"},
        {{"preview", "--dry"},
         "guardtool: preview: the following argument was not expected: "
         "--dry; see guardtool preview --help\n"},
        {{"preview", "--date"},
         "guardtool: preview: --date needs a value; see guardtool preview "
         "--help\n"},
        {{"preview", "--date", ""},
         "guardtool: preview: --date: an empty value is not a day in the "
         "form YYYY-MM-DD; see guardtool preview --help\n"},
        {{"preview", "--json=yes"},
         "guardtool: preview: --json takes no value; see guardtool preview "
         "--help\n"},
        {{"backup", "--force"},
         "guardtool: backup: the following argument was not expected: "
         "--force; see guardtool backup --help\n"},
        {{"diff", "a"},
         "guardtool: diff: NEW is required; see guardtool diff --help\n"},
        {{"config"},
         "guardtool: config: give show or set; see guardtool config "
         "--help\n"},
        {{"config", "list"},
         "guardtool: config: the following argument was not expected: "
         "list; see guardtool config --help\n"},
        {{"sample", "x", "--users", "99999999999"},
         "guardtool: sample: --users: 99999999999 is out of range: give 0 "
         "to 10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--users", "123456789012345678901234567890"},
         "guardtool: sample: --users: 123456789012345678901234567890 is out "
         "of range: give 0 to 10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--users=-5"},
         "guardtool: sample: --users: -5 is not a whole number from 0 to "
         "10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--date", "2025-02-30"},
         "guardtool: sample: --date: 2025-02-30 is not a calendar date; see "
         "guardtool sample --help\n"},
        {{"sample", "x", "--date=2025-1-1"},
         "guardtool: sample: --date: 2025-1-1 is not in the form "
         "YYYY-MM-DD; see guardtool sample --help\n"},
        {{"sample", "x", "--date", "1899-12-31"},
         "guardtool: sample: --date: 1899-12-31 is before 1900; see "
         "guardtool sample --help\n"},
        {{"run", "x", "a", "b"},
         "guardtool: run: the following arguments were not expected: a b; "
         "see guardtool run --help\n"},
        {{"run", "--exempt", "1,"},
         "guardtool: run: --exempt: 1,: not a list of record numbers and "
         "ranges such as 0,5-9; see guardtool run --help\n"},
        {{"undo", "--dry"}, // an abbreviation is no option
         "guardtool: undo: the following argument was not expected: "
         "--dry; see guardtool undo --help\n"},
        {{"--vers"},
         "guardtool: the following argument was not expected: --vers; see "
         "guardtool --help\n"},
        {{"run", "--help=x"},
         "guardtool: run: --help takes no value; see guardtool run --help\n"},
        {{"--version=1"},
         "guardtool: --version takes no value; see guardtool --help\n"},
        {{"run", "--keep=", "3"},
         "guardtool: run: --keep needs a value; see guardtool run --help\n"},
        {{"run", "--log", ""},
         "guardtool: run: --log: an empty value is no file; see guardtool "
         "run --help\n"},
        {{"preview", "--date", "2024-01-01", "--json", "--date=2024-01-02"},
         "guardtool: preview: --date is given more than once; see guardtool "
         "preview --help\n"},
        {{"expiring", "--months", "3"},
         "guardtool: expiring: --months requires --by; see guardtool "
         "expiring --help\n"},
        {{"expiring", "--within", "3", "--by", "week"},
         "guardtool: expiring: --by: week is not a unit it takes: give "
         "month; see guardtool expiring --help\n"},
        {{"undo", "--backup", "b", "--run", "r"},
         "guardtool: undo: --run excludes --backup; see guardtool undo "
         "--help\n"},
        {{"config", "show", "--json"},
         "guardtool: config show: the following argument was not expected: "
         "--json; see guardtool config show --help\n"},
        {{"config", "set"},
         "guardtool: config set: FIELD=VALUE is required; see guardtool "
         "config set --help\n"},
    };
    for (const auto &c : cases) {
        // The message labels the case, since the first one has no arguments and args[0] would not
        // exist.
        SCOPED_TRACE(c.err);
        expectrefused(tool(c.args), c.err);
    }
    // Several cases name a folder x for sample; it must not be made when another argument is
    // refused.
    EXPECT_EQ(listing(s.dir), std::vector<std::string>{});
}

// -h is --help, and a value joined with '=' is the value that follows.
TEST_F(tooltest, takesargumentsasauserwritesthem)
{
    toolresult a = tool({"preview", "-h"}), b = tool({"preview", "--help"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, b.out);
    // Ann's credit ends on the very day given as --date. The check for "1 would renew" is needed
    // beside the comparison, since two previews that both ignored the date would also be equal.
    setup({makeuser("Ann", "06-16-24")});
    a = tool({"preview", "--date=2024-06-16"});
    b = tool({"preview", "--date", "2024-06-16"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out.find("1 would renew"), std::string::npos) << a.out;
}

// Options and operands go in any order, also where POSIXLY_CORRECT asks
// the options first, and "--" ends the options.
TEST_F(tooltest, takesoptionsandoperandsinanyorder)
{
    // With this variable set, getopt-style parsing stops at the first operand, so everything after
    // "new" would be read as operands.
    o.env = {"POSIXLY_CORRECT=1"};
    toolresult r = tool(
        {"sample", "--users", "3", "new", "--seed=2", "--date", "2024-06-15"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(path("new")),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
    // The same seed, date and number of users are given in another order, and after "--" the name
    // --new is a folder, not an option.
    r = tool({"sample", "--date", "2024-06-15", "--users", "3", "--seed", "2",
              "--", "--new"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The same three values must give the same bytes. Comparing inside EXPECT_TRUE keeps a failure
    // from printing two binary files.
    EXPECT_TRUE(readfile(path("new/users.bbs")) ==
                readfile(path("--new/users.bbs")));
}

// Runs script with sh in the scratch folder, guardtool as $0.
static toolresult shell(runoptions o, const std::string &script,
                        const std::vector<std::string> &args)
{
    // sh -c takes the first argument after the script as $0 and the rest as $1 onwards, so a
    // script can run "$0" "$@" without quoting anything itself. The options come by value, which
    // leaves the fixture's own unchanged.
    o.args = {"-c", script, GUARDTOOL_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return runwitherr("/bin/sh", o);
}

// A reader that goes away ends a subcommand that only reads, quietly and
// with the status it would have given.
TEST_F(tooltest, areaderthatgoesawayendsareaderquietly)
{
    // So many expired users make preview print far more than the one line that head takes.
    std::vector<USERS> recs(3000, makeuser("Ann", "01-01-24"));
    recs[0] = makeuser("Sysop", "12-31-29"); // no warning
    setup(recs);
    writefile(path("old"), readfile(path("users.bbs")));
    renew();
    setup(recs);
    // The status of a pipeline is that of its last command, here head, so the script writes
    // guardtool's own to a file. Death by SIGPIPE would show there as 128 + 13 = 141 instead of 0.
    toolresult r =
        shell(o, "{ \"$0\" \"$@\"; echo $? >status; } | head -1", {"preview"});
    EXPECT_EQ(r.out.rfind("record 1 \"Ann\": credit", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readfile(path("status")), "0\n");
    writefile(path("new"), userbytes({makeuser("Bo", "01-01-24")}));
    struct {
        std::vector<std::string> args;
        // The status belongs to the command's result, not to its output: old equals users.bbs and
        // gives 0, while old and new differ and give 1.
        const char *status;
    } cases[] = {
        {{"preview", "--json"}, "0\n"},
        {{"diff", "old", "users.bbs"}, "0\n"},
        {{"diff", "old", "new"}, "1\n"},
        {{"expiring", "--within", "3660"}, "0\n"},
        {{"config", "show"}, "0\n"},
        {{"--help"}, "0\n"},
    };
    // Opening a FIFO only for writing waits for a reader, so descriptor 4 is opened for both ways
    // first and closed once 5 is open. The first write then fails for certain, even for output as
    // short as that of config show, which a pipe to head could take in whole before head ends.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        // a FIFO whose one reader has gone before the command starts
        r = shell(o,
                  "f=$(mktemp -u) && mkfifo \"$f\" || exit; "
                  "exec 4<>\"$f\" 5>\"$f\" 4<&-; rm \"$f\"; "
                  "\"$0\" \"$@\" >&5 5>&-; echo $? >status",
                  c.args);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(readfile(path("status")), c.status);
    }
}

// A subcommand that changes files is done when its files are: output it
// cannot write changes nothing, and a closed standard output takes none of
// its files' bytes.
TEST_F(tooltest, awriterisdonewhenitsfilesare)
{
    setup({makeuser("Ann", "01-01-24")});
    std::string users = readfile(path("users.bbs"));
    // The cases share one folder and their order matters: each undo takes back the run before it.
    // exec puts guardtool in the shell's place, so the status checked is its own. With >&-
    // descriptor 1 is free, and the next file opened could get it and receive the printed text.
    struct {
        std::vector<std::string> args;
        const char *script;
        bool renewed = false; // users.bbs renewed after it, else as it was
    } cases[] = {
        {{"backup"}, "exec \"$0\" \"$@\" >&-"},
        {{"backup"}, "exec \"$0\" \"$@\" >/dev/full 2>/dev/full"},
        {{"restore", "--force"}, "exec \"$0\" \"$@\" >&- 2>&-"},
        {{"config", "set", "group=7"}, "exec \"$0\" \"$@\" >/dev/full"},
        {{"sample", "new"}, "exec \"$0\" \"$@\" >&-"},
        {{"run"}, "exec \"$0\" \"$@\" >&-", true},
        {{"undo"}, "exec \"$0\" \"$@\" >/dev/full 2>/dev/full"},
        {{"run", "--json"}, "exec \"$0\" \"$@\" >/dev/full 2>&-", true},
        {{"undo", "--json"}, "exec \"$0\" \"$@\" >&- 2>&-"},
    };
    std::string renewed = userbytes({renewedas(makeuser("Ann", "01-01-24"))});
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + c.args[0]);
        toolresult r = shell(o, c.script, c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The base is compared after every command, so a stray byte of output in it fails at the
        // command that wrote it.
        EXPECT_EQ(readfile(path("users.bbs")), c.renewed ? renewed : users);
    }
    // Two backups bear the same second: the later one takes the suffix -1 instead of replacing the
    // first, and both hold the base as it was before any renewal.
    EXPECT_EQ(readfile(path("users.bbs.20240615-120000.bak")), users);
    EXPECT_EQ(readfile(path("users.bbs.20240615-120000-1.bak")), users);
    EXPECT_EQ(listing(path("new")),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
}
