#include "guardtool/tool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <unistd.h>

toolresult runwitherr(const std::string &prog, const runoptions &o)
{
    const char *tmp = getenv("TMPDIR");
    std::string name = std::string(tmp ? tmp : "/tmp") + "/gterr.XXXXXX";
    int fd = mkstemp(name.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    unlink(name.c_str());
    // the child takes its standard error from ours while it starts
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    runresult r = runprogram(prog, o);
    dup2(saved, 2);
    close(saved);
    std::string err;
    char chunk[4096];
    ssize_t got;
    off_t at = 0;
    while ((got = pread(fd, chunk, sizeof chunk, at)) > 0) {
        err.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    close(fd);
    return {r.status, r.out, err};
}

toolresult runonterminal(const std::string &prog, runoptions o)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("no pseudo-terminal");
    o.outfile = ptsname(master);
    // held open, so that what the program wrote stays to be read after it
    int slave = open(o.outfile.c_str(), O_RDWR | O_NOCTTY);
    toolresult r = runwitherr(prog, o);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    ssize_t got;
    while ((got = read(master, chunk, sizeof chunk)) > 0)
        r.out.append(chunk, static_cast<size_t>(got));
    close(slave);
    close(master);
    std::string out;
    for (char c : r.out) {
        if (c != '\r')
            out += c;
    }
    r.out = out;
    return r;
}

nlohmann::json parsed(const std::string &text)
{
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "not JSON: " << text;
        return nullptr;
    }
    return j;
}

std::vector<std::string> listing(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
