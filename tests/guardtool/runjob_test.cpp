// guardtool run, the nightly job: what it renews against what preview
// listed and what its audit trail says, exemptions, the backups it keeps,
// its syslog lines through a real socket, busy, and its progress line in a
// real terminal.
#include "guardtool/tool.h"
#include "support/tmux.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;

static std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

class runjobtest : public tooltest
{
  protected:
    std::vector<USERS> recs;
    // Every third user from record 1 on has expired by 15 June 2024; the
    // others are current, but record 5, whose date is unusable.
    void base(int n, int security = 50)
    {
        recs.clear();
        for (int i = 0; i < n; i++) {
            std::string name = "User " + std::to_string(i);
            USERS u = makeuser(name.c_str(), i % 3 == 1 ? "01-15-24"
                                             : i == 5   ? "12-31-00"
                                                        : "12-31-29");
            u.security = static_cast<uint16_t>(security);
            recs.push_back(u);
        }
        setup(recs);
    }
    // Runs guardtool run --no-backup --quiet (and --log run.log, with
    // logged) with a datagram socket of ours in the place of /dev/log, in
    // a private mount namespace; got gets what syslog sent it. Status 97:
    // no such namespace here.
    toolresult tosyslog(bool logged, std::vector<std::string> &got)
    {
        std::string sock = path("log.sock");
        fs::remove(sock);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        int size = 8 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        fs::create_directories(path("up"));
        fs::create_directories(path("work"));
        std::string script =
            "mount -t overlay overlay -o lowerdir=/dev,upperdir=" + path("up") +
            ",workdir=" + path("work") +
            " /dev && touch /dev/log && mount --bind " + sock +
            " /dev/log || exit 97\nexec \"$@\"";
        o.args = {"-m",  "--propagation", "private", "sh",
                  "-c",  script,          "sh",      GUARDTOOL_BIN,
                  "run", "--no-backup",   "--quiet"};
        if (logged)
            o.args.insert(o.args.end(), {"--log", path("run.log")});
        // read while it runs: a full socket queue would hold the sender up
        bool done = false;
        std::thread reader([&] {
            char msg[2048];
            for (;;) {
                ssize_t n = recv(fd, msg, sizeof msg, MSG_DONTWAIT);
                if (n > 0)
                    got.emplace_back(msg, static_cast<size_t>(n));
                else if (__atomic_load_n(&done, __ATOMIC_SEQ_CST))
                    return;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        toolresult r = runwitherr("/usr/bin/unshare", o);
        __atomic_store_n(&done, true, __ATOMIC_SEQ_CST);
        reader.join();
        close(fd);
        return r;
    }
    std::vector<USERS> renewed(std::vector<USERS> r,
                               const std::vector<int> &except = {}) const
    {
        for (size_t i = 1; i < r.size(); i += 3) {
            if (std::find(except.begin(), except.end(), i) == except.end())
                r[i] = renewedas(r[i]);
        }
        return r;
    }
};

// The records renewed are exactly those preview listed, with the values it
// listed, and exactly those the log names.
TEST_F(runjobtest, renewswhatpreviewlistedandlogsit)
{
    base(40);
    recs[4] = makeuser("Quote \"Q\" \\ \x07", "02-01-24");
    recs[4].security = 50;
    setup(recs);
    toolresult p = tool({"preview", "--json"});
    ASSERT_EQ(p.status, 0) << p.err;
    json listed = parsed(p.out);
    toolresult r = tool({"run", "--no-backup", "--log", path("run.log")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Renewed 13 of 40 users: 26 current, 1 unusable, 0 left "
                     "locked, 0 exempt; backup none; " +
                         std::regex_replace(r.out, std::regex(".*; "), ""));
    std::vector<std::string> log = lines(readfile(path("run.log")));
    ASSERT_EQ(log.size(), 15u);
    EXPECT_TRUE(std::regex_search(
        log[13], std::regex(" wrote the run record .*/users\\.bbs\\.20240615-"
                            "120000\\.run\\.json$")))
        << log[13];
    std::string got = readfile(path("users.bbs"));
    size_t k = 0;
    for (const json &w : listed["renewals"]) {
        int x = w["record"];
        SCOPED_TRACE(x);
        USERS now;
        memcpy(&now, got.data() + static_cast<size_t>(x) * sizeof now,
               sizeof now);
        EXPECT_EQ(now.security, w["fields"]["security"]["new"]);
        EXPECT_EQ(now.credit, w["fields"]["credit"]["new"]);
        char date[9];
        ptext(now.subdate, date);
        EXPECT_EQ(date, w["fields"]["subdate"]["new"]);
        ASSERT_LT(k, log.size());
        EXPECT_TRUE(std::regex_search(
            log[k++], std::regex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}"
                                 "[+-][0-9]{2}:[0-9]{2} renewed record " +
                                 std::to_string(x) + " ")))
            << log[k - 1];
    }
    EXPECT_EQ(k, 13u);
    EXPECT_TRUE(contains(log[1],
                         "renewed record 4 \"Quote \\\"Q\\\" \\\\ \\x07\": "
                         "credit -1515870811 -> 20, security 50 -> 10"))
        << log[1];
    EXPECT_TRUE(contains(log[1], "subdate \"02-01-24\" -> \"12-31-29\""));
    EXPECT_TRUE(contains(log.back(), "Renewed 13 of 40 users"));
    EXPECT_TRUE(sameusers(got, userbytes(renewed(recs))));
}

// Exempt users are never renewed, and preview and expiring agree.
TEST_F(runjobtest, leavesexemptusersandpreviewagrees)
{
    base(30);
    recs[10].security = 100;
    setup(recs);
    std::vector<std::string> exempt = {"--exempt", "0-4,19",
                                       "--exempt-security=100"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), exempt.begin(), exempt.end());
        return args;
    };
    toolresult p = tool(with({"preview", "--json"}));
    ASSERT_EQ(p.status, 0) << p.err;
    json listed = parsed(p.out);
    std::vector<int> records;
    for (const json &w : listed["renewals"])
        records.push_back(w["record"]);
    EXPECT_EQ(records, (std::vector<int>{7, 13, 16, 22, 25, 28}));
    EXPECT_EQ(listed["exempt"], 4);
    o.day = "2020-01-01"; // the user base last changed on the day asked
    toolresult e = tool(with(
        {"expiring", "--within", "3660", "--json", "--date", "2020-01-01"}));
    o.day = "2024-06-15";
    ASSERT_EQ(e.status, 0) << e.err;
    json soon = parsed(e.out);
    EXPECT_FALSE(soon["expiring"].empty());
    for (const json &w : soon["expiring"])
        EXPECT_NE(w["record"], 19);
    toolresult r = tool(with({"run", "--no-backup", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    json sum = parsed(r.out);
    EXPECT_EQ(sum["renewed"], 6);
    EXPECT_EQ(sum["exempt"], 4);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")),
                          userbytes(renewed(recs, {1, 4, 10, 19}))));
}

TEST_F(runjobtest, givesitssummaryasjson)
{
    base(9);
    toolresult r = tool({"run", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["records"], 9);
    EXPECT_EQ(j["renewed"], 3);
    EXPECT_EQ(j["current"], 5);
    EXPECT_EQ(j["unusable"], 1);
    EXPECT_EQ(j["locked"], 0);
    EXPECT_EQ(j["exempt"], 0);
    ASSERT_TRUE(j["backup"].is_string());
    std::string backup = j["backup"];
    EXPECT_EQ(readfile(backup), userbytes(recs));
    EXPECT_TRUE(j["seconds"].is_number());
    EXPECT_TRUE(r.err.empty()) << r.err; // no terminal: no progress line
}

// A node that puts back its copy of a record between the run's two writes
// of it: the record is left for the next run, and the log says so and does
// not call it renewed.
TEST_F(runjobtest, logsnorenewalthatanodetookback)
{
    base(12);
    std::vector<std::string> args = {"run", "--no-backup", "--log",
                                     path("run.log")};
    toolresult r = stopped(args, "fdatasync", 1, [&] {
        int fd = open(path("users.bbs").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, &recs[4], sizeof recs[4], 4 * sizeof recs[4]),
                  static_cast<ssize_t>(sizeof recs[4]));
        close(fd);
    });
    EXPECT_EQ(r.status, 1) << r.err;
    // the summary counts the dates on the disk: not the one taken back
    EXPECT_TRUE(contains(r.out, "Renewed 3 of 12 users")) << r.out;
    std::string log = readfile(path("run.log"));
    EXPECT_TRUE(contains(log, "renewed record 1 \"User 1\"")) << log;
    EXPECT_FALSE(contains(log, "renewed record 4 ")) << log;
    EXPECT_TRUE(contains(log, "1 record changed by another program during "
                              "the run and left for the next run; the first "
                              "is record 4"))
        << log;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs, {4}))));
}

// A run record that cannot be made: nothing is renewed, for nothing
// could be undone.
TEST_F(runjobtest, renewsnothingwithoutarunrecord)
{
    base(9);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_NOTMPFILE=1", "FAULT_CALL=open", "FAULT_FILE=.guardtool-*",
             "FAULT_ERRNO=28"};
    toolresult r = tool({"run", "--no-backup", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, errtext(ENOSPC))) << r.err;
    json j = parsed(r.out);
    EXPECT_TRUE(contains(j["failure"], errtext(ENOSPC))) << r.out;
    EXPECT_TRUE(contains(j["failure"], "nothing was renewed")) << r.out;
    EXPECT_TRUE(j["runrecord"].is_null());
    EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "users.bbs"}));
}

// A stop in the middle of the pass (here SIGTERM just before the 4th
// renewal's write): the renewals made so far are completed, and every
// report says that the run was stopped, and after how many.
TEST_F(runjobtest, astopmidpasskeepstherenewalsmadeandsaysso)
{
    base(30);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=4", "FAULT_MODE=signal",
             "FAULT_SIGNAL=" + std::to_string(SIGTERM)};
    toolresult r = tool({"run", "--json", "--log", path("run.log")});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["status"], 128 + SIGTERM);
    EXPECT_EQ(j["stopped"], "SIGTERM");
    EXPECT_TRUE(j["failure"].is_null());
    EXPECT_EQ(j["records"], 30);
    EXPECT_EQ(j["renewed"], 4);
    std::vector<std::string> log = lines(readfile(path("run.log")));
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(contains(log.back(), "Stopped by SIGTERM after 4 renewals; "
                                     "the next run finishes the job"))
        << log.back();
    std::vector<USERS> want = recs;
    for (int i : {1, 4, 7, 10})
        want[static_cast<size_t>(i)] = renewedas(recs[static_cast<size_t>(i)]);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
    o.preload.clear();
    o.env.clear();
    r = tool({"run", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// A stop while the backup is copied, or while it waits for a record that a
// node holds, ends the run at once: no backup, nothing renewed, the stop's
// status, and the summary and the log say so.
TEST_F(runjobtest, astopduringthebackupleavesnothing)
{
    base(300);
    auto stopped = [&](const toolresult &r, int sig, const std::string &name) {
        EXPECT_EQ(r.status, 128 + sig) << r.err;
        EXPECT_TRUE(contains(r.out, "Stopped by " + name + " after 0 renewals"))
            << r.out;
        EXPECT_FALSE(contains(r.out, "the backup failed")) << r.out;
        EXPECT_TRUE(contains(readfile(path("run.log")),
                             "the backup was stopped by " + name +
                                 " and left nothing; nothing was renewed\n"));
        EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
        EXPECT_EQ(listing(s.dir), (std::vector<std::string>{
                                      "config.dat", "run.log", "users.bbs"}));
        fs::remove(path("run.log"));
    };
    o.args = {"run", "--log", path("run.log")};
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_FILE=#* (deleted)",
             "FAULT_MODE=signal", "FAULT_SIGNAL=" + std::to_string(SIGINT)};
    stopped(runwitherr(GUARDTOOL_BIN, o), SIGINT, "SIGINT");

    o.preload.clear();
    o.env.clear();
    heldlock h(path("users.bbs"), "1", "ofd");
    long waited = 0;
    toolresult r = runsleeping(GUARDTOOL_BIN, o, [&](long n, pid_t pid) {
        waited = n;
        if (n == 1)
            kill(pid, SIGTERM);
    });
    EXPECT_EQ(waited, 1); // not the whole wait
    stopped(r, SIGTERM, "SIGTERM");
}

// A stop while the pass waits for a record a node holds ends the run at
// once: the record is as stored, and the next run finishes the job.
TEST_F(runjobtest, astopwhilethepasswaitsforarecordendstherunatonce)
{
    base(30);
    toolresult r;
    long waited = 0;
    {
        heldlock h(path("users.bbs"), "4", "ofd");
        o.args = {"run", "--no-backup", "--json"};
        r = runsleeping(GUARDTOOL_BIN, o, [&](long n, pid_t pid) {
            waited = n;
            if (n == 1)
                kill(pid, SIGTERM);
        });
    }
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_EQ(waited, 1); // not the whole wait
    json j = parsed(r.out);
    EXPECT_EQ(j["stopped"], "SIGTERM");
    EXPECT_TRUE(sameusers(
        readfile(path("users.bbs")).substr(4 * sizeof(USERS), sizeof(USERS)),
        userbytes({recs[4]})));
    r = tool({"run", "--no-backup", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// Each record a node holds through the pass is waited for ten seconds,
// the wait starting afresh for the next one once one is given up, and a
// minute in all: past that each held record gets one try. The clock moves
// only as guardtool waits.
TEST_F(runjobtest, eachheldrecordgetstensecondsandtherunaminute)
{
    struct {
        int held;    // records 1, 4, 7, ... held
        long waited; // seconds waited in all
    } cases[] = {{1, 10}, {3, 30}, {7, 60}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.held) + " held");
        base(30);
        std::vector<std::unique_ptr<heldlock>> held;
        std::vector<int> left;
        for (int i = 0; i < c.held; i++) {
            left.push_back(1 + 3 * i);
            held.push_back(std::make_unique<heldlock>(
                path("users.bbs"), std::to_string(left.back()), "ofd"));
        }
        long waited = 0;
        o.args = {"run", "--no-backup", "--json"};
        toolresult r =
            runsleeping(GUARDTOOL_BIN, o, [&](long n, pid_t) { waited = n; });
        held.clear();
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(waited, c.waited);
        json j = parsed(r.out);
        EXPECT_EQ(j["locked"], c.held);
        EXPECT_EQ(j["renewed"], 10 - c.held);
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")),
                              userbytes(renewed(recs, left))));
        for (const std::string &n : listing(s.dir)) {
            if (n != "config.dat" && n != "users.bbs")
                fs::remove(path(n));
        }
    }
}

// A stop during the count pass ends the run before it renews anyone: the
// records are not counted, and the JSON and the summary say so.
TEST_F(runjobtest, astopduringthecountpasssaystherecordswerenotcounted)
{
    base(300);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pread", "FAULT_AT=2", "FAULT_MODE=signal",
             "FAULT_SIGNAL=" + std::to_string(SIGTERM)};
    toolresult r = tool({"run", "--no-backup", "--json"});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    json j = parsed(r.out);
    EXPECT_TRUE(j["records"].is_null()) << r.out;
    EXPECT_EQ(j["renewed"], 0);
    EXPECT_EQ(j["status"], 128 + SIGTERM);
    EXPECT_EQ(j["stopped"], "SIGTERM");
    r = tool({"run", "--no-backup"});
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    EXPECT_TRUE(contains(r.out, "Renewed 0 users (the user base was not "
                                "counted)"))
        << r.out;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// Records that a node appends between the count pass and the pass are
// renewed, and counted in the summary and the JSON.
TEST_F(runjobtest, recordsappendedbetweenthepassesarecounted)
{
    base(10);
    std::vector<USERS> more = {makeuser("New expired", "02-02-24"),
                               makeuser("New current", "12-31-29"),
                               makeuser("New expired", "03-03-24")};
    for (USERS &u : more)
        u.security = 50;
    writefile(path("more.bbs"), userbytes(more));
    // the count pass reads the ten records and twice finds the end; the
    // fourth read starts the pass
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pread", "FAULT_AT=4", "FAULT_MODE=append",
             "FAULT_APPEND=" + path("more.bbs")};
    toolresult r = tool({"run", "--no-backup", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    json j = parsed(r.out);
    EXPECT_EQ(j["records"], 13) << r.out;
    EXPECT_EQ(j["renewed"], 5);
    EXPECT_EQ(j["current"], 7); // and record 0 unusable
    std::vector<USERS> want = renewed(recs);
    want.push_back(renewedas(more[0]));
    want.push_back(more[1]);
    want.push_back(renewedas(more[2]));
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
}

// A node that holds an expired record half a minute while the backup is
// taken holds up the night no longer: the backup waits for it, and the
// pass renews it. The clock moves only as guardtool waits.
TEST_F(runjobtest, arecordlockedhalfaminuteduringthebackupisrenewed)
{
    base(130);
    long waited;
    toolresult r = whileheld({"run", "--quiet"}, "1", 30, waited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(waited, 30);
    EXPECT_TRUE(contains(r.out, "Renewed 43 of 130 users")) << r.out;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// The backup and the pass share the run's minute of waits: after 55 s
// for the backup, a record another node holds through the pass is waited
// for the 5 s left, not 10, and left for the next run.
TEST_F(runjobtest, thebackupandthepassshareoneminuteofwaits)
{
    base(71); // record 70 lies in the backup's second piece
    long waited = 0;
    std::unique_ptr<heldlock> other;
    toolresult r;
    {
        heldlock h(path("users.bbs"), "1", "ofd");
        o.args = {"run", "--json"};
        r = runsleeping(GUARDTOOL_BIN, o, [&](long n, pid_t) {
            waited = n;
            if (n == 55) {
                other =
                    std::make_unique<heldlock>(path("users.bbs"), "70", "ofd");
                h.release();
            }
        });
    }
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(waited, 60);
    json j = parsed(r.out);
    EXPECT_EQ(j["locked"], 1);
    EXPECT_EQ(j["renewed"], 23);
    other.reset();
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs, {70}))));
}

// A full disk in the middle of the pass: the summary and the JSON give the
// counts as far as the run got, and the failure.
TEST_F(runjobtest, afailuremidpassgivesthecountssofar)
{
    base(30);
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=3", "FAULT_ERRNO=28"};
    toolresult r = tool({"run", "--json", "--no-backup"});
    EXPECT_EQ(r.status, 1);
    json j = parsed(r.out);
    EXPECT_EQ(j["status"], 1);
    EXPECT_TRUE(j["stopped"].is_null());
    EXPECT_EQ(j["records"], 30);
    EXPECT_EQ(j["renewed"], 2);
    EXPECT_EQ(j["failure"],
              "Error writing Users.BBS at record 7: " + errtext(ENOSPC) +
                  "; Records renewed before it: 2");
    o.preload.clear();
    o.env.clear();
    r = tool({"run", "--no-backup"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// Only this user base's older backups go, with their run records, the
// newest N by time stay.
TEST_F(runjobtest, keepsthenewestbackupsofthisbaseonly)
{
    base(6);
    std::vector<std::string> old;
    for (int k = 0; k < 5; k++) {
        std::string name =
            "users.bbs.2024060" + std::to_string(k + 1) + "-010000.bak";
        writefile(path(name), "old");
        if (k % 2 == 0) // a run record beside every other one
            writefile(path(name.substr(0, name.size() - 4) + ".run.json"),
                      "{\n \"renewals\": [\n ]\n}\n");
        // times out of name order: the name says nothing
        std::string day = "2024-05-1" + std::to_string(5 - k);
        struct timespec t[2];
        struct tm tm = {};
        strptime(day.c_str(), "%Y-%m-%d", &tm);
        t[0] = t[1] = {mktime(&tm), 0};
        utimensat(AT_FDCWD, path(name).c_str(), t, 0);
        old.push_back(name);
    }
    for (const char *other :
         {"users.bbs.notes.bak", "other.bbs.20240601-010000.bak",
          "users.bbs.20240601-010000.bak.txt"})
        writefile(path(other), "keep");
    toolresult r = tool({"run", "--keep", "3", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names = listing(s.dir);
    // the new backup and the two newest by time: 20240601 (15 May) and
    // 20240602 (14 May)
    auto record = [](const std::string &bak) {
        return bak.substr(0, bak.size() - 4) + ".run.json";
    };
    for (const std::string &n : {old[0], old[1], record(old[0])})
        EXPECT_TRUE(std::count(names.begin(), names.end(), n)) << n;
    for (const std::string &n :
         {old[2], old[3], old[4], record(old[2]), record(old[4])})
        EXPECT_FALSE(std::count(names.begin(), names.end(), n)) << n;
    for (const char *other :
         {"users.bbs.notes.bak", "other.bbs.20240601-010000.bak",
          "users.bbs.20240601-010000.bak.txt"})
        EXPECT_TRUE(std::count(names.begin(), names.end(), other)) << other;
    // and the new backup's run record, and the one kept
    EXPECT_EQ(names.size(), 2u + 1 + 2 + 3 + 2);
}

// A run holds the user base: nothing changes, not even a backup.
TEST_F(runjobtest, busywhilearunholdstheuserbase)
{
    base(6);
    int fd = open(path("users.bbs").c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_start = static_cast<off_t>(1) << 62;
    fl.l_len = 1;
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    toolresult r = tool({"run", "--log", path("run.log")});
    close(fd);
    EXPECT_EQ(r.status, 75);
    EXPECT_EQ(r.err, "guardtool: run: Another run or a restore is using "
                     "Users.BBS; nothing was changed\nguardtool: run: The run "
                     "lock is held by a run, an undo or an in-place "
                     "restore\n");
    EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
    EXPECT_EQ(listing(s.dir),
              (std::vector<std::string>{"config.dat", "run.log", "users.bbs"}));
}

// The audit trail through a real syslog socket: a datagram socket of ours
// put in the place of /dev/log in a private mount namespace. syslog gets
// at most 1,000 renewal lines, also when --log gets them all.
TEST_F(runjobtest, sendseachrenewaltosyslog)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a private /dev/log needs root";
    for (bool logged : {false, true}) {
        SCOPED_TRACE(logged ? "with --log" : "without --log");
        base(3004); // 1001 renewals: one more than syslog gets one by one
        std::vector<std::string> got;
        toolresult r = tosyslog(logged, got);
        if (r.status == 97 || (r.status == 1 && contains(r.err, "unshare")))
            GTEST_SKIP() << "no private mount namespace here: " << r.err;
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(got.size(), 1000u + 3);
        // <13>: user facility (1 x 8), notice (5); info is 6
        EXPECT_TRUE(std::regex_search(
            got[0], std::regex("^<13>.* guardtool\\[[0-9]+\\]: renewed "
                               "record 1 \"User 1\": credit")))
            << got[0];
        EXPECT_TRUE(contains(got[1000], "1 more renewal, not sent"))
            << got[1000];
        EXPECT_TRUE(contains(got[1001], "wrote the run record")) << got[1001];
        EXPECT_TRUE(std::regex_search(
            got[1002], std::regex("^<14>.*: Renewed 1001 of 3004")))
            << got[1002];
        if (!logged)
            continue;
        std::vector<std::string> log = lines(readfile(path("run.log")));
        ASSERT_EQ(log.size(), 1001u + 2);
        EXPECT_TRUE(contains(log[1000], "renewed record 3001 \"User 3001\""));
        EXPECT_TRUE(contains(log[1001], "wrote the run record"));
        EXPECT_TRUE(contains(log[1002], "Renewed 1001 of 3004"));
        fs::remove(path("run.log"));
    }
}

// On a terminal: one progress line on standard error, drawn at most ten
// times a second, here while a node holds a record for two seconds.
TEST_F(runjobtest, drawsathrottledprogresslineonaterminal)
{
    base(300);
    tmux t(120, 10);
    writefile(path("job.sh"), "cd '" + s.dir + "' || exit\n" + t.t +
                                  " wait-for go\n"
                                  "start=$(date +%s.%N)\n" +
                                  GUARDTOOL_BIN +
                                  " run --no-backup\necho $? >status\n"
                                  "echo \"$start $(date +%s.%N)\" >times\n" +
                                  t.t + " wait-for -S done\nsleep 60\n");
    t.start("sh " + path("job.sh"));
    t.log(path("pane.log"));
    int fd = open(path("users.bbs").c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_start = 100 * static_cast<off_t>(sizeof(USERS));
    fl.l_len = sizeof(USERS);
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0);
    t.signal("go");
    // the throttle is one of real time: the record is held two real seconds
    std::this_thread::sleep_for(std::chrono::seconds(2));
    close(fd);
    t.waitfor("done");
    for (int k = 0; k < 500 && !contains(readfile(path("pane.log")),
                                         "Renewed 100 of 300 users");
         k++) // the log's writer may lag behind the window
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readfile(path("status")), "0\n");
    double start, end;
    std::istringstream(readfile(path("times"))) >> start >> end;
    std::string pane = readfile(path("pane.log"));
    long redraws = std::count(pane.begin(), pane.end(), '\r');
    EXPECT_GE(redraws, 10); // it went on drawing while it waited
    // ten a second, the last one, and two line ends (CR LF on a terminal)
    EXPECT_LE(redraws, static_cast<long>((end - start) * 10) + 1 + 1 + 2);
    EXPECT_TRUE(contains(pane, "300 of 300 records, 100 renewed, 100.0%"))
        << pane;
    EXPECT_TRUE(contains(pane, "Renewed 100 of 300 users"));
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// In a window of 30 columns the progress line is cut to 29, so it never
// wraps and each drawing goes over the last; when the window grows, it is
// drawn again at once to the new width. The run waits for a record a node
// holds, on a clock that moves only as it waits, each wait told through
// two FIFOs, so the window changes while it waits.
TEST_F(runjobtest, theprogresslinefitsthewindowanddrawsagainwhenitchanges)
{
    base(300);
    heldlock h(path("users.bbs"), "100", "ofd");
    tmux t(30, 10);
    for (const char *fifo : {"tell", "back"})
        ASSERT_EQ(mkfifo(path(fifo).c_str(), 0600), 0);
    writefile(path("job.sh"),
              "cd '" + s.dir + "' || exit\nexec 8<>tell 9<>back\n" + t.t +
                  " wait-for go\nenv LD_PRELOAD=" + CLOCKJUMP_LIB +
                  " CLOCKJUMP_SECONDS=0 CLOCKJUMP_SLEEP=1 CLOCKJUMP_FD=8"
                  " CLOCKJUMP_BACKFD=9"
                  " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0 " +
                  GUARDTOOL_BIN + " run --no-backup\necho $? >status\n" + t.t +
                  " wait-for -S done\nsleep 60\n");
    t.start("sh " + path("job.sh"));
    t.log(path("pane.log"));
    int tell = open(path("tell").c_str(), O_RDWR),
        back = open(path("back").c_str(), O_RDWR);
    t.signal("go");
    char c;
    pollfd told = {tell, POLLIN, 0};
    for (int n = 1; n <= 10; n++) {
        // a guardtool that never waits fails the test, never hangs it
        ASSERT_EQ(poll(&told, 1, 20000), 1) << "no wait " << n;
        ASSERT_EQ(read(tell, &c, 1), 1);
        if (n == 5) // drawn at 29 columns four times by now
            t.resize(50, 10);
        ASSERT_EQ(write(back, &c, 1), 1);
    }
    t.waitfor("done");
    std::string screen = t.text();
    close(tell);
    close(back);
    EXPECT_EQ(readfile(path("status")), "1\n"); // record 100 left locked
    std::vector<std::string> rows = lines(screen);
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].size(), 49u) << screen;
    EXPECT_EQ(rows[0].rfind("300 of 300 records, 99 renewed, 100.0%", 0), 0u)
        << screen;
    EXPECT_EQ(rows[1].rfind("guardtool: run: 1 record was locked", 0), 0u)
        << screen; // the line ended, and nothing piled up above
    // each drawing after a carriage return, up to the line's end
    std::string pane = readfile(path("pane.log"));
    pane = pane.substr(0, pane.find("\r\n"));
    std::vector<std::string> drawn;
    for (size_t at = pane.find('\r'); at != std::string::npos;) {
        size_t next = pane.find('\r', at + 1);
        drawn.push_back(pane.substr(at + 1, next - at - 1));
        at = next;
    }
    ASSERT_GE(drawn.size(), 10u) << pane;
    EXPECT_EQ(drawn[1].size(), 29u) << drawn[1];
    EXPECT_EQ(drawn.back().size(), 49u) << drawn.back();
}

// --keep 0 keeps every backup, the new one too.
TEST_F(runjobtest, keepzerokeepseverybackup)
{
    base(6);
    for (int k = 1; k <= 9; k++)
        writefile(path("users.bbs.2024060" + std::to_string(k) + "-010000.bak"),
                  "old");
    toolresult r = tool({"run", "--keep", "0", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(listing(s.dir).size(), 2u + 9 + 1 + 1); // and the run record
}

// Two runs append to one --log: the second keeps what the first wrote.
TEST_F(runjobtest, runsappendtoonelog)
{
    base(6);
    ASSERT_EQ(tool({"run", "--no-backup", "--log", "run.log"}).status, 0);
    std::string first = readfile(path("run.log"));
    base(9);
    ASSERT_EQ(tool({"run", "--no-backup", "--log", "run.log"}).status, 0);
    std::string both = readfile(path("run.log"));
    ASSERT_EQ(both.rfind(first, 0), 0u) << both;
    std::vector<std::string> later = lines(both.substr(first.size()));
    ASSERT_EQ(later.size(), 3u + 2); // the renewals, the record, the sum
    EXPECT_TRUE(contains(later[0], "renewed record 1 \"User 1\""));
    EXPECT_TRUE(contains(later.back(), "Renewed 3 of 9 users"));
    struct stat st;
    ASSERT_EQ(stat(path("run.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A backup that fails (its flush, here) ends the run before it renews
// anything; with standard error closed, what the run says of it and of
// its warnings goes nowhere, and never into the user base.
TEST_F(runjobtest, arunwhosebackupfailsrenewsnothing)
{
    // two folders that match the configured path: a warning on the way
    for (const char *d : {"BBS", "bbs"})
        fs::create_directories(path(d));
    base(6);
    fs::rename(path("users.bbs"), path("BBS/users.bbs"));
    fs::copy(path("BBS/users.bbs"), path("bbs/users.bbs"));
    writefile(path("config.dat"), bytesof(makeconfig({.path = "Bbs"})));
    std::string users = readfile(path("BBS/users.bbs"));
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "standard error closed" : "standard error open");
        o.closed = closed ? std::vector<int>{2} : std::vector<int>{};
        o.preload = {FAULTINJECT_LIB};
        o.env = {"FAULT_CALL=fsync", "FAULT_FILE=#* (deleted)"};
        // no log with standard error closed: the user base would be the
        // first file opened after it
        toolresult r =
            closed ? tool({"run"}) : tool({"run", "--log", "run.log"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(contains(r.err, errtext(EIO)), !closed) << r.err;
        EXPECT_TRUE(sameusers(readfile(path("BBS/users.bbs")), users));
        EXPECT_EQ(listing(path("BBS")), std::vector<std::string>{"users.bbs"});
        if (!closed) {
            std::string log = readfile(path("run.log"));
            EXPECT_TRUE(contains(log, "the backup failed: ")) << log;
            EXPECT_TRUE(contains(log, errtext(EIO) + "; nothing was "
                                                     "renewed"))
                << log;
        }
        // the same warning, and the run done
        o.preload.clear();
        o.env.clear();
        r = tool({"run"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(contains(r.err, "both match one DOS name"), !closed) << r.err;
        EXPECT_TRUE(sameusers(readfile(path("BBS/users.bbs")),
                              userbytes(renewed(recs))));
        for (const std::string &n : listing(path("BBS"))) {
            if (n != "users.bbs") // the backup and the run's record
                fs::remove(path("BBS/" + n));
        }
        writefile(path("BBS/users.bbs"), users);
        std::error_code ec;
        fs::remove(path("run.log"), ec);
    }
    EXPECT_EQ(readfile(path("bbs/users.bbs")), users);
}

// The command line of a run by prog, for the run tests that hold both
// programs to the same engine.
static std::vector<std::string> runargs(const std::string &prog)
{
    if (prog == GUARDTOOL_BIN)
        return {"run", "--no-backup", "--quiet"};
    return {};
}

// A node holds an expired record's lock and gives it another expired
// date meanwhile: renewguard, reading it afresh under the lock, finds it
// expired still and renews it; it is no change to leave for the next run.
// guardtool run has written the record's entry, with the date the pass
// read, before the lock: renewing would have undo put back a date the
// node no longer holds, so the record is left as the node wrote it,
// counted as changed, and renewed by the next run.
TEST_F(runjobtest, anotherexpireddatebeforethelockisrenewed)
{
    for (const std::string prog : {RENEWGUARD_BIN, GUARDTOOL_BIN}) {
        SCOPED_TRACE(prog);
        base(9);
        USERS node = recs[4];
        setptext(node.subdate, "03-03-24");
        long waited = 0;
        toolresult r;
        {
            heldlock h(path("users.bbs"), "4", "ofd");
            o.args = runargs(prog);
            r = runsleeping(prog, o, [&](long n, pid_t) {
                waited = n;
                if (n != 1)
                    return;
                int fd = open(path("users.bbs").c_str(), O_WRONLY);
                EXPECT_EQ(pwrite(fd, &node, sizeof node, 4 * sizeof node),
                          static_cast<ssize_t>(sizeof node));
                close(fd);
                h.release();
            });
        }
        EXPECT_EQ(waited, 1);
        std::vector<USERS> want = renewed(recs);
        if (prog == RENEWGUARD_BIN) {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_FALSE(contains(r.out, "changed by another program"))
                << r.out;
        } else {
            EXPECT_EQ(r.status, 1) << r.out << r.err;
            EXPECT_TRUE(contains(r.out + r.err, "changed")) << r.out << r.err;
            want[4] = node;
        }
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
        if (prog == GUARDTOOL_BIN) {
            o.args = runargs(prog);
            r = runwitherr(prog, o);
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_TRUE(sameusers(readfile(path("users.bbs")),
                                  userbytes(renewed(recs))));
        }
    }
}

// The date sweep waits for a record a node holds for a second, and then
// renews it; the record it dated before is let go first, so the node can
// take that one meanwhile. The clock moves only as the run waits.
TEST_F(runjobtest, thedatesweepwaitsforaheldrecordanddatesit)
{
    for (const std::string prog : {RENEWGUARD_BIN, GUARDTOOL_BIN}) {
        SCOPED_TRACE(prog);
        base(9); // records 1, 4 and 7 expired
        long waited = 0;
        bool free = false;
        toolresult r;
        {
            std::unique_ptr<heldlock> four;
            heldlock seven(path("users.bbs"), "7", "ofd");
            o.args = runargs(prog);
            r = runsleeping(prog, o, [&](long n, pid_t) {
                waited = n;
                if (n == 1) { // 1 and 4 have their values, 7 waits
                    four = std::make_unique<heldlock>(path("users.bbs"), "4",
                                                      "ofd");
                    seven.release();
                } else if (n == 2) { // 1 is dated, and 4 is waited for
                    try {
                        heldlock one(path("users.bbs"), "1", "ofd");
                        free = true;
                    } catch (const std::runtime_error &) {
                    }
                    four.reset();
                }
            });
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(waited, 2);
        EXPECT_TRUE(free);
        EXPECT_TRUE(
            sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
    }
}
