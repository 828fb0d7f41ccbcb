// The trace and the disk model the power-cut tests stand on: writetrace
// must see every call that changes a file, or say that it missed one; the
// model must give every state a cut may leave, and no state it cannot.
#include "support/replay.h"
#include "support/tracefile.h"

#include <gtest/gtest.h>
#include <set>

namespace
{

TEST(writetrace, givesthefolderthateverykindofcallleft)
{
    scratch s, traces;
    runoptions o;
    o.dir = s.dir;
    o.day = "";
    tracedrun run = tracerun(WRITECALLS_BIN, o, traces.dir + "/trace");
    ASSERT_EQ(run.result.status, 0);
    std::set<uint32_t> kinds;
    for (const traceentry &e : run.trace)
        kinds.insert(e.kind);
    for (uint32_t k = tracewrite; k < traceunmodelled; k++)
        EXPECT_EQ(kinds.count(k), 1u) << "no entry of kind " << k;
    EXPECT_EQ(kinds.count(traceunmodelled), 0u);
    EXPECT_EQ(run.after.files.at("f"), std::string("new"));
}

TEST(writetrace, awritethatitcannotseeshowsinthereplay)
{
    scratch s, traces;
    runoptions o;
    o.dir = s.dir;
    o.day = "";
    o.args = {"stdio"};
    tracedrun run = traceonly(WRITECALLS_BIN, o, traces.dir + "/trace");
    ASSERT_EQ(run.result.status, 0);
    EXPECT_EQ(run.missed, "s is missing");
}

// A start of one file f, inode 2, of two sectors of 'o' in the root,
// inode 1; the traces below are made by hand.
disksnapshot twosectors()
{
    disksnapshot start;
    start.root = {1, 1};
    start.tree.files["f"] = std::string(1024, 'o');
    start.ids["f"] = {1, 2};
    return start;
}

traceentry entry(uint32_t kind, uint64_t a, uint64_t b = 0,
                 const std::string &name = "", const std::string &data = "",
                 const std::string &name2 = "")
{
    return {kind, 0,     1,   a, 1, b, 0, static_cast<int64_t>(data.size()),
            name, name2, data};
}

// What the cut states after the first cut entries give for f, over many
// seeds: its first byte in each sector, or "gone".
std::set<std::string> outcomes(const std::vector<traceentry> &trace, size_t cut)
{
    std::set<std::string> seen;
    for (uint64_t seed = 1; seed <= 64; seed++) {
        std::string why;
        EXPECT_TRUE(replaycuts(
            trace, twosectors(), {cut}, seed,
            [&](size_t, const filetree &state) {
                auto it = state.files.find("f");
                std::string o = "gone";
                if (it != state.files.end()) {
                    o.clear();
                    for (size_t at = 0; at < it->second.size(); at += 512)
                        o += it->second[at];
                }
                seen.insert(o);
            },
            why))
            << why;
    }
    return seen;
}

TEST(replaymodel, anunflushedwritereachesanysectorsofit)
{
    std::vector<traceentry> trace = {
        entry(tracewrite, 2, 0, "", std::string(1024, 'n')),
        entry(tracewrite, 2, 0, "", "m"), entry(traceflush, 2)};
    EXPECT_EQ(outcomes(trace, 0), (std::set<std::string>{"oo"}));
    EXPECT_EQ(outcomes(trace, 2),
              (std::set<std::string>{"oo", "on", "no", "nn", "mo", "mn"}));
    EXPECT_EQ(outcomes(trace, 3), (std::set<std::string>{"mn"}));
}

TEST(replaymodel, alengthchangelastsonlywithaflush)
{
    std::vector<traceentry> trace = {entry(tracelength, 2),
                                     entry(tracewrite, 2, 0, "", "n"),
                                     entry(traceflush, 2)};
    trace[0].len = 0;
    EXPECT_EQ(outcomes(trace, 2), (std::set<std::string>{"oo", "no"}));
    EXPECT_EQ(outcomes(trace, 3), (std::set<std::string>{"n"}));
}

TEST(replaymodel, anamelastsonlywithaflushofitsfolder)
{
    // a new file put in f's place with its data flushed, then without
    std::vector<traceentry> flushed = {
        entry(tracecreate, 1, 3, "t"), entry(tracewrite, 3, 0, "", "new"),
        entry(traceflush, 3), entry(tracerename, 1, 1, "t", "", "f"),
        entry(traceflush, 1)};
    EXPECT_EQ(outcomes(flushed, 4), (std::set<std::string>{"oo", "n"}));
    EXPECT_EQ(outcomes(flushed, 5), (std::set<std::string>{"n"}));
    std::vector<traceentry> unflushed = flushed;
    unflushed.erase(unflushed.begin() + 2);
    EXPECT_EQ(outcomes(unflushed, 4), (std::set<std::string>{""}));
    // and an old name removed
    std::vector<traceentry> removed = {entry(traceunlink, 1, 0, "f")};
    EXPECT_EQ(outcomes(removed, 1), (std::set<std::string>{"oo", "gone"}));
}

} // namespace
