// The manual page, the README and the programs' --help name the renewal
// fields as the list of them has them, in its order and with its count;
// what config set takes is the page's to say.
#include "install/pages.h"

#include "expiry/renewalfields.h"
#include "support/fixture.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <regex>

static const std::string guardtoolpage = DOC_DIR "/guardtool.1";

// The text as a reader sees it: each run of white space one space, no
// backticks of Markdown.
static std::string flat(const std::string &text)
{
    std::string s = std::regex_replace(text, std::regex(R"(\s+)"), " ");
    s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
    return s;
}

// The page as man shows it, unhyphenated, each paragraph on one line.
static std::string pagetext()
{
    return flat(output(".", {"groff", "-man", "-Tascii", "-rHY=0", "-rLL=300n",
                             "-P-cbou", guardtoolpage}));
}

// The names joined by ", ", the last one by last.
static std::string listof(const std::vector<std::string> &names,
                          const std::string &last)
{
    std::string s;
    for (size_t i = 0; i < names.size(); i++)
        s += (i == 0 ? "" : i + 1 == names.size() ? last : ", ") + names[i];
    return s;
}

// The renewal fields as the tools name them, in the list's order.
static std::vector<std::string> fieldnames()
{
    std::vector<std::string> names;
    for (const renewalfield &f : renewalfieldlist)
        names.push_back(f.name);
    return names;
}

// The fields of config.dat that give the numbers, in the file's order.
static std::vector<std::string> numbertexts()
{
    std::vector<renewalfield> f(std::begin(renewalfieldlist),
                                std::end(renewalfieldlist));
    std::sort(f.begin(), f.end(),
              [](const renewalfield &a, const renewalfield &b) {
                  return a.configat < b.configat;
              });
    std::vector<std::string> names;
    for (const renewalfield &x : f) {
        if (x.kind != datefield)
            names.push_back(x.config);
    }
    return names;
}

static const char *dateconfig()
{
    return renewalfieldlist[renewalcount - 1].config;
}

// A count in words, as the texts give it.
static std::string countword(size_t n)
{
    static const char *const names[] = {"zero",  "one",  "two", "three",
                                        "four",  "five", "six", "seven",
                                        "eight", "nine", "ten", "eleven"};
    return n < std::size(names) ? names[n] : std::to_string(n);
}

TEST(renewalfields, pagereadmeandhelpnamethefieldsofthelist)
{
    const std::string count = countword(renewalcount);
    const std::string fields = "the " + count + " fields a renewal sets";
    const std::string shown = fields + " (" + listof(fieldnames(), ", ") + ")";
    const std::string numbers = listof(numbertexts(), " and ");
    const std::string config =
        "the " + countword(renewalcount + 1) + " fields of config.dat";
    const std::string date = dateconfig();
    struct {
        const char *where;
        std::string text;
        std::vector<std::string> says;
    } cases[] = {
        {"guardtool.1",
         pagetext(),
         {shown, numbers + " take a whole number", date + " a calendar date",
          config}},
        {"README.md", flat(readfile(README_FILE)), {shown}},
        {"guardtool preview --help",
         flat(output(".", {GUARDTOOL_BIN, "preview", "--help"})),
         {fields}},
        {"guardtool config set --help",
         flat(output(".", {GUARDTOOL_BIN, "config", "set", "--help"})),
         {"none: " + numbers + " take a whole number",
          date + " a calendar date"}},
        {"guardtool config show --help",
         flat(output(".", {GUARDTOOL_BIN, "config", "show", "--help"})),
         {config}},
    };
    for (const auto &c : cases) {
        for (const std::string &s : c.says) {
            SCOPED_TRACE(std::string(c.where) + " says: " + s);
            EXPECT_NE(c.text.find(s), std::string::npos);
        }
    }
}
