// guardtool undo on a live user base: what it takes back, what it leaves
// and why, its dry run, the run records it refuses, a run of renewguard
// after a backup, and a stop.
#include "expiry/expiry.h"
#include "guardtool/tool.h"

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

class undotest : public everythirdtest
{
  protected:
    std::vector<USERS> renewed(std::vector<USERS> r) const
    {
        for (size_t i = 1; i < r.size(); i += 3)
            r[i] = renewedas(r[i]);
        return r;
    }
    std::vector<USERS> file()
    {
        std::string bytes = readfile(path("users.bbs"));
        std::vector<USERS> out(bytes.size() / sizeof(USERS));
        memcpy(out.data(), bytes.data(), out.size() * sizeof(USERS));
        return out;
    }
    void put(const std::vector<USERS> &r)
    {
        writefile(path("users.bbs"), userbytes(r));
        setday(s.dir, o.day);
    }
};

// A run renews; nodes then change other fields of renewed records, the
// renewal fields of some, and add users. Undo takes back exactly the
// renewals still as the run left them, every other byte as it is now,
// lists the others with the reason, and the dry run says the same first.
TEST_F(undotest, takesbackwhatthenodesleftandkeepstheirwrites)
{
    base(30);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::vector<USERS> now = file();
    now[1].nocalls = 77;                  // a logon: kept, the renewal undone
    now[4].credit = 5;                    // credit spent: left
    setptext(now[7].subdate, "12-31-30"); // the sysop's new date: left
    now[10].security = 50;                // the old value put back by hand
    now.push_back(makeuser("New user", "12-31-29"));
    put(now);
    std::vector<USERS> want = now;
    for (size_t i = 1; i < recs.size(); i += 3) {
        if (i == 4 || i == 7)
            continue;
        USERS back = now[i];
        setvalues(back, valuesof(recs[i]));
        want[i] = back;
    }
    toolresult dry = tool({"undo", "--dry-run", "--json"});
    EXPECT_EQ(dry.status, 1) << dry.err;
    EXPECT_EQ(readfile(path("users.bbs")), userbytes(now));
    toolresult r = tool({"undo", "--json", "--log", path("undo.log")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
    json d = parsed(dry.out), j = parsed(r.out);
    EXPECT_EQ(d["undone"], j["undone"]);
    EXPECT_EQ(d["left"], j["left"]);
    EXPECT_EQ(d["undid"], j["undid"]);
    EXPECT_EQ(d["renewals"], j["renewals"]);
    EXPECT_EQ(j["renewals"], 10);
    EXPECT_EQ(j["undid"], 8);
    ASSERT_EQ(j["left"].size(), 2u);
    EXPECT_EQ(j["left"][0]["record"], 4);
    EXPECT_EQ(j["left"][0]["reason"],
              "credit is 5, neither the run's 20 nor the old 1004");
    EXPECT_EQ(j["left"][1]["record"], 7);
    EXPECT_EQ(j["left"][1]["reason"],
              "subdate is \"12-31-30\", neither the run's \"12-31-29\" nor "
              "the old \"01-15-24\"");
    EXPECT_EQ(j["status"], 1);
    EXPECT_TRUE(j["failure"].is_null());
    std::string log = readfile(path("undo.log"));
    EXPECT_TRUE(contains(log, "undid record 1 \"User 1\": credit 20 -> 1001, "
                              "security 10 -> 50"))
        << log;
    EXPECT_TRUE(contains(log, "left record 4 \"User 4\": credit is 5"));
    // against the backup, only what the nodes did shows
    toolresult diff = tool({"diff", newest(".bak"), "users.bbs", "--json"});
    json dj = parsed(diff.out);
    ASSERT_EQ(dj["changes"].size(), 3u) << diff.out;
    EXPECT_EQ(dj["changes"][0]["record"], 1);
    EXPECT_EQ(dj["changes"][0]["fields"].size(), 1u);
    EXPECT_TRUE(dj["changes"][0]["fields"].contains("nocalls"));
    EXPECT_EQ(dj["onlynew"].size(), 1u);
}

// The run record, not config.dat, says what the run wrote: undo after the
// configuration was mended gives the same result.
TEST_F(undotest, undoafterconfigwasmendedgivesthesame)
{
    base(12);
    recs[1] = makeuser("Stra\xe1"
                       "e",
                       "01-15-24"); // 437's sharp s
    recs[1].security = 50;
    setup(recs);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    json record = parsed(readfile(path(newest(".run.json"))));
    EXPECT_EQ(record["renewals"][0]["name"], "Stra\u00dfe");
    writefile(path("config.dat"), bytesof(makeconfig({.security = "99"})));
    toolresult r = tool({"undo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Undid 4 of 4 renewals; 0 left because they "
                                "changed since\n"))
        << r.out;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// On one day a run, an undo and another run leave what the run alone
// leaves.
TEST_F(undotest, arunundoneandrunagainisthatrunalone)
{
    base(40);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string once = readfile(path("users.bbs"));
    ASSERT_EQ(tool({"undo"}).status, 0);
    ASSERT_EQ(readfile(path("users.bbs")), userbytes(recs));
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    EXPECT_EQ(readfile(path("users.bbs")), once);
}

// A run record of another user base, or of this path but another file, is
// refused and nothing changes.
TEST_F(undotest, refusesarunrecordofanotheruserbase)
{
    base(9);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string record = newest(".run.json");
    std::string after = readfile(path("users.bbs"));
    // the same bytes in a new file: another inode
    fs::rename(path("users.bbs"), path("old.bbs"));
    writefile(path("users.bbs"), after);
    setday(s.dir, o.day);
    toolresult r = tool({"undo", "--run", path(record)});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "is the record of a run on ")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was changed")) << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), after);
    writefile(path("bad.run.json"), "{\"version\": 1}");
    r = tool({"undo", "--run", path("bad.run.json")});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "not a run record of guardtool run")) << r.err;
}

// No run record: a run of renewguard after guardtool backup is undone from
// the backup, and undo says it works that way.
TEST_F(undotest, undoesarunofrenewguardfromitsbackup)
{
    base(15);
    ASSERT_EQ(tool({"backup"}).status, 0);
    std::string bak = newest(".bak");
    renew();
    std::vector<USERS> now = file();
    now[4].credit = 3; // changed since: left
    // current in the backup, and now given the renewal values by hand:
    // no renewal of the run, so kept
    now[3] = renewedas(recs[3]);
    put(now);
    toolresult r = tool({"undo", "--backup", path(bak)});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "no run record: undoing from the backup "))
        << r.err;
    // the record changed since is left, and listed with its reason
    EXPECT_TRUE(contains(r.out, "record 4 ")) << r.out;
    EXPECT_TRUE(contains(r.out, " left: credit is 3, neither")) << r.out;
    std::vector<USERS> want = recs;
    want[4] = now[4];
    want[3] = now[3];
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
}

// A stop between two records: what was undone stays undone, and the next
// undo finishes.
TEST_F(undotest, astopleavesthenextundotofinish)
{
    base(300);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=30", "FAULT_MODE=signal",
             "FAULT_SIGNAL=" + std::to_string(SIGTERM)};
    toolresult r = tool({"undo"});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_TRUE(contains(r.out, "Stopped by SIGTERM after ")) << r.out;
    o.preload.clear();
    o.env.clear();
    r = tool({"undo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// While a run holds the user base, undo is busy and changes nothing.
TEST_F(undotest, busywhilearunholdstheuserbase)
{
    base(9);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string after = readfile(path("users.bbs"));
    heldlock h(path("users.bbs"), "run", "ofd");
    toolresult r = tool({"undo"});
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(readfile(path("users.bbs")), after);
}

// A node holding a renewed record: undo waits for it, and takes it back
// once let go; one held past its ten seconds is left, listed "locked by
// another program", and the others are undone. The clock moves only as
// guardtool waits.
TEST_F(undotest, waitsforaheldrecordorleavesitlocked)
{
    base(9);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    long waited;
    toolresult r = whileheld({"undo", "--json"}, "4", 2, waited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waited, 2);
    EXPECT_EQ(parsed(r.out)["undid"], 3) << r.out;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));

    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::vector<USERS> want = recs;
    want[4] = renewedas(recs[4]);
    r = whileheld({"undo", "--run", path(newest(".run.json")), "--json"}, "4",
                  0, waited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(waited, 10);
    json j = parsed(r.out);
    EXPECT_EQ(j["undid"], 2) << r.out;
    ASSERT_EQ(j["left"].size(), 1u) << r.out;
    EXPECT_EQ(j["left"][0]["record"], 4);
    EXPECT_EQ(j["left"][0]["reason"], "locked by another program");
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
}

// A run record that names another path to the same file (a hard link:
// the same device and inode) is not this user base's record: refused,
// and nothing changes.
TEST_F(undotest, refusesarunrecordnaminganotherpathtothesamefile)
{
    base(9);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string rec = path(newest(".run.json"));
    std::string after = readfile(path("users.bbs"));
    ASSERT_EQ(link(path("users.bbs").c_str(), path("alias.bbs").c_str()), 0);
    std::string text = readfile(rec), named = "/users.bbs\"";
    size_t at = text.find(named);
    ASSERT_NE(at, std::string::npos) << text;
    writefile(rec, text.replace(at, named.size(), "/alias.bbs\""));
    toolresult r = tool({"undo", "--run", rec});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "is the record of a run on ")) << r.err;
    EXPECT_TRUE(contains(r.err, "nothing was changed")) << r.err;
    EXPECT_EQ(readfile(path("users.bbs")), after);
}

// A write of undo's that goes part of the way and then fails is put back:
// every record holds a whole step, the run's renewal, its old date beside
// the run's values, or the record before the run, never half of one; the
// next undo finishes.
TEST_F(undotest, awritecutshortthenfailedleavesawholestep)
{
    for (int at = 1; at <= 6; at++) {
        SCOPED_TRACE("pwrite " + std::to_string(at));
        base(9); // records 1, 4 and 7 expired: three dates, three values
        o.preload.clear();
        o.env.clear();
        ASSERT_EQ(tool({"run", "--no-backup", "--quiet"}).status, 0);
        std::vector<USERS> ran = file();
        o.preload = {FAULTINJECT_LIB};
        o.env = {"FAULT_CALL=pwrite", "FAULT_MODE=shortfail",
                 "FAULT_AT=" + std::to_string(at)};
        toolresult r = tool({"undo"});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        std::vector<USERS> now = file();
        for (size_t i = 0; i < recs.size(); i++) {
            USERS dated = ran[i];
            dated.subdate = recs[i].subdate;
            std::string b = bytesof(now[i]);
            EXPECT_TRUE(b == bytesof(ran[i]) || b == bytesof(dated) ||
                        b == bytesof(recs[i]))
                << "record " << i;
        }
        o.preload.clear();
        o.env.clear();
        r = tool({"undo"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
    }
}

// A flush of the user base that fails before the values are written: the
// old values are not written, none is reported undone, and the undo fails
// saying why; the next undo finishes.
TEST_F(undotest, afailingflushreportsnothingpastitundone)
{
    base(30);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string after = readfile(path("users.bbs"));
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=fdatasync", "FAULT_AT=3"};
    toolresult r = tool({"undo", "--json"});
    EXPECT_EQ(r.status, 1) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["undid"], 0) << r.out;
    EXPECT_EQ(j["status"], 1);
    std::string why = j["failure"].is_string() ? j["failure"] : "";
    EXPECT_TRUE(contains(why, "flushing the user base after the old dates"))
        << r.out;
    // the values stay the run's
    std::vector<USERS> now = file(), ran = renewed(recs);
    for (size_t i = 1; i < recs.size(); i += 3) {
        EXPECT_EQ(now[i].security, ran[i].security) << i;
        EXPECT_EQ(now[i].credit, ran[i].credit) << i;
    }
    o.preload.clear();
    o.env.clear();
    r = tool({"undo"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// A node that writes a new date into a record between undo's dates and
// its values: the record is left with the node's date and the run's
// values, and listed with the reason.
TEST_F(undotest, anodesdatebetweenthesweepsisleftandlisted)
{
    base(12);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::vector<USERS> ran = file();
    // the third flush: after the old dates, before the old values
    toolresult r = stopped({"undo", "--json"}, "fdatasync", 3, [&] {
        USERS mine = file()[4];
        setptext(mine.subdate, "12-31-31");
        int fd = open(path("users.bbs").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, &mine, sizeof mine, 4 * sizeof mine),
                  static_cast<ssize_t>(sizeof mine));
        close(fd);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["undid"], 3);
    ASSERT_EQ(j["left"].size(), 1u) << j;
    EXPECT_EQ(j["left"][0]["record"], 4);
    EXPECT_TRUE(contains(j["left"][0]["reason"], "subdate is \"12-31-31\""))
        << j["left"][0]["reason"];
    std::vector<USERS> now = file();
    EXPECT_EQ(now[4].security, ran[4].security);
    EXPECT_EQ(now[4].credit, ran[4].credit);
    char date[9];
    ptext(now[4].subdate, date);
    EXPECT_STREQ(date, "12-31-31");
    for (size_t i : {1, 7, 10})
        EXPECT_TRUE(sameusers(userbytes({now[i]}), userbytes({recs[i]})));
}

// What undo keeps until its reports go to files of its own in TMPDIR,
// never beside the user base, and leaves nothing there, also where
// unnamed files cannot be made; without such a folder it says so and
// changes nothing.
TEST_F(undotest, keepsitslistinafileofitsownintmpdir)
{
    base(12);
    ASSERT_EQ(tool({"run", "--quiet"}).status, 0);
    std::string after = readfile(path("users.bbs"));
    std::vector<std::string> beside = listing(s.dir);
    scratch tmp;
    o.preload = {FAULTINJECT_LIB};
    o.env = {"TMPDIR=" + tmp.dir + "/none"};
    toolresult r = tool({"undo", "--json"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "undo: a scratch file in $TMPDIR or /tmp: No "
                                "such file or directory"))
        << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(readfile(path("users.bbs")), after);
    EXPECT_EQ(listing(s.dir), beside);
    o.env = {"TMPDIR=" + tmp.dir, "FAULT_NOTMPFILE=1"};
    r = tool({"undo", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(r.out)["undid"], 4);
    EXPECT_EQ(listing(tmp.dir), std::vector<std::string>{});
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// A run record as guardtool run writes it today, kept as a fixture with
// the user base's path, device and inode to fill in: undone as before.
TEST_F(undotest, undoesarunrecordoftodayslayout)
{
    base(9);
    put(renewed(recs));
    std::string text =
        readfile(std::string(EXPECTED_DIR) + "/undo.runrecord.json");
    struct stat st;
    ASSERT_EQ(stat(path("users.bbs").c_str(), &st), 0);
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"USERBASE", path("users.bbs")},
          {"\"DEVICE\"", std::to_string(st.st_dev)},
          {"\"INODE\"", std::to_string(st.st_ino)}}) {
        size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
    }
    writefile(path("old.run.json"), text);
    toolresult r = tool({"undo", "--run", path("old.run.json")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "Undid 3 of 3 renewals; 0 left because they "
                                "changed since\n"))
        << r.out;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}
