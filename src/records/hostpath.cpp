/*
 * Resolves a DOS path to a host path one name at a time, against what is on disk. hostpath
 * normalises the text, then passes each name not found as written to matchentry, which scans the
 * folder reached so far using sameletters. The result is only text and may name a missing file.
 */
#include "records/users.h"

#include <dirent.h>
#include <sys/stat.h>

static bool sameletters(const std::string &a, const char *b)
{
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; i++) {
        unsigned char p = static_cast<unsigned char>(a[i]);
        unsigned char q = static_cast<unsigned char>(b[i]);
        if (p >= 'A' && p <= 'Z')
            p = static_cast<unsigned char>(p - 'A' + 'a');
        if (q >= 'A' && q <= 'Z')
            q = static_cast<unsigned char>(q - 'A' + 'a');
        if (p != q)
            return false;
    }
    // Both must end together: "users" against "users.bbs" stops at i = 5 and fails here.
    return i == a.size() && b[i] == '\0';
}

// The entry of dir that equals name but for ASCII letter case, the first in
// byte order; name itself when there is none.
static std::string matchentry(const std::string &dir, const std::string &name)
{
    DIR *dp = opendir(dir.empty() ? "." : dir.c_str());
    if (dp == nullptr)
        return name;
    std::string best;
    while (const dirent *e = readdir(dp)) {
        if (sameletters(name, e->d_name) && (best.empty() || e->d_name < best))
            best = e->d_name;
    }
    closedir(dp);
    return best.empty() ? name : best;
}

std::string hostpath(const std::string &dos)
{
    std::string s = dos;
    for (char &c : s) {
        if (c == '\\')
            c = '/';
    }
    if (s.size() >= 2 && s[1] == ':' &&
        ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')))
        s.erase(0, 2);
    std::string path = !s.empty() && s[0] == '/' ? "/" : "";
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find('/', i);
        if (j == std::string::npos)
            j = s.size();
        std::string part = s.substr(i, j - i);
        i = j + 1;
        if (part.empty())
            continue;
        std::string dir = path;
        if (!path.empty() && path.back() != '/')
            path += '/';
        struct stat st;
        // lstat accepts a dangling link as existing; below a missing folder opendir fails, so
        // names stay as written.
        if (lstat((path + part).c_str(), &st) != 0)
            part = matchentry(dir, part);
        path += part;
    }
    return path;
}
