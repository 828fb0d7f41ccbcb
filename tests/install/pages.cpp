/*
 * Turns manual page source and --help text into sets and lists of words that can be compared. The
 * roff readers go line by line: some first split the page with pageparts and pick a part by its
 * title, while pagecommands and pagejson follow the headings themselves. Tag lines pass through
 * plain before they are searched, so "\-\-json" on a page equals "--json" in a help. Apart from
 * constant regexes nothing is kept between calls; output is the one function here that starts a
 * program, and its result can be fed to the help readers.
 */
#include "install/pages.h"

#include "support/fixture.h"

#include <regex>
#include <sstream>

words optionsin(const std::string &text)
{
    // an option stands after a space, a quote or an opening bracket, and
    // before the like or the end; "read-only" and "-25536" are no options
    static const std::regex option(
        R"re([\s,"\[|(](--[a-z][a-z0-9-]*|-[A-Za-z?]|/\?)(?=[\s,"\]|)=.:]|$))re");
    words found;
    // The pattern needs a separator before the option, so the added space lets one at the very
    // start of the text match.
    std::string t = " " + text;
    // The closing separator is looked at but not consumed, so it can also open the next match: in
    // "-h,--help" the comma ends -h and starts --help.
    for (std::sregex_iterator m(t.begin(), t.end(), option), end; m != end; ++m)
        found.insert((*m)[1]);
    return found;
}

// A title without its quotes.
static std::string unquoted(std::string s)
{
    std::string out;
    for (char c : s) {
        if (c != '"')
            out += c;
    }
    return out;
}

std::vector<pagepart> pageparts(const std::string &roff)
{
    std::vector<pagepart> parts;
    std::istringstream in(roff);
    std::string line;
    while (std::getline(in, line)) {
        // Both requests are four characters long with their space, so substr(4) is the title.
        // Lines before the first heading belong to no part and are dropped.
        if (line.rfind(".SH ", 0) == 0 || line.rfind(".SS ", 0) == 0)
            parts.push_back({unquoted(line.substr(4)), ""});
        else if (!parts.empty())
            parts.back().body += line + "\n";
    }
    return parts;
}

// A line of roff as the reader sees its words: no font changes, no
// zero-width marks, real hyphens.
static std::string plain(const std::string &line)
{
    std::string s = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    s = std::regex_replace(s, std::regex(R"(\\[&%])"), "");
    return std::regex_replace(s, std::regex(R"(\\-)"), "-");
}

words taggedoptions(const std::string &body)
{
    words found;
    std::istringstream in(body);
    std::string line;
    bool tag = false;
    while (std::getline(in, line)) {
        if (tag) {
            words w = optionsin(plain(line));
            found.insert(w.begin(), w.end());
        }
        // Set after the line is read, so just the line that follows the request counts as a tag;
        // options mentioned in the running text below it are not collected.
        tag = line == ".TP" || line == ".TQ";
    }
    return found;
}

std::vector<std::string> pagecommands(const std::string &roff)
{
    std::vector<std::string> names;
    bool incommands = false;
    std::istringstream in(roff);
    std::string line;
    while (std::getline(in, line)) {
        // Each .SH switches the state anew, so subsections of later sections are not taken for
        // commands.
        if (line.rfind(".SH ", 0) == 0)
            incommands = unquoted(line.substr(4)) == "COMMANDS";
        else if (incommands && line.rfind(".SS ", 0) == 0)
            names.push_back(unquoted(line.substr(4)));
    }
    return names;
}

words pageoptions(const std::string &roff, const std::string &title)
{
    // The first part with the title decides. As parts are flat, the options of a section's
    // subsections are not included.
    for (const pagepart &p : pageparts(roff)) {
        if (p.title == title)
            return taggedoptions(p.body);
    }
    return {};
}

words helpstatuses(const std::string &help)
{
    static const std::regex number(R"(\b[0-9]+\b)");
    size_t at = help.find("Exit status:");
    words found;
    if (at == std::string::npos)
        return found;
    // Everything from the heading to the end of the help is searched, so a number in any text
    // after the statuses would count as one too.
    std::string rest = help.substr(at);
    for (std::sregex_iterator m(rest.begin(), rest.end(), number), end;
         m != end; ++m)
        found.insert(m->str());
    return found;
}

// The arguments of a roff request line, quotes taken off.
static std::vector<std::string> arguments(const std::string &line)
{
    std::vector<std::string> args;
    // Starting at the first space skips the request's name; a line without a space has no
    // arguments.
    size_t i = line.find(' ');
    while (i != std::string::npos && i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            i++;
        if (i >= line.size())
            break;
        bool quoted = line[i] == '"';
        size_t end = quoted ? line.find('"', i + 1) : line.find(' ', i);
        if (end == std::string::npos)
            end = line.size();
        // A quote shifts the start by one and shortens the length by one. In .BR "a b" c the
        // quotes are at 4 and 8, so substr(5, 3) gives "a b" and the scan resumes at 9. An
        // unclosed quote runs to the end of the line.
        args.push_back(line.substr(i + quoted, end - i - quoted));
        i = end + quoted;
    }
    return args;
}

// The words a line sets in bold: all of .B, every other one of .BR and
// .RB.
static std::vector<std::string> bold(const std::string &line)
{
    std::vector<std::string> args = arguments(line), out;
    std::string request = line.substr(0, line.find(' '));
    if (request == ".B") {
        std::string all;
        // Joined into one string, so that .B config show can equal the two-word command "config
        // show".
        for (const std::string &a : args)
            all += (all.empty() ? "" : " ") + a;
        out.push_back(plain(all));
    }
    for (size_t k = request == ".RB" ? 1 : 0;
         (request == ".BR" || request == ".RB") && k < args.size(); k += 2)
        out.push_back(plain(args[k]));
    return out;
}

words pagestatuses(const std::string &roff, const std::string &command)
{
    std::string body;
    for (const pagepart &p : pageparts(roff)) {
        if (p.title == "EXIT STATUS")
            body = p.body;
    }
    static const std::regex number(R"(\b[0-9]+\b)");
    words found, tagged;
    bool named = false, tag = false;
    // Ends one tagged entry: its statuses are kept if its text named the command, or if no command
    // was asked for. Both tagged and named must be reset, or they would leak into the next entry.
    auto close = [&] {
        if (named || command.empty())
            found.insert(tagged.begin(), tagged.end());
        tagged.clear();
        named = false;
    };
    std::istringstream in(body);
    std::string line;
    while (std::getline(in, line)) {
        if (line == ".TP" || line == ".PP") {
            close();
            tag = line == ".TP";
            continue;
        }
        if (tag) {
            std::string t = plain(line);
            for (std::sregex_iterator m(t.begin(), t.end(), number), end;
                 m != end; ++m)
                tagged.insert(m->str());
            tag = false;
            continue;
        }
        for (const std::string &b : bold(line))
            named = named || b == command;
        // The phrase is looked for in one line at a time, so on the page it must not be broken
        // across two.
        named = named || plain(line).find("every command") != std::string::npos;
    }
    // No request follows the last entry, so it has to be closed here.
    close();
    return found;
}

words helpcommands(const std::string &help)
{
    // The third character must be a letter, so descriptions indented more deeply do not match.
    static const std::regex command(R"(^  ([a-z][a-z0-9-]*)( |$))");
    words found;
    std::istringstream in(help);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_search(line, m, command))
            found.insert(m[1]);
    }
    return found;
}

std::string output(const std::string &dir, const std::vector<std::string> &argv)
{
    std::string script = "exec \"$@\" 2>&1";
    runoptions o;
    o.dir = dir;
    o.day = "";
    // The "sh" after the script becomes $0, which leaves argv whole as "$@", with no further
    // splitting or quoting by the shell.
    o.args = {"-c", script, "sh"};
    o.args.insert(o.args.end(), argv.begin(), argv.end());
    return runprogram("/bin/sh", o).out;
}

words firstwords(const std::vector<std::string> &titles)
{
    words found;
    // Without a space, find gives npos and the whole title is taken. Titles that share a first
    // word become one entry.
    for (const std::string &t : titles)
        found.insert(t.substr(0, t.find(' ')));
    return found;
}

std::vector<std::string> pagesynopses(const std::string &roff)
{
    std::vector<std::string> found;
    for (const pagepart &p : pageparts(roff)) {
        if (p.title != "SYNOPSIS")
            continue;
        std::istringstream in(p.body);
        std::string line;
        while (std::getline(in, line)) {
            std::string request = line.substr(0, line.find(' '));
            std::vector<std::string> args = arguments(line);
            if (request == ".SY")
                found.push_back(args.empty() ? "" : args[0]);
            // Told by length: ".BR" has three characters, ".B" two. So .RB [ \-\-json ] appends "
            // [--json]", with a space before its first argument alone, while .I OLD NEW appends "
            // OLD NEW".
            bool alternating = request.size() == 3;
            for (size_t k = 0; request != ".SY" && !found.empty() &&
                               request != ".YS" && k < args.size();
                 k++)
                found.back()
                    .append(k == 0 || !alternating ? " " : "")
                    .append(plain(args[k]));
        }
    }
    return found;
}

// A tag "\fBpath\fR (number or null)" into layout: the path, and each
// type the parentheses give.
static void jsontag(const std::string &line, jsonlayout &layout)
{
    std::string t = plain(line);
    size_t open = t.find(" (");
    // An empty line has no " (", so back() is not reached on an empty string.
    if (open == std::string::npos || t.back() != ')') {
        // The lookup alone creates the entry, with no types, so the path still shows in
        // comparisons.
        layout[t];
        return;
    }
    words &types = layout[t.substr(0, open)];
    // The 3 stands for " (" and ")". For "count (number or null)", 22 characters with open at 5,
    // the list is the 14 of "number or null"; the loop takes "number", moves from 6 to 10 past "
    // or ", then takes "null".
    std::string list = t.substr(open + 2, t.size() - open - 3);
    for (size_t at = 0; at != std::string::npos;) {
        size_t next = list.find(" or ", at);
        types.insert(list.substr(at, next - at));
        at = next == std::string::npos ? next : next + 4;
    }
}

std::map<std::string, jsonlayout> pagejson(const std::string &roff)
{
    std::map<std::string, jsonlayout> documents;
    std::istringstream in(roff);
    std::string line, section, document;
    bool tag = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            section = unquoted(line.substr(4));
            // Forgetting the document keeps tags of other sections, and those before a section's
            // first subsection, out of the layouts.
            document.clear();
        } else if (section == "JSON OUTPUT" && line.rfind(".SS ", 0) == 0) {
            document = plain(unquoted(line.substr(4)));
            // Creates the document even if no tag follows, so a subsection without keys is still
            // listed.
            documents[document];
        } else if (tag && !document.empty()) {
            jsontag(line, documents[document]);
        }
        tag = line == ".TP";
    }
    return documents;
}
