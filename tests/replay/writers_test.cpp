// guardtool's writers across a power cut: each replayed onto a simulated
// disk, cut after every call it made and again with other choices of what
// the disk kept. Each name must hold its old bytes or its new ones, never
// a mix, a short file or an empty one (a name that one of the two lacks
// may be missing); once the writer has said it is done, only the new.
#include "support/fixture.h"
#include "support/replay.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>

namespace fs = std::filesystem;

namespace
{

constexpr int seeds = 24; // states looked at for each cut

std::vector<USERS> somerecords(bool renewed)
{
    std::vector<USERS> recs;
    for (int x = 0; x < 40; x++) {
        USERS u = makeuser(("User " + std::to_string(x)).c_str(),
                           x % 3 == 0 ? "01-01-24" : "12-31-29");
        recs.push_back(renewed && x % 3 == 0 ? renewedas(u) : u);
    }
    return recs;
}

void bbs(const std::string &dir)
{
    writefile(dir + "/config.dat", bytesof(makeconfig({})));
    writefile(dir + "/users.bbs", userbytes(somerecords(false), "tail"));
}

// A user base renewed since its backup, which is to be put back.
void renewedwithbackup(const std::string &dir)
{
    writefile(dir + "/config.dat", bytesof(makeconfig({})));
    writefile(dir + "/users.bbs", userbytes(somerecords(true), "tail"));
    writefile(dir + "/users.bbs.20240614-120000.bak",
              userbytes(somerecords(false), "tail"));
}

void backuponly(const std::string &dir)
{
    renewedwithbackup(dir);
    fs::remove(dir + "/users.bbs");
}

void baseonly(const std::string &dir)
{
    writefile(dir + "/users.bbs", userbytes(somerecords(false)));
}

void nothing(const std::string &) {}

void emptyfolder(const std::string &dir)
{
    fs::create_directory(dir + "/new");
}

// A name that guardtool gives a file while it is written: one left behind
// by a cut is litter, not a file of the BBS.
bool temporary(const std::string &path)
{
    std::string name = fs::path(path).filename().string();
    return name.rfind(".guardtool-", 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".tmp") == 0;
}

// Whether bytes are what some file held before or after the run.
bool somefile(const std::string &bytes, const filetree &a, const filetree &b)
{
    for (const filetree *t : {&a, &b}) {
        for (const auto &[path, held] : t->files) {
            if (held == bytes)
                return true;
        }
    }
    return false;
}

// What is wrong with a cut state, "" when nothing; final for a cut after
// the writer is done.
std::string wrongin(const filetree &state, const filetree &before,
                    const filetree &after, bool final)
{
    for (const auto &[path, bytes] : state.files) {
        auto b = before.files.find(path), a = after.files.find(path);
        bool old = b != before.files.end() && b->second == bytes;
        bool now = a != after.files.end() && a->second == bytes;
        if (temporary(path) && somefile(bytes, before, after))
            continue;
        if (now || (old && !final))
            continue;
        return path + " holds " + std::to_string(bytes.size()) +
               " bytes that are " +
               (old ? "its old ones" : "neither its old nor its new ones");
    }
    for (const auto &[path, bytes] : after.files) {
        if (state.files.count(path) != 0)
            continue;
        if (final || before.files.count(path) != 0)
            return path + " is missing";
    }
    for (const std::string &f : state.folders) {
        if (before.folders.count(f) == 0 && after.folders.count(f) == 0)
            return "the folder " + f + " appeared";
    }
    return "";
}

struct writercase {
    const char *what;
    void (*setup)(const std::string &dir);
    std::vector<std::string> args;
};

const writercase writers[] = {
    {"backup", bbs, {"backup"}},
    {"restore", renewedwithbackup, {"restore"}},
    {"restore of a missing user base", backuponly, {"restore", "--force"}},
    {"config set", bbs, {"config", "set", "security=99", "edate=12-31-30"}},
    {"config set of a new config.dat", baseonly, {"config", "set", "path=."}},
    {"sample into a new folder",
     nothing,
     {"sample", "new", "--users", "200", "--date", "2024-06-15"}},
    {"sample into an empty folder",
     emptyfolder,
     {"sample", "new", "--users", "200", "--date", "2024-06-15"}},
};

TEST(writers, eachnameholdsitsoldorwholenewbytesaftereverycut)
{
    for (const writercase &c : writers) {
        SCOPED_TRACE(c.what);
        scratch s, traces;
        c.setup(s.dir);
        runoptions o;
        o.dir = s.dir;
        o.args = c.args;
        tracedrun run = tracerun(GUARDTOOL_BIN, o, traces.dir + "/trace");
        ASSERT_EQ(run.result.status, 0) << run.result.out;
        std::vector<size_t> cuts;
        for (size_t k = 0; k <= run.trace.size(); k++)
            cuts.push_back(k);
        size_t states = 0, wrong = 0;
        std::string first;
        for (uint64_t seed = 1; seed <= seeds; seed++) {
            std::string why;
            bool replayed = replaycuts(
                run.trace, run.before, cuts, seed,
                [&](size_t cut, const filetree &state) {
                    states++;
                    std::string w = wrongin(state, run.before.tree, run.after,
                                            cut == run.trace.size());
                    if (!w.empty() && wrong++ == 0)
                        first = "cut " + std::to_string(cut) + " of " +
                                std::to_string(run.trace.size()) + ", seed " +
                                std::to_string(seed) + ": " + w;
                },
                why);
            ASSERT_TRUE(replayed) << why;
        }
        std::cout << "[ info ] " << c.what << ": " << run.trace.size()
                  << " traced calls, " << states << " cut states, " << wrong
                  << " wrong\n";
        EXPECT_EQ(wrong, 0u) << first;
    }
}

} // namespace
