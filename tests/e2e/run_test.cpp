// The built program on user bases in scratch folders, on a fixed day: the
// file's bytes after the run, the exit status and standard output.
#include "support/bbstest.h"
#include "support/fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/stat.h>

namespace fs = std::filesystem;

static const char noconfig[] =
    "\nError opening Config.Dat, Please run Kelpset\n";
static const char nousers[] =
    "\nError Opening Users.BBS Please Check that you set the path Correctly\n"
    "I am trying to open ";

class runtest : public bbstest
{
  protected:
    runresult run()
    {
        return runprogram(RENEWGUARD_BIN, o);
    }
    // Runs to completion and gives the user base (or the file named).
    std::string complete(std::string users = "")
    {
        runresult r = run();
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(std::regex_search(
            r.out,
            std::regex("Active : [0-9]+\\.[0-9]{2} seconds\\.\\.\\.\n$")))
            << r.out;
        return readfile(users.empty() ? path("users.bbs") : users);
    }
};

TEST_F(runtest, renewsexactlytheexpiredrecords)
{
    std::vector<USERS> recs = {
        makeuser("Ann Expired", "06-15-24"),
        makeuser("Bob Current", "06-16-24"),
        makeuser("Cy Unusable", "12-31-00"),
        makeuser("Di Expired", "01-01-90"),
        makeuser("Ed Expired", "12-31-9"),
        makeuser("Flo Empty", ""),
        makeuser("Gus Future", "01-15-25"),
        makeuser("Hal Expired", "06-14-24"),
    };
    std::string tail(500, 'T');
    setup(recs, {}, tail);
    for (int k : {0, 3, 4, 7})
        recs[k] = renewedas(recs[k]);
    EXPECT_TRUE(sameusers(complete(), userbytes(recs, tail)));
}

TEST_F(runtest, renewsadjacentandlastrecordsonceeach)
{
    std::vector<USERS> recs = {makeuser("A", "01-01-24"),
                               makeuser("B", "02-02-24"),
                               makeuser("C", "03-03-24")};
    setup(recs);
    for (USERS &u : recs)
        u = renewedas(u);
    EXPECT_TRUE(sameusers(complete(), userbytes(recs)));
}

// A new date that is itself expired must not renew a record again and again.
TEST_F(runtest, anexpirednewdaterenewseachrecordonce)
{
    std::vector<USERS> recs = {makeuser("A", "01-01-24"),
                               makeuser("B", "12-31-29"),
                               makeuser("C", "03-03-24")};
    configtexts c;
    c.edate = "01-01-20";
    setup(recs, c);
    renewal r;
    r.subdate = "01-01-20";
    recs[0] = renewedas(recs[0], r);
    recs[2] = renewedas(recs[2], r);
    EXPECT_TRUE(sameusers(complete(), userbytes(recs)));
}

TEST_F(runtest, leavesbaseswithoutfullrecordsasthey)
{
    for (size_t len : {0, 1, 1015}) {
        SCOPED_TRACE(len);
        setup({}, {}, std::string(len, '\x01'));
        EXPECT_TRUE(sameusers(complete(), std::string(len, '\x01')));
    }
}

// Batch files pass what they pass: arguments that ask for nothing are
// ignored.
TEST_F(runtest, argumentsmakenodifference)
{
    std::vector<USERS> recs = {makeuser("A", "01-01-24"),
                               makeuser("B", "12-31-29")};
    setup(recs);
    o.args = {"-x", "users.bbs", "-help", "/h", "-"};
    recs[0] = renewedas(recs[0]);
    EXPECT_TRUE(sameusers(complete(), userbytes(recs)));
}

// Asking for help or the version runs nothing; an option the program does
// not know is refused wherever it stands, before anything is opened.
TEST_F(runtest, helpandversionrunnothingandotheroptionsarerefused)
{
    struct {
        std::vector<std::string> args;
        int status;
        const char *out, *err; // how they start
    } cases[] = {
        {{"--help"}, 0, "usage: renewguard\n", ""},
        {{"-h"}, 0, "usage: renewguard\n", ""},
        {{"-?"}, 0, "usage: renewguard\n", ""},
        {{"/?"}, 0, "usage: renewguard\n", ""},
        {{"users.bbs", "--version"},
         0,
         "renewguard " RENEWGUARD_VERSION "\n",
         ""},
        {{"--dry-run"}, 2, "", "renewguard: unknown option --dry-run;"},
        {{"--dry-run", "--help"},
         2,
         "",
         "renewguard: unknown option --dry-run;"},
        {{"--help", "--"}, 2, "", "renewguard: unknown option --;"},
        {{"--help=all"}, 2, "", "renewguard: unknown option --help=all;"},
    };
    std::vector<USERS> recs = {makeuser("A", "01-01-24"),
                               makeuser("B", "01-01-90")};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        setup(recs);
        setday(s.dir, o.day); // as the run will find it
        std::string before = readfile(path("users.bbs"));
        struct stat st0;
        ASSERT_EQ(stat(path("users.bbs").c_str(), &st0), 0);
        o.args = c.args;
        o.errfile = path("err.txt");
        runresult r = run();
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(r.out.starts_with(c.out)) << r.out;
        EXPECT_EQ(r.out.empty(), *c.out == '\0');
        std::string err = readfile(path("err.txt"));
        EXPECT_TRUE(err.starts_with(c.err)) << err;
        EXPECT_EQ(err.empty(), *c.err == '\0');
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), before));
        struct stat st1;
        ASSERT_EQ(stat(path("users.bbs").c_str(), &st1), 0);
        EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);
        EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    }
    o.args = {"--help"}; // not even config.dat is looked for
    std::remove(path("config.dat").c_str());
    runresult r = run();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("Error"), std::string::npos);
    EXPECT_NE(r.out.find("config.dat"), std::string::npos);
    EXPECT_NE(r.out.find("guardtool preview"), std::string::npos);
}

TEST_F(runtest, aconfigurationlongerthanarecordcountsits180bytes)
{
    std::vector<USERS> recs = {makeuser("A", "01-01-24")};
    setup(recs);
    writefile(path("config.dat"),
              bytesof(makeconfig({})) + std::string(300, '9'));
    EXPECT_TRUE(sameusers(complete(), userbytes({renewedas(recs[0])})));
}

// The configuration's fields hold no zero byte: each ends at its field's end.
TEST_F(runtest, fieldswithoutazeroendattheirfield)
{
    std::vector<USERS> recs = {makeuser("A", "01-01-24")};
    configtexts c;
    c.security = "0000000042"; // ten digits, no zero byte
    c.edate = "12-31-29XX";
    setup(recs, c);
    renewal r;
    r.security = 42;
    r.subdate = "12-31-29";
    EXPECT_TRUE(sameusers(complete(), userbytes({renewedas(recs[0], r)})));
}

TEST_F(runtest, findsthepathinanylettercaseandform)
{
    struct {
        const char *path, *dir;
    } cases[] = {
        {"BBS\\Data", "bbs/data"},
        {"c:bbs\\data", "BBS/DATA"},
        {"bbs\\data\\", "Bbs/Data"},
        {"..\\outside", "../outside"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        scratch here;
        o.dir = here.dir + "/run";
        fs::create_directories(o.dir);
        writefile(o.dir + "/Config.Dat", bytesof(makeconfig({.path = c.path})));
        fs::create_directories(o.dir + "/" + c.dir);
        USERS u = makeuser("A", "01-01-24");
        writefile(o.dir + "/" + c.dir + "/USERS.BBS", bytesof(u));
        setday(here.dir, o.day);
        EXPECT_TRUE(sameusers(complete(o.dir + "/" + c.dir + "/USERS.BBS"),
                              bytesof(renewedas(u))));
    }
}

TEST_F(runtest, reportsamissingconfiguration)
{
    writefile(path("users.bbs"), bytesof(makeuser("A", "01-01-24")));
    runresult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, noconfig);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")),
                          bytesof(makeuser("A", "01-01-24"))));
}

TEST_F(runtest, reportsauserbaseitcannotopen)
{
    struct {
        const char *name, *path, *shown;
    } cases[] = {
        {"missing", "NOWHERE", "NOWHERE\\users.bbs"},
        {"empty path", "", "\\users.bbs"},
        {"trailing backslash", "data\\", "data\\\\users.bbs"},
        {"a directory", "dir",
         "dir\\users.bbs\ndir/users.bbs is a folder, not a file\n"},
        {"no write permission", "ro", "ro\\users.bbs"},
        {"a control byte", "\x1b[2J", "\xe2\x86\x90[2J\\users.bbs"},
    };
    fs::create_directories(path("dir/users.bbs"));
    fs::create_directories(path("ro"));
    writefile(path("ro/users.bbs"), bytesof(makeuser("A", "01-01-24")));
    chmod(path("ro/users.bbs").c_str(), 0444);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writefile(path("config.dat"), bytesof(makeconfig({.path = c.path})));
        runresult r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, nousers + std::string(c.shown));
    }
    EXPECT_TRUE(sameusers(readfile(path("ro/users.bbs")),
                          bytesof(makeuser("A", "01-01-24"))));
}

TEST_F(runtest, anemptyconfigurationlooksintheroot)
{
    writefile(path("config.dat"), "");
    runresult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, nousers + std::string("\\users.bbs"));
}

static bool endswith(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() &&
           s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The kernel refuses to read address 0 of a process's memory: a user base
// that links there fails its first read with EIO. The link names the
// process by its number, not through /proc/self, root's link, which a run
// by another user does not follow to that user's process.
TEST_F(runtest, reportsareadthatfails)
{
    writefile(path("config.dat"), bytesof(makeconfig({})));
    o.day = ""; // the memory file's time is the process's: today
    o.args = {"-c", "ln -s /proc/$$/mem users.bbs && exec \"$0\"",
              RENEWGUARD_BIN};
    runresult r = runprogram("/bin/sh", o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endswith(
        r.out, "\nError reading Users.BBS at record 0: " + errtext(EIO) + "\n"))
        << r.out;
}

class faulttest : public runtest
{
  protected:
    std::vector<USERS> recs;
    void SetUp() override
    {
        runtest::SetUp();
        for (int k = 0; k < 100; k++) {
            std::string name = "U";
            name += std::to_string(k); // "U" + ... trips g++ 12's -Wrestrict
            recs.push_back(
                makeuser(name.c_str(), k % 2 == 0 ? "01-01-24" : "12-31-29"));
        }
        setup(recs);
        o.preload = {FAULTINJECT_LIB};
    }
    void inject(const std::string &call, int at,
                const std::string &mode = "fail", int err = 5)
    {
        o.env = {"FAULT_CALL=" + call, "FAULT_AT=" + std::to_string(at),
                 "FAULT_MODE=" + mode, "FAULT_ERRNO=" + std::to_string(err)};
    }
    // The user base with records 0, 2, 4 ... below end renewed.
    std::string renewedupto(int end)
    {
        std::vector<USERS> want = recs;
        for (int k = 0; k < end; k += 2)
            want[k] = renewedas(want[k]);
        return userbytes(want);
    }
};

TEST_F(faulttest, areadfailureinthesecondpassnamesitsrecord)
{
    // blocks of 64 records: the count pass reads two blocks and twice finds
    // the end; the second pass reads the block from record 0, then each of
    // the 32 renewals below record 64 reads its record afresh: the 38th
    // read is the block from record 64
    inject("pread", 38);
    runresult r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(endswith(
        r.out, "\nError reading Users.BBS at record 64: " + errtext(EIO) +
                   "\n"
                   "Records renewed before it: 32\n"))
        << r.out;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), renewedupto(64)));
}

TEST_F(faulttest, awritefailurestopsthepassandcountsonlywhatwaswritten)
{
    struct {
        int at, err;
        std::string text;
    } cases[] = {
        {1, EIO,
         "\nError writing Users.BBS at record 0: " + errtext(EIO) +
             "\n"
             "Records renewed before it: 0\n"},
        {3, ENOSPC,
         "\nError writing Users.BBS at record 4: " + errtext(ENOSPC) +
             "\n"
             "Records renewed before it: 2\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at);
        setup(recs);
        inject("pwrite", c.at, "fail", c.err);
        runresult r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(endswith(r.out, c.text)) << r.out;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")),
                              renewedupto(2 * (c.at - 1))));
    }
}

// The values of the renewals are flushed before any new date is written,
// and the new dates before the run reports success (record 50's date,
// which a sector boundary cuts, in two flushed steps between): a failed
// flush names its step, and counts only the renewals known to be on the
// disk.
TEST_F(faulttest, aflushfailureisreportedwithitsstep)
{
    std::vector<USERS> values = recs;
    for (size_t k = 0; k < values.size(); k += 2)
        values[k] = valuesonly(values[k]);
    struct {
        int at;
        const char *step;
        std::string file;
    } cases[] = {
        {1, "the renewal values", userbytes(values)},
        {4, "the new dates", renewedupto(100)}, // after stand-in and tail
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.step);
        setup(recs);
        inject("fdatasync", c.at);
        runresult r = run();
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(endswith(r.out, "\nError flushing Users.BBS to disk after "
                                    "writing " +
                                        std::string(c.step) + ": " +
                                        errtext(EIO) +
                                        "\n"
                                        "Records renewed before it: 0\n"))
            << r.out;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), c.file));
    }
}

TEST_F(faulttest, interruptedandshortcallsareretried)
{
    for (std::string call : {"pread", "pwrite"}) {
        for (std::string mode : {"eintr", "short"}) {
            SCOPED_TRACE(call + " " + mode);
            setup(recs);
            inject(call, 2, mode);
            complete();
            EXPECT_TRUE(
                sameusers(readfile(path("users.bbs")), renewedupto(100)));
        }
    }
}

TEST_F(runtest, apathofninetyninecharactersworks)
{
    std::string dos, host;
    while (dos.size() + 10 <= 99) {
        dos += "abcdefghi\\";
        host += "ABCDEFGHI/";
    }
    dos += std::string(99 - dos.size(), 'z');
    host += std::string(99 - host.size(), 'Z');
    ASSERT_EQ(dos.size(), 99u);
    USERS u = makeuser("A", "01-01-24");
    setup({u}, {.path = dos.c_str()}, "", host);
    EXPECT_TRUE(
        sameusers(complete(path(host + "/users.bbs")), bytesof(renewedas(u))));
}

TEST_F(runtest, ashortconfigurationleavesitsmissingfieldsempty)
{
    // 84 bytes: the numeric texts, the new date and "data" of the path
    std::string bytes = bytesof(makeconfig({.path = "data"})).substr(0, 84);
    USERS u = makeuser("A", "01-01-24");
    setup({u}, {}, "", "data");
    writefile(path("config.dat"), bytes);
    EXPECT_TRUE(
        sameusers(complete(path("data/users.bbs")), bytesof(renewedas(u))));
}

// Past the 16-bit record index: every record is counted, tested and renewed.
TEST_F(runtest, renewsrecordsbeyond32768)
{
    std::vector<USERS> recs(40000, makeuser("Current", "12-31-29"));
    for (int k : {0, 32767, 32768, 39999})
        recs[k] = makeuser("Expired", "01-01-24");
    setup(recs);
    for (int k : {0, 32767, 32768, 39999})
        recs[k] = renewedas(recs[k]);
    EXPECT_TRUE(sameusers(complete(), userbytes(recs)));
}
