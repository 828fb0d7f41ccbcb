// Faults injected into every system call the program makes on its files, at
// every place in a run; kills at every write and at moments spread over
// whole runs; hostile files in the user base's place. After each, every
// record must be as stored or fully renewed, and a second run must finish
// the job.
#include "expiry/expiry.h"
#include "support/bbstest.h"
#include "support/fixture.h"
#include "support/renewalfields.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

// A record whose date a sector boundary of the file cuts: its new date goes
// in steps, through a stand-in date.
constexpr int straddler = 370;

// True when a 512-byte sector boundary falls inside record x's date.
static bool straddles(int x)
{
    return (x * 1016 + 905 + 7) % 512 == 0;
}

struct userbase {
    std::vector<USERS> recs;
    std::vector<bool> expired;
};

// Every fifth record expired on the day (and the straddler); the rest
// current or unusable.
static userbase makebase(int count, const char *old, const char *future)
{
    userbase b;
    for (int k = 0; k < count; k++) {
        bool exp = k % 5 == 0 || k == straddler;
        const char *sub = exp ? old : k % 7 == 0 ? "00-00-00" : future;
        b.recs.push_back(makeuser(("User " + std::to_string(k)).c_str(), sub));
        b.expired.push_back(exp);
    }
    return b;
}

static std::string renewedbytes(const userbase &b)
{
    std::vector<USERS> want = b.recs;
    for (size_t k = 0; k < want.size(); k++) {
        if (b.expired[k])
            want[k] = renewedas(want[k]);
    }
    return userbytes(want);
}

// What a record in the file is, next to what it was.
enum recordstate { asstored, renewedwhole, cutbutexpired, corrupt };

static USERS recordat(const std::string &bytes, size_t k)
{
    USERS u;
    memcpy(&u, bytes.data() + k * sizeof u, sizeof u);
    return u;
}

// Only the renewal fields differ, and the date still tests expired, so that
// the next run renews the record whole.
static bool cutbutstillexpired(USERS got, const USERS &was, const date &d)
{
    char text[9];
    ptext(got.subdate, text);
    if (!isexpired(text, d))
        return false;
    return bytesof(withrenewalfieldsof(got, was)) == bytesof(was);
}

static recordstate classify(const USERS &got, const USERS &was, bool expired,
                            const date &d)
{
    if (bytesof(got) == bytesof(was))
        return asstored;
    if (expired && bytesof(got) == bytesof(renewedas(was)))
        return renewedwhole;
    if (expired && cutbutstillexpired(got, was, d))
        return cutbutexpired;
    return corrupt;
}

struct tally {
    int renewed = 0, cut = 0, corrupt = 0;
    bool prefix = true; // the renewed records are the first expired ones
    int lastrenewed = -1;
};

static tally check(const std::string &bytes, const userbase &b, const date &d)
{
    tally t;
    bool gap = false;
    for (size_t k = 0; k < b.recs.size(); k++) {
        recordstate s =
            classify(recordat(bytes, k), b.recs[k], b.expired[k], d);
        t.corrupt += s == corrupt;
        t.cut += s == cutbutexpired;
        if (s == renewedwhole) {
            t.renewed++;
            t.lastrenewed = static_cast<int>(k);
            t.prefix = t.prefix && !gap;
        } else if (b.expired[k]) {
            gap = true;
        }
    }
    return t;
}

static date day2024()
{
    return date{124, 15, 6};
}

class faultsweep : public bbstest
{
  protected:
    int injected = 0;
    void TearDown() override
    {
        std::cout << "[ info ] " << injected << " faults injected\n";
    }
    userbase b = makebase(400, "01-01-24", "12-31-29");
    void SetUp() override
    {
        bbstest::SetUp();
        o.preload = {FAULTINJECT_LIB};
        reset();
    }
    void reset()
    {
        setup(b.recs);
    }
    runresult inject(const std::string &call, const std::string &file,
                     const std::string &mode, int at, int err = 5)
    {
        o.env = {"FAULT_CALL=" + call,
                 "FAULT_FILE=" + file,
                 "FAULT_MODE=" + mode,
                 "FAULT_AT=" + std::to_string(at),
                 "FAULT_ERRNO=" + std::to_string(err),
                 "FAULT_LOG=" + s.dir + "/log"};
        return runprogram(RENEWGUARD_BIN, o);
    }
    // How many calls of the kind a clean run makes on the file.
    int countcalls(const std::string &call, const std::string &file)
    {
        fs::remove(s.dir + "/log");
        o.env = {"FAULT_CALL=" + call, "FAULT_FILE=" + file, "FAULT_MODE=count",
                 "FAULT_TIMES=0", "FAULT_LOG=" + s.dir + "/log"};
        EXPECT_EQ(runprogram(RENEWGUARD_BIN, o).status, 0);
        reset();
        if (!fs::exists(s.dir + "/log"))
            return 0;
        std::string log = readfile(s.dir + "/log");
        return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
    }
    std::string users()
    {
        return readfile(s.dir + "/users.bbs");
    }
    // A second, clean run must leave what one uninterrupted run leaves.
    void rerun()
    {
        o.env.clear();
        o.preload.clear();
        runresult r = runprogram(RENEWGUARD_BIN, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(sameusers(users(), renewedbytes(b)));
        o.preload = {FAULTINJECT_LIB};
        reset();
    }
    // A failed call: status 1, a report that names the record or the step
    // and the reason, no record half renewed but for its renewal values
    // (the next run renews it whole), and the count told equal to the
    // records renewed whole.
    void expectreported(const runresult &r, const std::string &reason)
    {
        EXPECT_EQ(r.status, 1) << r.out;
        std::smatch m;
        static const std::regex report(
            "\nError (reading|writing|flushing|closing) Users\\.BBS (?:to disk "
            ")?(at record ([0-9]+)|after record ([0-9]+)|after writing [a-z "
            "-]+): ([^\n]+)\n(Records renewed before it: ([0-9]+)\n)?$");
        ASSERT_TRUE(std::regex_search(r.out, m, report)) << r.out;
        EXPECT_EQ(m[5].str(), reason);
        tally t = check(users(), b, day2024());
        EXPECT_EQ(t.corrupt, 0);
        EXPECT_TRUE(t.prefix);
        if (m[3].matched) {
            EXPECT_LE(t.lastrenewed, std::stoi(m[3].str()));
        }
        // a renewal counts once its date is known to be on the disk: after
        // a failed flush the file may show more than that
        if (m[7].matched && m[1] == "flushing") {
            EXPECT_GE(t.renewed, std::stoi(m[7].str()));
        } else if (m[7].matched) {
            EXPECT_EQ(t.renewed, std::stoi(m[7].str()));
        }
        EXPECT_EQ(users().size(), b.recs.size() * 1016);
    }
    void expectcomplete(const runresult &r)
    {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(sameusers(users(), renewedbytes(b)));
        reset();
    }
};

TEST_F(faultsweep, everyfailedreadisreported)
{
    int n = countcalls("pread", "users.bbs");
    ASSERT_GT(n, 2);
    for (int at = 1; at <= n; at++) {
        SCOPED_TRACE("pread " + std::to_string(at));
        expectreported(inject("pread", "users.bbs", "fail", at), errtext(EIO));
        rerun();
        expectcomplete(inject("pread", "users.bbs", "eintr", at));
        expectcomplete(inject("pread", "users.bbs", "short", at));
        injected += 3;
    }
}

TEST_F(faultsweep, everyfailedwriteisreportedandcountsnothing)
{
    int n = countcalls("pwrite", "users.bbs");
    // two a renewal (its values, its date), and for each date that a sector
    // boundary cuts two more (the stand-in, the new tail)
    int want = 0;
    for (size_t k = 0; k < b.recs.size(); k++)
        want += b.expired[k] ? straddles(static_cast<int>(k)) ? 4 : 2 : 0;
    ASSERT_EQ(n, want);
    for (int at = 1; at <= n; at++) {
        SCOPED_TRACE("pwrite " + std::to_string(at));
        expectreported(inject("pwrite", "users.bbs", "fail", at), errtext(EIO));
        rerun();
        injected++;
        if (at % 5 != 1 && at < n - 1)
            continue;
        expectreported(inject("pwrite", "users.bbs", "fail", at, ENOSPC),
                       errtext(ENOSPC));
        rerun();
        expectcomplete(inject("pwrite", "users.bbs", "eintr", at));
        expectcomplete(inject("pwrite", "users.bbs", "short", at));
        injected += 3;
    }
}

// A write that goes part of the way and then fails: the renewal values
// that reached the file are put back, so the record named is as stored;
// a date step leaves a date that still tests expired.
TEST_F(faultsweep, awritecutshortthenfailedleavestherecordasstored)
{
    int n = countcalls("pwrite", "users.bbs");
    int values =
        static_cast<int>(std::count(b.expired.begin(), b.expired.end(), true));
    for (int at = 1; at <= n; at++) {
        SCOPED_TRACE("pwrite " + std::to_string(at));
        runresult r = inject("pwrite", "users.bbs", "shortfail", at);
        expectreported(r, "Input/output error");
        std::smatch m;
        ASSERT_TRUE(
            std::regex_search(r.out, m, std::regex("at record ([0-9]+)")))
            << r.out;
        size_t x = std::stoul(m[1].str());
        if (at <= values) {
            EXPECT_EQ(bytesof(recordat(users(), x)), bytesof(b.recs[x]));
        }
        rerun();
        injected++;
    }
}

// The values, the stand-ins, the new tails and the new dates are flushed
// each in their turn.
TEST_F(faultsweep, afailedflushorcloseisreported)
{
    ASSERT_EQ(countcalls("fdatasync", "users.bbs"), 4);
    for (int at = 1; at <= 4; at++) {
        SCOPED_TRACE("fdatasync " + std::to_string(at));
        expectreported(inject("fdatasync", "users.bbs", "fail", at),
                       errtext(EIO));
        rerun();
        injected++;
    }
    runresult r = inject("close", "users.bbs", "fail", 1);
    expectreported(r, errtext(EIO));
    // the renewals themselves were all made
    EXPECT_TRUE(sameusers(users(), renewedbytes(b)));
    reset();
    injected++;
}

TEST_F(faultsweep, aconfigurationthatcannotbereadendstherun)
{
    static const char noconfig[] =
        "\nError opening Config.Dat, Please run Kelpset\n";
    for (const char *call : {"open", "read"}) {
        SCOPED_TRACE(call);
        runresult r = inject(call, "config.dat", "fail", 1);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, noconfig);
        EXPECT_TRUE(sameusers(users(), userbytes(b.recs)));
        injected++;
    }
    for (const char *mode : {"eintr", "short"}) {
        SCOPED_TRACE(mode);
        expectcomplete(inject("read", "config.dat", mode, 1));
        injected++;
    }
    // nothing is lost when a file that was only read fails to close
    expectcomplete(inject("close", "config.dat", "fail", 1));
    runresult r = inject("open", "users.bbs", "fail", 1);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nError Opening Users.BBS Please Check that you set the "
                     "path Correctly\nI am trying to open .\\users.bbs");
    injected += 2;
}

// A kill during a write can leave the bytes before a page boundary written,
// and one between a renewal's two writes its values without its date: a
// record may then have new counters but must still test expired.
TEST_F(faultsweep, akillateverywriteleavesnorecordhalfrenewed)
{
    int n = countcalls("pwrite", "users.bbs");
    int cuts = 0;
    for (int at = 1; at <= n; at++) {
        for (const char *mode : {"kill", "cut"}) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(at));
            EXPECT_EQ(inject("pwrite", "users.bbs", mode, at).status,
                      128 + SIGKILL);
            tally t = check(users(), b, day2024());
            EXPECT_EQ(t.corrupt, 0);
            EXPECT_TRUE(t.prefix);
            cuts += t.cut;
            rerun();
            injected++;
        }
    }
    EXPECT_GT(cuts, 0);
    std::cout << "[ info ] " << cuts
              << " kills left a record cut but expired\n";
}

class killtest : public bbstest
{
  protected:
    userbase b;
    date today;
    void SetUp() override
    {
        bbstest::SetUp();
        // the real day: a killed process must not leave faketime's shared
        // memory behind
        o.day = "";
        time_t t = time(nullptr);
        struct tm lt;
        localtime_r(&t, &lt);
        char future[16];
        snprintf(future, sizeof future, "12-31-%02d", (lt.tm_year + 2) % 100);
        today = date{static_cast<int16_t>(lt.tm_year),
                     static_cast<int8_t>(lt.tm_mday),
                     static_cast<int8_t>(lt.tm_mon + 1)};
        b = makebase(4000, "01-01-90", future);
        configtexts c;
        c.edate = "12-31-29";
        writefile(s.dir + "/config.dat", bytesof(makeconfig(c)));
    }
};

TEST_F(killtest, killsspreadoverwholerunsleaveeveryrecordwholeorexpired)
{
    writefile(s.dir + "/users.bbs", userbytes(b.recs));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(waitprogram(startprogram(RENEWGUARD_BIN, o)), 0);
    auto length = std::chrono::steady_clock::now() - t0;
    std::string want = readfile(s.dir + "/users.bbs");
    ASSERT_TRUE(sameusers(want, renewedbytes(b)));
    const int kills = 120;
    int cuts = 0, done = 0, untouched = 0;
    for (int i = 0; i < kills; i++) {
        SCOPED_TRACE(i);
        writefile(s.dir + "/users.bbs", userbytes(b.recs));
        pid_t pid = startprogram(RENEWGUARD_BIN, o);
        std::this_thread::sleep_for(length * (i + 0.5) / kills);
        kill(pid, SIGKILL);
        int st = waitprogram(pid);
        std::string got = readfile(s.dir + "/users.bbs");
        ASSERT_EQ(got.size(), want.size());
        tally t = check(got, b, today);
        EXPECT_EQ(t.corrupt, 0);
        cuts += t.cut;
        done += st == 0;
        untouched += t.renewed == 0 && t.cut == 0;
        ASSERT_EQ(waitprogram(startprogram(RENEWGUARD_BIN, o)), 0);
        EXPECT_TRUE(sameusers(readfile(s.dir + "/users.bbs"), want));
    }
    std::cout << "[ info ] " << kills << " kills: " << untouched
              << " before any renewal, " << done << " after the run, " << cuts
              << " left a record cut but expired\n";
    // the kills must have landed in the middle of runs too
    EXPECT_LT(untouched + done, kills);
}

class hostiletest : public bbstest
{
  protected:
    void SetUp() override
    {
        bbstest::SetUp();
        writefile(path("config.dat"), bytesof(makeconfig({})));
    }
};

// No FIFO, folder, device or dangling link can stand in for config.dat
// or the user base: each is said, after the DOS tool's own text, and no
// open waits for a writer (a run that waits is ended after 10 s).
TEST_F(hostiletest, whatisnofileisreportedatonce)
{
    static const std::string noconfig =
        "\nError opening Config.Dat, Please run Kelpset\n";
    static const std::string nousers =
        "\nError Opening Users.BBS Please Check that you set the path "
        "Correctly\nI am trying to open .\\users.bbs";
    writefile(s.dir + "/users.bbs", bytesof(makeuser("A", "01-01-24")));
    std::string users = readfile(s.dir + "/users.bbs");
    struct {
        const char *name;
        std::function<void(const std::string &)> put; // at this path
        std::string out;
    } cases[] = {
        {"config.dat", [](const std::string &p) { fs::create_directory(p); },
         noconfig + "\nconfig.dat is a folder, not a file\n"},
        {"config.dat",
         [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         noconfig + "\nconfig.dat is a FIFO, not a file\n"},
        {"config.dat",
         [](const std::string &p) { fs::create_symlink("/dev/zero", p); },
         noconfig + "\nconfig.dat leads to /dev/zero, which is a character "
                    "device, not a file\n"},
        {"config.dat",
         [](const std::string &p) {
             fs::create_symlink("hop", p);
             fs::create_symlink("config.dat",
                                fs::path(p).parent_path() / "hop");
         },
         noconfig},
        {"users.bbs",
         [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         nousers + "\nusers.bbs is a FIFO, not a file\n"},
        {"users.bbs",
         [](const std::string &p) { fs::create_symlink("/dev/null", p); },
         nousers + "\n.\\users.bbs leads to /dev/null, which is a character "
                   "device, not a file\n"},
        {"users.bbs",
         [](const std::string &p) {
             fs::create_symlink(fs::path(p).parent_path() / "gone.bbs", p);
         },
         nousers},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::string p = s.dir + "/" + c.name;
        fs::rename(p, s.dir + "/saved");
        c.put(p);
        o.args = {"10", RENEWGUARD_BIN};
        runresult r = runprogram("/usr/bin/timeout", o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        std::error_code ec;
        fs::remove(s.dir + "/hop", ec);
        fs::remove(p);
        fs::rename(s.dir + "/saved", p);
        EXPECT_EQ(readfile(s.dir + "/users.bbs"), users);
    }
}

// Every byte of the configuration is text: each field ends at its end.
TEST_F(hostiletest, aconfigurationwithoutanyzerobyte)
{
    std::string path;
    for (int i = 0; i < 48; i++)
        path += ".\\";
    path += "data";
    configtexts c = {"0000000042", "0000000043", "0000000044",
                     "0000000045", "0000000046", "0000000047",
                     "0000000048", "12-31-29XX", path.c_str()};
    inform n = makeconfig(c);
    ASSERT_EQ(bytesof(n).find('\0'), std::string::npos);
    writefile(s.dir + "/config.dat", bytesof(n));
    fs::create_directory(s.dir + "/data");
    USERS u = makeuser("A", "01-01-24");
    writefile(s.dir + "/data/users.bbs", bytesof(u));
    EXPECT_EQ(runprogram(RENEWGUARD_BIN, o).status, 0);
    renewal r = {42, 43, 44, 45, 46, 47, 48, "12-31-29"};
    EXPECT_TRUE(sameusers(readfile(s.dir + "/data/users.bbs"),
                          bytesof(renewedas(u, r))));
}

// Records that another program appends between the two passes are shown,
// tested and renewed like the others.
TEST_F(hostiletest, recordsappendedbetweenthepassesarerenewed)
{
    std::vector<USERS> recs(10, makeuser("Current", "12-31-29"));
    recs[3] = makeuser("Expired", "01-01-24");
    std::vector<USERS> more = {makeuser("New expired", "02-02-24"),
                               makeuser("New current", "12-31-29"),
                               makeuser("New expired", "03-03-24")};
    writefile(s.dir + "/more.bbs", userbytes(more));
    // the count pass reads the ten records and twice finds the end; the
    // fourth read starts the second pass, and record 3 is read afresh
    // before it is renewed and again before its date is written
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pread", "FAULT_MODE=count", "FAULT_TIMES=0",
             "FAULT_LOG=" + s.dir + "/log"};
    writefile(s.dir + "/users.bbs", userbytes(recs));
    ASSERT_EQ(runprogram(RENEWGUARD_BIN, o).status, 0);
    std::string log = readfile(s.dir + "/log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 8);
    writefile(s.dir + "/users.bbs", userbytes(recs));
    o.env = {"FAULT_CALL=pread", "FAULT_AT=4", "FAULT_MODE=append",
             "FAULT_APPEND=" + s.dir + "/more.bbs"};
    runresult r = runprogram(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 0) << r.out;
    recs[3] = renewedas(recs[3]);
    recs.push_back(renewedas(more[0]));
    recs.push_back(more[1]);
    recs.push_back(renewedas(more[2]));
    EXPECT_TRUE(sameusers(readfile(s.dir + "/users.bbs"), userbytes(recs)));
}
