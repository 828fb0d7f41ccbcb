#include "guardtool/output.h"

#include "base/cp437.h"
#include "base/io.h"
#include "expiry/expiry.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace chr = std::chrono;

static bool hasword(const char *list, const std::string &word)
{
    std::string l = std::string(" ") + list + " ";
    return word.find(' ') == std::string::npos &&
           l.find(" " + word + " ") != std::string::npos;
}

// Writes all of s to fd; false when some of it could not go.
static bool sendall(int fd, const std::string &s)
{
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
    if (readergone || sendall(STDOUT_FILENO, text))
        return true;
    if (errno == EPIPE) {
        readergone = true;
        return true;
    }
    fail(std::string("writing standard output: ") + strerror(errno));
    return false;
}

void say(const std::string &text)
{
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
    size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    uint32_t v = c & (0x7F >> len);
    for (size_t k = 1; k < len; k++) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80)
            return 0;
        v = v << 6 | (d & 0x3F);
    }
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

std::string howmany(int64_t n, const std::string &noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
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

std::string table(const std::vector<std::vector<std::string>> &rows,
                  const std::string &rightcols)
{
    std::vector<size_t> width;
    for (const auto &row : rows) {
        if (width.size() < row.size())
            width.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); c++)
            width[c] = std::max(width[c], columns(row[c]));
    }
    std::string out;
    for (const auto &row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); c++) {
            std::string pad(width[c] - columns(row[c]), ' ');
            bool right = hasword(rightcols.c_str(), std::to_string(c));
            line += (c > 0 ? "  " : "") + (right ? pad + row[c] : row[c] + pad);
        }
        out += line.erase(line.find_last_not_of(' ') + 1) + "\n";
    }
    return out;
}

dateresult parsedate(const std::string &s, date &d)
{
    if (s.size() != 10 || s[4] != '-' || s[7] != '-')
        return datebadform;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
        if (s[i] < '0' || s[i] > '9')
            return datebadform;
    }
    int y = std::stoi(s.substr(0, 4));
    unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
    unsigned dd = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
    if (!chr::year_month_day(chr::year(y), chr::month(m), chr::day(dd)).ok())
        return datenotinyear;
    if (y < 1900)
        return datebefore1900;
    d.da_year = static_cast<int16_t>(y);
    d.da_mon = static_cast<int8_t>(m);
    d.da_day = static_cast<int8_t>(dd);
    return dateok;
}

std::string localtext(time_t t)
{
    struct tm lt;
    char s[64];
    if (localtime_r(&t, &lt) == nullptr ||
        strftime(s, sizeof s, "%Y-%m-%d %H:%M:%S %z", &lt) == 0)
        return "at " + std::to_string(t) + " seconds since 1970";
    return s;
}

bool dayof(const std::string &day, date &d)
{
    if (!day.empty() && parsedate(day, d) == dateok)
        return true;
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
    snprintf(s, sizeof s, "%04d-%02d-%02d", d.da_year, d.da_mon, d.da_day);
    return s;
}
