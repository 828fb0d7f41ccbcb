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
        {{"preview", "--dry"}, "guardtool: preview: unknown option --dry\n"},
        {{"preview", "--date"}, "guardtool: preview: --date needs a value\n"},
        {{"preview", "--date", ""},
         "guardtool: preview: --date needs a value\n"},
        {{"backup", "--force"}, "guardtool: backup: unknown option --force\n"},
        {{"diff", "a"}, "guardtool: diff: give two user bases, OLD and NEW; "
                        "see guardtool diff --help\n"},
        {{"config", "list"}, "guardtool: config: show or set; see guardtool "
                             "config --help\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        toolresult r = tool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}
