// The Debian package as dpkg and the build drive it: the maintainer
// scripts run against a scratch root, with stand-ins for systemctl and
// debhelper's tools that write down how they were called; the test step
// of debian/rules; and where the service may write.
#include "install/pages.h"

#include "support/fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

class packagetest : public ::testing::Test
{
  protected:
    scratch s;
    std::string root, log;
    void SetUp() override
    {
        root = s.dir + "/root";
        log = s.dir + "/calls";
        fs::create_directories(root);
        fs::create_directories(s.dir + "/bin");
        // a timer and a service of one instance run, as systemctl lists
        // them
        stand("systemctl",
              "[ \"$1\" != list-units ] || printf '%s\\n' "
              "'renewguard@srv-bbs.timer loaded active waiting Renew' "
              "'renewguard@srv-bbs.service loaded activating start Renew'");
        stand("deb-systemd-invoke", "");
        stand("deb-systemd-helper", "");
    }
    // A stand-in for the program name on the PATH: it writes its name and
    // arguments to the log, then runs then.
    void stand(const std::string &name, const std::string &then)
    {
        std::string p = s.dir + "/bin/" + name;
        writefile(p, "#!/bin/sh\necho \"" + name + " $*\" >>'" + log + "'\n" +
                         then + "\n");
        ASSERT_EQ(chmod(p.c_str(), 0755), 0);
    }
    // Runs the maintainer script debian/renewguard.which with arg, the
    // stand-ins first on the PATH and the environment env; its output and
    // "status N".
    std::string script(const std::string &which, const std::string &arg,
                       const std::vector<std::string> &env)
    {
        std::vector<std::string> argv = {"/bin/sh",
                                         "-c",
                                         "\"$@\"; echo status $?",
                                         "sh",
                                         "/usr/bin/env",
                                         "-u",
                                         "DPKG_ROOT",
                                         "PATH=" + s.dir +
                                             "/bin:/usr/bin:/bin"};
        argv.insert(argv.end(), env.begin(), env.end());
        argv.insert(argv.end(),
                    {"/bin/sh", DEBIAN_DIR "/renewguard." + which, arg});
        return output(s.dir, argv);
    }
    // Runs it so as on a host where systemd runs (/run/systemd/system
    // exists) and DPKG_ROOT is unset: in a mount namespace of its own
    // whose /run is an empty tmpfs. Skipped where that cannot be made.
    std::string onsystemd(const std::string &which, const std::string &arg)
    {
        std::string made =
            output(s.dir, {"/usr/bin/unshare", "--mount", "--propagation",
                           "private", "/bin/true"});
        if (geteuid() != 0 || !made.empty())
            return "skip";
        return script(which, arg,
                      {"/usr/bin/unshare", "--mount", "--propagation",
                       "private", "/bin/sh", "-c",
                       "mount -t tmpfs none /run && mkdir -p "
                       "/run/systemd/system && exec \"$@\"",
                       "sh"});
    }
    std::string calls()
    {
        return fs::exists(log) ? readfile(log) : "";
    }
    // Puts a file, a link (text after "->") or a folder (a name ending
    // in '/') at each name under the scratch root.
    void lay(const std::vector<std::string> &names)
    {
        for (const std::string &n : names) {
            size_t arrow = n.find(" -> ");
            fs::path p = root + "/" + n.substr(0, arrow);
            fs::create_directories(p.parent_path());
            if (arrow != std::string::npos)
                fs::create_symlink(n.substr(arrow + 4), p);
            else if (n.back() == '/')
                fs::create_directories(p);
            else
                writefile(p.string(), "[Service]\nUser=bbs\n");
        }
    }
    // Every name under the scratch root, links as they are, sorted.
    std::vector<std::string> tree()
    {
        std::vector<std::string> names;
        for (auto it = fs::recursive_directory_iterator(root);
             it != fs::recursive_directory_iterator(); ++it)
            names.push_back(it->path().string().substr(root.size() + 1));
        std::sort(names.begin(), names.end());
        return names;
    }
};

// On remove, prerm stops the timer and the service that run, and clears
// them from the failed units; an upgrade leaves them running.
TEST_F(packagetest, prermstopstheinstancesonremoveonly)
{
    std::string said = onsystemd("prerm", "remove");
    if (said == "skip")
        GTEST_SKIP() << "not root, or no mount namespace: no stand-in for "
                        "a host where systemd runs";
    EXPECT_EQ(said, "status 0\n");
    std::string both = "renewguard@srv-bbs.timer renewguard@srv-bbs.service";
    std::string got = calls();
    EXPECT_NE(got.find("deb-systemd-invoke stop " + both + "\n"),
              std::string::npos)
        << got;
    EXPECT_NE(got.find("deb-systemd-invoke reset-failed " + both + "\n"),
              std::string::npos)
        << got;
    fs::remove(log);
    EXPECT_EQ(onsystemd("prerm", "upgrade"), "status 0\n");
    EXPECT_EQ(calls().find("deb-systemd-invoke"), std::string::npos) << calls();
}

// The operator's instances: enabled timers (links in .wants folders) and
// drop-in folders, and the stamps Persistent= keeps. A remove leaves
// them all; a purge takes every one of renewguard@ and nothing else, and
// has deb-systemd-helper forget each link.
TEST_F(packagetest, postrmtakestheinstancesawayonpurgeonly)
{
    const std::string wants = "etc/systemd/system/timers.target.wants/",
                      stamps = "var/lib/systemd/timers/";
    std::vector<std::string> ours = {
        wants + "renewguard@srv-bbs.timer -> /lib/systemd/system/"
                "renewguard@.timer",
        "etc/systemd/system/renewguard@srv-bbs.service.d/user.conf",
        "etc/systemd/system/renewguard@home-bbs.timer.d/",
        "etc/systemd/system/bbs.target.wants/renewguard@home-bbs.service -> "
        "/lib/systemd/system/renewguard@.service",
        stamps + "stamp-renewguard@srv-bbs.timer"};
    std::vector<std::string> others = {
        wants + "logrotate.timer -> /lib/systemd/system/logrotate.timer",
        "etc/systemd/system/ssh.service.d/local.conf",
        stamps + "stamp-logrotate.timer"};
    lay(ours);
    lay(others);
    std::vector<std::string> before = tree();
    const std::vector<std::string> env = {"DPKG_ROOT=" + root};
    EXPECT_EQ(script("postrm", "remove", env), "status 0\n");
    EXPECT_EQ(tree(), before);
    EXPECT_EQ(calls(), "");

    EXPECT_EQ(script("postrm", "purge", env), "status 0\n");
    std::vector<std::string> left = {
        "etc",
        "etc/systemd",
        "etc/systemd/system",
        "etc/systemd/system/ssh.service.d",
        "etc/systemd/system/ssh.service.d/local.conf",
        "etc/systemd/system/timers.target.wants",
        "etc/systemd/system/timers.target.wants/logrotate.timer",
        "var",
        "var/lib",
        "var/lib/systemd",
        "var/lib/systemd/timers",
        "var/lib/systemd/timers/stamp-logrotate.timer"};
    EXPECT_EQ(tree(), left);
    std::string got = calls();
    for (const char *link :
         {"renewguard@srv-bbs.timer", "renewguard@home-bbs.service"})
        EXPECT_NE(
            got.find(std::string("deb-systemd-helper purge ") + link + "\n"),
            std::string::npos)
            << got;
    EXPECT_EQ(got.find("systemctl"), std::string::npos) << got;
}

// What dh runs to build the package, with DEB_BUILD_OPTIONS set to
// options: each step of its sequence, an override as debian/rules spells
// it out.
static std::string buildsteps(const scratch &s, const std::string &options)
{
    std::vector<std::string> env = {"/usr/bin/env", "-u", "DEB_BUILD_PROFILES",
                                    "DEB_BUILD_OPTIONS=" + options};
    std::vector<std::string> argv = env;
    argv.insert(argv.end(),
                {"make", "-s", "-n", "-f", "debian/rules", "build"});
    std::string dh = output(s.dir, argv), steps;
    argv = env;
    std::istringstream command(dh);
    for (std::string w; command >> w;)
        argv.push_back(w);
    argv.push_back("--no-act");
    std::istringstream sequence(output(s.dir, argv));
    for (std::string line; std::getline(sequence, line);) {
        std::istringstream step(line);
        std::string first, second;
        step >> first >> second;
        if (first != "debian/rules") {
            steps += first + "\n";
            continue;
        }
        argv = env;
        argv.insert(argv.end(),
                    {"make", "-s", "-n", "-f", "debian/rules", second});
        steps += output(s.dir, argv);
    }
    return steps;
}

// The package build configures the tests and runs them, unless nocheck is
// asked for, which builds none.
TEST(package, thebuildrunsthetestsunlessnocheck)
{
    scratch s;
    fs::copy(DEBIAN_DIR, s.dir + "/debian", fs::copy_options::recursive);
    std::string steps = buildsteps(s, "");
    if (steps.find("dh_auto_build") == std::string::npos)
        GTEST_SKIP() << "no debhelper here: " << steps;
    EXPECT_NE(steps.find("dh_auto_configure -- -DBUILD_TESTING=ON\n"),
              std::string::npos)
        << steps;
    EXPECT_NE(steps.find("\ndh_auto_test"), std::string::npos) << steps;
    steps = buildsteps(s, "nocheck");
    EXPECT_NE(steps.find("dh_auto_configure -- -DBUILD_TESTING=OFF\n"),
              std::string::npos)
        << steps;
}
