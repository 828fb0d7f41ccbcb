// backup and restore around real runs, and when their reads and writes
// fail for real.
#include "guardtool/tool.h"

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

class backuptest : public tooltest
{
  protected:
    std::string here, original;
    void SetUp() override
    {
        tooltest::SetUp();
        here = fs::canonical(s.dir).string();
        setup({makeuser("A", "01-01-24"), makeuser("B", "12-31-29")}, {},
              "tail");
        original = readfile(path("users.bbs"));
        // file times as they are, told in a zone of our choosing
        o.env = {"NO_FAKE_STAT=1", "TZ=CET-1CEST,M3.5.0,M10.5.0/3"};
    }
    // Sets when the file name was last written, in seconds since 1970.
    void touch(const std::string &name, time_t t)
    {
        struct timespec times[2] = {{t, 0}, {t, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(name).c_str(), times, 0), 0);
    }
    // Runs guardtool with files limited to limit bytes.
    toolresult limited(const std::vector<std::string> &args, rlim_t limit)
    {
        rlimit old, small;
        getrlimit(RLIMIT_FSIZE, &old);
        small = old;
        small.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &small);
        toolresult r = tool(args);
        setrlimit(RLIMIT_FSIZE, &old);
        return r;
    }
};

// The clock stands still at noon on the test's day.
static const char stamp[] = "users.bbs.20240615-120000.bak";

TEST_F(backuptest, backuprunrestoregivesbacktheoriginal)
{
    toolresult b = tool({"backup"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "Backed up " + here + "/users.bbs to " + here + "/" +
                         stamp + " (2036 bytes)\n");
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs", stamp}));
    EXPECT_EQ(readfile(path(stamp)), original);
    renew();
    ASSERT_NE(readfile(path("users.bbs")), original);
    touch(stamp, 1718445600); // 2024-06-15 10:00:00 UTC
    toolresult r = tool({"restore"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Restored " + here + "/users.bbs from " + here + "/" +
                         stamp +
                         " (written 2024-06-15 12:00:00 +0200, 2036 bytes)\n");
    EXPECT_EQ(readfile(path("users.bbs")), original);
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs", stamp}));
}

TEST_F(backuptest, restoretakesthenewestbackup)
{
    ASSERT_EQ(tool({"backup", s.dir}).status, 0);
    renew();
    std::string renewed = readfile(path("users.bbs"));
    toolresult b = tool({"backup", s.dir});
    ASSERT_EQ(b.status, 0);
    // the same second: the second backup gets a number
    EXPECT_EQ(listing(s.dir), (std::vector<std::string>{
                                  "config.dat", "users.bbs",
                                  "users.bbs.20240615-120000-1.bak", stamp}));
    writefile(path("users.bbs"), std::string(original.size(), 'x'));
    ASSERT_EQ(tool({"restore", s.dir}).status, 0);
    EXPECT_EQ(readfile(path("users.bbs")), renewed);
}

TEST_F(backuptest, restoreputsbackanamedbackupwithitsmode)
{
    fs::create_directories(path("bbs"));
    fs::rename(path("config.dat"), path("bbs/config.dat"));
    fs::rename(path("users.bbs"), path("bbs/users.bbs"));
    writefile(path("saved"),
              original.substr(0, 1016) + original.substr(0, 1020));
    chmod(path("bbs/users.bbs").c_str(), 0640);
    toolresult r = tool({"restore", "bbs", "saved"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(path("bbs/users.bbs")),
              original.substr(0, 1016) + original.substr(0, 1020));
    struct stat st;
    ASSERT_EQ(stat(path("bbs/users.bbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The newest backup is the one written last, not the one whose local-time
// name sorts last: on the night the clocks go back, 02:15 comes after
// 02:30. Backups written in the same second go by their names.
TEST_F(backuptest, restoretakesthebackupwrittenlast)
{
    struct {
        const char *name;
        time_t written;
        char fill;
    } backups[] = {
        {"users.bbs.20241027-023000.bak", 1729989000, 'a'}, // 02:30 CEST
        {"users.bbs.20241027-021500.bak", 1729991700, 'b'}, // 02:15 CET
        {"users.bbs.20241026-021500.bak", 1729991700, 'c'}, // same second
        {"users.bbs.20241027-021500.txt", 1729999999, 'd'}, // no backup
    };
    for (const auto &b : backups) {
        writefile(path(b.name), std::string(original.size(), b.fill));
        touch(b.name, b.written);
    }
    toolresult r = tool({"restore"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), std::string(original.size(), 'b'));
    EXPECT_EQ(r.out, "Restored " + here + "/users.bbs from " + here +
                         "/users.bbs.20241027-021500.bak (written 2024-10-27 "
                         "02:15:00 +0100, 2036 bytes)\n");
}

TEST_F(backuptest, restorerefusesadifferentlengthunlessforced)
{
    ASSERT_EQ(tool({"backup"}).status, 0);
    std::string grown = original + bytesof(makeuser("New", "12-31-29"));
    writefile(path("users.bbs"), grown);
    toolresult r = tool({"restore"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "guardtool: restore: " + here + "/users.bbs is 3052 " +
                         "bytes and " + here + "/" + stamp +
                         " 2036; give --force to restore it all the same\n");
    EXPECT_EQ(readfile(path("users.bbs")), grown);
    r = tool({"restore", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), original);
    fs::remove(path("users.bbs"));
    EXPECT_EQ(tool({"restore"}).status, 2);
    EXPECT_EQ(tool({"restore", "--force"}).status, 0);
    EXPECT_EQ(readfile(path("users.bbs")), original);
}

TEST_F(backuptest, badinputchangesnothing)
{
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"backup", "/no/such/bbs"},
         "guardtool: /no/such/bbs: " + errtext(ENOENT) + "\n"},
        {{"restore", "/no/such/bbs"},
         "guardtool: /no/such/bbs: " + errtext(ENOENT) + "\n"},
        {{"restore"},
         "guardtool: restore: no backup of " + here + "/users.bbs beside it\n"},
        {{"restore", ".", "nothing.bak"},
         "guardtool: restore: nothing.bak: " + errtext(ENOENT) + "\n"},
        {{"restore", ".", "."},
         "guardtool: restore: . is a folder, not a file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        expectrefused(tool(c.args), c.err);
        EXPECT_EQ(readfile(path("users.bbs")), original);
        EXPECT_EQ(listing(s.dir),
                  (std::vector<std::string>{"config.dat", "users.bbs"}));
    }
}

TEST_F(backuptest, afailedreadleavesnobackup)
{
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pread", "FAULT_TIMES=0"};
    expectrefused(tool({"backup"}), "guardtool: backup: reading " + here +
                                        "/users.bbs: " + errtext(EIO) + "\n");
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
}

// A file size limit makes the write past it fail with EFBIG.
TEST_F(backuptest, afailedwriteleavesnohalffile)
{
    toolresult r = limited({"backup"}, 1500);
    expectrefused(r, "guardtool: backup: writing " + here + "/" + stamp + ": " +
                         errtext(EFBIG) + "\n");
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs"}));

    ASSERT_EQ(tool({"backup"}).status, 0);
    writefile(path("users.bbs"), std::string(original.size(), 'x'));
    r = limited({"restore"}, 1500);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(withoutunseen(r.err), "guardtool: restore: writing " + here +
                                        "/users.bbs: " + errtext(EFBIG) + "\n");
    EXPECT_EQ(readfile(path("users.bbs")), std::string(original.size(), 'x'));
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs", stamp}));
}

// Users that join while the backup copies the user base: the copy holds
// it as it was when the backup began, however often they join.
TEST_F(backuptest, backupcopiesthelengthithadwhenitbegan)
{
    std::string more = bytesof(makeuser("New", "12-31-29"));
    writefile(path("more"), more);
    o.preload = {FAULTINJECT_LIB};
    o.env.push_back("FAULT_CALL=pread");
    o.env.push_back("FAULT_MODE=append");
    o.env.push_back("FAULT_APPEND=" + path("more"));
    for (const char *times : {"FAULT_TIMES=1", "FAULT_TIMES=0"}) {
        SCOPED_TRACE(times);
        o.env.push_back(times); // one user joins, or one at every read
        writefile(path("users.bbs"), original);
        toolresult r = tool({"backup"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(readfile(path(stamp)), original);
        EXPECT_NE(readfile(path("users.bbs")), original);
        fs::remove(path(stamp));
        o.env.pop_back();
    }
}

// A node that writes records, whole and under its record lock, all the
// while a large user base is backed up: every record of the copy is one of
// the versions the node wrote, never two halves, and the backup never
// gives up because the BBS is busy.
TEST_F(backuptest, everyrecordofabackupisonethatanodewrotewhole)
{
    constexpr int count = 20000;
    std::string base(count * sizeof(USERS), '\x01');
    writefile(path("users.bbs"), base);
    int fd = open(path("users.bbs").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    pid_t node = fork();
    if (node == 0) {
        for (unsigned v = 2;; v++) {
            off_t at = static_cast<off_t>(v * 7919 % count) * 1016;
            std::string rec(1016, static_cast<char>(v % 250 + 2));
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = at;
            fl.l_len = 1016;
            if (fcntl(fd, F_SETLKW, &fl) != 0 ||
                pwrite(fd, rec.data(), rec.size(), at) != 1016)
                _exit(1);
            fl.l_type = F_UNLCK;
            fcntl(fd, F_SETLK, &fl);
        }
    }
    close(fd);
    // the node goes with the test, also when an assertion ends it early
    std::unique_ptr<pid_t, void (*)(pid_t *)> ending(&node, [](pid_t *p) {
        kill(*p, SIGKILL);
        waitpid(*p, nullptr, 0);
    });
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        toolresult r = tool({"backup"});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> names = listing(s.dir);
        std::string copy = readfile(path(names.back()));
        ASSERT_EQ(copy.size(), base.size());
        for (int k = 0; k < count; k++) {
            std::string rec = copy.substr(k * 1016, 1016);
            ASSERT_EQ(rec.find_first_not_of(rec[0]), std::string::npos)
                << "record " << k;
        }
        fs::remove(path(names.back()));
    }
}

// A node that holds a record's lock half a minute (a user editing a
// profile) is waited for once the other pieces are copied, up to a minute
// in all; one that keeps it longer is reported, busy, and no backup is
// left. The clock moves only as guardtool waits, so no test waits.
TEST_F(backuptest, arecordlockedhalfaminuteiswaitedforandonelongerisbusy)
{
    std::vector<USERS> recs(130, makeuser("A", "01-01-24"));
    setup(recs);
    original = readfile(path("users.bbs"));
    long waited;
    toolresult r = whileheld({"backup"}, "1", 30, waited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waited, 30);
    EXPECT_EQ(readfile(path(stamp)), original);
    fs::remove(path(stamp));

    r = whileheld({"backup"}, "100", 0, waited);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(waited, 60);
    EXPECT_EQ(r.err, "guardtool: backup: record 100 of " + here +
                         "/users.bbs stayed locked by another program while "
                         "it was copied; nothing was written: try again\n");
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
}

// A sparse user base of 2 GiB holding 3 records: backup and restore copy
// its data, not its holes.
TEST_F(backuptest, asparsebasestayssparse)
{
    constexpr off_t size = off_t(2) << 30, middle = size / 2 / 1016 * 1016;
    USERS u = makeuser("A", "01-01-24"), zero = {};
    int fd = open(path("users.bbs").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (off_t at : {off_t(0), middle, size - 2 * 1016})
        ASSERT_EQ(pwrite(fd, &u, sizeof u, at), 1016);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
    struct stat base, copy;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &base), 0);
    toolresult r = tool({"backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(path(stamp).c_str(), &copy), 0);
    EXPECT_EQ(copy.st_size, size);
    EXPECT_LE(copy.st_blocks, base.st_blocks + 128) << base.st_blocks;

    fd = open(path("users.bbs").c_str(), O_RDWR);
    ASSERT_EQ(pwrite(fd, "changed", 7, 0), 7);
    close(fd);
    r = tool({"restore"});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat back;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &back), 0);
    EXPECT_EQ(back.st_size, size);
    EXPECT_LE(back.st_blocks, base.st_blocks + 128);
    fd = open(path("users.bbs").c_str(), O_RDONLY);
    struct {
        off_t at;
        const USERS &want;
    } records[] = {{0, u},           {1016, zero},
                   {middle, u},      {middle + 1016, zero},
                   {size - 2032, u}, {size - 1016, zero}};
    for (const auto &c : records) {
        USERS got;
        ASSERT_EQ(pread(fd, &got, sizeof got, c.at), 1016);
        EXPECT_EQ(bytesof(got), bytesof(c.want)) << c.at;
    }
    close(fd);
}

// backup and restore keep the user base's owner, group and mode; restore
// takes them from the user base it replaces, not from the backup.
TEST_F(backuptest, backupandrestorekeeptheownerandmode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot give files other owners";
    ASSERT_EQ(chown(path("users.bbs").c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(path("users.bbs").c_str(), 0640), 0);
    toolresult r = tool({"backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(stat(path(stamp).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(chown(path(stamp).c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(path(stamp).c_str(), 0600), 0);
    r = tool({"restore"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A user who may read the user base but not give files its owner gets a
// whole backup of their own, and a warning that says why it is theirs.
TEST_F(backuptest, anotherusersbackupisthersandsaysso)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot run guardtool as another user";
    ASSERT_EQ(chmod(s.dir.c_str(), 0777), 0);
    ASSERT_EQ(chmod(path("users.bbs").c_str(), 0604), 0);
    toolresult r = asnobody({"backup"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "guardtool: warning: backup: " + here + "/" + stamp +
                         " is not given the user base's owner (user 0, "
                         "group 0): " +
                         errtext(EPERM) +
                         "; it is whole, "
                         "with the user base's mode, and belongs to user "
                         "65534, group 65534\n");
    EXPECT_EQ(readfile(path(stamp)), original);
    struct stat st;
    ASSERT_EQ(stat(path(stamp).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
}

// Whether [from, len) of the file at p is one hole, as the file system
// tells it.
static bool holeto(const std::string &p, off_t from)
{
    int fd = open(p.c_str(), O_RDONLY);
    off_t data = lseek(fd, from, SEEK_DATA);
    int e = errno;
    close(fd);
    return data < 0 && e == ENXIO;
}

// A sparse user base that ends in a hole of blocks: its backup has its
// full length and keeps the hole, and restored in place over a file full
// of data, the backup's zeros replace that data to the end.
TEST_F(backuptest, asparsebasethatendsinaholeisbackedupandrestoredwhole)
{
    setup({makeuser("A", "01-01-24"), makeuser("B", "12-31-29")});
    off_t len = 18 * static_cast<off_t>(sizeof(USERS)), hole = 8192;
    ASSERT_EQ(truncate(path("users.bbs").c_str(), len), 0);
    if (!holeto(path("users.bbs"), hole))
        GTEST_SKIP() << "this file system keeps no holes";
    std::string sparse = readfile(path("users.bbs"));
    ASSERT_EQ(tool({"backup"}).status, 0);
    EXPECT_EQ(readfile(path(stamp)), sparse);
    EXPECT_TRUE(holeto(path(stamp), hole));
    writefile(path("users.bbs"), std::string(static_cast<size_t>(len), 'x'));
    toolresult r = tool({"restore", ".", stamp, "--in-place"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), sparse));
}

// Writes rec over record x of the file at p as a node does, under the
// record's lock, which no one else may hold.
static void nodewrites(const std::string &p, off_t x, const std::string &rec)
{
    int fd = open(p.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = x * 1016;
    fl.l_len = 1016;
    EXPECT_EQ(fcntl(fd, F_SETLK, &fl), 0) << "record " << x << " is locked";
    EXPECT_EQ(pwrite(fd, rec.data(), rec.size(), x * 1016), 1016);
    close(fd);
}

// A sparse user base whose second stretch of data begins inside record
// 40 and ends inside record 48, and a node that writes both whole (a new
// user in a slot of zeros) once the backup has begun: the backup holds
// each as the node wrote it, not its part in the stretch alone.
TEST_F(backuptest, arecordastretchofdatacutsisbackedupwhole)
{
    constexpr off_t block = 4096;
    std::string data(2 * block, '\x01');
    int fd = open(path("users.bbs").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (off_t at : {off_t(0), 10 * block})
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), 2 * block);
    ASSERT_EQ(ftruncate(fd, 60 * 1016), 0);
    bool sparse = lseek(fd, 2 * block, SEEK_DATA) == 10 * block;
    close(fd);
    if (!sparse)
        GTEST_SKIP() << "this file system keeps no holes";
    toolresult r = stopped({"backup"}, "pread", 1, [&] {
        for (off_t x : {40, 48})
            nodewrites(path("users.bbs"), x, std::string(1016, '\x02'));
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path(stamp)), readfile(path("users.bbs"))));
}

// A user base with a user every hundred records and zeros between: its
// backup, and the user base restored from it, take no more of the disk
// than it did.
TEST_F(backuptest, abackupofasparsebasetakesnomoreblocksthanthebase)
{
    USERS u = makeuser("A", "01-01-24");
    int fd = open(path("users.bbs").c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (off_t x = 0; x < 1000; x += 100)
        ASSERT_EQ(pwrite(fd, &u, sizeof u, x * 1016), 1016);
    ASSERT_EQ(ftruncate(fd, 1000 * 1016), 0);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
    std::string sparse = readfile(path("users.bbs"));
    struct stat base, copy, back;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &base), 0);
    ASSERT_EQ(tool({"backup"}).status, 0);
    ASSERT_EQ(stat(path(stamp).c_str(), &copy), 0);
    EXPECT_LE(copy.st_blocks, base.st_blocks);
    writefile(path("users.bbs"), std::string(sparse.size(), 'x'));
    toolresult r = tool({"restore"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &back), 0);
    EXPECT_LE(back.st_blocks, base.st_blocks);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), sparse));
}

// A user base cut short while it is backed up, its last users dropped:
// the backup ends where the user base now does, with no records of
// zeros after, and says the length it has.
TEST_F(backuptest, abasethatshrinksduringthebackupisbackeduptoitsend)
{
    std::vector<USERS> recs;
    for (int k = 0; k < 200; k++)
        recs.push_back(
            makeuser(("User " + std::to_string(k)).c_str(), "01-01-24"));
    setup(recs);
    toolresult r = stopped({"backup"}, "pread", 2, [&] {
        ASSERT_EQ(truncate(path("users.bbs").c_str(), 100 * 1016), 0);
    });
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path(stamp)),
                          userbytes({recs.begin(), recs.begin() + 100})));
    EXPECT_NE(r.out.find("(101600 bytes)"), std::string::npos) << r.out;
}
