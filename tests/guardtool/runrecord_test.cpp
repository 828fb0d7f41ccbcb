// The run record read back after it was cut anywhere, as a run killed or a
// power cut leaves it: what is read is always what was written whole.
#include "expiry/expiry.h"
#include "guardtool/runrecord.h"
#include "guardtool/wholerecord.h"
#include "support/fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// A record of two renewals, each value distinct, and the offsets in its
// text where each part of it ends.
struct laidout {
    wholerecord r;
    std::string text;
    size_t head = 0;          // the end of the line that opens the renewals
    std::vector<size_t> ends; // the end of each entry's closing brace
};

static laidout twoentries()
{
    laidout l;
    l.r.r.userbase = "/srv/bbs/users.bbs";
    l.r.r.device = 2049;
    l.r.r.inode = 131;
    l.r.r.day = "2024-06-15";
    l.r.r.backup = "/srv/bbs/users.bbs.20240615-120000.bak";
    USERS a = makeuser("Ann", "01-01-24"), b = makeuser("Bo", "02-02-24");
    l.r.renewals = {{1, "Ann", valuesof(a), valuesof(renewedas(a)), 0},
                    {4, "Bo", valuesof(b), valuesof(renewedas(b)), 2}};
    l.text = runrecordhead(l.r.r);
    l.head = l.text.size();
    for (size_t k = 0; k < l.r.renewals.size(); k++) {
        l.text += runrecordentry(l.r.renewals[k], k == 0);
        l.ends.push_back(l.text.size());
    }
    l.text += runrecordend();
    return l;
}

struct readback {
    bool read;
    wholerecord r;
    std::string why;
};

static readback readof(const scratch &s, const std::string &bytes)
{
    std::string name = s.dir + "/users.bbs.run.json";
    writefile(name, bytes);
    readback b{false, {}, ""};
    int fd = open(name.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    b.read = readwhole(fd, b.r, b.why);
    close(fd);
    return b;
}

static void expectsame(const runentry &got, const runentry &want)
{
    EXPECT_EQ(got.record, want.record);
    EXPECT_EQ(got.name, want.name);
    EXPECT_TRUE(samevalues(got.old, want.old));
    EXPECT_TRUE(samevalues(got.now, want.now));
    EXPECT_EQ(got.level, want.level);
}

// How many entries a cut at length n leaves whole.
static size_t wholeat(const laidout &l, size_t n)
{
    size_t k = 0;
    while (k < l.ends.size() && l.ends[k] <= n)
        k++;
    return k;
}

// Cut at each byte, alone and with zeros after it as a power cut leaves a
// file that grew before its data reached the disk. A cut in the head is no
// record. Through the entries the record is read as a killed run's, to its
// last whole entry, since the run renewed each record only once its entry
// was on the disk. In the closing lines it may be refused; what is read is
// never more than was written whole, and complete only with its closing
// brace.
TEST(runrecord, everycutisrefusedorreadtoitslastwholeentry)
{
    scratch s;
    laidout l = twoentries();
    readback whole = readof(s, l.text);
    ASSERT_TRUE(whole.read) << whole.why;
    EXPECT_TRUE(whole.r.r.complete);
    EXPECT_EQ(whole.r.r.userbase, l.r.r.userbase);
    EXPECT_EQ(whole.r.r.device, l.r.r.device);
    EXPECT_EQ(whole.r.r.inode, l.r.r.inode);
    EXPECT_EQ(whole.r.r.day, l.r.r.day);
    ASSERT_EQ(whole.r.renewals.size(), 2u);
    for (size_t k = 0; k < 2; k++)
        expectsame(whole.r.renewals[k], l.r.renewals[k]);
    for (const std::string &zeros : {std::string(), std::string(100, '\0')}) {
        for (size_t n = 0; n < l.text.size(); n++) {
            SCOPED_TRACE("cut at " + std::to_string(n) + " of " +
                         std::to_string(l.text.size()) +
                         (zeros.empty() ? "" : ", zeros after"));
            readback b = readof(s, l.text.substr(0, n) + zeros);
            if (n + 1 < l.head) {
                EXPECT_FALSE(b.read);
            } else if (n > l.head && n <= l.ends.back()) {
                EXPECT_TRUE(b.read) << b.why;
            }
            if (!b.read) {
                EXPECT_FALSE(b.why.empty());
                continue;
            }
            EXPECT_EQ(b.r.r.complete, n + 1 == l.text.size() && zeros.empty());
            ASSERT_EQ(b.r.renewals.size(), wholeat(l, n));
            for (size_t k = 0; k < b.r.renewals.size(); k++)
                expectsame(b.r.renewals[k], l.r.renewals[k]);
        }
    }
}
