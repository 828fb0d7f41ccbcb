/*
 * Builds the texts guardtool prints and sends them through sendall: errors and warnings to
 * standard error, results to standard output by emit or say. Long reports gather in a reportout:
 * put adds text and passes a large enough piece to emit or say, so flushout must come last to send
 * the rest. The JSON writer works on top of that and needs jsonbegin first, then keys, items and
 * nested containers, then jsonend or jsonfailed. Two file-wide statics outlive single calls: the
 * last error's text and whether the reader of standard output has gone.
 */
#include "guardtool/output.h"

#include "base/cp437.h"
#include "base/io.h"
#include "expiry/expiry.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace chr = std::chrono;

// Writes all of s to fd; false when some of it could not go.
static bool sendall(int fd, const std::string &s)
{
    // emit and say read errno right after a failed call, so nothing that could change it may be
    // put between the write and the return.
    return writeall(fd, s.data(), s.size());
}

// When standard error takes nothing, only the exit status can tell.
// What the last error said, for a command that reports it again.
static std::string failed;

int fail(const std::string &text, int status)
{
    sendall(STDERR_FILENO, "guardtool: " + text + "\n");
    failed = text;
    return status;
}

std::string lastfailure()
{
    return failed;
}

void warn(const std::string &text)
{
    sendall(STDERR_FILENO, "guardtool: warning: " + text + "\n");
}

// Set once a reader of standard output has gone: there is no one left to
// tell anything.
static bool readergone = false;

bool emit(const std::string &text)
{
    // Once the reader has gone, text is dropped and counted as sent, so a command cut off by a
    // closed pipe still ends as a success.
    if (readergone || sendall(STDOUT_FILENO, text))
        return true;
    // A closed pipe shows up here as an errno value only because main ignores SIGPIPE; otherwise
    // the signal would end the process first.
    if (errno == EPIPE) {
        readergone = true;
        return true;
    }
    fail(std::string("writing standard output: ") + strerror(errno));
    return false;
}

void say(const std::string &text)
{
    // Unlike emit, this does not set readergone: each call tries the write again, and a closed
    // pipe passes without a warning.
    if (!sendall(STDOUT_FILENO, text) && errno != EPIPE)
        warn(std::string("writing standard output: ") + strerror(errno));
}

// every text in j is UTF-8 we made; replace keeps dump from throwing
static std::string jsontext(const json &j)
{
    return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

bool emitjson(const json &j)
{
    return emit(jsontext(j));
}

void sayjson(const json &j)
{
    say(jsontext(j));
}

bool toterminal()
{
    return isatty(STDOUT_FILENO) == 1;
}

size_t utf8char(const std::string &s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F)
        return 1;
    // C0 and C1 could only begin overlong forms, and bytes from F5 on only code points past
    // U+10FFFF, so they get length 0, as do controls, DEL and stray continuation bytes.
    size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    // The shift leaves the lead byte's payload bits: 0x1F for length 2, 0x0F for 3, 0x07 for 4.
    // For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t v = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (d & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. E0 9F BF decodes to
    // 0x7FF, below 0x800, and is refused as overlong.
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    bool bad = v < least[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ||
               (v >= 0x80 && v < 0xA0);
    return bad ? 0 : len;
}

std::string hosttext(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t len = utf8char(s, i);
        if (len > 0) {
            out.append(s, i, len);
            i += len;
            continue;
        }
        // Only one byte is escaped before decoding resumes at the next, so a valid character after
        // a broken sequence is still shown as itself.
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x",
                 static_cast<unsigned char>(s[i++]));
        out += esc;
    }
    return out;
}

std::string quoted(const std::string &text)
{
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            s += '\\';
        s += c;
    }
    return s + "\"";
}

std::string signalname(int sig)
{
    const char *abbrev = sigabbrev_np(sig);
    return abbrev != nullptr ? std::string("SIG") + abbrev
                             : "signal " + std::to_string(sig);
}

std::string howmany(int64_t n, const std::string &noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::vector<std::string> linesof(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        // Without a further line break, find gives npos and min turns it into the end of the text.
        // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a".
        size_t nl = std::min(text.find('\n', at), text.size());
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

std::string summaryend(const std::string &failure, int status,
                       const std::string &done, const std::string &next)
{
    std::string text;
    if (!failure.empty())
        text += "\nFailed: " + failure;
    // A status above 128 is read as 128 plus the signal number: 143 gives 15, SIGTERM.
    if (status > 128)
        text += "\nStopped by " + signalname(status - 128) + " after " + done +
                "; the next " + next + " finishes the job";
    return text;
}

std::string piecenote(off_t piece)
{
    if (piece == 0)
        return "";
    return "; a piece of " + howmany(piece, "byte") +
           " after the last full record, kept as it is";
}

// Columns that a UTF-8 text takes: one for each character.
static size_t columns(const std::string &s)
{
    size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

static std::string tableline(const tablewidths &t,
                             const std::vector<std::string> &row)
{
    // The row must have no more cells than t.width has entries; both callers widen the table with
    // the row first.
    std::string line;
    for (size_t c = 0; c < row.size(); c++) {
        size_t w = columns(row[c]);
        std::string pad(t.width[c] > w ? t.width[c] - w : 0, ' ');
        bool right = std::find(t.rightcols.begin(), t.rightcols.end(), c) !=
                     t.rightcols.end();
        line += (c > 0 ? "  " : "") + (right ? pad + row[c] : row[c] + pad);
    }
    // Trailing padding is cut. In a line of spaces only, find_last_not_of gives npos, npos + 1
    // wraps to 0, and the whole line is erased.
    return line.erase(line.find_last_not_of(' ') + 1) + "\n";
}

static void widen(tablewidths &t, const std::vector<std::string> &row)
{
    if (t.width.size() < row.size())
        t.width.resize(row.size(), 0);
    for (size_t c = 0; c < row.size(); c++)
        t.width[c] = std::max(t.width[c], columns(row[c]));
}

void tablerow(reportout &r, tablewidths &t, const std::vector<std::string> &row)
{
    if (t.measuring) {
        widen(t, row);
        return;
    }
    widen(t, row); // a cell grown since the first pass widens, not cut
    put(r, tableline(t, row));
}

std::string table(const std::vector<std::vector<std::string>> &rows,
                  const std::vector<size_t> &rightcols)
{
    tablewidths t{{}, rightcols, true};
    for (const auto &row : rows)
        widen(t, row);
    std::string out;
    for (const auto &row : rows)
        out += tableline(t, row);
    return out;
}

// A report is sent in pieces of about this many bytes.
constexpr size_t piecebytes = 64 * 1024;

static bool sendpending(reportout &r)
{
    // With keep set, pending stays whole for the caller and this counts as success, however large
    // it grows.
    if (r.keep)
        return true;
    if (r.failed || r.pending.empty()) {
        r.pending.clear();
        return !r.failed;
    }
    // say returns nothing, so a report of a command that changes files never becomes failed here.
    if (r.changes)
        say(r.pending);
    else
        r.failed = !emit(r.pending);
    r.pending.clear();
    return !r.failed;
}

void put(reportout &r, const std::string &text)
{
    if (r.failed)
        return;
    r.pending += text;
    // The limit is checked after the append, so a text is never split and a piece can be larger
    // than piecebytes.
    if (r.pending.size() >= piecebytes)
        sendpending(r);
}

bool flushout(reportout &r)
{
    return sendpending(r);
}

// A line break and the indent of the depth of s.
static std::string newline(const jsonstream &s)
{
    // With two containers open this makes five characters, a line break and four spaces.
    std::string t(1 + 2 * s.opened.size(), ' ');
    t[0] = '\n';
    return t;
}

// Where the next entry of the innermost container begins: after a comma
// unless it is the first, on a line of its own, indented by its depth.
static void nextentry(jsonstream &s)
{
    // A container must be open here. The flag in opened.back() is true until the first entry,
    // which therefore gets no comma.
    if (!s.opened.back())
        put(s.out, ",");
    s.opened.back() = false;
    put(s.out, newline(s));
}

// j laid out as emitjson lays it out, its lines indented by the depth: a
// text in JSON holds no line break, so every one is the layout's.
static std::string nested(const jsonstream &s, const json &j)
{
    std::string t = j.dump(2, ' ', false, json::error_handler_t::replace);
    std::string indent = newline(s);
    std::string out;
    size_t from = 0;
    // Each line break is replaced by one followed by the current indent, on top of the indent dump
    // already made. At depth 1 the inner lines of an object move from two spaces to four, and its
    // closing brace from none to two.
    for (size_t at; (at = t.find('\n', from)) != std::string::npos;
         from = at + 1)
        out.append(t, from, at - from) += indent;
    return out.append(t, from);
}

void jsonbegin(jsonstream &s)
{
    put(s.out, "{");
    s.opened.push_back(true);
    s.closers.push_back('}');
}

void jsonkey(jsonstream &s, const std::string &key, const json &value)
{
    nextentry(s);
    // Dumping the key as a JSON string quotes and escapes it. Unlike the value, it is dumped with
    // the strict default handler, which throws on bytes that are not UTF-8, so keys must be valid
    // UTF-8.
    put(s.out, json(key).dump() + ": " + nested(s, value));
}

static void opennamed(jsonstream &s, const std::string &key, char open)
{
    nextentry(s);
    put(s.out, json(key).dump() + ": " + open);
    s.opened.push_back(true);
    s.closers.push_back(open == '[' ? ']' : '}');
}

void jsonarray(jsonstream &s, const std::string &key)
{
    opennamed(s, key, '[');
}

void jsonobject(jsonstream &s, const std::string &key)
{
    opennamed(s, key, '{');
}

void jsonobjectitem(jsonstream &s)
{
    nextentry(s);
    put(s.out, "{");
    s.opened.push_back(true);
    s.closers.push_back('}');
}

void jsonitem(jsonstream &s, const json &value)
{
    nextentry(s);
    put(s.out, nested(s, value));
}

void jsonclose(jsonstream &s)
{
    // The flag is read before the pop, and newline is called after it, so the closer lines up with
    // the line that opened the container. An empty container closes on the same line, as [] or {}.
    bool empty = s.opened.back();
    char close = s.closers.back();
    s.opened.pop_back();
    s.closers.pop_back();
    if (!empty)
        put(s.out, newline(s));
    put(s.out, std::string(1, close));
}

bool jsonend(jsonstream &s)
{
    while (!s.opened.empty())
        jsonclose(s);
    put(s.out, "\n");
    return flushout(s.out);
}

bool jsonfailed(jsonstream &s, const std::string &why)
{
    // Stopping at one open container makes the failure a key of the outer object. jsonbegin must
    // have run, or jsonkey would find no container to write into.
    while (s.opened.size() > 1)
        jsonclose(s);
    jsonkey(s, "failure", why);
    return jsonend(s);
}

dateresult parsedate(const std::string &s, date &d)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return datebadform;
    // Checking every digit first means stoi below can neither throw nor accept a sign or a space.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9')
            return datebadform;
    }
    int y = std::stoi(s.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
    unsigned dd = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
    // The calendar is checked before the 1900 limit: 2023-02-29 and 1899-02-30 both give
    // datenotinyear, 1899-12-31 gives datebefore1900.
    if (!chr::year_month_day(chr::year(y), chr::month(m), chr::day(dd)).ok())
        return datenotinyear;
    if (y < 1900)
        return datebefore1900;
    // The full year is stored, 2024 as 2024; preview subtracts 1900 in its own copy before testing
    // expiry.
    d.da_year = static_cast<int16_t>(y);
    d.da_mon = static_cast<int8_t>(m);
    d.da_day = static_cast<int8_t>(dd);
    return dateok;
}

std::string localtext(time_t t)
{
    struct tm lt;
    char s[64];
    // A time whose year does not fit struct tm makes localtime_r return null; the raw count of
    // seconds is shown then.
    if (localtime_r(&t, &lt) == nullptr ||
        strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S %z", &lt) == 0)
        return "at " + std::to_string(t) + " seconds since 1970";
    return s;
}

bool dayof(const std::string &day, date &d)
{
    if (!day.empty() && parsedate(day, d) == dateok)
        return true;
    // Each of parsedate's refusals ends in this one message; a day that was given but is wrong
    // never falls back to today.
    if (!day.empty()) {
        fail("--date " + hosttext(day) + ": not a calendar date");
        return false;
    }
    if (readtoday(d))
        return true;
    fail(std::string("the clock does not tell today's date: ") +
         strerror(errno));
    return false;
}

std::string datetext(const date &d)
{
    char s[24];
    // Expects the full year in da_year; a date already reduced by 1900 would print as 0124 for
    // 2024.
    snprintf(s, sizeof s, "%04d-%02d-%02d", d.da_year, d.da_mon, d.da_day);
    return s;
}
