// The systemd units judged by what they do, not by their text: the
// service's hardening as systemd-analyze measures it, and its command
// line, run on a sample BBS.
#include "install/pages.h"

#include "support/fixture.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

// The service as it is installed, with the guardtool built here.
static std::string service()
{
    std::string s = readfile(SERVICE_IN);
    size_t at = s.find("@GUARDTOOL@");
    if (at != std::string::npos)
        s.replace(at, 11, GUARDTOOL_BIN);
    return s;
}

// The service without the line that starts with key.
static std::string without(const std::string &unit, const std::string &key)
{
    std::istringstream in(unit);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0)
            out += line + "\n";
    }
    return out;
}

// The overall exposure that systemd-analyze security gives the unit,
// written as an instance in dir; -1 when it gives none.
static double exposure(const std::string &dir, const std::string &unit)
{
    std::string path = dir + "/renewguard@srv-bbs.service";
    writefile(path, unit);
    std::string said =
        output(dir, {"systemd-analyze", "security", "--offline=yes", path});
    std::smatch m;
    if (!std::regex_search(said, m,
                           std::regex("Overall exposure level for "
                                      "renewguard@srv-bbs.service: "
                                      "([0-9]+\\.[0-9])")))
        return -1;
    return std::stod(m[1]);
}

// No worse than the 1.3 of the unit as it is confined now, and each line
// of that confinement counts: without it the exposure rises. Where the
// job may write is checked under a real systemd, by tools/checkunits.
// LockPersonality, MemoryDenyWriteExecute and UMask weigh too little to
// show in the one decimal of the overall figure.
TEST(units, theservicekeepsitshardening)
{
    scratch s;
    std::string unit = service();
    double now = exposure(s.dir, unit);
    if (now < 0)
        GTEST_SKIP() << "no systemd-analyze security --offline here";
    EXPECT_LE(now, 1.3);
    for (const char *line :
         {"NoNewPrivileges", "PrivateTmp", "ProtectSystem", "ProtectHome",
          "PrivateDevices", "PrivateNetwork", "RestrictAddressFamilies",
          "CapabilityBoundingSet", "ProtectKernelTunables",
          "ProtectControlGroups", "SystemCallFilter"}) {
        SCOPED_TRACE(line);
        ASSERT_NE(without(unit, line), unit);
        EXPECT_GT(exposure(s.dir, without(unit, line)), now);
    }
}

// The service's own command line, with the instance's folder for %f, on a
// sample BBS that has nine backups already: seven are left, the new one
// the newest.
TEST(units, theservicescommandkeepssevenbackups)
{
    scratch s;
    std::string bbs = s.dir + "/srv-bbs";
    runoptions o;
    o.dir = s.dir;
    o.args = {"sample", bbs, "--users", "30", "--date", "2024-06-15"};
    ASSERT_EQ(runprogram(GUARDTOOL_BIN, o).status, 0);
    for (int k = 1; k <= 9; k++) {
        std::string name =
            bbs + "/users.bbs.2024060" + std::to_string(k) + "-010000.bak";
        writefile(name, "old");
        struct timespec t[2] = {{1717200000 + k * 86400L, 0},
                                {1717200000 + k * 86400L, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), t, 0), 0);
    }
    std::string unit = service();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(unit, m, std::regex("\nExecStart=([^\n]*)")));
    std::istringstream line(m[1].str());
    std::vector<std::string> argv;
    for (std::string w; line >> w;)
        argv.push_back(w == "%f" ? bbs : w);
    o.args.assign(argv.begin() + 1, argv.end());
    runresult r = runprogram(argv[0], o);
    ASSERT_EQ(r.status, 0) << r.out;
    std::vector<std::string> backups;
    for (const auto &e : fs::directory_iterator(bbs)) {
        std::string n = e.path().filename().string();
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".bak") == 0)
            backups.push_back(n);
    }
    std::sort(backups.begin(), backups.end());
    // the three oldest by time went; the new one is named by the day
    std::vector<std::string> want = {
        "users.bbs.20240604-010000.bak", "users.bbs.20240605-010000.bak",
        "users.bbs.20240606-010000.bak", "users.bbs.20240607-010000.bak",
        "users.bbs.20240608-010000.bak", "users.bbs.20240609-010000.bak",
        "users.bbs.20240615-120000.bak"};
    EXPECT_EQ(backups, want);
}

// Whether p is path top or lies below it.
static bool under(const std::string &p, const std::string &top)
{
    return top == "/" || p == top || p.rfind(top + "/", 0) == 0;
}

using mounts = std::vector<std::pair<std::string, char>>;

// The folders that a line key=value of ProtectSystem=, ProtectHome= or
// PrivateTmp= sets, with the kind it gives them: 'r' read only, 'n' not
// the host's folder (hidden, or an empty or private one in its place).
static void protectedby(const std::string &key, const std::string &value,
                        mounts &m)
{
    if (key == "ProtectSystem" && value == "strict")
        m.push_back({"/", 'r'});
    for (const char *top : {"/usr", "/boot", "/efi", "/etc"}) {
        if (key == "ProtectSystem" &&
            (value == "full" || (value == "yes" && top[1] != 'e')))
            m.push_back({top, 'r'});
    }
    for (const char *top : {"/home", "/root", "/run/user"}) {
        if (key == "ProtectHome" && value != "no")
            m.push_back({top, value == "read-only" ? 'r' : 'n'});
    }
    for (const char *top : {"/tmp", "/var/tmp"}) {
        if (key == "PrivateTmp" && value == "yes")
            m.push_back({top, 'n'});
    }
}

// The folders each line of the unit that sets where a job may write
// names, with the kind it gives them, 'w' for writable too. %f is
// folder; a path's "-" or "+" prefix and ":" options are dropped.
static mounts mountsof(const std::string &unit, const std::string &folder)
{
    mounts m;
    std::istringstream in(unit);
    for (std::string line; std::getline(in, line);) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || line[0] == '#')
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        protectedby(key, value, m);
        char kind = key == "ReadWritePaths"        ? 'w'
                    : key == "ReadOnlyPaths"       ? 'r'
                    : key == "InaccessiblePaths"   ? 'n'
                    : key == "TemporaryFileSystem" ? 'n'
                                                   : 0;
        std::istringstream paths(value);
        for (std::string p; kind != 0 && paths >> p;) {
            p = p.substr(p.find_first_not_of("-+"));
            p = p.substr(0, p.find(':'));
            m.push_back({p == "%f" ? folder : p, kind});
        }
    }
    return m;
}

// What a job of the unit finds at path p, as systemd lays out its mounts:
// the deepest folder a line names that holds p decides, but below one
// that is not the host's nothing is; 'w' where no line holds it.
static char seenas(const std::string &unit, const std::string &folder,
                   const std::string &p)
{
    std::string deepest;
    char kind = 'w';
    for (const auto &[top, k] : mountsof(unit, folder)) {
        if (!under(p, top))
            continue;
        if (k == 'n')
            return 'n';
        if (top.size() >= deepest.size()) {
            deepest = top;
            kind = k;
        }
    }
    return kind;
}

// Where the job may write, as the service's lines lay out its mounts:
// in the BBS folder, wherever it lies (/home included), and nowhere
// else of the host.
TEST(units, theservicewritesintheBBSfolderalone)
{
    std::string unit = service();
    struct {
        const char *folder, *path;
        char seen;
    } cases[] = {
        {"/srv/bbs", "/srv/bbs", 'w'},
        {"/srv/bbs", "/srv/bbs/users.bbs", 'w'},
        {"/home/sysop/bbs", "/home/sysop/bbs", 'w'},
        {"/var/lib/bbs", "/var/lib/bbs/users.bbs", 'w'},
        {"/srv/bbs", "/srv", 'r'},
        {"/home/sysop/bbs", "/home/sysop", 'r'},
        {"/srv/bbs", "/etc/passwd", 'r'},
        {"/srv/bbs", "/usr/local/bin", 'r'},
        {"/srv/bbs", "/run/lock", 'r'},
        {"/srv/bbs", "/dev/shm", 'n'},
        {"/srv/bbs", "/tmp", 'n'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + ": " + c.path);
        EXPECT_EQ(seenas(unit, c.folder, c.path), c.seen);
    }
}
