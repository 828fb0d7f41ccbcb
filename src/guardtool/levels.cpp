// guardtool.toml, read with toml++ built into this file alone (header
// only, without exceptions: a fault is a result), and checked whole
// before any entry counts.
#include "guardtool/levels.h"

#include "base/io.h"
#include "expiry/expiry.h"
#include "expiry/renewalfields.h"
#include "guardtool/bbs.h"
#include "guardtool/output.h"
#include "records/locate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

// What a check needs to say where a fault is.
struct tomlplace {
    const std::string &file; // as shown
    size_t entry;            // from 1; 0 outside any entry
};

// The fault text: the file, the line and column where r has them, the
// entry, and what.
static std::string faultat(const tomlplace &p, const toml::source_region &r,
                           const std::string &what)
{
    std::string s = p.file + ": ";
    if (r.begin.line > 0)
        s += "line " + std::to_string(r.begin.line) + ", column " +
             std::to_string(r.begin.column) + ": ";
    if (p.entry > 0)
        s += "entry " + std::to_string(p.entry) + ": ";
    return s + what;
}

// The ownership rule that config.dat's path is held to, for the file open
// as fd (st its status): why its owner may not steer what this user's
// runs write, such as a file a BBS user could plant for root's run; ""
// when it may.
static std::string ownerrefusal(int, const struct stat &st)
{
    return settingsrefusal(levelsname, st);
}

// Opens the file; -1 with why "" when there is none, else with why said.
static int openlevels(const std::string &where, std::string &why)
{
    located at;
    bool none = locatepath(AT_FDCWD, levelsname, at) && !at.exists;
    release(at);
    if (none)
        return -1;
    struct stat st;
    int fd = openpath(AT_FDCWD, levelsname, O_RDONLY, true, st, why);
    if (fd < 0) {
        why = where + why;
        return -1;
    }
    why = ownerrefusal(fd, st);
    if (!why.empty()) {
        close(fd);
        why = where + ": " + why;
        return -1;
    }
    return fd;
}

// The whole text of the file open as fd. False, with why said, when it
// cannot be read whole.
static bool readtext(int fd, const std::string &where, std::string &text,
                     std::string &why)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why = where + ": " + strerror(errno);
        return false;
    }
    text.assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t got = preadall(fd, text.data(), text.size(), 0);
    if (got == static_cast<ssize_t>(text.size()))
        return true;
    int e = got >= 0 ? EIO : errno; // shorter: it changed as we read it
    why = where + ": " + strerror(e);
    return false;
}

// n as a whole number from low to high. False, with why said, when it is
// none or out of range.
static bool wholein(const tomlplace &p, const toml::node &n,
                    const std::string &name, int64_t low, int64_t high,
                    int64_t &v, std::string &why)
{
    const toml::value<int64_t> *i = n.as_integer();
    if (i == nullptr) {
        why = faultat(p, n.source(), name + ": not a whole number");
        return false;
    }
    v = i->get();
    if (v >= low && v <= high)
        return true;
    why =
        faultat(p, n.source(),
                name + ": " + std::to_string(v) + " is out of range (" +
                    std::to_string(low) + " to " + std::to_string(high) + ")");
    return false;
}

// security: one level, or an inclusive range [LOW, HIGH].
static bool readrange(const tomlplace &p, const toml::node &n, level &e,
                      std::string &why)
{
    const toml::array *a = n.as_array();
    int64_t low = 0, high = 0;
    if (a == nullptr) {
        if (!wholein(p, n, "security", 0, 65535, low, why))
            return false;
        e.low = e.high = static_cast<uint16_t>(low);
        return true;
    }
    const char *bad = a->empty()       ? "an empty range"
                      : a->size() != 2 ? "a range is two levels"
                                       : nullptr;
    if (bad != nullptr) {
        why = faultat(p, n.source(),
                      std::string("security: ") + bad +
                          "; give one level or [LOW, HIGH]");
        return false;
    }
    if (!wholein(p, (*a)[0], "security", 0, 65535, low, why) ||
        !wholein(p, (*a)[1], "security", 0, 65535, high, why))
        return false;
    if (low > high) {
        why = faultat(p, n.source(),
                      "security: the range [" + std::to_string(low) + ", " +
                          std::to_string(high) +
                          "] is reversed; give [LOW, HIGH]");
        return false;
    }
    e.low = static_cast<uint16_t>(low);
    e.high = static_cast<uint16_t>(high);
    return true;
}

static bool readexempt(const tomlplace &p, const toml::node &n, level &e,
                       std::string &why)
{
    const toml::value<bool> *b = n.as_boolean();
    if (b == nullptr) {
        why = faultat(p, n.source(), "exempt: not true or false");
        return false;
    }
    e.exempt = b->get();
    return true;
}

// The names of the renewal fields as config set names them, as a list in
// a message.
static std::string renewnames()
{
    std::string s;
    for (size_t i = 0; i < renewalcount; i++)
        s += std::string(i == 0                  ? ""
                         : i + 1 == renewalcount ? " and "
                                                 : ", ") +
             renewalfieldlist[i].config;
    return s;
}

// Field i of the list, its value n: a number in the range config.dat can
// give, or a date text as config set takes it.
static bool readfield(const tomlplace &p, size_t i, const toml::node &n,
                      level &e, std::string &why)
{
    const renewalfield &f = renewalfieldlist[i];
    std::string name = std::string("renew.") + f.config;
    if (f.kind == datefield) {
        const toml::value<std::string> *s = n.as_string();
        std::string bad = s == nullptr
                              ? "not a date text in quotes, \"MM-DD-YY\""
                              : baddate(s->get());
        if (bad.empty() && namefield(e, i, s->get()))
            return true;
        why = faultat(p, n.source(), name + ": " + bad);
        return false;
    }
    bool wide = f.kind == unsigned16;
    int64_t v = 0;
    return wholein(p, n, name, wide ? 0 : -32768, wide ? 65535 : 32767, v,
                   why) &&
           namefield(e, i, std::to_string(v));
}

static bool readrenew(const tomlplace &p, const toml::node &n, level &e,
                      std::string &why)
{
    const toml::table *t = n.as_table();
    if (t == nullptr) {
        why = faultat(p, n.source(),
                      "renew: not a table of fields, { security = 20 }");
        return false;
    }
    for (auto &&[k, v] : *t) {
        size_t i = 0;
        while (i < renewalcount && k.str() != renewalfieldlist[i].config)
            i++;
        if (i == renewalcount) {
            why = faultat(p, k.source(),
                          "renew: unknown field " +
                              quoted(hosttext(std::string(k.str()))) +
                              " (the fields are " + renewnames() + ")");
            return false;
        }
        if (!readfield(p, i, v, e, why))
            return false;
    }
    return true;
}

// One [[level]] entry: security, and exempt or renew.
static bool readentry(const tomlplace &p, const toml::table &t, level &e,
                      std::string &why)
{
    e.number = p.entry;
    e.line = t.source().begin.line;
    bool ok = true;
    for (auto &&[k, v] : t) {
        if (k.str() == "security")
            ok = readrange(p, v, e, why);
        else if (k.str() == "exempt")
            ok = readexempt(p, v, e, why);
        else if (k.str() == "renew")
            ok = readrenew(p, v, e, why);
        else
            why = faultat(p, k.source(),
                          "unknown key " +
                              quoted(hosttext(std::string(k.str()))) +
                              " (the keys of an entry are security, exempt "
                              "and renew)");
        if (!ok || !why.empty())
            return false;
    }
    if (!t.contains("security"))
        why = faultat(p, t.source(),
                      "no security: give one level (security = 70) or a "
                      "range (security = [50, 59])");
    else if (e.exempt && t.contains("renew"))
        why = faultat(p, t.source(),
                      "an exempt entry renews nothing: give exempt = true "
                      "or renew, not both");
    return why.empty();
}

// The entries of the array n, each a [[level]] table.
static bool readentries(tomlplace p, const toml::node &n, levels &l,
                        std::string &why)
{
    const toml::array *a = n.as_array();
    if (a == nullptr || (!a->empty() && !a->is_array_of_tables())) {
        why = faultat(p, n.source(), "level: write each entry as [[level]]");
        return false;
    }
    for (const toml::node &t : *a) {
        p.entry++;
        level e;
        if (!readentry(p, *t.as_table(), e, why))
            return false;
        l.entries.push_back(e);
    }
    return true;
}

// Two entries that cover one level, said: where the later of them starts.
static std::string overlap(const std::string &file, const level &a,
                           const level &b)
{
    const level &later = a.number > b.number ? a : b;
    const level &other = a.number > b.number ? b : a;
    std::string line =
        later.line > 0 ? "line " + std::to_string(later.line) + ": " : "";
    return file + ": " + line + "entries " + std::to_string(other.number) +
           " and " + std::to_string(later.number) + " both cover security " +
           std::to_string(b.low) + "; each level may have one entry only";
}

static bool readtable(const std::string &file, const toml::table &t, levels &l,
                      std::string &why)
{
    tomlplace p{file, 0};
    const toml::node *version = t.get("version");
    const toml::value<int64_t> *v =
        version == nullptr ? nullptr : version->as_integer();
    if (version != nullptr && (v == nullptr || v->get() != 1)) {
        why = faultat(p, version->source(),
                      "version: this guardtool reads version = 1 only");
        return false;
    }
    for (auto &&[k, n] : t) {
        if (k.str() == "level" && !readentries(p, n, l, why))
            return false;
        if (k.str() != "level" && k.str() != "version") {
            why = faultat(p, k.source(),
                          "unknown key " +
                              quoted(hosttext(std::string(k.str()))) +
                              " (the keys are version and level)");
            return false;
        }
    }
    if (version == nullptr && !l.entries.empty()) {
        why = file + ": a file with entries says version = 1";
        return false;
    }
    size_t a = 0, b = 0;
    if (!sortlevels(l, a, b))
        why = overlap(file, l.entries[a], l.entries[b]);
    return why.empty();
}

levelsresult readlevels(levels &l, std::string &where, std::string &why)
{
    l.entries.clear();
    why.clear();
    where = shownin(AT_FDCWD, levelsname);
    int fd = openlevels(where, why);
    if (fd < 0 && why.empty())
        where.clear();
    if (fd < 0)
        return why.empty() ? levelsnone : levelsrefused;
    std::string text;
    bool ok = readtext(fd, where, text, why);
    close(fd);
    if (!ok)
        return levelsrefused;
    toml::parse_result r =
        toml::parse(std::string_view(text), std::string_view(levelsname));
    if (!r) {
        tomlplace p{where, 0};
        why = faultat(p, r.error().source(),
                      "not TOML: " + std::string(r.error().description()));
        return levelsrefused;
    }
    if (readtable(where, r.table(), l, why))
        return levelsread;
    l.entries.clear();
    return levelsrefused;
}

std::string levelrange(const level &e)
{
    std::string low = std::to_string(e.low);
    return e.low == e.high ? low : low + "-" + std::to_string(e.high);
}

std::string levelgives(const level &e)
{
    if (e.exempt)
        return "exempt";
    std::string s;
    for (size_t i = 0; i < renewalcount; i++) {
        const renewalfield &f = renewalfieldlist[i];
        if (!e.names[i])
            continue;
        const char *at = reinterpret_cast<const char *>(&e.gives) + f.configat;
        if (!s.empty())
            s += ' ';
        s.append(f.config).append(1, '=').append(at, strnlen(at, f.configsize));
    }
    return s.empty() ? "config.dat's values" : s;
}

std::string levelnote(size_t number, const std::string &where)
{
    if (where.empty())
        return "";
    if (number == 0)
        return " (config.dat's values)";
    return " (entry " + std::to_string(number) + " of " + where + ")";
}
