// What a terminal type can do (back-colour erase), read from its compiled
// terminfo entry: a header of six little-endian 16-bit counts, the names,
// then one byte per boolean capability.
#include "console/textconsole.h"

#include "base/io.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

constexpr int bceindex = 28; // the booleans' order is fixed: bw, am, ...
constexpr int legacymagic = 0432, extendedmagic = 01036;

enum entry { entryabsent, entrywithout, entrywith };

static int count(const unsigned char *p, int i)
{
    return p[2 * i] | p[2 * i + 1] << 8;
}

static entry readentry(const std::string &path)
{
    struct stat st;
    int fd = openregular(AT_FDCWD, path.c_str(), O_RDONLY, st);
    if (fd < 0)
        return entryabsent;
    unsigned char b[8192];
    ssize_t got = readall(fd, b, sizeof b);
    close(fd);
    if (got < 12)
        return entryabsent;
    int magic = count(b, 0), names = count(b, 1), bools = count(b, 2);
    if ((magic != legacymagic && magic != extendedmagic) || names > 4096 ||
        bools > 4096) // a count past 32767 reads as this too: not an entry
        return entryabsent;
    if (bools <= bceindex)
        return entrywithout;
    if (12 + names + bceindex >= got)
        return entryabsent;
    return b[12 + names + bceindex] == 1 ? entrywith : entrywithout;
}

// An entry is filed under the type's first letter, or its code in hex.
static entry findin(const std::string &dir, const char *term)
{
    if (dir.empty())
        return entryabsent;
    char hex[3];
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(term[0]));
    entry e = readentry(dir + "/" + term[0] + "/" + term);
    return e != entryabsent ? e : readentry(dir + "/" + hex + "/" + term);
}

static std::string setting(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr ? v : "";
}

textconsole::capabilities textconsole::terminfocaps(const char *term)
{
    capabilities caps;
    // a type that names a path is no entry of the database
    if (term == nullptr || *term == '\0' || *term == '.' ||
        strchr(term, '/') != nullptr || strlen(term) > 128)
        return caps;
    std::string home = setting("HOME");
    std::vector<std::string> dirs = {setting("TERMINFO"),
                                     home.empty() ? "" : home + "/.terminfo"};
    std::string list = setting("TERMINFO_DIRS");
    for (size_t i = 0; i <= list.size();) {
        size_t j = std::min(list.find(':', i), list.size());
        dirs.push_back(list.substr(i, j - i));
        i = j + 1;
    }
    for (const char *d :
         {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo"})
        dirs.push_back(d);
    for (const std::string &dir : dirs) {
        entry e = findin(dir, term);
        if (e != entryabsent) {
            caps.bce = e == entrywith;
            return caps;
        }
    }
    return caps;
}
