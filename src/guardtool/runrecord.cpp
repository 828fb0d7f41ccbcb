// The run record's JSON: every value as the record holds it, dates by
// their bytes too, so that undo puts back exactly what was there.
#include "guardtool/runrecord.h"

#include "base/cp437.h"
#include "base/io.h"
#include "expiry/expiry.h"
#include "guardtool/output.h"
#include "guardtool/safefiles.h"
#include "records/users.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

// Two lowercase hex digits for each byte of d, in memory order and without separators, so the text
// is always 2 * sizeof d long: the bytes 30 36 2f come out as "30362f".
static std::string hexbytes(const DATE &d)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(&d);
    std::string s;
    for (size_t i = 0; i < sizeof d; i++) {
        char h[3];
        snprintf(h, sizeof h, "%02x", p[i]);
        s += h;
    }
    return s;
}

// The inverse of hexbytes. Length and digits are checked before the first byte is written, so stoi
// cannot throw and d is untouched when this returns false; uppercase digits are refused too.
static bool datebytes(const std::string &hex, DATE &d)
{
    if (hex.size() != 2 * sizeof d ||
        hex.find_first_not_of("0123456789abcdef") != std::string::npos)
        return false;
    unsigned char *p = reinterpret_cast<unsigned char *>(&d);
    for (size_t i = 0; i < sizeof d; i++)
        p[i] = static_cast<unsigned char>(
            std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return true;
}

static json valuesjson(const renewalvalues &v)
{
    json o;
#define NUMBERJSON(m, c) o[#m] = v.m;
#define DATEJSON(m, c)                                                         \
    o[#m] = dostext(ptext(v.m));                                               \
    o[#m "bytes"] = hexbytes(v.m);
    RENEWALFIELDS(NUMBERJSON, DATEJSON)
#undef DATEJSON
#undef NUMBERJSON
    return o;
}

std::string runrecordhead(const runrecord &r)
{
    json o;
    o["version"] = jsonversion;
    o["userbase"] = r.userbase;
    o["device"] = static_cast<uint64_t>(r.device);
    o["inode"] = static_cast<uint64_t>(r.inode);
    o["day"] = r.day;
    o["backup"] = r.backup.empty() ? json(nullptr) : json(r.backup);
    std::string head = o.dump(1);
    // dump(1) puts a newline before that brace and it stays, so the comma added below starts a
    // line of its own, which JSON allows. The text is no valid document until runrecordend closes
    // the array and the object.
    head.pop_back(); // the closing brace: the renewals come first
    return head + ",\n \"renewals\": [";
}

std::string runrecordentry(const runentry &e, bool first)
{
    json one;
    one["record"] = e.record;
    one["name"] = e.name;
    one["old"] = valuesjson(e.old);
    one["new"] = valuesjson(e.now);
    one["level"] = e.level > 0 ? json(e.level) : json(nullptr);
    return (first ? "\n  " : ",\n  ") + one.dump();
}

std::string runrecordend()
{
    return "\n ]\n}\n";
}

// True when the file open as fd ends as runrecordend ends a record.
static bool endswhole(int fd)
{
    struct stat st;
    const char tail[] = "]\n}\n";
    char got[sizeof tail - 1];
    off_t at = 0;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(sizeof got))
        return false;
    at = st.st_size - static_cast<off_t>(sizeof got);
    return preadall(fd, got, sizeof got, at) ==
               static_cast<ssize_t>(sizeof got) &&
           memcmp(got, tail, sizeof got) == 0;
}

recordresult recordstate(int dir, const std::string &name)
{
    struct stat st;
    if (fstatat(dir, undonename(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return recordundone;
    int fd = openat(dir, name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? recordnone : recordincomplete;
    bool whole = endswhole(fd);
    close(fd);
    return whole ? recordcomplete : recordincomplete;
}

// A number of the JSON that fits T, into v.
template <typename T> static bool whole(const json &j, const char *key, T &v)
{
    if (!j.contains(key) || !j[key].is_number_integer())
        return false;
    // Numbers without a minus sign are parsed as unsigned and compared as such, so values above
    // the int64_t range are not misread. With a T of int16_t, 40000 is refused, being over 32767.
    if (j[key].is_number_unsigned()) {
        uint64_t n = j[key].get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return false;
        v = static_cast<T>(n);
        return true;
    }
    int64_t n = j[key].get<int64_t>();
    // For an unsigned T the minimum is 0, so a negative number is refused rather than wrapped.
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<uint64_t>(n) >
                      static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return false;
    v = static_cast<T>(n);
    return true;
}

static bool valuesin(const json &j, renewalvalues &v)
{
// Each expansion ends in &&, which the final true in the return completes. The chain stops at the
// first bad field, so v may be partly filled on false.
#define NUMBERIN(m, c) whole(j, #m, v.m) &&
#define DATEIN(m, c)                                                           \
    j.contains(#m "bytes") && j[#m "bytes"].is_string() &&                     \
        datebytes(j[#m "bytes"].get<std::string>(), v.m) &&
    return j.is_object() && RENEWALFIELDS(NUMBERIN, DATEIN) true;
#undef DATEIN
#undef NUMBERIN
}

// The entry of the levels file that gave entry j its values, into level:
// null or no such key (a record of a run without levels) for config.dat's.
static bool levelin(const json &j, int64_t &level)
{
    level = 0;
    if (!j.contains("level") || j["level"].is_null())
        return true;
    return whole(j, "level", level) && level >= 1;
}

// The entry j, every field of its type and in its range. False, with why
// saying which field is wrong, when it is not one.
static bool entryfrom(const json &j, runentry &e, std::string &why)
{
    why = "";
    if (!j.is_object())
        why = "not an object";
    else if (!whole(j, "record", e.record) || e.record < 0 ||
             e.record > INT32_MAX)
        why = "\"record\" is no record number";
    else if (!j.contains("name") || !j["name"].is_string())
        why = "\"name\" is no text";
    else if (!j.contains("old") || !valuesin(j["old"], e.old))
        why = "\"old\" does not hold every renewal field in its range";
    else if (!j.contains("new") || !valuesin(j["new"], e.now))
        why = "\"new\" does not hold every renewal field in its range";
    else if (!levelin(j, e.level))
        why = "\"level\" is no entry number";
    if (!why.empty())
        return false;
    e.name = j["name"].get<std::string>();
    return true;
}

bool nextline(linereader &r, std::string &text, bool &ended)
{
    text.clear();
    ended = false;
    for (;;) {
        if (r.at == r.len) {
            ssize_t got =
                r.ended ? 0 : readall(r.fd, r.piece.data(), r.piece.size());
            r.failed = got < 0;
            r.ended = got < static_cast<ssize_t>(r.piece.size());
            r.at = 0;
            r.len = got < 0 ? 0 : static_cast<size_t>(got);
            if (r.len == 0) {
                r.line += !text.empty();
                return !text.empty() && !r.failed;
            }
        }
        char *p = r.piece.data() + r.at;
        char *nl = static_cast<char *>(memchr(p, '\n', r.len - r.at));
        size_t n = nl == nullptr ? r.len - r.at : static_cast<size_t>(nl - p);
        text.append(p, n);
        r.at += n;
        if (nl != nullptr) {
            r.at++;
            r.line++;
            ended = true;
            return true;
        }
    }
}

// text without the blanks around it and one comma at its end.
static std::string trimmed(const std::string &text)
{
    size_t a = text.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    size_t b = text.find_last_not_of(" \t\r");
    std::string t = text.substr(a, b - a + 1);
    if (!t.empty() && t.back() == ',')
        t.pop_back();
    return t;
}

// The head of a run record, up to its list of renewals, into r.
static bool readhead(linereader &in, runrecord &r, std::string &why)
{
    std::string head, line;
    bool ended, listed = false;
    while (!listed && nextline(in, line, ended)) {
        listed = trimmed(line) == "\"renewals\": [";
        if (!listed)
            head += line + "\n";
    }
    if (in.failed || !listed)
        return false;
    size_t end = head.find_last_not_of(" \t\r\n,");
    json j = json::parse(head.substr(0, end + 1) + "}", nullptr, false);
    uint64_t dev = 0, ino = 0;
    date d;
    if (!j.is_object() || !j.contains("version") || j["version"] != 1 ||
        !j.contains("userbase") || !j["userbase"].is_string() ||
        !whole(j, "device", dev) || !whole(j, "inode", ino))
        return false;
    if (!j.contains("day") || !j["day"].is_string() ||
        parsedate(j["day"].get<std::string>(), d) != dateok) {
        why = "its \"day\" is not a day in the form YYYY-MM-DD";
        return false;
    }
    r.userbase = j["userbase"].get<std::string>();
    r.device = static_cast<dev_t>(dev);
    r.inode = static_cast<ino_t>(ino);
    r.day = j["day"].get<std::string>();
    return true;
}

// Whether the rest of a record, after the line that closes its list of
// renewals, closes it as runrecordend does.
static bool closes(linereader &in)
{
    std::string line;
    bool ended, closed = false;
    while (nextline(in, line, ended)) {
        std::string t = trimmed(line);
        if (t.empty())
            continue;
        if (closed || t != "}")
            return false;
        closed = true;
    }
    return closed && !in.failed;
}

// Whether a line that closes the list of renewals follows.
static bool closedafter(linereader &in)
{
    std::string line;
    bool ended;
    int64_t at = in.line;
    while (nextline(in, line, ended)) {
        if (trimmed(line) == "]") {
            in.line = at;
            return true;
        }
    }
    return false;
}

bool openrecord(int fd, runrecord &r, linereader &in, std::string &why)
{
    why = "not a run record of guardtool run";
    r.complete = false;
    in = linereader{fd};
    if (readhead(in, r, why))
        return true;
    if (in.failed)
        why = strerror(errno);
    return false;
}

entryresult nextentry(linereader &in, runrecord &r, runentry &e,
                      std::string &why)
{
    std::string line;
    bool ended;
    while (nextline(in, line, ended)) {
        // zeros after a cut may follow a whole entry and its comma
        std::string t = trimmed(line.substr(0, line.find('\0')));
        if (t == "]") {
            r.complete = closes(in);
            if (!r.complete && !in.failed) {
                why = "it does not end as a run record ends";
                return entrybad;
            }
            break;
        }
        json j = json::parse(t, nullptr, false);
        std::string bad;
        if (entryfrom(j, e, bad))
            return entryread;
        // a run cut off leaves its last entry partly written, or zeros;
        // a record that ends whole has neither
        if ((!ended || line.find('\0') != std::string::npos) &&
            !closedafter(in))
            break;
        why = "the renewal on line " + std::to_string(in.line) +
              (j.is_discarded() ? " is not JSON" : ": " + bad);
        return entrybad;
    }
    if (!in.failed)
        return entryend;
    why = strerror(errno);
    return entrybad;
}
