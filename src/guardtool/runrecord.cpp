// The run record's JSON: every value as the record holds it, dates by
// their bytes too, so that undo puts back exactly what was there.
#include "guardtool/runrecord.h"

#include "base/cp437.h"
#include "base/io.h"
#include "expiry/expiry.h"
#include "guardtool/output.h"
#include "records/users.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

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

static std::string textofdate(const DATE &d)
{
    char text[9];
    ptext(d, text);
    return dostext(text);
}

static json valuesjson(const renewalvalues &v)
{
    json o;
#define NUMBERJSON(m, c) o[#m] = v.m;
// A date gets two keys: the readable text is for people, and only the one ending in "bytes" is
// read back, by valuesin.
#define DATEJSON(m, c)                                                         \
    o[#m] = textofdate(v.m);                                                   \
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
    // The comma goes before every entry but the first, so an entry can be written without knowing
    // whether another follows.
    return (first ? "\n  " : ",\n  ") + one.dump();
}

std::string runrecordend()
{
    return "\n ]\n}\n";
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

static bool entryfrom(const json &j, runentry &e)
{
    // The name may be missing and is then ""; the record number and both sets of values are
    // required.
    e.name = j.is_object() && j.contains("name") && j["name"].is_string()
                 ? j["name"].get<std::string>()
                 : "";
    return j.is_object() && whole(j, "record", e.record) && e.record >= 0 &&
           j.contains("old") && valuesin(j["old"], e.old) &&
           j.contains("new") && valuesin(j["new"], e.now);
}

// The bytes of a file, read through the I/O layer a piece at a time, as
// the parser takes them.
struct fdreader {
    int fd;
    std::vector<char> piece = std::vector<char>(1 << 16);
    size_t at = 0, len = 0;
    bool failed = false;
};
// A single-pass iterator: copies share one fdreader, so advancing one moves the others' position
// as well.
struct fdbytes {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char *;
    using reference = const char &;
    fdreader *r; // nullptr at the end
    reference operator*() const
    {
        return r->piece[r->at];
    }
    fdbytes &operator++()
    {
        if (++r->at == r->len)
            fill();
        return *this;
    }
    // Reads the next piece; at the end, or when the read fails, becomes
    // the end.
    void fill()
    {
        ssize_t got = readall(r->fd, r->piece.data(), r->piece.size());
        // Kept in the reader because r becomes null below: to the parser a failed read looks like
        // the end of the file, and only this flag tells them apart.
        r->failed = got < 0;
        r->at = 0;
        r->len = got < 0 ? 0 : static_cast<size_t>(got);
        if (r->len == 0)
            r = nullptr;
    }
    bool operator==(const fdbytes &o) const
    {
        return r == o.r;
    }
    bool operator!=(const fdbytes &o) const
    {
        return r != o.r;
    }
};

bool readrunrecord(int fd, runrecord &r, std::string &why)
{
    why = "not a run record of guardtool run";
    r.renewals.clear();
    bool entire = true;
    // each renewal is taken out as it is read, so that the document never
    // holds them all
    json::parser_callback_t takeout = [&](int depth, json::parse_event_t event,
                                          json &parsed) {
        // The document closes at depth 0, the renewals array at 1 and each renewal at 2; its "old"
        // and "new" objects close at 3 and stay inside it.
        if (depth != 2 || event != json::parse_event_t::object_end)
            return true;
        runentry e;
        if (entryfrom(parsed, e))
            r.renewals.push_back(e);
        else
            entire = false;
        // False drops the object from its array, so "renewals" ends up empty and is checked below
        // only for being an array.
        return false;
    };
    fdreader in{fd};
    fdbytes first{&in};
    first.fill();
    // The last argument turns exceptions off: bad syntax gives a discarded value, which fails the
    // is_object test below.
    json j = json::parse(first, fdbytes{nullptr}, takeout, false);
    // Tested before the document, since a read error also cuts the JSON short and would otherwise
    // be reported as a wrong format.
    if (in.failed) {
        why = strerror(errno);
        return false;
    }
    uint64_t dev = 0, ino = 0;
    if (!j.is_object() || !j.contains("version") || j["version"] != 1 ||
        !j.contains("userbase") || !j["userbase"].is_string() ||
        !whole(j, "device", dev) || !whole(j, "inode", ino) ||
        !j.contains("renewals") || !j["renewals"].is_array())
        return false;
    if (!entire) {
        why = "a renewal of the run record is not whole";
        return false;
    }
    r.userbase = j["userbase"].get<std::string>();
    r.device = static_cast<dev_t>(dev);
    r.inode = static_cast<ino_t>(ino);
    r.day = j.contains("day") && j["day"].is_string()
                ? j["day"].get<std::string>()
                : "";
    return true;
}
