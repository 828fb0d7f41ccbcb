// The command line as a whole: help, version and commands it does not know.
#include "guardtool/tool.h"

TEST_F(tooltest, everycommandtellsitsusage)
{
    struct {
        std::vector<std::string> args;
        const char *start;
    } cases[] = {
        {{"--help"}, "usage: guardtool COMMAND"},
        {{"preview", "--help"}, "usage: guardtool preview [DIR]"},
        {{"expiring", "-h"}, "usage: guardtool expiring [DIR] --within"},
        {{"backup", "--help"}, "usage: guardtool backup [DIR]"},
        {{"restore", "--help"}, "usage: guardtool restore [DIR] [BACKUP]"},
        {{"diff", "--help"}, "usage: guardtool diff OLD NEW"},
        {{"config", "--help"}, "usage: guardtool config show [DIR]"},
        {{"config", "set", "--help"}, "usage: guardtool config show [DIR]"},
        {{"sample", "--help"}, "usage: guardtool sample DIR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(listing(s.dir), std::vector<std::string>{});
}

TEST_F(tooltest, tellsitsversion)
{
    toolresult r = tool({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "guardtool 1.0.0\n");
}

TEST_F(tooltest, reportsanoutputitcannotwrite)
{
    o.outfile = "/dev/full";
    toolresult r = tool({"--version"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "guardtool: writing standard output: No space left on device\n");
}

TEST_F(tooltest, refuseswhatitdoesnotknow)
{
    struct {
        std::vector<std::string> args;
        const char *err;
    } cases[] = {
        {{}, "guardtool: give a command; see guardtool --help\n"},
        {{"renew"}, "guardtool: unknown command renew; see guardtool --help\n"},
        {{"preview", "--dry"},
         "guardtool: preview: the following argument was not expected: "
         "--dry; see guardtool preview --help\n"},
        {{"preview", "--date"},
         "guardtool: preview: --date needs a value; see guardtool preview "
         "--help\n"},
        {{"preview", "--date", ""},
         "guardtool: preview: --date: an empty value is not a day in the "
         "form YYYY-MM-DD; see guardtool preview --help\n"},
        {{"preview", "--json=yes"},
         "guardtool: preview: json was given a disallowed flag override; "
         "see guardtool preview --help\n"},
        {{"backup", "--force"},
         "guardtool: backup: the following argument was not expected: "
         "--force; see guardtool backup --help\n"},
        {{"diff", "a"},
         "guardtool: diff: NEW is required; see guardtool diff --help\n"},
        {{"config"},
         "guardtool: config: give show or set; see guardtool config "
         "--help\n"},
        {{"config", "list"},
         "guardtool: config: the following argument was not expected: "
         "list; see guardtool config --help\n"},
        {{"sample", "x", "--users", "99999999999"},
         "guardtool: sample: --users: 99999999999 is out of range: give 0 "
         "to 10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--users", "123456789012345678901234567890"},
         "guardtool: sample: --users: 123456789012345678901234567890 is out "
         "of range: give 0 to 10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--users=-5"},
         "guardtool: sample: --users: -5 is not a whole number from 0 to "
         "10000000; see guardtool sample --help\n"},
        {{"sample", "x", "--date", "2025-02-30"},
         "guardtool: sample: --date: 2025-02-30 is not a calendar date; see "
         "guardtool sample --help\n"},
        {{"sample", "x", "--date=2025-1-1"},
         "guardtool: sample: --date: 2025-1-1 is not in the form "
         "YYYY-MM-DD; see guardtool sample --help\n"},
        {{"sample", "x", "--date", "1899-12-31"},
         "guardtool: sample: --date: 1899-12-31 is before 1900; see "
         "guardtool sample --help\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(listing(s.dir), std::vector<std::string>{});
}

// -h is --help, and a value joined with '=' is the value that follows.
TEST_F(tooltest, takesargumentsasauserwritesthem)
{
    toolresult a = tool({"preview", "-h"}), b = tool({"preview", "--help"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.out, b.out);
    setup({makeuser("Ann", "06-16-24")});
    a = tool({"preview", "--date=2024-06-16"});
    b = tool({"preview", "--date", "2024-06-16"});
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_NE(a.out.find("1 would renew"), std::string::npos) << a.out;
}
