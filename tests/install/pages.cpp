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
    std::string t = " " + text;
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
        if (line.rfind(".SH ", 0) == 0)
            incommands = unquoted(line.substr(4)) == "COMMANDS";
        else if (incommands && line.rfind(".SS ", 0) == 0)
            names.push_back(unquoted(line.substr(4)));
    }
    return names;
}

words pageoptions(const std::string &roff, const std::string &title)
{
    for (const pagepart &p : pageparts(roff)) {
        if (p.title == title)
            return taggedoptions(p.body);
    }
    return {};
}

words helpcommands(const std::string &help)
{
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
    o.args = {"-c", script, "sh"};
    o.args.insert(o.args.end(), argv.begin(), argv.end());
    return runprogram("/bin/sh", o).out;
}

words firstwords(const std::vector<std::string> &titles)
{
    words found;
    for (const std::string &t : titles)
        found.insert(t.substr(0, t.find(' ')));
    return found;
}
