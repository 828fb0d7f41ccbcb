// diff as the audit of a run, and of any change to any field.
#include "guardtool/tool.h"

#include <algorithm>
#include <cstddef>
#include <regex>
#include <set>

// Five records go through a renewal, and the diff of the base against a copy taken beforehand must
// name just the renewed ones, each with the same eight fields. The other two records check that an
// untouched record gets no line.
TEST_F(tooltest, diffofarunlistsexactlytherenewalfields)
{
    std::vector<USERS> recs = {
        makeuser("Ann", "01-01-24"), makeuser("Bob", "12-31-29"),
        makeuser("Cy", "12-31-00"),  makeuser("Di", "06-15-24"),
        makeuser("Ed", "12-31-75"),
    };
    setup(recs, {}, "end");
    // The copy has to be taken before renew(), which changes users.bbs in place; taken later, both
    // files would be equal.
    writefile(path("before"), readfile(path("users.bbs")));
    renew();
    toolresult r = tool({"diff", "before", "users.bbs"});
    EXPECT_EQ(r.status, 1) << r.err;
    // With multiline, ^ and $ match at every line, so each record's line is found; the closing
    // count does not start with "record" and is passed over.
    std::regex line("^record ([0-9]+) \"([^\"]*)\": ([^\\n]*)$",
                    std::regex::multiline);
    // A field's name stands at the start or after a comma and is followed by a space: "credit 1 ->
    // 20, security 5 -> 10" gives credit and security, not the values.
    std::regex field("(^|, )([a-zA-Z0-9\\[\\]]+) ");
    std::set<int> listed;
    for (std::sregex_iterator m(r.out.begin(), r.out.end(), line), end;
         m != end; ++m) {
        listed.insert(std::stoi((*m)[1]));
        // The iterators below point into this string, so it needs a name that outlives the inner
        // loop.
        std::string rest = (*m)[3];
        std::vector<std::string> names;
        for (std::sregex_iterator f(rest.begin(), rest.end(), field); f != end;
             ++f)
            names.push_back((*f)[2]);
        EXPECT_EQ(names, (std::vector<std::string>{
                             "credit", "security", "uploads", "downloads",
                             "uploadsk", "downloadsk", "group", "subdate"}))
            << rest;
    }
    // Di's 06-15-24 is the day of the run itself and is renewed already; Bob's date is still
    // ahead, and Cy's year 00 is not taken as a past 2000.
    EXPECT_EQ(listed, (std::set<int>{0, 3, 4}));
    // The old numbers are fields filled with the byte a5: four of them read as signed give
    // -1515870811, two read as unsigned give 42405.
    EXPECT_EQ(r.out.substr(r.out.rfind("record 4")),
              "record 4 \"Ed\": credit -1515870811 -> 20, security 42405 -> "
              "10, uploads -1515870811 -> 30, downloads -1515870811 -> 40, "
              "uploadsk -1515870811 -> 50, downloadsk -1515870811 -> 60, "
              "group 42405 -> 7, subdate \"12-31-75\" -> \"12-31-29\"\n"
              "5 records compared: 3 differ\n");

    r = tool({"diff", "users.bbs", "users.bbs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "5 records compared: 0 differ\n");
}

// A record with the byte at at set to byte, and how diff shows that.
struct bytechange {
    // Offset from the start of the whole record, so it has to stay below sizeof(USERS).
    size_t at;
    uint8_t byte;
    // Only the beginning of what follows the name on the record's line; a case may cut it short,
    // as the freespace one does.
    std::string shown;
};

// Adds a one-byte diff to the fixture, so that a test can be a table of offsets and expected
// texts.
class difftest : public tooltest
{
  protected:
    // Diffs u against u changed as c says: status 1, and a report that
    // starts with record 0's line showing c; gives the report.
    std::string diffofchange(USERS u, const bytechange &c)
    {
        writefile(path("old"), bytesof(u));
        // u is this call's own copy, so the caller's record stays as it was and each case changes
        // one byte only.
        reinterpret_cast<uint8_t *>(&u)[c.at] = c.byte;
        writefile(path("new"), bytesof(u));
        toolresult r = tool({"diff", "old", "new"});
        EXPECT_EQ(r.status, 1);
        // rfind from position 0 can match only at the start. The heading keeps the old name, even
        // where the change turns Ann into An.
        EXPECT_EQ(r.out.rfind("record 0 \"Ann\": " + c.shown, 0), 0u) << r.out;
        return r.out;
    }
};

static std::string a5s(int n)
{
    // Each byte brings its own leading space, so the result can follow another hex byte directly:
    // a5s(2) is " a5 a5".
    std::string s;
    for (int i = 0; i < n; i++)
        s += " a5";
    return s;
}

// One byte changed anywhere names its field, shown so the two differ.
TEST_F(difftest, diffnamesanyfield)
{
    USERS u = makeuser("Ann", "01-01-24");
    u.lasttime.l1 = 5;
    memcpy(u.lasttime.Time, "21:45", 5);
    // The fifth byte copied is a zero. l1 stays at 165, so it is this zero that ends the text
    // after Reno.
    memcpy(u.location, "Reno\0", 5);
    // Numbers show which byte moved: clearing the lowest byte of a5a5a5a5 lowers passwordcrc by
    // 165, and clearing the upper byte of combinedinfo[5] turns a5a5 into 00a5, which is 165. Name
    // is 36 bytes long: 5 written out and 31 of a5, of which the sixth, at offset 10, becomes 51.
    const bytechange cases[] = {
        {0, 2, "name \"Ann\" -> \"An\""},
        {37, 'X', "location \"Reno\" -> \"Xeno\""},
        {36, 7, "l1 165 -> 7"},
        {383, 0, "passwordcrc -1515870811 -> -1515870976"},
        {420, '0', "lasttime \"21:45\" -> \"01:45\""},
        {436 + 2, 1, "flags \"a5 a5 a5 a5\" -> \"a5 a5 01 a5\""},
        {offsetof(USERS, combinedinfo) + 2 * 5 + 1, 0,
         "combinedinfo[5] 42405 -> 165"},
        {957, 0x7f, "defualtprot -91 -> 127"},
        {908, '/', "subdate \"01-01-24\" -> \"01/01-24\""},
        // a byte after the name's text: the two show as their bytes
        {10, 'Q',
         "name \"03 41 6e 6e 00" + a5s(31) + "\" -> \"03 41 6e 6e 00" + a5s(5) +
             " 51" + a5s(25) + "\""},
        {1015, 0, "freespace \"a5"},
    };
    for (const bytechange &c : cases) {
        SCOPED_TRACE(c.shown);
        std::string out = diffofchange(u, c);
        // Two line ends are one record line and the closing count, so nothing else was reported.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    }
}

TEST_F(tooltest, difftellsrecordsandbytesonlyinone)
{
    std::vector<USERS> recs = {makeuser("Ann", "01-01-24"),
                               makeuser("Bob", "12-31-29")};
    writefile(path("old"), userbytes({recs[0]}, "xy"));
    // The new file has one more record and one more trailing byte, so both kinds of difference
    // must show in a single report.
    writefile(path("new"), userbytes(recs, "xyz"));
    toolresult r = tool({"diff", "old", "new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "record 1 \"Bob\": only in NEW\n"
                     "1 record compared: 0 differ, 1 only in NEW, the bytes "
                     "after the last record differ (2 in OLD, 3 in NEW)\n");
    // With the files swapped, Bob must move from onlynew to onlyold, and the tail sizes change
    // places too.
    r = tool({"diff", "new", "old", "--json"});
    EXPECT_EQ(r.status, 1);
    nlohmann::json want = {{"version", 1},
                           {"old", "new"},
                           {"new", "old"},
                           {"equal", false},
                           {"records", {{"old", 2}, {"new", 1}}},
                           {"differ", 0},
                           {"onlyold", {{{"record", 1}, {"name", "Bob"}}}},
                           {"onlynew", nlohmann::json::array()},
                           {"tail", {{"old", 3}, {"new", 2}, {"same", false}}},
                           {"changes", nlohmann::json::array()}};
    EXPECT_EQ(parsed(r.out), want) << r.out;
}

TEST_F(tooltest, diffgiveschangesasjson)
{
    USERS u = makeuser("Ann", "01-01-24");
    writefile(path("old"), bytesof(u));
    u.security = 10;
    setptext(u.subdate, "12-31-29");
    writefile(path("new"), bytesof(u));
    toolresult r = tool({"diff", "old", "new", "--json"});
    EXPECT_EQ(r.status, 1);
    nlohmann::json j = parsed(r.out);
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["equal"], false);
    EXPECT_EQ(j["differ"], 1);
    // Numbers are expected as JSON numbers and texts as strings; the order of the keys does not
    // matter to the comparison.
    EXPECT_EQ(j["changes"],
              nlohmann::json::parse(R"([{"record": 0, "name": "Ann",
                  "fields": {"security": {"old": 42405, "new": 10},
                  "subdate": {"old": "01-01-24", "new": "12-31-29"}}}])"));
}

TEST_F(tooltest, diffreportserrorswithstatus2)
{
    writefile(path("old"), bytesof(makeuser("Ann", "01-01-24")));
    // A file that cannot be found, a folder in a file's place and one argument too many.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"diff", "old", "missing"},
         "guardtool: diff: missing: " + errtext(ENOENT) + "\n"},
        {{"diff", ".", "old"}, "guardtool: diff: . is a folder, not a file\n"},
        {{"diff", "old", "old", "old"},
         "guardtool: diff: the following argument was not expected: old; "
         "see guardtool diff --help\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        expectrefused(tool(c.args), c.err);
    }
}

// The ten texts with their own count byte show as many characters as the
// count says; the stale bytes after them are not part of the text.
TEST_F(difftest, difftellstextsbytheircounts)
{
    USERS u = makeuser("Ann", "01-01-24");
    u.l1 = 4;
    memcpy(u.location, "RenoStale", 9);
    u.l10 = 2;
    memcpy(u.forwardto, "BoStale", 7);
    // Raising l1 from 4 to 9 uncovers the stale letters, so one byte changes two fields. Offset 37
    // + 6 lies past the count of 4: both texts would read Reno, so the bytes are shown, the count
    // first.
    const bytechange cases[] = {
        {36, 9, "l1 4 -> 9, location \"Reno\" -> \"RenoStale\""},
        {37 + 6, 'X', "location \"04 52 65 6e 6f 53 74 61 6c 65"}, // as bytes
        {917, 0, "l10 2 -> 0, forwardto \"Bo\" -> \"\""},
    };
    for (const bytechange &c : cases) {
        SCOPED_TRACE(c.shown);
        // The report is not needed here, as diffofchange has already checked the status and the
        // start of the line.
        diffofchange(u, c);
    }
}

// Equal records and different pieces after the last of them: the two
// differ, and diff says so with status 1.
TEST_F(tooltest, diffcountsthepieceafterthelastrecord)
{
    std::vector<USERS> recs = {makeuser("Ann", "01-01-24")};
    writefile(path("old"), userbytes(recs, "abc"));
    // Both pieces are 3 bytes long, so only comparing their contents can tell them apart.
    writefile(path("new"), userbytes(recs, "abd"));
    toolresult r = tool({"diff", "old", "new"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "1 record compared: 0 differ, the bytes after the last "
                     "record differ (3 in OLD, 3 in NEW)\n");
}
