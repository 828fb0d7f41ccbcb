// The run beside a live BBS: nodes that hold record locks, programs that
// change, cut or replace the user base while the run is stopped, a second
// run, a wrong clock, closed standard descriptors and planted links.
#include "support/bbstest.h"
#include "support/fixture.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

class livetest : public bbstest
{
  protected:
    std::vector<USERS> recs;
    // n records, every third from record 1 on expired.
    void setup(int n)
    {
        recs.clear();
        for (int i = 0; i < n; i++) {
            std::string name = "Member " + std::to_string(i);
            recs.push_back(
                makeuser(name.c_str(), i % 3 == 1 ? "01-15-24" : "12-31-29"));
        }
        bbstest::setup(recs);
    }
    // The records as a run leaves them, renewed where expired.
    std::vector<USERS> renewed(std::vector<USERS> r) const
    {
        for (size_t i = 1; i < r.size(); i += 3)
            r[i] = renewedas(r[i]);
        return r;
    }
    // Starts a run of n records that stops itself (SIGSTOP) at call
    // number at of kind call. By default before its fifth read: the count
    // pass makes three, the second pass reads its first block of 64
    // records, and then record 1, the first expired one, is about to be
    // read again under its lock.
    pid_t startstopped(const std::string &call = "pread", int at = 5,
                       int n = 128)
    {
        setup(n);
        o.preload = {FAULTINJECT_LIB};
        o.env = {"FAULT_CALL=" + call, "FAULT_AT=" + std::to_string(at),
                 "FAULT_MODE=stop"};
        o.outfile = path("out.txt");
        pid_t pid = startprogram(RENEWGUARD_BIN, o);
        int st;
        if (waitpid(pid, &st, WUNTRACED) != pid || !WIFSTOPPED(st))
            throw std::runtime_error("the run did not stop");
        o.preload.clear();
        o.env.clear();
        return pid;
    }
    int goon(pid_t pid)
    {
        kill(pid, SIGCONT);
        return waitprogram(pid);
    }
    // Runs renewguard as sleepthrough does, with what it wrote kept.
    runresult runwaiting(const std::function<void(long, pid_t)> &at)
    {
        scratch out;
        runoptions w = o;
        w.outfile = out.dir + "/out";
        int status = sleepthrough(RENEWGUARD_BIN, w, at);
        return {status, readfile(w.outfile)};
    }
};

// A node holds a record for a moment: the run waits and renews it. One that
// keeps it locked, even by its last byte alone, is left for the next run,
// and the run says so.
TEST_F(livetest, waitsforalockedrecordandleavesonethatstayslocked)
{
    const struct {
        const char *what, *kind;
    } held[] = {{"4", "ofd"}, {"4", "posix"}, {"4-last", "posix"}};
    for (const auto &l : held) {
        SCOPED_TRACE(std::string(l.what) + " " + l.kind);
        setup(6);
        heldlock h(path("users.bbs"), l.what, l.kind);
        long waited = 0;
        runresult r = runwaiting([&](long n, pid_t) { waited = n; });
        EXPECT_EQ(waited, 10); // seconds, for the one record
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "Active : "));
        EXPECT_TRUE(contains(r.out, "\n1 record was locked by another program "
                                    "and left for the next run; the first "
                                    "is record 4\n"))
            << r.out;
        std::vector<USERS> want = renewed(recs);
        want[4] = recs[4];
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
    }
    setup(6);
    heldlock h(path("users.bbs"), "1", "ofd");
    runresult r = runwaiting([&](long n, pid_t) {
        if (n == 1) // the run waits for record 1
            h.release();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// Another program changes every record while the run is stopped: no change
// is lost, and every renewal is made to the record as it is now.
TEST_F(livetest, renewsthefreshrecordnotthecopyreadahead)
{
    pid_t pid = startstopped();
    int fd = open(path("users.bbs").c_str(), O_WRONLY);
    for (size_t i = 0; i < recs.size(); i++) {
        recs[i].nocalls = static_cast<int32_t>(1000 + i);
        ASSERT_EQ(pwrite(fd, &recs[i], sizeof recs[i],
                         static_cast<off_t>(i * sizeof recs[i])),
                  static_cast<ssize_t>(sizeof recs[i]));
    }
    close(fd);
    EXPECT_EQ(goon(pid), 0);
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// Nodes write renewed records between the run's two writes of them: one
// puts back the copy it read before the renewal, another changes a field
// of the record as the pass left it. The first keeps the node's write and
// is left, still expired, for the next run, which the run says; the second
// keeps the node's change and is renewed whole.
TEST_F(livetest, leavesarecordanodechangedbetweenitstwowrites)
{
    // stopped at its first flush: the values are written, no date yet
    pid_t pid = startstopped("fdatasync", 1);
    std::vector<USERS> want = renewed(recs);
    USERS older = recs[1], later = valuesonly(recs[4]);
    setptext(older.name, "Member 1 online");
    later.nocalls = 77;
    int fd = open(path("users.bbs").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, &older, sizeof older, 1 * sizeof older),
              static_cast<ssize_t>(sizeof older));
    ASSERT_EQ(pwrite(fd, &later, sizeof later, 4 * sizeof later),
              static_cast<ssize_t>(sizeof later));
    close(fd);
    EXPECT_EQ(goon(pid), 1);
    std::string out = readfile(path("out.txt"));
    EXPECT_TRUE(contains(out, "Active : ")) << out;
    EXPECT_TRUE(contains(out, "\n1 record changed by another program during "
                              "the run and left for the next run; the first "
                              "is record 1\n"))
        << out;
    want[1] = older;
    want[4] = renewedas(later);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
    EXPECT_EQ(runprogram(RENEWGUARD_BIN, o).status, 0);
    want[1] = renewedas(older);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
}

// The file cut short while the run is stopped never grows back.
TEST_F(livetest, neverwriteswherearecordnolongeris)
{
    pid_t pid = startstopped();
    ASSERT_EQ(truncate(path("users.bbs").c_str(), 10 * sizeof(USERS)), 0);
    EXPECT_EQ(goon(pid), 0);
    recs.resize(10);
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// A user base moved into place by another route while the run works: the
// run cannot call its renewals done.
TEST_F(livetest, tellsauserbasereplacedduringtherun)
{
    pid_t pid = startstopped();
    std::string other = userbytes(recs);
    writefile(path("new.bbs"), other);
    fs::rename(path("new.bbs"), path("users.bbs"));
    EXPECT_EQ(goon(pid), 1);
    std::string out = readfile(path("out.txt"));
    EXPECT_TRUE(contains(out, "\nUsers.BBS was replaced during the run: the "
                              "43 renewals went to the file it replaced\n"))
        << out;
    EXPECT_EQ(readfile(path("users.bbs")), other);
}

TEST_F(livetest, asecondrunrefusesandtouchesnothing)
{
    pid_t pid = startstopped();
    std::string before = readfile(path("users.bbs"));
    o.outfile.clear();
    runresult r = runprogram(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nAnother run or a restore is using Users.BBS; nothing "
                     "was changed\nThe run lock is held by a run, an undo or "
                     "an in-place restore\n");
    EXPECT_EQ(readfile(path("users.bbs")), before);
    // a backup or a restore waits for no run: each refuses, busy, and
    // changes nothing
    o.args = {"backup"};
    EXPECT_EQ(runprogram(GUARDTOOL_BIN, o).status, 75);
    o.args = {"restore", "--force"};
    EXPECT_EQ(runprogram(GUARDTOOL_BIN, o).status, 75);
    o.args.clear();
    EXPECT_EQ(readfile(path("users.bbs")), before);
    EXPECT_EQ(
        std::distance(fs::directory_iterator(s.dir), fs::directory_iterator()),
        3); // config.dat, users.bbs and out.txt: no backup
    EXPECT_EQ(goon(pid), 0);
    {
        heldlock h(path("users.bbs"), "run", "ofd"); // as a restore would
        EXPECT_EQ(runprogram(RENEWGUARD_BIN, o).status, 1);
    }
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// A clock more than a day behind the user base's last change is wrong; a
// day behind is a time zone away.
TEST_F(livetest, refusesaclockbehindtheuserbase)
{
    struct {
        const char *changed;
        int status;
    } cases[] = {{"2024-06-14", 0},
                 {"2024-06-16", 0},
                 {"2024-06-17", 1},
                 {"2030-01-01", 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.changed);
        setup(3);
        setday(s.dir, c.changed);
        o.day = ""; // the files keep their times, today stays 2024-06-15
        o.env = {"FAKETIME=2024-06-15 12:00:00", "NO_FAKE_STAT=1",
                 "FAKETIME_DONT_FAKE_MONOTONIC=1",
                 std::string("LD_PRELOAD=") + FAKETIME_LIB};
        runresult r = runprogram(RENEWGUARD_BIN, o);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status == 0)
            continue;
        EXPECT_EQ(r.out, "\nToday's date is 2024-06-15, but Users.BBS was "
                         "last changed on " +
                             std::string(c.changed) +
                             ": check the system clock\n");
        EXPECT_EQ(readfile(path("users.bbs")), userbytes(recs));
    }
}

// Without faketime, which opens files of its own: today is the real day,
// on which 2024 has passed and 2029 has not.
TEST_F(livetest, aclosedstandarddescriptornevertakestheuserbase)
{
    for (int fd : {0, 1, 2}) {
        SCOPED_TRACE(fd);
        setup(200);
        o.day = "";
        o.closed = {fd};
        runresult r = runprogram(RENEWGUARD_BIN, o);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(
            sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
    }
}

TEST_F(livetest, apipewithnoreaderdoesnotstoptherun)
{
    setup(2000);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    o.outfd = p[1];
    pid_t pid = startprogram(RENEWGUARD_BIN, o);
    close(p[1]);
    EXPECT_EQ(waitprogram(pid), 0);
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// A BBS user swaps the user base or config.dat for a link to a file of
// root's: root's run refuses it. Links root made are followed.
TEST_F(livetest, followsnolinkplantedoverafileofanother)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "links of another user need root to make";
    setup(4);
    fs::create_directories(path("secret"));
    fs::rename(path("users.bbs"), path("secret/users.bbs"));
    fs::create_symlink("secret/users.bbs", path("users.bbs"));
    ASSERT_EQ(lchown(path("users.bbs").c_str(), 1234, 1234), 0);
    runresult r = runprogram(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "I am trying to open .\\users.bbs\n"
                                "Not following the symbolic link users.bbs: "
                                "it belongs to user 1234, and what it leads "
                                "to belongs to user 0\n"))
        << r.out;
    EXPECT_EQ(readfile(path("secret/users.bbs")), userbytes(recs));

    ASSERT_EQ(lchown(path("users.bbs").c_str(), 0, 0), 0);
    fs::rename(path("config.dat"), path("secret/config.dat"));
    fs::create_symlink("secret/config.dat", path("config.dat"));
    ASSERT_EQ(lchown(path("config.dat").c_str(), 1234, 1234), 0);
    r = runprogram(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\nError opening Config.Dat, Please run Kelpset\n"
                     "\nNot following the symbolic link config.dat: it "
                     "belongs to user 1234, and what it leads to belongs to "
                     "user 0\n");

    ASSERT_EQ(lchown(path("config.dat").c_str(), 0, 0), 0);
    r = runprogram(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(sameusers(readfile(path("secret/users.bbs")),
                          userbytes(renewed(recs))));
}

// The first record whose subscription date a page boundary cuts.
static int straddling()
{
    long page = sysconf(_SC_PAGESIZE);
    for (int x = 0;; x++) {
        long first = x * 1016L + 905;
        if ((first / page) != ((first + 8) / page))
            return x;
    }
}

// A signal that comes while the stand-in of such a date is written waits
// until the record is wholly renewed.
TEST_F(livetest, asignalinsidearenewalwaitsforitsend)
{
    int x = straddling();
    recs.assign(static_cast<size_t>(x + 2), makeuser("Current", "12-31-29"));
    recs[static_cast<size_t>(x)] = makeuser("Cut", "01-15-24");
    writefile(path("config.dat"), bytesof(makeconfig({})));
    writefile(path("users.bbs"), userbytes(recs));
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=1", "FAULT_MODE=signal",
             "FAULT_SIGNAL=" + std::to_string(SIGTERM)};
    runresult r = runprogram(RENEWGUARD_BIN, o);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    recs[static_cast<size_t>(x)] = renewedas(recs[static_cast<size_t>(x)]);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}

// A record the run renewed is let go at once: another program can lock
// it while the run still waits for a later one.
TEST_F(livetest, arenewedrecordisletgowhiletherungoeson)
{
    setup(6);
    heldlock h(path("users.bbs"), "4", "ofd");
    runresult r = runwaiting([&](long n, pid_t) {
        if (n != 1) // record 1 is renewed, and the run waits for 4
            return;
        int fd = open(path("users.bbs").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        fl.l_start = 1 * static_cast<off_t>(sizeof(USERS));
        fl.l_len = sizeof(USERS);
        EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &fl), 0) << strerror(errno);
        close(fd);
        h.release();
    });
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(
        sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
}

// While the run is stopped, a node renews an expired record itself (a new
// date, nothing else): the run, which read it expired, leaves it as the
// node wrote it.
TEST_F(livetest, arecordanodegaveanewdateisnotrenewedagain)
{
    pid_t pid = startstopped();
    USERS u = recs[4];
    setptext(u.subdate, "06-30-25");
    u.credit = 777;
    int fd = open(path("users.bbs").c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, &u, sizeof u, 4 * static_cast<off_t>(sizeof u)),
              static_cast<ssize_t>(sizeof u));
    close(fd);
    EXPECT_EQ(goon(pid), 0);
    std::vector<USERS> want = renewed(recs);
    want[4] = u;
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
}

// The file cut inside an expired record, past its date, while the run is
// stopped: what is left of the record is no record, and stays as it is.
TEST_F(livetest, arecordcutpastitsdateisnotwritten)
{
    pid_t pid = startstopped();
    off_t cut = 4 * static_cast<off_t>(sizeof(USERS)) + 950;
    ASSERT_EQ(truncate(path("users.bbs").c_str(), cut), 0);
    EXPECT_EQ(goon(pid), 0);
    std::string want = userbytes(renewed(recs)).substr(0, 4 * sizeof(USERS)) +
                       bytesof(recs[4]).substr(0, 950);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), want));
}

// Between the pass and the dates, a node writes an expired record that
// holds its renewal values: the copy it read before the renewal, or a new
// date alone, in a record whose date a sector boundary cuts (its date goes
// in three steps) or another. The node's write is kept, the record is told
// once as changed, and the next run renews what is still expired.
TEST_F(livetest, anodeswritebetweenthevaluesandthedatesiskepttoldonce)
{
    const int cut = 370; // (370 * 1016 + 905 + 7) % 512 == 0
    struct {
        int x;
        bool dateonly; // else the copy from before the renewal
    } cases[] = {{cut, false}, {cut, true}, {4, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + (c.dateonly ? " date" : " copy"));
        // stopped at its first flush: the values are written, no date yet
        pid_t pid = startstopped("fdatasync", 1, cut + 2);
        size_t x = static_cast<size_t>(c.x);
        USERS node = recs[x];
        if (c.dateonly) {
            node = valuesonly(recs[x]);
            setptext(node.subdate, "06-30-25");
        }
        setptext(node.name, "Member online");
        int fd = open(path("users.bbs").c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, &node, sizeof node, c.x * sizeof node),
                  static_cast<ssize_t>(sizeof node));
        close(fd);
        EXPECT_EQ(goon(pid), 1);
        std::string out = readfile(path("out.txt"));
        EXPECT_TRUE(contains(out, "\n1 record changed by another program "
                                  "during the run and left for the next run; "
                                  "the first is record " +
                                      std::to_string(c.x) + "\n"))
            << out;
        std::vector<USERS> want = renewed(recs);
        want[x] = node;
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
        EXPECT_EQ(runprogram(RENEWGUARD_BIN, o).status, 0);
        if (!c.dateonly)
            want[x] = renewedas(node);
        EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(want)));
    }
}

// A run as a shell with job control starts it, stopped by Ctrl-Z
// (SIGTSTP) where a write of record 1 is about to go: its parent leads a
// session of its own, no terminal, and tells when the run stopped.
struct stoppedjob {
    pid_t parent = -1, job = -1;
    bool stopped = false; // else it ended without stopping
};
static stoppedjob startjob(const std::string &prog, runoptions o, int at)
{
    o.owngroup = true;
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_AT=" + std::to_string(at),
             "FAULT_MODE=signal", "FAULT_SIGNAL=" + std::to_string(SIGTSTP)};
    int p[2];
    if (pipe(p) != 0)
        throw std::runtime_error("pipe failed");
    stoppedjob j;
    j.parent = fork();
    if (j.parent == 0) {
        close(p[0]);
        setsid();
        pid_t job = startprogram(prog, o);
        int st;
        bool stopped = waitpid(job, &st, WUNTRACED) == job && WIFSTOPPED(st);
        if (write(p[1], &job, sizeof job) < 0 ||
            write(p[1], &stopped, sizeof stopped) < 0)
            _exit(126);
        _exit(waitprogram(job));
    }
    close(p[1]);
    if (read(p[0], &j.job, sizeof j.job) != sizeof j.job ||
        read(p[0], &j.stopped, sizeof j.stopped) != sizeof j.stopped)
        j.stopped = false;
    close(p[0]);
    return j;
}

// Ctrl-Z while a record is locked for its renewal values, or for its new
// date, stops the run only once the write is done and the record let go:
// a stopped run holds no node up. On the real day: faketime's shared
// memory is not for a process stopped at will.
TEST_F(livetest, ctrlzinsidearenewalstopsoncetherecordisletgo)
{
    struct {
        const char *prog;
        int write; // records 1 and 4 expired: their values, then dates
        bool dated;
    } cases[] = {{RENEWGUARD_BIN, 1, false},
                 {GUARDTOOL_BIN, 1, false},
                 {RENEWGUARD_BIN, 3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.prog) + " " + std::to_string(c.write));
        setup(6);
        o.day = "";
        o.args = c.prog == std::string(GUARDTOOL_BIN)
                     ? std::vector<std::string>{"run", "--no-backup"}
                     : std::vector<std::string>{};
        stoppedjob j = startjob(c.prog, o, c.write);
        if (!j.stopped) {
            ADD_FAILURE() << "the run did not stop";
            waitprogram(j.parent);
            continue;
        }
        bool free = false;
        try {
            heldlock one(path("users.bbs"), "1", "ofd");
            free = true;
        } catch (const std::runtime_error &) {
        }
        EXPECT_TRUE(free);
        std::string at =
            readfile(path("users.bbs")).substr(sizeof(USERS), sizeof(USERS));
        USERS want = c.dated ? renewedas(recs[1]) : valuesonly(recs[1]);
        EXPECT_TRUE(sameusers(at, bytesof(want)));
        kill(j.job, SIGCONT);
        EXPECT_EQ(waitprogram(j.parent), 0);
        EXPECT_TRUE(
            sameusers(readfile(path("users.bbs")), userbytes(renewed(recs))));
    }
}

// Ctrl-Z while undo holds a record for its old date stops it only once
// the date is written and the record let go.
TEST_F(livetest, ctrlzinsideanundostopsoncetherecordisletgo)
{
    setup(6);
    o.day = "";
    o.args = {"run", "--no-backup"};
    ASSERT_EQ(runprogram(GUARDTOOL_BIN, o).status, 0);
    USERS dated = renewed(recs)[1];
    dated.subdate = recs[1].subdate;
    o.args = {"undo"};
    stoppedjob j = startjob(GUARDTOOL_BIN, o, 1);
    if (!j.stopped) {
        waitprogram(j.parent);
        FAIL() << "undo did not stop";
    }
    bool free = false;
    try {
        heldlock one(path("users.bbs"), "1", "ofd");
        free = true;
    } catch (const std::runtime_error &) {
    }
    EXPECT_TRUE(free);
    std::string at =
        readfile(path("users.bbs")).substr(sizeof(USERS), sizeof(USERS));
    EXPECT_TRUE(sameusers(at, bytesof(dated)));
    kill(j.job, SIGCONT);
    EXPECT_EQ(waitprogram(j.parent), 0);
    EXPECT_TRUE(sameusers(readfile(path("users.bbs")), userbytes(recs)));
}
