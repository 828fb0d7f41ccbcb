// The manual pages lint clean and say what the programs' --help says about
// their commands and options.
#include "install/pages.h"

#include "guardtool/commandline.h"

#include "support/fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <iterator>

static const std::string renewguardpage = DOC_DIR "/renewguard.1";
static const std::string guardtoolpage = DOC_DIR "/guardtool.1";
static const std::string levelspage = DOC_DIR "/guardtool.toml.5";
static const std::string unitspage = DOC_DIR "/renewguard@.service.8";

// The words of a that b lacks.
static words without(const words &a, const words &b)
{
    words out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(),
                        std::inserter(out, out.end()));
    return out;
}

static std::string listed(const words &w)
{
    std::string s;
    for (const std::string &x : w)
        s += " " + x;
    return s.empty() ? " (none)" : s;
}

// Passes when help and page name the same words; else says which side
// lacks which, by their names.
static ::testing::AssertionResult agree(const words &help, const words &page,
                                        const char *helpis = "--help",
                                        const char *pageis = "the page")
{
    if (help == page)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "only in " << helpis << ":" << listed(without(help, page))
           << "\nonly in " << pageis << ":" << listed(without(page, help));
}

static bool onpath(const std::string &program)
{
    return !output(".", {"/bin/sh", "-c", "command -v " + program}).empty();
}

TEST(helpandpages, readsusageinbothforms)
{
    // a hand-written usage and the one a command line library prints
    const char *plain = "usage: guardtool COMMAND [ARGUMENTS]\n"
                        "  preview [DIR] [--date YYYY-MM-DD] [--json]\n"
                        "                  who would renew (-1, read-only)\n"
                        "  config show [DIR]\n"
                        "guardtool COMMAND --help tells more.\n";
    const char *library = "Usage: guardtool [OPTIONS] SUBCOMMAND\n\n"
                          "Options:\n"
                          "  -h,--help                   Print this help\n"
                          "  --keep INT:INT in [0 - 1000]\n"
                          "  --log=FILE                  Append to FILE\n"
                          "Positionals:\n"
                          "  DIR TEXT                    the folder\n"
                          "Subcommands:\n"
                          "  run                         the nightly job\n";
    EXPECT_EQ(optionsin(plain), (words{"--date", "--help", "--json"}));
    EXPECT_EQ(helpcommands(plain), (words{"config", "preview"}));
    EXPECT_EQ(optionsin(library), (words{"--help", "--keep", "--log", "-h"}));
    EXPECT_EQ(helpcommands(library), words{"run"});
    EXPECT_EQ(optionsin("renewguard --help | -h | -? | /?"),
              (words{"--help", "-?", "-h", "/?"}));
}

TEST(manpages, lintclean)
{
    bool mandoc = onpath("mandoc");
    for (const std::string &page :
         {renewguardpage, guardtoolpage, levelspage, unitspage}) {
        SCOPED_TRACE(page);
        EXPECT_EQ(output(".", {"groff", "-man", "-ww", "-z", page}), "");
        if (mandoc) {
            EXPECT_EQ(output(".", {"mandoc", "-T", "lint", page}), "");
        }
    }
    if (!mandoc)
        GTEST_SKIP() << "mandoc is not installed: only groff linted the pages";
}

TEST(helpandpages, renewguardoptions)
{
    // in a folder of its own: a renewguard that took --help for a run
    // would find nothing to renew there
    scratch s;
    std::string help = output(s.dir, {RENEWGUARD_BIN, "--help"});
    EXPECT_TRUE(agree(optionsin(help),
                      pageoptions(readfile(renewguardpage), "OPTIONS")))
        << help;
}

TEST(helpandpages, guardtoolcommands)
{
    std::string help = output(".", {GUARDTOOL_BIN, "--help"});
    EXPECT_TRUE(agree(helpcommands(help),
                      firstwords(pagecommands(readfile(guardtoolpage)))))
        << help;
}

TEST(helpandpages, guardtooloptions)
{
    // the usage of every command may stand in guardtool --help
    std::string page = readfile(guardtoolpage);
    words common = pageoptions(page, "OPTIONS"), every = common;
    for (const std::string &c : pagecommands(page)) {
        words w = pageoptions(page, c);
        every.insert(w.begin(), w.end());
    }
    std::string help = output(".", {GUARDTOOL_BIN, "--help"});
    EXPECT_EQ(without(common, optionsin(help)), words{})
        << "in the page's OPTIONS, not in guardtool --help:\n"
        << help;
    EXPECT_EQ(without(optionsin(help), every), words{})
        << "in guardtool --help, nowhere in the page:\n"
        << help;
}

// The page's synopses are those the commands' tables make, in the order
// of guardtool --help, and then guardtool's own.
TEST(helpandpages, synopsesarethoseofthetables)
{
    std::vector<std::string> want;
    for (const declared &d : declaredcommands()) {
        for (const std::vector<std::string> &form : d.forms) {
            std::string s = "guardtool " + d.name;
            for (const std::string &w : form)
                s += " " + w;
            want.push_back(s);
        }
    }
    want.push_back("guardtool [-h|--help|--version]");
    EXPECT_EQ(pagesynopses(readfile(guardtoolpage)), want);
}

// renewguard's --help ends with the exit statuses its page gives.
TEST(helpandpages, renewguardexitstatuses)
{
    scratch s; // as for renewguardoptions
    std::string help = output(s.dir, {RENEWGUARD_BIN, "--help"});
    EXPECT_TRUE(
        agree(helpstatuses(help), pagestatuses(readfile(renewguardpage), "")))
        << help;
}

static words statuswords(const std::vector<int> &statuses)
{
    words w;
    for (int s : statuses)
        w.insert(std::to_string(s));
    return w;
}

// The exit statuses that guardtool declares for each command are those
// its --help ends with and those the page's EXIT STATUS gives it;
// guardtool --help gives every one of them.
TEST(helpandpages, guardtoolexitstatuses)
{
    std::string page = readfile(guardtoolpage);
    words every;
    for (const declared &d : declaredcommands()) {
        SCOPED_TRACE(d.name);
        words declared = statuswords(d.statuses);
        every.insert(declared.begin(), declared.end());
        std::vector<std::string> argv = {GUARDTOOL_BIN};
        for (size_t at = 0; at != std::string::npos;) {
            size_t space = d.name.find(' ', at);
            argv.push_back(d.name.substr(at, space - at));
            at = space == std::string::npos ? space : space + 1;
        }
        argv.push_back("--help");
        std::string help = output(".", argv);
        EXPECT_TRUE(agree(helpstatuses(help), declared, "--help",
                          "the declared statuses"))
            << help;
        EXPECT_TRUE(agree(pagestatuses(page, d.name), declared,
                          "the page's EXIT STATUS", "the declared statuses"));
    }
    std::string help = output(".", {GUARDTOOL_BIN, "--help"});
    EXPECT_TRUE(agree(helpstatuses(help), every)) << help;
    EXPECT_TRUE(agree(pagestatuses(page, ""), every, "the page's EXIT STATUS",
                      "the declared statuses"));
}

// Each command of the page: guardtool COMMAND --help against its part of
// the page. -h and --help, which every command takes, the page tells once.
class guardtoolhelp : public ::testing::TestWithParam<std::string>
{
};

TEST_P(guardtoolhelp, optionsagree)
{
    std::vector<std::string> argv = {GUARDTOOL_BIN};
    std::string c = GetParam();
    for (size_t at = 0; at != std::string::npos;) {
        size_t space = c.find(' ', at);
        argv.push_back(c.substr(at, space - at));
        at = space == std::string::npos ? space : space + 1;
    }
    argv.push_back("--help");
    std::string help = output(".", argv);
    EXPECT_TRUE(agree(without(optionsin(help), {"-h", "--help"}),
                      pageoptions(readfile(guardtoolpage), c)))
        << help;
}

INSTANTIATE_TEST_SUITE_P(
    helpandpages, guardtoolhelp,
    ::testing::ValuesIn(pagecommands(readfile(guardtoolpage))),
    [](const ::testing::TestParamInfo<std::string> &p) {
        std::string name = p.param;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });
