// The run record's JSON: every value as the record holds it, dates by
// their bytes too, so that undo puts back exactly what was there.
#include "guardtool/runrecord.h"

#include "base/cp437.h"
#include "expiry/expiry.h"
#include "guardtool/output.h"
#include "records/users.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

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
#define DATEJSON(m, c)                                                         \
    o[#m] = textofdate(v.m);                                                   \
    o[#m "bytes"] = hexbytes(v.m);
    RENEWALFIELDS(NUMBERJSON, DATEJSON)
#undef DATEJSON
#undef NUMBERJSON
    return o;
}

std::string runrecordtext(const runrecord &r)
{
    json o;
    o["version"] = jsonversion;
    o["userbase"] = r.userbase;
    o["device"] = static_cast<uint64_t>(r.device);
    o["inode"] = static_cast<uint64_t>(r.inode);
    o["day"] = r.day;
    o["backup"] = r.backup.empty() ? json(nullptr) : json(r.backup);
    json list = json::array();
    for (const runentry &e : r.renewals) {
        json one;
        one["record"] = e.record;
        one["name"] = dostext(e.name);
        one["old"] = valuesjson(e.old);
        one["new"] = valuesjson(e.now);
        list.push_back(one);
    }
    o["renewals"] = list;
    return o.dump(1) + "\n";
}

// A number of the JSON that fits T, into v.
template <typename T> static bool whole(const json &j, const char *key, T &v)
{
    if (!j.contains(key) || !j[key].is_number_integer())
        return false;
    if (j[key].is_number_unsigned()) {
        uint64_t n = j[key].get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<T>::max()))
            return false;
        v = static_cast<T>(n);
        return true;
    }
    int64_t n = j[key].get<int64_t>();
    if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<uint64_t>(n) >
                      static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return false;
    v = static_cast<T>(n);
    return true;
}

static bool valuesin(const json &j, renewalvalues &v)
{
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
    e.name = j.is_object() && j.contains("name") && j["name"].is_string()
                 ? j["name"].get<std::string>()
                 : "";
    return j.is_object() && whole(j, "record", e.record) && e.record >= 0 &&
           j.contains("old") && valuesin(j["old"], e.old) &&
           j.contains("new") && valuesin(j["new"], e.now);
}

bool parserunrecord(const std::string &text, runrecord &r, std::string &why)
{
    json j = json::parse(text, nullptr, false);
    why = "not a run record of guardtool run";
    uint64_t dev = 0, ino = 0;
    if (!j.is_object() || !j.contains("version") || j["version"] != 1 ||
        !j.contains("userbase") || !j["userbase"].is_string() ||
        !whole(j, "device", dev) || !whole(j, "inode", ino) ||
        !j.contains("renewals") || !j["renewals"].is_array())
        return false;
    r.userbase = j["userbase"].get<std::string>();
    r.device = static_cast<dev_t>(dev);
    r.inode = static_cast<ino_t>(ino);
    r.day = j.contains("day") && j["day"].is_string()
                ? j["day"].get<std::string>()
                : "";
    r.renewals.clear();
    for (const json &one : j["renewals"]) {
        runentry e;
        if (!entryfrom(one, e)) {
            why = "a renewal of the run record is not whole";
            return false;
        }
        r.renewals.push_back(e);
    }
    return true;
}
