// preview against the run itself: what it lists, renewguard renews.
#include "guardtool/tool.h"

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

// A listed record: its number and each field's printed old and new value.
struct listed {
    // Keyed by the field's name, with the old text first and the new second. The text is kept as
    // printed, so a date still has its quotes: subdate maps to "01-01-24" and "12-31-29", quotes
    // included.
    std::map<std::string, std::pair<std::string, std::string>> fields;
};

// Reads the record lines back by number. The summary fits no pattern, since it starts with a count
// and not with the word record, so it drops out by itself. Two lines for one record would merge
// into one entry.
static std::map<int, listed> parselines(const std::string &out)
{
    std::map<int, listed> got;
    // The name part is greedy and runs to the last quote, colon and space on the line, so a name
    // with quotes in it doesn't end early; the fields after it have no such sequence. Without
    // multiline, ^ and $ would not match at the inner line ends, and records after the first would
    // be missed.
    std::regex line("^record ([0-9]+) \"[^\\n]*\": ([^\\n]*)$",
                    std::regex::multiline);
    // A value is either a quoted text or a whole number with an optional minus.
    std::regex field("([a-z]+) (\"[^\"]*\"|-?[0-9]+) -> (\"[^\"]*\"|-?[0-9]+)");
    for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end;
         ++m) {
        listed &l = got[std::stoi((*m)[1])];
        // The iterators of the inner loop point into this string, so it needs a name and must
        // outlive them; a temporary would be gone after the loop's first clause.
        std::string rest = (*m)[2];
        for (std::sregex_iterator f(rest.begin(), rest.end(), field); f != end;
             ++f)
            l.fields[(*f)[1]] = {(*f)[2], (*f)[3]};
    }
    return got;
}

// The eight renewal fields of u as preview prints them.
static std::map<std::string, std::string> printed(const USERS &u)
{
    char date[9];
    ptext(u.subdate, date);
    // The keys and the form of the values must match what parselines captures, or the comparison
    // fails on spelling alone: numbers bare, the date in quotes.
    return {{"credit", std::to_string(u.credit)},
            {"security", std::to_string(u.security)},
            {"uploads", std::to_string(u.uploads)},
            {"downloads", std::to_string(u.downloads)},
            {"uploadsk", std::to_string(u.uploadsk)},
            {"downloadsk", std::to_string(u.downloadsk)},
            {"group", std::to_string(u.group)},
            {"subdate", "\"" + std::string(date) + "\""}};
}

// Record k of a user base read as bytes. It is copied out, since a string's data need not be
// aligned for USERS. Nothing is checked here: the caller must know that bytes holds at least k + 1
// whole records.
static USERS userat(const std::string &bytes, int k)
{
    USERS u;
    memcpy(&u, bytes.data() + k * sizeof u, sizeof u);
    return u;
}

// Ten records whose state hangs on how a two-digit year is read. On 2024-06-15, 75 is past but 73
// is still to come, so Gus is renewed and Hal is current. On 1993-06-15 both are past, and so is
// 24, which makes Bob expired there. Di's date is the first day itself, which counts as expired.
// The dates of Cy and Flo are unusable on both days.
static std::vector<USERS> mixedbase()
{
    std::vector<USERS> recs = {
        makeuser("Sysop", "01-01-24"),
        makeuser("Bob", "06-16-24"),
        makeuser("Cy", "12-31-00"),
        makeuser("Di", "06-15-24"),
        makeuser("Ed", "01-01-90"),
        makeuser("Flo", ""),
        makeuser("Gus", "12-31-75"),
        makeuser("Hal", "12-31-73"),
        makeuser("\x1b[2J Jos\x82", "01-01-24"),
        makeuser("Ivy", "06-16-93"),
    };
    // A security of 0 doesn't exempt a record: Ed is expected among the renewed on both days.
    recs[4].security = 0;
    return recs;
}

// On both sides of 2000, and with a new date that is itself expired in
// 1993, the records preview lists are the ones renewguard renews, with the
// values it printed; preview itself changes nothing.
TEST_F(tooltest, previewlistswhattherunrenews)
{
    // The three counts of a summary add up to the ten records, and renewed holds as many numbers
    // as the summary says would renew: 6 in 2024, 7 in 1993.
    struct {
        const char *day, *summary;
        std::set<int> renewed;
    } cases[] = {
        {"2024-06-15",
         "10 records: 6 would renew, 2 current, 2 unusable; a piece of 300 "
         "bytes after the last full record, kept as it is\n",
         {0, 3, 4, 6, 8, 9}},
        {"1993-06-15",
         "10 records: 7 would renew, 1 current, 2 unusable; a piece of 300 "
         "bytes after the last full record, kept as it is\n",
         {0, 1, 3, 4, 6, 7, 8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.day);
        std::vector<USERS> recs = mixedbase();
        // Shorter than one record, so it can only be a piece after the last full one.
        std::string tail(300, 'T');
        setup(recs, {}, tail);
        std::string before = readfile(path("users.bbs"));
        o.day = c.day;
        toolresult r = tool({"preview"});
        ASSERT_EQ(r.status, 0) << r.err;
        // The summary has to be the very end of the output. The size is compared first because the
        // subtraction would wrap round on a shorter output and compare would then throw.
        EXPECT_TRUE(r.out.size() > strlen(c.summary) &&
                    r.out.compare(r.out.size() - strlen(c.summary),
                                  std::string::npos, c.summary) == 0)
            << r.out;
        EXPECT_EQ(readfile(path("users.bbs")), before);
        // Taken before renew, so that a file left behind here could only be preview's.
        EXPECT_EQ(listing(s.dir),
                  (std::vector<std::string>{"config.dat", "users.bbs"}));
        std::map<int, listed> got = parselines(r.out);
        // The run comes after preview and starts from the same bytes, as checked above; only then
        // can the printed values be held against its result.
        renew();
        std::string after = readfile(path("users.bbs"));
        // userat reads by offset without a check, so a changed length must end the test here.
        ASSERT_EQ(after.size(), before.size());
        std::set<int> keys;
        for (const auto &[k, l] : got)
            keys.insert(k);
        EXPECT_EQ(keys, c.renewed);
        for (int k = 0; k < static_cast<int>(recs.size()); k++) {
            SCOPED_TRACE(k);
            USERS now = userat(after, k);
            if (!c.renewed.count(k)) {
                // A record not listed must be the same in all its bytes, not just in the eight
                // renewal fields.
                EXPECT_EQ(bytesof(now), bytesof(recs[k]));
                continue;
            }
            std::map<std::string, std::string> old = printed(recs[k]),
                                               fresh = printed(now);
            // For a record that wasn't listed, got[k] makes an empty entry, and the count of 0
            // fails here instead of the loop below passing with nothing to compare. In that loop,
            // a field name unknown to printed would find an empty text and fail too.
            ASSERT_EQ(got[k].fields.size(), 8u);
            for (const auto &[name, values] : got[k].fields) {
                EXPECT_EQ(values.first, old[name]) << name;
                EXPECT_EQ(values.second, fresh[name]) << name;
            }
        }
        EXPECT_EQ(after.substr(after.size() - 300), tail);
    }
}

TEST_F(tooltest, previewshowsnamesasutf8)
{
    // Three bytes that code page 437 shows as signs: 1b as a left arrow, 82 as an e with an acute
    // accent, 01 as a smiling face. The expected text below has them in UTF-8.
    setup({makeuser("\x1b[2J Jos\x82\x01", "01-01-24")});
    toolresult r = tool({"preview"});
    EXPECT_EQ(r.status, 0);
    // A result of 0 from rfind with start 0 means that the output begins with this text; the rest
    // of the line is left open.
    EXPECT_EQ(
        r.out.rfind("record 0 \"\xe2\x86\x90[2J Jos\xc3\xa9\xe2\x98\xba\": "
                    "credit -1515870811 -> 20, security 42405 -> 10, ",
                    0),
        0u)
        << r.out;
    // A raw escape byte would let a name from the user base send commands to the terminal.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(tooltest, previewwarnsofwhatlookslikeamistake)
{
    // Ann is current and should cause no warning. Of the three renewed, only Bo's security goes
    // up, from 3 to 10; Cy's falls from 11 to 10.
    std::vector<USERS> recs = {
        makeuser("Sysop", "01-01-24"), makeuser("Ann", "12-31-29"),
        makeuser("Bo", "01-01-24"), makeuser("Cy", "01-01-24")};
    recs[0].security = 10; // no higher after the renewal: no warning
    recs[2].security = 3;
    recs[3].security = 11;
    const char *sysop = "guardtool: warning: record 0 \"Sysop\" would be "
                        "renewed: record 0 is usually the operator's own "
                        "account\n";
    const char *raise = "guardtool: warning: the renewal raises security to "
                        "10 for 1 record: 2\n";
    // The first date is usable and still ahead, so it adds no warning. The second is the day of
    // the run itself, which already counts as expired.
    struct {
        const char *edate, *first;
    } cases[] = {
        {"12-31-29", ""},
        {"06-15-24", "guardtool: warning: the new subscription date "
                     "\"06-15-24\" is itself expired: every run renews the "
                     "same users again\n"},
        {"", "guardtool: warning: the new subscription date \"\" is unusable: "
             "renewed users are never renewed again\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.edate);
        setup(recs, {.edate = c.edate});
        toolresult r = tool({"preview"});
        EXPECT_EQ(r.status, 0);
        // The whole error output is compared, so the order is fixed as well: the date first, then
        // the operator's record, then security. Warnings leave the status at 0.
        EXPECT_EQ(r.err, std::string(c.first) + sysop + raise);
    }
}

// One line for each kind of warning, however many records it is about;
// the JSON names every one of them.
TEST_F(tooltest, previewgroupswarnings)
{
    std::vector<USERS> recs;
    for (int k = 0; k < 300; k++) {
        // Numbers divisible by 3 are current, which leaves 200 of the 300 to renew. Record 0 is
        // among the current ones, so the operator warning stays away and the security warning
        // stands alone.
        recs.push_back(makeuser("U", k % 3 ? "01-01-24" : "12-31-29"));
        recs.back().security = 2;
    }
    setup(recs, {.security = "255"});
    toolresult r = tool({"preview"});
    EXPECT_EQ(r.status, 0);
    // Five numbers are spelt out and the other 195 only counted.
    EXPECT_EQ(r.err, "guardtool: warning: the renewal raises security to 255 "
                     "for 200 records: 1, 2, 4, 5, 7 and 195 more\n");
    r = tool({"preview", "--json"});
    nlohmann::json w = parsed(r.out)["warnings"];
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0]["kind"], "raisessecurity");
    ASSERT_EQ(w[0]["records"].size(), 200u);
    // The last of the 200: 299 leaves 2 when divided by 3, so it is renewed.
    EXPECT_EQ(w[0]["records"][199],
              nlohmann::json(
                  {{"record", 299}, {"name", "U"}, {"old", 2}, {"new", 255}}));
}

TEST_F(tooltest, previewgivesjson)
{
    // The name has a quote and a backslash, to be escaped once in the message and once more by
    // JSON. The one byte after the records is the piece of 1.
    setup({makeuser("A\"\\", "01-01-24"), makeuser("B", "12-31-29")}, {}, "x");
    toolresult r = tool({"preview", s.dir, "--json", "--date", "2024-06-16"});
    EXPECT_EQ(r.status, 0);
    // The tool prints the resolved path, so a scratch folder reached through a symbolic link must
    // be resolved here too.
    std::string base = fs::canonical(s.dir).string() + "/users.bbs";
    // In the name the quote and backslash stand as they are, while the message holds them already
    // escaped, as a text line would. The outer braces of warnings and renewals make arrays of one
    // object.
    nlohmann::json want = {
        {"version", 1},
        {"date", "2024-06-16"},
        {"userbase", base},
        {"records", 2},
        {"renew", 1},
        {"current", 1},
        {"unusable", 0},
        {"exempt", 0},
        {"piece", 1},
        {"warnings",
         {{{"kind", "operator"},
           {"message", "record 0 \"A\\\"\\\\\" would be renewed: record 0 "
                       "is usually the operator's own account"},
           {"records", {{{"record", 0}, {"name", "A\"\\"}}}}}}},
        {"renewals",
         {{{"record", 0},
           {"name", "A\"\\"},
           {"fields",
            {{"credit", {{"old", -1515870811}, {"new", 20}}},
             {"security", {{"old", 42405}, {"new", 10}}},
             {"uploads", {{"old", -1515870811}, {"new", 30}}},
             {"downloads", {{"old", -1515870811}, {"new", 40}}},
             {"uploadsk", {{"old", -1515870811}, {"new", 50}}},
             {"downloadsk", {{"old", -1515870811}, {"new", 60}}},
             {"group", {{"old", 42405}, {"new", 7}}},
             {"subdate", {{"old", "01-01-24"}, {"new", "12-31-29"}}}}}}}}};
    // Compared as parsed values, so the order of the keys doesn't matter.
    EXPECT_EQ(parsed(r.out), want) << r.out;
}

TEST_F(tooltest, previewisatableonaterminal)
{
    // Bo is current and gets no row; he shows only in the count at the end. On a terminal the
    // record's number and name stand on its first row alone, and dates have no quotes.
    setup({makeuser("Ann", "01-01-24"), makeuser("Bo", "12-31-29")});
    o.args = {"preview"};
    toolresult r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Record  Name  Field       Old          New\n"
                     "     0  Ann   credit      -1515870811  20\n"
                     "              security    42405        10\n"
                     "              uploads     -1515870811  30\n"
                     "              downloads   -1515870811  40\n"
                     "              uploadsk    -1515870811  50\n"
                     "              downloadsk  -1515870811  60\n"
                     "              group       42405        7\n"
                     "              subdate     01-01-24     12-31-29\n"
                     "\n"
                     "2 records: 1 would renew, 1 current, 0 unusable\n");
}

TEST_F(tooltest, previewrefusesbadinputandwritesnothing)
{
    setup({makeuser("Ann", "01-01-24")});
    fs::create_directories(path("ro"));
    writefile(path("ro/users.bbs"), "");
    std::string here = fs::canonical(s.dir).string();
    // The mode is set after the file is written. Root could still open such a file for writing, so
    // the refusal has to come from the permission bits, and the test holds for root as well.
    chmod(path("ro/users.bbs").c_str(), 0444);
    struct {
        configtexts config;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{},
         {"preview", "/no/such/bbs"},
         "guardtool: /no/such/bbs: " + errtext(ENOENT) + "\n"},
        {{},
         {"preview", ".", "more"},
         "guardtool: preview: the following argument was not expected: "
         "more; see guardtool preview --help\n"},
        {{.path = "C:\\NOWHERE"},
         {"preview"},
         "guardtool: preview: the user base does not resolve: config.dat "
         "names C:\\NOWHERE\\users.bbs, looked for as /NOWHERE/users.bbs: No "
         "such file or directory (renewguard would stop there with status "
         "1)\n"},
        {{.path = "RO"},
         {"preview"},
         "guardtool: preview: the user base does not resolve: config.dat "
         "names RO\\users.bbs, looked for as " +
             here +
             "/ro/users.bbs: it has no write permission bit, and renewguard "
             "writes no such file, even as root (renewguard would stop there "
             "with "
             "status 1)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        // Each case gets its own config.dat, and its bytes are kept to show that the refusal left
        // them alone.
        std::string config = bytesof(makeconfig(c.config));
        writefile(path("config.dat"), config);
        expectrefused(tool(c.args), c.err);
        EXPECT_EQ(readfile(path("config.dat")), config);
        EXPECT_EQ(readfile(path("users.bbs")),
                  bytesof(makeuser("Ann", "01-01-24")));
    }
    // Last, because the cases above each write this file again.
    fs::remove(path("config.dat"));
    expectrefused(tool({"preview"}),
                  "guardtool: preview: cannot open config.dat in " + here +
                      ": " + errtext(ENOENT) +
                      " (renewguard would stop "
                      "there with status 1)\n");
}

// A path of this host shows as its own bytes where they are UTF-8, and
// only what comes from the DOS files goes through code page 437.
TEST_F(tooltest, showshostpathsastheyarespelt)
{
    std::string folder = path("bbs-\xc3\xbc\x1b");
    fs::create_directories(folder);
    writefile(folder + "/config.dat", bytesof(makeconfig({})));
    writefile(folder + "/users.bbs", bytesof(makeuser("Ann", "01-01-24")));
    // The two bytes of the UTF-8 letter stay, but the escape byte becomes the four characters
    // \x1b.
    std::string shown = fs::canonical(s.dir).string() + "/bbs-\xc3\xbc\\x1b";
    toolresult r = tool({"preview", folder, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(r.out)["userbase"], shown + "/users.bbs");

    // The byte 81 is shown in two ways in one message. In the name from config.dat it goes through
    // code page 437 and becomes a u with two dots; in the host path it is no valid UTF-8 by itself
    // and shows as \x81.
    writefile(folder + "/config.dat",
              bytesof(makeconfig({.path = "GONE\x81"})));
    r = tool({"preview", folder});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("config.dat names GONE\xc3\xbc\\users.bbs, looked "
                         "for as " +
                         shown + "/GONE\\x81/users.bbs: No such file"),
              std::string::npos)
        << r.err;
}

// A line can be read back: a quote or backslash in a name is escaped, and
// a count agrees with its noun.
TEST_F(tooltest, previewlinesreadback)
{
    setup({makeuser("Al \"X\" \\ Y", "01-01-24")});
    toolresult r = tool({"preview"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("record 0 \"Al \\\"X\\\" \\\\ Y\": credit ", 0), 0u)
        << r.out;
    // What follows the first line break must be the summary and nothing else, so this also proves
    // that there was just one record line.
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "1 record: 1 would renew, 0 current, 0 unusable\n");
    // A copy from before the renewal, for diff to compare with the renewed base.
    writefile(path("old"), readfile(path("users.bbs")));
    renew();
    r = tool({"diff", "old", "users.bbs"});
    EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
              "1 record compared: 1 differs\n");
}
