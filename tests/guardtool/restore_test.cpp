// restore where a new file in the user base's place would not reach every
// reader of it: a second hard link, and a process that has it open.
#include "guardtool/tool.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

class restoretest : public tooltest
{
  protected:
    std::string here, renewed, saved;
    pid_t node = -1; // a process that holds the user base open
    void SetUp() override
    {
        tooltest::SetUp();
        here = fs::canonical(s.dir).string();
        setup({makeuser("A", "01-01-24"), makeuser("B", "12-31-29")});
        saved = readfile(path("users.bbs"));
        ASSERT_EQ(tool({"backup"}).status, 0);
        renew();
        renewed = readfile(path("users.bbs"));
        ASSERT_NE(renewed, saved);
    }
    void TearDown() override
    {
        if (node > 0) {
            kill(node, SIGKILL);
            waitprogram(node);
        }
    }
    // Starts a process that holds name open, as a BBS node holds its user
    // base, and waits until it does.
    void holdopen(const std::string &name)
    {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        node = fork();
        if (node == 0) {
            int fd = open(path(name).c_str(), O_RDWR);
            if (fd >= 0)
                execl("/bin/sleep", "sleep", "60",
                      static_cast<char *>(nullptr));
            _exit(127);
        }
        close(ends[1]);
        // the pipe ends once the process has become sleep with the file
        // open, or has died
        char c;
        while (read(ends[0], &c, 1) < 0 && errno == EINTR) {
        }
        close(ends[0]);
    }
};

static const char stamp[] = "users.bbs.20240615-120000.bak";

// A second name of the user base would keep the renewed data after a
// rename: restore refuses, and --in-place copies over the file itself.
TEST_F(restoretest, asecondhardlinkisrefusedunlessinplace)
{
    ASSERT_EQ(link(path("users.bbs").c_str(), path("USERS.OLD").c_str()), 0);
    toolresult r = tool({"restore"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "guardtool: restore: " + here +
                         "/users.bbs has 2 names (hard links); a new file in "
                         "its place would leave the others with the old "
                         "data: give --in-place to copy the backup over the "
                         "file itself\n");
    EXPECT_EQ(readfile(path("users.bbs")), renewed);
    r = tool({"restore", "--in-place"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Restored " + here + "/users.bbs in place from " +
                              here + "/" + stamp + " (written ",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find(", 2032 bytes; all 2 of its names see it)\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(readfile(path("users.bbs")), saved);
    EXPECT_EQ(readfile(path("USERS.OLD")), saved);
    struct stat a, b;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &a), 0);
    ASSERT_EQ(stat(path("USERS.OLD").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
}

// In place, a longer or shorter backup (with --force) leaves the file its
// length, holes and all.
TEST_F(restoretest, inplacetakesthebackupslength)
{
    for (const std::string &content :
         {saved.substr(0, 1016), saved + std::string(5000, '\0') + "end"}) {
        SCOPED_TRACE(content.size());
        writefile(path(stamp), content);
        EXPECT_EQ(tool({"restore", "--in-place"}).status, 2);
        toolresult r = tool({"restore", "--in-place", "--force"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(path("users.bbs")), content);
    }
}

// A backup that ends in a hole (a sparse copy of records of zeros) is
// restored to its whole length, by a new file and in place.
TEST_F(restoretest, abackupendinginaholegivesthewholelength)
{
    std::string want = saved + std::string(4 * 1016, '\0');
    for (std::vector<std::string> args :
         {std::vector<std::string>{"restore", "--force"},
          {"restore", "--in-place", "--force"}}) {
        SCOPED_TRACE(args.size());
        writefile(path(stamp), saved);
        ASSERT_EQ(
            truncate(path(stamp).c_str(), static_cast<off_t>(want.size())), 0);
        toolresult r = tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(path("users.bbs")), want);
        writefile(path("users.bbs"), renewed);
    }
}

// A node still online keeps the user base open: restore refuses with
// status 75 and names it, unless --even-if-open.
TEST_F(restoretest, aprocesswiththebaseopenisrefusedandnamed)
{
    holdopen("users.bbs");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"restore"}, {"restore", "--in-place"}}) {
        SCOPED_TRACE(args.size());
        toolresult r = tool(args);
        EXPECT_EQ(r.status, 75);
        EXPECT_EQ(withoutunseen(r.err),
                  "guardtool: restore: " + here + "/users.bbs is open in " +
                      "process " + std::to_string(node) + " (sleep), " +
                      (args.size() == 1
                           ? "which would go on writing to the old file"
                           : "which may write to it during the restore") +
                      ": stop the BBS node first, or give --even-if-open\n");
        EXPECT_EQ(readfile(path("users.bbs")), renewed);
    }
    toolresult r = tool({"restore", "--even-if-open"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), saved);
}

// Processes that are not ours to look into are said to be unchecked.
TEST_F(restoretest, saysitcouldnotlookintoeveryprocess)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot run guardtool as another user";
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    for (const std::string &name :
         {std::string("users.bbs"), std::string(stamp),
          std::string("config.dat")})
        ASSERT_EQ(chown(path(name).c_str(), 65534, 65534), 0);
    toolresult r = asnobody({"restore"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(withoutunseen(r.err, true), r.err) << r.err;
    EXPECT_NE(r.err.find("whether they have " + here +
                         "/users.bbs open is not known\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), saved);
}

// In place, the copy is flushed before restore says it is done: a flush
// that fails fails the restore, and says why.
TEST_F(restoretest, inplaceflushesthecopy)
{
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=fsync", "FAULT_FILE=users.bbs"};
    toolresult r = tool({"restore", "--in-place"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(strerror(EIO)), std::string::npos) << r.err;
    o.preload.clear();
    o.env.clear();
    r = tool({"restore", "--in-place"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), saved);
}

// Ctrl-C during an in-place restore waits until the copy is done: the
// user base is then the backup whole, never part old and part backup. The
// backup has two runs of data around a hole, copied by two calls.
TEST_F(restoretest, ctrlcduringaninplacerestoreleavesnomix)
{
    std::vector<USERS> recs;
    for (int k = 0; k < 12; k++)
        recs.push_back(makeuser(
            std::string("U").append(std::to_string(k)).c_str(), "01-01-24"));
    std::string backup = userbytes(recs);
    backup.replace(4096, 4096, std::string(4096, '\0'));
    writefile(path(stamp), backup);
    int fd = open(path(stamp).c_str(), O_RDWR);
    ASSERT_EQ(
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 4096),
        0);
    close(fd);
    std::string base = userbytes(std::vector<USERS>(12, makeuser("N", "")));
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=write", "FAULT_MODE=count", "FAULT_TIMES=0",
             "FAULT_LOG=" + path("calls")};
    writefile(path("users.bbs"), base);
    ASSERT_EQ(tool({"restore", "--in-place"}).status, 0);
    ASSERT_EQ(readfile(path("calls")), "write 1 count\nwrite 2 count\n");
    for (int at : {1, 2}) {
        SCOPED_TRACE(at);
        writefile(path("users.bbs"), base);
        o.env = {"FAULT_CALL=write", "FAULT_AT=" + std::to_string(at),
                 "FAULT_MODE=signal", "FAULT_SIGNAL=" + std::to_string(SIGINT)};
        toolresult r = tool({"restore", "--in-place"});
        EXPECT_EQ(r.status, 128 + SIGINT) << r.err;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), backup));
    }
}
