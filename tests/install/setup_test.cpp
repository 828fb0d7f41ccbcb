// tools/setup, which tools/demo and tools/check run first: as root it
// installs exactly the packages that are missing, as another user it
// prints the apt-get line that would. apt-get here is a stand-in that
// writes down how it was called, and packages are made to look missing
// with SETUP_PRETEND_MISSING: this machine has them all.
#include "install/pages.h"

#include "support/fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

class setuptest : public ::testing::Test
{
  protected:
    scratch s;
    std::string setup, log;
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root, to be root and then the user nobody";
        // a copy that the user nobody can run too
        ASSERT_EQ(chmod(s.dir.c_str(), 0755), 0);
        setup = s.dir + "/setup";
        writefile(setup, readfile(TOOLS_DIR "/setup"));
        ASSERT_EQ(chmod(setup.c_str(), 0755), 0);
        log = s.dir + "/apt-get.log";
        ASSERT_EQ(mkdir((s.dir + "/bin").c_str(), 0755), 0);
        writefile(s.dir + "/bin/apt-get",
                  "#!/bin/sh\necho \"$*\" >>'" + log + "'\n");
        ASSERT_EQ(chmod((s.dir + "/bin/apt-get").c_str(), 0755), 0);
    }
    // What the copy of tools/setup wrote, then "status N": run with the
    // stand-in apt-get first on the PATH, as root or as the user nobody.
    std::string run(const std::string &missing, bool asroot)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c",
                                         "\"$@\"; echo status $?", "sh"};
        if (!asroot) {
            for (const char *a : {"/usr/bin/setpriv", "--reuid=65534",
                                  "--regid=65534", "--clear-groups"})
                argv.push_back(a);
        }
        for (const std::string &a : {std::string("/usr/bin/env"),
                                     "PATH=" + s.dir + "/bin:" + getenv("PATH"),
                                     "SETUP_PRETEND_MISSING=" + missing, setup,
                                     std::string("build"), std::string("test")})
            argv.push_back(a);
        return output(s.dir, argv);
    }
    std::string aptcalls()
    {
        return access(log.c_str(), F_OK) == 0 ? readfile(log) : "";
    }
};

TEST_F(setuptest, asrootinstallsexactlythemissingpackages)
{
    std::string out = run("faketime libgtest-dev", true);
    EXPECT_EQ(out, "setup: installing libgtest-dev faketime\nstatus 0\n");
    EXPECT_EQ(aptcalls(), "update\ninstall -y libgtest-dev faketime\n");
}

TEST_F(setuptest, withnothingmissingdoesnothing)
{
    EXPECT_EQ(run("", true), "status 0\n");
    EXPECT_EQ(aptcalls(), "");
}

TEST_F(setuptest, asanotheruserprintstheaptgetlineandstops)
{
    EXPECT_EQ(run("faketime libgtest-dev", false),
              "setup: missing Debian packages: libgtest-dev faketime; as "
              "root, run:\napt-get install -y libgtest-dev faketime\n"
              "status 1\n");
    EXPECT_EQ(aptcalls(), "");
}
