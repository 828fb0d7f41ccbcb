// What the manual pages, the programs' --help and the bash completion say
// about the command line, as sets of words that can be compared.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

using words = std::set<std::string>;

// The options a text names (--long, -x, -? and /?), wherever they stand.
words optionsin(const std::string &text);

// A manual page's section (.SH) or subsection (.SS) as its roff source.
struct pagepart {
    std::string title; // without quotes: "OPTIONS", "config show"
    std::string body;
};
// Every section of a page, and within them every subsection; a section's
// body stops where its first subsection starts.
std::vector<pagepart> pageparts(const std::string &roff);
// The options in the tags (.TP and .TQ) of a part's body.
words taggedoptions(const std::string &body);
// The titles of the subsections of section COMMANDS.
std::vector<std::string> pagecommands(const std::string &roff);
// The tagged options of the part of that title; empty when there is none.
words pageoptions(const std::string &roff, const std::string &title);

// The exit statuses a --help gives: every number after "Exit status:".
words helpstatuses(const std::string &help);
// The exit statuses that the section EXIT STATUS of a page gives for
// command: each tagged status whose text says "every command" or names
// the command in bold. For "", every status the section tags.
words pagestatuses(const std::string &roff, const std::string &command);

// The commands a --help lists: the first word of each line indented by
// two spaces that starts with a lower-case letter.
words helpcommands(const std::string &help);

// What a program writes to standard output and standard error together,
// run in folder dir without a terminal.
std::string output(const std::string &dir,
                   const std::vector<std::string> &argv);

// The words from the first of each, in order: "config show" gives "config".
words firstwords(const std::vector<std::string> &titles);

// Each synopsis of a page's section SYNOPSIS (.SY to .YS) as the reader
// sees it on one line: "guardtool diff OLD NEW [--json]". Fonts that
// alternate (.BR, .IR ...) join their words; a space stands between the
// words of .B and .I and between two requests.
std::vector<std::string> pagesynopses(const std::string &roff);

// The documents of a page's section JSON OUTPUT, by the title of each
// subsection as the reader sees it ("preview --json"): each key's path as
// its tag gives it ("renewals[].record"), with the types of its value
// ("number", "null"). A tag without "(types)" has none.
using jsonlayout = std::map<std::string, words>;
std::map<std::string, jsonlayout> pagejson(const std::string &roff);
