// The chain of runs: a run record written ahead of its renewals, so that
// a run killed at any moment can be taken back; undo as a stack over the
// runs; the run's reports of every failure; the run records kept and the
// ones refused.
#include "guardtool/tool.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

class chaintest : public everythirdtest
{
  protected:
    // Moves the time of writing of every file beside the user base a
    // second back, so that what the next run writes is later.
    void agebesides()
    {
        for (const std::string &n : listing(s.dir)) {
            struct stat st;
            if (n == "config.dat" || n == "users.bbs")
                continue;
            ASSERT_EQ(stat(path(n).c_str(), &st), 0);
            struct timespec t[2] = {st.st_atim, st.st_mtim};
            t[0].tv_sec--;
            t[1].tv_sec--;
            ASSERT_EQ(utimensat(AT_FDCWD, path(n).c_str(), t, 0), 0);
        }
    }
    json parsed(const std::string &out)
    {
        return json::parse(out, nullptr, false);
    }
};

// A run killed at spread moments of its renewals, its values or its dates,
// then a run that finishes the job: two plain undos give back the file as
// it was before the first, and a third finds nothing to undo.
TEST_F(chaintest, twoundosafterakilledrunandthenextgivebackthefirstfile)
{
    base(3000); // 1000 renewals: a batch of entries and values, then more
    std::string before = userbytes(recs);
    for (int at : {1, 300, 999, 1000, 1400, 1990}) {
        SCOPED_TRACE("killed at the write " + std::to_string(at));
        for (const std::string &n : listing(s.dir)) {
            if (n != "config.dat" && n != "users.bbs")
                fs::remove(path(n));
        }
        writefile(path("users.bbs"), before);
        setday(s.dir, o.day);
        o.preload = {FAULTINJECT_LIB};
        o.env = {"FAULT_CALL=pwrite", "FAULT_AT=" + std::to_string(at),
                 "FAULT_MODE=kill"};
        ASSERT_EQ(tool({"run", "--quiet"}).status, 128 + SIGKILL);
        o.preload.clear();
        o.env.clear();
        toolresult r = tool({"run", "--quiet"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "The previous run's record ")) << r.out;
        EXPECT_TRUE(contains(r.out, " is incomplete: that run was killed"))
            << r.out;
        r = tool({"undo"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        r = tool({"undo"});
        EXPECT_EQ(r.status, 0) << r.err << r.out;
        EXPECT_TRUE(contains(r.err, "whose record is incomplete")) << r.err;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), before));
        r = tool({"undo"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "Nothing to undo: the newest run, "))
            << r.out;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), before));
    }
}

// Undo goes past a run taken back only to a run whose record is
// incomplete: past a whole one it needs --run, and a second undo of the
// same run changes nothing and says so.
TEST_F(chaintest, undoisastackoverwholeruns)
{
    base(30);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string first = userbytes(recs), once = readfile(path("users.bbs"));
    // a second night: the renewed users expire again
    o.day = "2030-06-15";
    setday(s.dir, o.day);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string second = readfile(path("users.bbs"));
    ASSERT_NE(second, once);
    ASSERT_EQ(tool({"undo"}).status, 0);
    // the second run is taken back, the first stays
    std::string between = readfile(path("users.bbs"));
    EXPECT_TRUE(sameusers(between, once));
    toolresult r = tool({"undo", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Nothing to undo")) << r.out;
    EXPECT_EQ(readfile(path("users.bbs")), between);
    std::vector<std::string> runs = named(".run.json");
    ASSERT_EQ(runs.size(), 2u);
    std::sort(runs.begin(), runs.end());
    // the newest again, by name: nothing changes, and it says so
    r = tool({"undo", "--run", path(runs[1]), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["undid"], 0);
    EXPECT_EQ(j["already"], j["renewals"]);
    EXPECT_EQ(readfile(path("users.bbs")), between);
    r = tool({"undo", "--run", path(runs[0])});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), first));
}

// A run record that the disk cannot take: the pass stops there, what it
// renewed is listed in the record, and every report gives the reason.
TEST_F(chaintest, afulldiskfortherunrecordissaidineveryreport)
{
    base(30000); // more than one batch of entries
    o.preload = {FAULTINJECT_LIB};
    // the run's own unnamed files kept in memory: the record is the one
    o.env = {"FAULT_CALL=write", "FAULT_FILE=#* (deleted)", "FAULT_AT=40",
             "FAULT_ERRNO=28", "TMPDIR=" + path("none")};
    toolresult r =
        tool({"run", "--no-backup", "--json", "--log", path("run.log")});
    EXPECT_EQ(r.status, 1) << r.err;
    json j = parsed(r.out);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    std::string why = j["failure"].is_string() ? j["failure"] : "";
    EXPECT_TRUE(contains(why, "writing the run record ")) << r.out;
    EXPECT_TRUE(contains(why, strerror(ENOSPC))) << r.out;
    EXPECT_GT(j["renewed"], 0);
    EXPECT_LT(j["renewed"], 10000);
    std::string log = readfile(path("run.log"));
    EXPECT_TRUE(contains(log, strerror(ENOSPC))) << log;
    o.preload.clear();
    o.env.clear();
    r = tool({"undo", "--dry-run", "--json"});
    EXPECT_EQ(parsed(r.out)["undid"], j["renewed"]) << r.out << r.err;
    o.preload = {FAULTINJECT_LIB};
    // the run's own unnamed files kept in memory: the record is the one
    o.env = {"FAULT_CALL=write", "FAULT_FILE=#* (deleted)", "FAULT_AT=3",
             "FAULT_ERRNO=28", "TMPDIR=" + path("none")};
    r = tool({"run", "--no-backup"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "\nFailed: writing the run record ")) << r.out;
}

// Every failure of run --json before its passes still gives the JSON
// object, the records not counted.
TEST_F(chaintest, runjsonsaysanearlyfailure)
{
    base(6);
    struct {
        const char *what;
        int status;
        const char *says;
    } cases[] = {
        {"no config.dat", 1, "Config.Dat"},
        {"the run lock held", 75, "Another run"},
        {"a clock behind the file", 1, "check the system clock"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        setup(recs);
        int fd = open(path("users.bbs").c_str(), O_RDWR);
        if (std::string(c.what) == "no config.dat")
            fs::remove(path("config.dat"));
        if (std::string(c.what) == "the run lock held") {
            struct flock fl = {};
            fl.l_type = F_WRLCK;
            fl.l_start = static_cast<off_t>(1) << 62;
            fl.l_len = 1;
            ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
        }
        runoptions kept = o;
        if (std::string(c.what) == "a clock behind the file") {
            setday(s.dir, "2024-07-01");
            o.day = ""; // the file keeps its time, today stays 2024-06-15
            o.env = {"FAKETIME=2024-06-15 12:00:00", "NO_FAKE_STAT=1",
                     "FAKETIME_DONT_FAKE_MONOTONIC=1",
                     std::string("LD_PRELOAD=") + FAKETIME_LIB};
        }
        toolresult r = tool({"run", "--json"});
        o = kept;
        close(fd);
        EXPECT_EQ(r.status, c.status) << r.err;
        json j = parsed(r.out);
        ASSERT_FALSE(j.is_discarded()) << r.out;
        EXPECT_TRUE(j["records"].is_null());
        EXPECT_EQ(j["status"], c.status);
        EXPECT_TRUE(contains(j["failure"].get<std::string>(), c.says))
            << j["failure"];
    }
}

// Without backups, --keep N keeps the newest N run records; a run that
// renewed nobody leaves none.
TEST_F(chaintest, runrecordswithoutbackupsrotate)
{
    base(9);
    std::string days[] = {"2024-06-15", "2026-06-15", "2028-06-15",
                          "2030-06-15", "2032-06-15"};
    for (const std::string &day : days) {
        o.day = day;
        setday(s.dir, o.day);
        ASSERT_EQ(tool({"run", "--no-backup", "--keep", "3", "--quiet"}).status,
                  0);
        agebesides();
    }
    EXPECT_EQ(named(".run.json").size(), 3u);
    // nobody expired today: no record
    ASSERT_EQ(tool({"run", "--no-backup", "--keep", "3", "--quiet"}).status, 0);
    EXPECT_EQ(named(".run.json").size(), 3u);
}

// A run's record that was cut off is kept by rotation, with its backup,
// and rotation says so.
TEST_F(chaintest, rotationkeepsanincompleterecordanditsbackup)
{
    base(9);
    std::string bak = "users.bbs.20240601-010000.bak";
    std::string rec = "users.bbs.20240601-010000.run.json";
    writefile(path(bak), userbytes(recs));
    writefile(path(rec), "{\n \"version\": 1,\n \"renewals\": [\n  {\"rec");
    struct timespec t[2] = {{1, 0}, {1, 0}}; // oldest of all
    utimensat(AT_FDCWD, path(bak).c_str(), t, 0);
    utimensat(AT_FDCWD, path(rec).c_str(), t, 0);
    toolresult r = tool({"run", "--keep", "1", "--log", path("run.log")});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = listing(s.dir);
    EXPECT_TRUE(std::count(names.begin(), names.end(), bak));
    EXPECT_TRUE(std::count(names.begin(), names.end(), rec));
    EXPECT_TRUE(
        contains(readfile(path("run.log")), "kept " + path(rec) +
                                                " and its backup: the record "
                                                "of a run that was killed"));
}

// A run record read strictly: every entry whole, every field of its type
// and range; only an incomplete record may end in a partial entry or
// zeros.
TEST_F(chaintest, malformedrunrecordsarerefusedwhole)
{
    base(12);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string rec = path(named(".run.json").front());
    std::string good = readfile(rec);
    std::string after = readfile(path("users.bbs"));
    auto replaced = [&](const std::string &from, const std::string &to) {
        std::string t = good;
        size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? t : t.replace(at, from.size(), to);
    };
    std::string end = "\n ]\n}\n";
    std::string open = good.substr(0, good.size() - end.size());
    struct {
        const char *what;
        std::string text;
        const char *says; // "" when it is undone
    } cases[] = {
        {"a day that is no date",
         replaced("\"day\": \"2024-06-15\"", "\"day\": \"yesterday\""),
         "\"day\" is not a day"},
        {"an entry that is no object", replaced("{\"record\":1,", "[1,"),
         "is not JSON"},
        {"a record number of the wrong type",
         replaced("{\"record\":1,", "{\"record\":\"1\","), "\"record\""},
        {"a security out of range",
         replaced("\"security\":50", "\"security\":65536"), "\"old\""},
        {"a credit of the wrong type",
         replaced("\"credit\":1001", "\"credit\":1001.5"), "\"old\""},
        {"a whole record cut in an entry",
         open.substr(0, open.size() - 9) + end, "is not JSON"},
        {"an incomplete record ending in a partial entry",
         open.substr(0, open.size() - 9), ""},
        {"an incomplete record ending in zeros", open + std::string(700, '\0'),
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writefile(path("users.bbs"), after);
        setday(s.dir, o.day);
        writefile(rec, c.text);
        toolresult r = tool({"undo", "--run", rec});
        if (*c.says == '\0') {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(contains(r.err, "killed or cut off")) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
        EXPECT_EQ(readfile(path("users.bbs")), after);
    }
}

// An undo stopped in its dates says so on standard error and in its JSON,
// with what it changed as far as it got; the next undo finishes.
TEST_F(chaintest, astoppedundosayshowfaritgot)
{
    base(300);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=30", "FAULT_MODE=signal",
             "FAULT_SIGNAL=" + std::to_string(SIGTERM)};
    toolresult r = tool({"undo", "--json"});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_TRUE(contains(r.err, "undo: stopped by SIGTERM")) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["stopped"], "SIGTERM");
    EXPECT_GT(j["partly"].get<int>() + j["undid"].get<int>(), 0);
    o.preload.clear();
    o.env.clear();
    r = tool({"undo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// After a killed run and the run that finished its work, restore's
// newest backup holds the users the killed run left half renewed: it says
// so and names the backup taken before the killed run.
TEST_F(chaintest, restorenamesthebackupbeforeakilledrun)
{
    base(300);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=50", "FAULT_MODE=kill"};
    ASSERT_EQ(tool({"run", "--quiet"}).status, 128 + SIGKILL);
    std::vector<std::string> first = named(".bak");
    ASSERT_EQ(first.size(), 1u);
    o.preload.clear();
    o.env.clear();
    agebesides();
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    toolresult r = tool({"restore", "--force"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, " is incomplete (the run was killed or cut "
                                "off)"))
        << r.err;
    EXPECT_TRUE(contains(r.err, path(first[0]) + " holds the user base as it "
                                                 "was before that run"))
        << r.err;
}
