// A run that loses its power: renewguard and guardtool run replayed onto a
// simulated disk for hundreds of cut moments, every flush among them. At
// each, every record must be as stored, renewed whole, or still expired
// with only renewal fields changed, so that the next run renews it whole;
// and renewguard run again on a sample of the states must leave the file
// of one uninterrupted run. guardtool undo the same way, below.
#include "expiry/expiry.h"
#include "support/fixture.h"
#include "support/renewalfields.h"
#include "support/replay.h"
#include "support/tracefile.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <set>
#include <sstream>

namespace
{

namespace fs = std::filesystem;

constexpr uint64_t seed = 16;
const date today = {124, 15, 6}; // the runs' day, the year from 1900

// Record x's subscription date is cut by a 512-byte sector boundary
// 7 bytes in: one record in 64.
bool straddles(size_t x)
{
    return (x * sizeof(USERS) + offsetof(USERS, subdate) + 7) % 512 == 0;
}

// A good share expired (every record whose date straddles a sector
// boundary among them), the rest current or unusable.
std::vector<USERS> makebase(size_t count, std::vector<bool> &expired)
{
    static const char *const old[] = {"01-01-24", "06-15-24", "12-31-99",
                                      "06-14-24", "03-01-23"};
    static const char *const current[] = {"12-31-29", "06-16-24", "01-01-30"};
    static const char *const unusable[] = {"00-00-00", "", "12-31-00"};
    std::vector<USERS> recs;
    expired.clear();
    for (size_t x = 0; x < count; x++) {
        size_t r = x % 10;
        bool exp = straddles(x) || r < 4;
        const char *sub = exp     ? old[x % 5]
                          : r < 9 ? current[x % 3]
                                  : unusable[x % 3];
        recs.push_back(makeuser(("User " + std::to_string(x)).c_str(), sub));
        expired.push_back(exp);
    }
    return recs;
}

USERS recordat(const std::string &bytes, size_t x)
{
    USERS u;
    memcpy(&u, bytes.data() + x * sizeof u, sizeof u);
    return u;
}

bool same(const USERS &a, const USERS &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

// Renewal fields changed, the rest as stored, and a date that still tests
// expired: the next run renews the record whole.
bool halfdone(const USERS &got, const USERS &was)
{
    char text[9];
    ptext(got.subdate, text);
    return isexpired(text, today) && same(withrenewalfieldsof(got, was), was);
}

// What a cut left of a user base: records neither as stored nor renewed,
// those still to be renewed by the next run and those that break the
// invariant.
struct verdict {
    int64_t half = 0, broken = 0;
    std::vector<size_t> bad; // the broken records
    std::string what;        // the first, said
};

verdict judge(const filetree &state, const std::string &was,
              const std::string &done)
{
    verdict v;
    auto it = state.files.find("users.bbs");
    if (it == state.files.end() || it->second.size() != was.size()) {
        v.broken = static_cast<int64_t>(was.size() / sizeof(USERS));
        v.what = it == state.files.end()
                     ? "users.bbs is gone"
                     : "users.bbs is " + std::to_string(it->second.size()) +
                           " bytes";
        return v;
    }
    for (size_t x = 0; x < was.size() / sizeof(USERS); x++) {
        USERS g = recordat(it->second, x), w = recordat(was, x),
              r = recordat(done, x);
        if (same(g, w) || same(g, r))
            continue;
        if (!same(w, r) && halfdone(g, w)) {
            v.half++;
            continue;
        }
        v.broken++;
        v.bad.push_back(x);
        if (v.what.empty()) {
            char text[9];
            ptext(g.subdate, text);
            v.what = "record " + std::to_string(x) + " has the date \"" + text +
                     "\" and " +
                     (g.security == r.security ? "the new" : "its old") +
                     " security";
        }
    }
    return v;
}

// The figures of a sweep over the cuts.
struct figures {
    size_t states = 0, badstates = 0;
    int64_t badrecords = 0, straddling = 0, maxbad = 0;
    std::set<size_t> records; // each record broken in some state
    std::string first;
    std::vector<std::pair<int64_t, size_t>> undone; // per state, and its cut
};

void count(figures &f, size_t cut, const verdict &v)
{
    f.states++;
    f.undone.push_back({v.half + v.broken, cut});
    if (v.broken == 0)
        return;
    if (f.badstates++ == 0)
        f.first = "cut " + std::to_string(cut) + ": " + v.what;
    f.badrecords += v.broken;
    f.maxbad = std::max(f.maxbad, v.broken);
    for (size_t x : v.bad) {
        f.straddling += straddles(x);
        f.records.insert(x);
    }
}

std::string said(const figures &f)
{
    std::ostringstream s;
    s << f.badstates << " of " << f.states << " cut states break a record; "
      << f.badrecords << " broken records in all (" << f.straddling
      << " of them with a date across a sector boundary), at most " << f.maxbad
      << " in one state, " << f.records.size()
      << " records broken in some state; first " << f.first;
    return s.str();
}

// What a lapsed subscription gives by level: three entries, one exempt,
// one that gives a date of its own.
const char threelevels[] = "version = 1\n"
                           "[[level]]\n"
                           "security = [50, 59]\n"
                           "renew = { security = 20, credit = 0, group = 1 }\n"
                           "[[level]]\n"
                           "security = 70\n"
                           "renew = { security = 50, edate = \"12-31-28\" }\n"
                           "[[level]]\n"
                           "security = [90, 255]\n"
                           "exempt = true\n";

// Record u as a run with threelevels leaves it, had it expired.
USERS renewedbylevel(const USERS &u)
{
    if (u.security >= 50 && u.security <= 59)
        return renewedas(u, {.security = 20, .credit = 0, .group = 1});
    if (u.security == 70)
        return renewedas(u, {.security = 50, .subdate = "12-31-28"});
    if (u.security >= 90 && u.security <= 255)
        return u;
    return renewedas(u);
}

// Gives the records levels in and out of each range of threelevels.
void givelevels(std::vector<USERS> &recs)
{
    static const uint16_t level[] = {50, 55, 59, 70, 95, 42405, 49};
    for (size_t x = 0; x < recs.size(); x++)
        recs[x].security = level[x % std::size(level)];
}

// The files of a cut state put into dir: the user base in place, so that
// it keeps the path, device and inode the run record names; the others
// written or, where the state has none, removed.
void laystate(const filetree &state, const std::string &dir)
{
    for (const auto &f : fs::directory_iterator(dir)) {
        std::string name = f.path().filename();
        if (!state.files.count(name))
            fs::remove(f.path());
    }
    for (const auto &[name, bytes] : state.files)
        writefile(dir + "/" + name, bytes);
}

// Adds to sample n of the cuts in all, spread evenly over them.
void spreadover(std::set<size_t> &sample, const std::vector<size_t> &all,
                size_t n)
{
    for (size_t j = 1; j <= n; j++)
        sample.insert(all[j * (all.size() - 1) / (n + 1)]);
}

// What a program run again after each cut of a sample did: how many
// runs, how many of them failed or left another file, and the first.
struct rerun {
    size_t ran = 0, differed = 0;
    std::string first;
};

// A run traced once in a scratch BBS of count records on the day, with
// guardtool.toml of levels where it is not empty.
class replaytest : public ::testing::Test
{
  protected:
    scratch s, traces;
    std::vector<bool> expired;
    std::string was, done;
    tracedrun run;
    void traced(const std::string &prog, const std::vector<std::string> &args,
                size_t records, const std::string &levels = "")
    {
        std::vector<USERS> recs = makebase(records, expired);
        writefile(s.dir + "/config.dat", bytesof(makeconfig({})));
        if (!levels.empty()) {
            givelevels(recs);
            writefile(s.dir + "/guardtool.toml", levels);
        }
        was = userbytes(recs);
        writefile(s.dir + "/users.bbs", was);
        runoptions o;
        o.dir = s.dir;
        o.args = args;
        run = tracerun(prog, o, traces.dir + "/trace");
        ASSERT_EQ(run.result.status, 0) << run.result.out;
        done = run.after.files["users.bbs"];
        for (size_t x = 0; x < recs.size(); x++) {
            if (expired[x])
                recs[x] = levels.empty() ? renewedas(recs[x])
                                         : renewedbylevel(recs[x]);
        }
        ASSERT_TRUE(sameusers(done, userbytes(recs)));
    }
    // Every cut of cuts, each given to check with its state.
    void sweep(const std::vector<size_t> &cuts, const cutcheck &check)
    {
        std::string why;
        EXPECT_TRUE(replaycuts(run.trace, run.before, cuts, seed, check, why))
            << why;
    }
    // The user base and config.dat of each cut state judged.
    figures judgeall(const std::vector<size_t> &cuts)
    {
        figures f;
        sweep(cuts, [&](size_t cut, const filetree &state) {
            EXPECT_EQ(state.files.at("config.dat"),
                      run.before.tree.files.at("config.dat"));
            count(f, cut, judge(state, was, done));
            if (cut == run.trace.size()) {
                EXPECT_EQ(state.files.at("users.bbs"), done)
                    << "a cut after the run loses renewals";
            }
        });
        return f;
    }
    // guardtool undo in the scratch BBS after each cut of cuts, its state
    // laid there: the undos that fail or leave a user base other than
    // want. Where record is named, a state without it may be refused
    // (status 2): the cut came before the run's first renewal.
    rerun undoaftercuts(const std::set<size_t> &cuts, const std::string &want,
                        const std::string &record = "")
    {
        rerun f;
        sweep(
            {cuts.begin(), cuts.end()}, [&](size_t cut, const filetree &state) {
                laystate(state, s.dir);
                runoptions o;
                o.dir = s.dir;
                o.args = {"undo"};
                runresult r = runprogram(GUARDTOOL_BIN, o);
                f.ran++;
                bool ok = r.status == 0 || (!record.empty() && r.status == 2 &&
                                            !state.files.count(record));
                if (ok && readfile(s.dir + "/users.bbs") == want)
                    return;
                if (f.differed++ == 0)
                    f.first = "cut " + std::to_string(cut) + ": status " +
                              std::to_string(r.status) + " " + r.out;
            });
        return f;
    }
};

class renewguardreplay : public replaytest
{
  protected:
    void SetUp() override
    {
        traced(RENEWGUARD_BIN, {}, 3000);
    }
};

TEST_F(renewguardreplay, everycutleaveseachrecordwhole)
{
    std::vector<size_t> cuts = cutpoints(run.trace, 400);
    figures f = judgeall(cuts);
    std::cout << "[ info ] " << run.trace.size() << " traced calls, "
              << std::count(expired.begin(), expired.end(), true)
              << " renewals; " << said(f) << "\n";
    EXPECT_EQ(f.badstates, 0u) << said(f);
}

TEST_F(renewguardreplay, arunafterthecutgivestheuninterruptedfile)
{
    std::vector<size_t> all = cutpoints(run.trace, 400);
    figures f = judgeall(all);
    // the states with the most records left half done, some spread over
    // the run, and each side of every flush
    std::sort(f.undone.rbegin(), f.undone.rend());
    std::set<size_t> sample = flushsides(run.trace);
    for (size_t i = 0; i < 8 && i < f.undone.size(); i++)
        sample.insert(f.undone[i].second);
    spreadover(sample, all, 6);
    size_t ran = 0, differed = 0;
    std::string first;
    sweep({sample.begin(), sample.end()},
          [&](size_t cut, const filetree &state) {
              scratch again;
              writetree(state, again.dir);
              runoptions o;
              o.dir = again.dir;
              runresult r = runprogram(RENEWGUARD_BIN, o);
              std::string got = readfile(again.dir + "/users.bbs");
              ran++;
              if (r.status == 0 && got == done)
                  return;
              if (differed++ == 0)
                  first = "cut " + std::to_string(cut) + ": status " +
                          std::to_string(r.status) + ", " +
                          (sameusers(got, done).message());
          });
    std::cout << "[ info ] " << ran << " runs after a cut, " << differed
              << " of them without the uninterrupted run's file\n";
    EXPECT_EQ(differed, 0u) << differed << " of " << ran
                            << " runs after a cut differ; first " << first;
}

// guardtool run, without a levels file and with one (the parameter).
class guardtoolrunreplay : public replaytest,
                           public ::testing::WithParamInterface<bool>
{
  protected:
    void SetUp() override
    {
        traced(GUARDTOOL_BIN, {"run"}, 700, GetParam() ? threelevels : "");
        backup = "users.bbs.20240615-120000.bak";
        record = "users.bbs.20240615-120000.run.json";
        ASSERT_EQ(run.after.files.size(), GetParam() ? 5u : 4u);
        ASSERT_TRUE(run.after.files.count(backup));
        ASSERT_TRUE(run.after.files.count(record));
    }
    std::string backup, record;
};

TEST_P(guardtoolrunreplay, everycutleaveseachrecordwhole)
{
    figures f = judgeall(cutpoints(run.trace, 60));
    std::cout << "[ info ] " << said(f) << "\n";
    EXPECT_EQ(f.badstates, 0u) << said(f);
}

TEST_P(guardtoolrunreplay, thebackupisallornothingandtherecordgoesahead)
{
    size_t states = 0, held = 0, recorded = 0;
    const std::string &whole = run.after.files.at(record);
    sweep(cutpoints(run.trace, 60), [&](size_t cut, const filetree &state) {
        states++;
        auto it = state.files.find(backup);
        if (it == state.files.end()) {
            EXPECT_NE(cut, run.trace.size()) << "a cut after the run";
            return;
        }
        held++;
        EXPECT_TRUE(sameusers(it->second, was)) << "cut " << cut;
        // the run record, named before the first renewal, holds what the
        // whole one begins with, but for a tail the cut left unwritten
        auto rec = state.files.find(record);
        if (rec == state.files.end()) {
            EXPECT_EQ(state.files.at("users.bbs"), was) << "cut " << cut;
            return;
        }
        recorded++;
        const std::string &got = rec->second;
        size_t same = 0;
        while (same < got.size() && same < whole.size() &&
               got[same] == whole[same])
            same++;
        EXPECT_EQ(got.find_first_not_of('\0', same), std::string::npos)
            << "cut " << cut << ": the record differs at byte " << same;
    });
    std::cout << "[ info ] " << states << " cut states, the backup whole in "
              << held << " and absent in the rest, the run record in "
              << recorded << "\n";
}

// At every cut of a run, undo, run as often as it finds a run to take
// back, gives back the file as it was before the run.
TEST_P(guardtoolrunreplay, undoaftereverycutgivesbackthefilebeforetherun)
{
    std::set<size_t> sample = flushsides(run.trace);
    spreadover(sample, cutpoints(run.trace, 60), 10);
    rerun u = undoaftercuts(sample, was, record);
    std::cout << "[ info ] " << u.ran << " undos after a cut of the run, "
              << u.differed << " of them without the file before the run\n";
    EXPECT_EQ(u.differed, 0u) << u.first;
}

INSTANTIATE_TEST_SUITE_P(, guardtoolrunreplay, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return p.param ? "bylevel" : "configdat";
                         });

// An undo that loses its power: guardtool undo of a guardtool run,
// replayed onto a cut disk. At each cut every record holds in each renewal
// field the run's value or the old one, and a date that is the run's, the
// old one or the run's kind of stand-in; undo again on a sample of the
// states gives the file of one uninterrupted undo.
class undoreplay : public replaytest
{
  protected:
    std::string renewed; // the user base as the run left it
    void SetUp() override
    {
        std::vector<USERS> recs = makebase(1500, expired);
        writefile(s.dir + "/config.dat", bytesof(makeconfig({})));
        was = userbytes(recs);
        writefile(s.dir + "/users.bbs", was);
        runoptions o;
        o.dir = s.dir;
        o.args = {"run", "--quiet"};
        ASSERT_EQ(runprogram(GUARDTOOL_BIN, o).status, 0);
        renewed = readfile(s.dir + "/users.bbs");
        o.args = {"undo"};
        run = tracerun(GUARDTOOL_BIN, o, traces.dir + "/trace");
        ASSERT_EQ(run.result.status, 0) << run.result.out;
        done = run.after.files["users.bbs"];
        ASSERT_TRUE(sameusers(done, was));
    }
};

// Whether got is a record between the run's renewal r and the old one w,
// as an undo cut short may leave it.
bool betweenundo(const USERS &got, const USERS &r, const USERS &w)
{
    if (!same(withrenewalfieldsof(got, w), w))
        return false;
    renewalvalues g = valuesof(got), a = valuesof(r), b = valuesof(w);
#define EITHER(m, c) (g.m == a.m || g.m == b.m) &&
#define NODATE(m, c)
    if (!(RENEWALFIELDS(EITHER, NODATE) true))
        return false;
#undef NODATE
#undef EITHER
    DATE head = standin(b.subdate);
    for (const DATE &tail : {a.subdate, b.subdate}) {
        DATE d = tail;
        memcpy(&d, &head, datecut);
        if (memcmp(&g.subdate, &d, sizeof d) == 0)
            return true;
    }
    return memcmp(&g.subdate, &a.subdate, sizeof(DATE)) == 0 ||
           memcmp(&g.subdate, &b.subdate, sizeof(DATE)) == 0;
}

// Whether got holds the run's new date r whole beside an old value of w
// where the run's differs: undo writes every old date, and flushes it,
// before any old value.
bool newdatebesideold(const USERS &got, const USERS &r, const USERS &w)
{
    renewalvalues g = valuesof(got), a = valuesof(r), b = valuesof(w);
    if (memcmp(&g.subdate, &a.subdate, sizeof(DATE)) != 0 ||
        memcmp(&a.subdate, &b.subdate, sizeof(DATE)) == 0)
        return false;
#define OLD(m, c) (g.m == b.m && a.m != b.m) ||
#define NODATE(m, c)
    return RENEWALFIELDS(OLD, NODATE) false;
#undef NODATE
#undef OLD
}

TEST_F(undoreplay, everycutleaveseachfieldtherunsortheold)
{
    size_t states = 0, bad = 0, partly = 0, mixed = 0;
    std::string first;
    sweep(cutpoints(run.trace, 300), [&](size_t cut, const filetree &state) {
        states++;
        const std::string &got = state.files.at("users.bbs");
        ASSERT_EQ(got.size(), was.size());
        for (size_t x = 0; x < was.size() / sizeof(USERS); x++) {
            USERS g = recordat(got, x), r = recordat(renewed, x),
                  w = recordat(was, x);
            if (same(g, r) || same(g, w))
                continue;
            partly++;
            mixed += newdatebesideold(g, r, w);
            if (betweenundo(g, r, w))
                continue;
            if (bad++ == 0)
                first = "cut " + std::to_string(cut) + ": record " +
                        std::to_string(x);
        }
        if (cut == run.trace.size()) {
            EXPECT_EQ(got, done) << "a cut after the undo loses some of it";
        }
    });
    std::cout << "[ info ] " << run.trace.size() << " traced calls, " << states
              << " cut states, " << partly << " records partly undone in all, "
              << bad << " broken\n";
    EXPECT_EQ(bad, 0u) << first;
    EXPECT_EQ(mixed, 0u) << "an old value beside the run's new date";
    EXPECT_GT(partly, 0u);
}

// The records an undo's lines report undone.
std::set<size_t> reportedundone(const std::string &out)
{
    std::set<size_t> undone;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t x;
        if (sscanf(line.c_str(), "record %zu", &x) == 1 &&
            line.find("\" left: ") == std::string::npos)
            undone.insert(x);
    }
    return undone;
}

// A stop in the sweep of the old values: every record the undo reports
// undone is undone on the disk as its last flush left it.
TEST_F(undoreplay, astopinthevaluesreportsonlywhatwasflushed)
{
    writefile(s.dir + "/users.bbs", renewed); // in place: the same inode
    for (const auto &f : fs::directory_iterator(s.dir)) {
        std::string name = f.path().filename();
        if (name.size() > 12 && name.substr(name.size() - 12) == ".undone.json")
            fs::remove(f.path());
    }
    size_t n = 0, cut = 0;
    for (size_t x = 0; x < expired.size(); x++) {
        n += expired[x];
        cut += expired[x] && straddles(x);
    }
    runoptions o;
    o.dir = s.dir;
    o.args = {"undo"};
    o.preload = {FAULTINJECT_LIB};
    o.env = {"FAULT_CALL=pwrite", "FAULT_MODE=signal",
             "FAULT_AT=" + std::to_string(2 * cut + n + n / 2)};
    tracedrun t = tracerun(GUARDTOOL_BIN, o, traces.dir + "/stopped");
    ASSERT_EQ(t.result.status, 128 + SIGTERM) << t.result.out;
    std::set<size_t> undone = reportedundone(t.result.out);
    EXPECT_GT(undone.size(), n / 4);
    EXPECT_LT(undone.size(), n);
    std::set<size_t> flushes = flushsides(t.trace);
    ASSERT_FALSE(flushes.empty());
    size_t last = *flushes.rbegin(), wrong = 0;
    std::string why;
    bool replayed = replaycuts(
        t.trace, t.before, {last}, 1,
        [&](size_t, const filetree &state) {
            const std::string &got = state.files.at("users.bbs");
            for (size_t x : undone)
                wrong += !same(recordat(got, x), recordat(was, x));
        },
        why);
    ASSERT_TRUE(replayed) << why;
    EXPECT_EQ(wrong, 0u) << "reported undone, not on the disk";
}

TEST_F(undoreplay, undoagainafterthecutgivestheuninterruptedfile)
{
    std::set<size_t> sample = flushsides(run.trace);
    spreadover(sample, cutpoints(run.trace, 300), 8);
    rerun u = undoaftercuts(sample, done);
    std::cout << "[ info ] " << u.ran << " undos after a cut, " << u.differed
              << " of them without the uninterrupted undo's file\n";
    EXPECT_EQ(u.differed, 0u) << u.first;
}

} // namespace
