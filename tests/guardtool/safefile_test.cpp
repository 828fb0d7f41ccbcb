// Every subcommand that writes a file, stopped or failing before the file
// is whole: the old file stays as it was and nothing is left beside it.
#include "guardtool/tool.h"

#include <csignal>
#include <filesystem>

namespace fs = std::filesystem;

class writetest : public tooltest
{
  protected:
    std::string users, config;
    void SetUp() override
    {
        tooltest::SetUp();
        setup({makeuser("A", "01-01-24"), makeuser("B", "12-31-29")}, {},
              "tail");
        users = readfile(path("users.bbs"));
        config = readfile(path("config.dat"));
        // a backup to restore, made before the faults
        writefile(
            path("users.bbs.20240101-000000.bak"),
            userbytes({makeuser("C", "12-31-29"), makeuser("D", "12-31-29")},
                      "tail"));
    }
    // Runs guardtool with the fault of env injected.
    toolresult faulty(const std::vector<std::string> &args,
                      const std::vector<std::string> &env)
    {
        o.preload = {FAULTINJECT_LIB};
        o.env = env;
        toolresult r = tool(args);
        o.preload.clear();
        o.env.clear();
        return r;
    }
    // Nothing changed and nothing new: a sample's folder, made anew, is
    // left empty.
    void unchanged()
    {
        EXPECT_EQ(readfile(path("users.bbs")), users);
        EXPECT_EQ(readfile(path("config.dat")), config);
        if (fs::exists(path("new"))) {
            EXPECT_EQ(listing(path("new")), std::vector<std::string>{});
            fs::remove(path("new"));
        }
        EXPECT_EQ(listing(s.dir),
                  (std::vector<std::string>{"config.dat", "users.bbs",
                                            "users.bbs.20240101-000000.bak"}));
    }
};

// What each writing subcommand is run as; sample writes into a new folder.
static const std::vector<std::vector<std::string>> writers = {
    {"backup"},
    {"restore", "--force"},
    {"config", "set", "group=3"},
    {"sample", "new", "--users", "300"},
};

// The call with which a writer writes its new file: a backup of a live
// user base writes each piece it read under a lock, the others copy or
// write whole.
static std::string writecall(const std::vector<std::string> &args)
{
    return args[0] == "backup" ? "FAULT_CALL=pwrite" : "FAULT_CALL=write";
}

// Ctrl-C, kill and a hang-up while the new file is written end the run
// with the status a shell gives a stopped program, and leave nothing.
TEST_F(writetest, astopwhileawritegoesleavesnothing)
{
    struct {
        int sig, status;
    } stops[] = {{SIGINT, 130}, {SIGTERM, 143}, {SIGHUP, 129}};
    for (const auto &args : writers) {
        for (const auto &st : stops) {
            for (bool unnamed : {true, false}) {
                SCOPED_TRACE(args[0] + " " + std::to_string(st.sig) +
                             (unnamed ? " unnamed" : " named"));
                std::vector<std::string> env = {
                    writecall(args), "FAULT_MODE=signal",
                    "FAULT_SIGNAL=" + std::to_string(st.sig)};
                if (unnamed) {
                    env.push_back("FAULT_FILE=#* (deleted)");
                } else {
                    env.push_back("FAULT_FILE=.guardtool-*");
                    env.push_back("FAULT_NOTMPFILE=1");
                }
                toolresult r = faulty(args, env);
                EXPECT_EQ(r.status, st.status) << r.err;
                EXPECT_EQ(r.out, "");
                unchanged();
            }
        }
    }
}

// A copy killed outright leaves nothing in the way of the next one.
TEST_F(writetest, akilledwritegetsnointhewayofthenext)
{
    for (const auto &args : writers) {
        SCOPED_TRACE(args[0]);
        toolresult r = faulty(args, {writecall(args), "FAULT_MODE=kill",
                                     "FAULT_FILE=#* (deleted)"});
        EXPECT_EQ(r.status, 128 + SIGKILL);
        unchanged();
        r = tool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        fs::remove_all(path("new"));
        writefile(path("users.bbs"), users);
        writefile(path("config.dat"), config);
        for (const std::string &name : listing(s.dir)) {
            if (name.find(".bak") != std::string::npos &&
                name != "users.bbs.20240101-000000.bak")
                fs::remove(path(name));
        }
    }
}

// A flush of the new file, or of its folder after the rename, that fails
// is a failure, and the new file is gone again.
TEST_F(writetest, afailedflushleavesnonewfile)
{
    std::string folder = fs::path(s.dir).filename().string();
    for (const auto &args : writers) {
        for (const std::string &file :
             {std::string("#* (deleted)"), folder, std::string("new")}) {
            if ((file == "new") != (args[0] == "sample"))
                continue;
            SCOPED_TRACE(args[0] + " " + file);
            toolresult r =
                faulty(args, {"FAULT_CALL=fsync", "FAULT_FILE=" + file});
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(errtext(EIO)), std::string::npos) << r.err;
            unchanged();
        }
    }
}
