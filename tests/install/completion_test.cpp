// guardtool's bash completion: the commands and options of its manual
// page, folders where a DIR goes and files where a file goes.
#include "install/pages.h"

#include "expiry/renewalfields.h"
#include "guardtool/commandline.h"
#include "support/fixture.h"

#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

// Sources the completion script in a real bash, hands it a command line and compares the words it
// offers with an expected set. The expectations come from the manual page, from renewalfieldlist,
// or from a table of cases run in a scratch folder. Every test goes through completions(), whose
// result is a set, so the order of the offers and duplicates among them go unnoticed.
static const std::string guardtoolpage = DOC_DIR "/guardtool.1";

// What the completion offers for the words typed so far, the last one
// being completed, in folder dir.
static words completions(const std::string &dir,
                         const std::vector<std::string> &typed)
{
    // With bash -c the argument after the script becomes $0, so the typed words start at $1.
    // COMP_CWORD counts from zero: "guardtool", "config", "" makes three words and index 2, the
    // empty word being completed. As output() also catches standard error, a message from bash
    // would count as an offered word and fail the comparison.
    std::string script = "source '" COMPLETION_FILE "' || exit 1\n"
                         "COMP_WORDS=(\"$@\")\n"
                         "COMP_CWORD=$(($# - 1))\n"
                         "_guardtool\n"
                         "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "bash"};
    argv.insert(argv.end(), typed.begin(), typed.end());
    words offered;
    std::istringstream in(output(dir, argv));
    std::string line;
    while (std::getline(in, line)) {
        // For an empty COMPREPLY printf still writes one empty line; skipping it makes "no offers"
        // the empty set.
        if (!line.empty())
            offered.insert(line);
    }
    return offered;
}

TEST(completion, offersthecommandsandoptionsofthepage)
{
    std::string page = readfile(guardtoolpage);
    std::vector<std::string> commands = pagecommands(page);
    EXPECT_EQ(completions(".", {"guardtool", ""}), firstwords(commands));
    EXPECT_EQ(completions(".", {"guardtool", "-"}),
              pageoptions(page, "OPTIONS"));
    EXPECT_EQ(completions(".", {"guardtool", "config", ""}),
              (words{"set", "show"}));
    for (const std::string &c : commands) {
        SCOPED_TRACE(c);
        std::vector<std::string> typed = {"guardtool"};
        // A title such as "config show" has to arrive as two typed words, as a shell would split
        // it.
        std::istringstream in(c);
        for (std::string w; in >> w;)
            typed.push_back(w);
        typed.push_back("-");
        words want = pageoptions(page, c);
        // The page tags these two in its OPTIONS section, while pageoptions(page, c) reads the
        // command's own part alone.
        want.insert({"-h", "--help"});
        EXPECT_EQ(completions(".", typed), want);
    }
}

// Whether the completion takes the word after option as its value.
static bool takesvalue(const std::string &option)
{
    std::string script = "source '" COMPLETION_FILE "' || exit 1\n"
                         "_guardtool_takesvalue \"$1\" && echo yes\n";
    return output(".", {"/bin/bash", "-c", script, "bash", option}) == "yes\n";
}

// Each command offers the options its table declares, takes the word
// after each that takes a value as that value, and offers the one word
// an option takes.
TEST(completion, offerstheoptionsofthetables)
{
    for (const declared &d : declaredcommands()) {
        SCOPED_TRACE(d.name);
        std::vector<std::string> typed = {"guardtool"};
        std::istringstream in(d.name);
        for (std::string w; in >> w;)
            typed.push_back(w);
        words want = {"-h", "--help"};
        want.insert(d.flags.begin(), d.flags.end());
        want.insert(d.valued.begin(), d.valued.end());
        typed.push_back("-");
        EXPECT_EQ(completions(".", typed), want);
        for (const std::string &o : d.valued)
            EXPECT_TRUE(takesvalue(o)) << o;
        for (const std::string &o : d.flags)
            EXPECT_FALSE(takesvalue(o)) << o;
        for (const std::string &w : d.words) {
            typed.back() = w.substr(0, w.find(' '));
            typed.push_back("");
            EXPECT_EQ(completions(".", typed),
                      words{w.substr(w.find(' ') + 1)});
            typed.pop_back();
        }
    }
}

// config set offers each field of config.dat: those of the renewal
// fields, and path.
TEST(completion, offersthefieldsofconfigdat)
{
    words want = {"path="};
    for (const renewalfield &f : renewalfieldlist)
        want.insert(std::string(f.config) + "=");
    EXPECT_EQ(completions(".", {"guardtool", "config", "set", ""}), want);
    // A DIR typed before the fields must not change what is offered.
    EXPECT_EQ(completions(".", {"guardtool", "config", "set", "bbs", ""}),
              want);
}

TEST(completion, offersfoldersforDIRandfileswhereafilegoes)
{
    scratch s;
    ASSERT_EQ(mkdir((s.dir + "/bbs").c_str(), 0755), 0);
    writefile(s.dir + "/users.bbs.20250101-021500.bak", "");
    const words folders = {"bbs"};
    const words both = {"bbs", "users.bbs.20250101-021500.bak"};
    // Bash by default splits words at "=", so --log= followed by the cursor arrives as "--log",
    // "=", "". Cases with a separate "=" cover that form. An empty offered set demands that
    // nothing at all is offered, not even the folder.
    struct {
        std::vector<std::string> typed;
        words offered;
    } cases[] = {
        {{"guardtool", "pre"}, {"preview"}},
        {{"guardtool", "run", "--e"}, {"--exempt", "--exempt-security"}},
        {{"guardtool", "preview", ""}, folders},
        {{"guardtool", "run", "b"}, folders},
        {{"guardtool", "run", "bbs", ""}, {}},     // one DIR at most
        {{"guardtool", "run", "--keep", ""}, {}},  // a number
        {{"guardtool", "run", "--log", ""}, both}, // a file
        {{"guardtool", "run", "--log", "=", ""}, both},
        {{"guardtool", "expiring", "--within", "7", ""}, folders},
        {{"guardtool", "expiring", "--within", "=", "7", ""}, folders},
        {{"guardtool", "expiring", "--by", ""}, {"month"}},
        {{"guardtool", "expiring", "--by", "=", "m"}, {"month"}},
        {{"guardtool", "expiring", "--by", "month", ""}, folders},
        {{"guardtool", "expiring", "--months", ""}, {}}, // a number
        {{"guardtool", "restore", ""}, folders},
        {{"guardtool", "restore", "bbs", ""}, both}, // the BACKUP
        {{"guardtool", "undo", ""}, folders},
        {{"guardtool", "undo", "--run", ""}, both}, // a run record
        {{"guardtool", "undo", "--backup", "=", ""}, both},
        {{"guardtool", "diff", ""}, both},
        {{"guardtool", "diff", "a", "b", ""}, {}},
        {{"guardtool", "sample", ""}, folders},
        {{"guardtool", "config", "show", ""}, folders},
        {{"guardtool", "config", "set", "ed"}, {"edate="}},
        {{"guardtool", "config", "set", "x=1", "b"}, {}},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const std::string &w : c.typed)
            line += w + " ";
        SCOPED_TRACE(line);
        EXPECT_EQ(completions(s.dir, c.typed), c.offered);
    }
}
