// config show and config set, and renewguard reading what set wrote.
#include "guardtool/tool.h"

#include <filesystem>

namespace fs = std::filesystem;

// Every field set from nothing, shown again, and used by a real run.
TEST_F(tooltest, configsetthenshowroundtripsandtherunfindsthebase)
{
    // The folders are in lower case and the file in upper case, while the config set below says
    // BBS\Data. The user base is found only if backslashes separate folders and letter case is
    // ignored.
    fs::create_directories(path("bbs/data"));
    USERS u = makeuser("Ann", "01-01-24");
    writefile(path("bbs/data/USERS.BBS"), bytesof(u));
    // The values sit on both sides of the 16-bit limits. 40000 - 65536 gives -25536, and 99999
    // wraps twice: 99999 - 65536 = 34463, then 34463 - 65536 = -31073. -32768 and 65535 are the
    // last values that fit their fields, so they must pass without a warning.
    toolresult r = tool({"config", "set", "security=-1", "credit=40000",
                         "upn=+7", "dln=0012", "upk=99999", "dlk=-32768",
                         "group=65535", "edate=02-29-28", "path=BBS\\Data"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The tool prints resolved paths, so the expected text needs the canonical form too, in case
    // the scratch directory is reached through a symbolic link.
    std::string here = fs::canonical(s.dir).string();
    EXPECT_EQ(r.out, "Wrote " + here + "/config.dat\n");
    // Only the three values that wrap are warned about, and the status stays 0: wrapping is
    // reported, not refused.
    EXPECT_EQ(r.err,
              "guardtool: warning: security=-1: -1 wraps modulo 65536 to "
              "65535\n"
              "guardtool: warning: credit=40000: 40000 wraps modulo 65536 to "
              "-25536\n"
              "guardtool: warning: upk=99999: 99999 wraps modulo 65536 to "
              "-31073\n");
    r = tool({"config", "show"});
    EXPECT_EQ(r.status, 0);
    // Both the text as typed and the number it becomes are shown, so "+7" and "0012" keep their
    // spelling beside 7 and 12. The quoted path has its backslash escaped, the file name built
    // from it does not, and the last line gives the name as it is spelled on disk.
    EXPECT_EQ(r.out,
              "security \"-1\" stores 65535 (-1 wraps modulo 65536 to 65535)\n"
              "credit \"40000\" stores -25536 (40000 wraps modulo 65536 to "
              "-25536)\n"
              "upn \"+7\" stores 7\n"
              "dln \"0012\" stores 12\n"
              "upk \"99999\" stores -31073 (99999 wraps modulo 65536 to "
              "-31073)\n"
              "dlk \"-32768\" stores -32768\n"
              "group \"65535\" stores 65535\n"
              "edate \"02-29-28\" stores \"02-29-28\"\n"
              "path \"BBS\\\\Data\" names BBS\\Data\\users.bbs\n"
              "config.dat " +
                  here +
                  "/config.dat: 180 bytes, one whole record\n"
                  "user base " +
                  here + "/bbs/data/USERS.BBS: usable, 1 record\n");
    // The run must reach the same numbers that show printed, so the expected renewal holds the
    // wrapped values, such as 65535 for the text -1.
    renew();
    renewal w;
    w.security = 65535;
    w.credit = -25536;
    w.uploads = 7;
    w.downloads = 12;
    w.uploadsk = -31073;
    w.downloadsk = -32768;
    w.group = 65535;
    w.subdate = "02-29-28";
    EXPECT_TRUE(sameusers(readfile(path("bbs/data/USERS.BBS")),
                          bytesof(renewedas(u, w))));
}

// Only the fields named change; bytes past the record stay, and a short
// file grows to a whole record of zeros.
TEST_F(tooltest, configsetchangesonlythefieldsnamed)
{
    inform n = makeconfig({});
    // With these 20 bytes the file is 200 long, more than the 180 of a record. A set that wrote
    // back just the record would lose them.
    std::string extra(20, 'E');
    writefile(path("Config.Dat"), bytesof(n) + extra);
    toolresult r = tool({"config", "set", s.dir, "group=3", "path=C:\\BBS"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Each changed field is cleared whole before its new text goes in, so the byte comparison also
    // demands zeros behind the text: no tail of an older, longer value may stay. The memcpy of 6
    // bytes below relies on this for its terminator.
    memset(n.group, 0, sizeof n.group);
    n.group[0] = '3';
    memset(n.path, 0, sizeof n.path);
    memcpy(n.path, "C:\\BBS", 6);
    EXPECT_EQ(readfile(path("Config.Dat")), bytesof(n) + extra);
    // The existing spelling is used again: no second config.dat appears beside Config.Dat, and no
    // temporary file is left behind.
    EXPECT_EQ(listing(s.dir), std::vector<std::string>{"Config.Dat"});

    // Two bytes are only the start of the first field. They must survive as they are, the credit
    // text must land at offset 10, and everything else up to byte 180 must be zero.
    writefile(path("Config.Dat"), "12");
    ASSERT_EQ(tool({"config", "set", "credit=5"}).status, 0);
    std::string want(180, '\0');
    want.replace(0, 2, "12");
    want[10] = '5';
    EXPECT_EQ(readfile(path("Config.Dat")), want);
}

// One verdict on each file: where it is, with no ".." left, and what the
// run makes of it.
TEST_F(tooltest, configshowgivesaverdictoneachfile)
{
    std::string here = fs::canonical(s.dir).string();
    std::string full = bytesof(makeconfig({})),
                one = bytesof(makeuser("A", ""));
    // This folder exists but holds no users.bbs, so the path SUB\..\.\sub can be resolved to it
    // and still end in ENOENT, the same error as for the folder "gone" that does not exist at all.
    fs::create_directories(path("sub"));
    // Each case looks for one piece of the output, not the whole of it. The read-only case is
    // judged by the permission bits alone, so it gives the same verdict when the tests run as
    // root. 12-31-299 fits the config field with its 9 characters, but a subscription date keeps
    // 8, which leaves 12-31-29.
    struct {
        std::string config, users;
        mode_t mode;
        std::string said;
    } cases[] = {
        {full, one + "0123456789", 0644,
         "config.dat " + here +
             "/config.dat: 180 bytes, one whole record\n"
             "user base " +
             here +
             "/users.bbs: usable, 1 record; a piece of 10 "
             "bytes after the last full record, kept as it is\n"},
        {full.substr(0, 100), "", 0644,
         "config.dat " + here +
             "/config.dat: 100 bytes, shorter than its "
             "180: renewguard reads the rest as zeros\n"
             "user base " +
             here + "/users.bbs: usable, 0 records\n"},
        {full + "20 bytes after it...", one + one, 0644,
         "config.dat " + here +
             "/config.dat: 200 bytes: renewguard reads "
             "only the first 180\n"
             "user base " +
             here + "/users.bbs: usable, 2 records\n"},
        {bytesof(makeconfig({.path = "gone"})), one, 0644,
         "user base " + here +
             "/gone/users.bbs: not usable: " + errtext(ENOENT) +
             " (renewguard would stop there with status 1)\n"},
        {bytesof(makeconfig({.path = "SUB\\..\\.\\sub"})), one, 0644,
         "user base " + here +
             "/sub/users.bbs: not usable: " + errtext(ENOENT) +
             " (renewguard would stop there with status 1)\n"},
        {full, one, 0444,
         "user base " + here +
             "/users.bbs: not usable: it has no write "
             "permission bit, and renewguard writes no such file, even as root "
             "(renewguard would stop there with status 1)\n"},
        {bytesof(makeconfig({.edate = "12-31-299"})), one, 0644,
         "edate \"12-31-299\" stores \"12-31-29\" (a subscription date holds "
         "only its first 8 characters)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.said);
        writefile(path("config.dat"), c.config);
        writefile(path("users.bbs"), c.users);
        chmod(path("users.bbs").c_str(), c.mode);
        toolresult r = tool({"config", "show", "."});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        // The field lines above the verdicts repeat the path as typed, ".." included, so the
        // search for ".." starts at the config.dat line, where only resolved names may stand.
        std::string verdicts = r.out.substr(r.out.find("\nconfig.dat "));
        EXPECT_EQ(verdicts.find(".."), std::string::npos) << r.out;
        // Write permission comes back before the next round, which writes users.bbs again and,
        // without root, could not open a file left at 0444.
        chmod(path("users.bbs").c_str(), 0644);
    }
}

// A refused set leaves config.dat byte for byte as it was. Two cases put a good group=1 before a
// bad argument: the good one must not be written either, so every argument has to be checked
// before the file is touched.
TEST_F(tooltest, configsetrefusesbadinputandchangesnothing)
{
    std::string config = bytesof(makeconfig({}));
    // The length cases are one character over the limit: ten digits where 9 fit, 100 letters where
    // 99 fit. The dates fail for different reasons: 13 is no month, 2025 has no leap day, 1-5-25
    // lacks its leading zeros, and 12-31-00 is a real date refused for its year.
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"config", "set", "/no/such/bbs", "group=1"},
         "guardtool: /no/such/bbs: " + errtext(ENOENT) + "\n"},
        {{"config", "set", "level=5"},
         "guardtool: config set: level=5: not FIELD=VALUE with one of the "
         "fields security, credit, upn, dln, upk, dlk, group, edate, path\n"},
        {{"config", "set", "group=1", "secure"},
         "guardtool: config set: secure: not FIELD=VALUE with one of the "
         "fields security, credit, upn, dln, upk, dlk, group, edate, path\n"},
        {{"config", "set", "credit=1234567890"},
         "guardtool: config set: credit=1234567890: at most 9 characters fit "
         "the field\n"},
        {{"config", "set", "path=" + std::string(100, 'p')},
         "guardtool: config set: path=" + std::string(100, 'p') +
             ": at most 99 characters fit the field\n"},
        {{"config", "set", "security=ten"},
         "guardtool: config set: security=ten: not a whole number\n"},
        {{"config", "set", "group=1", "edate=13-01-25"},
         "guardtool: config set: edate=13-01-25: not a calendar date\n"},
        {{"config", "set", "edate=02-29-25"},
         "guardtool: config set: edate=02-29-25: not a calendar date\n"},
        {{"config", "set", "edate=1-5-25"},
         "guardtool: config set: edate=1-5-25: not a date in the form "
         "MM-DD-YY\n"},
        {{"config", "set", "edate=12-31-00"},
         "guardtool: config set: edate=12-31-00: the year 00 makes the date "
         "unusable: renewed users would never be renewed again\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        writefile(path("config.dat"), config);
        expectrefused(tool(c.args), c.err);
        EXPECT_EQ(readfile(path("config.dat")), config);
        EXPECT_EQ(listing(s.dir), std::vector<std::string>{"config.dat"});
    }
    // Further dates that must fail, checked by status and unchanged file only: days past the end
    // of February and April, a month of 00, and slashes in place of dashes.
    for (const char *bad : {"02-30-25", "04-31-25", "00-10-25", "12/31/25"}) {
        SCOPED_TRACE(bad);
        toolresult r = tool({"config", "set", std::string("edate=") + bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(readfile(path("config.dat")), config);
    }
    // With no config.dat to begin with, a refused set must not create one.
    fs::remove(path("config.dat"));
    EXPECT_EQ(tool({"config", "set", "group=x"}).status, 2);
    EXPECT_EQ(listing(s.dir), std::vector<std::string>{});
}

// On a terminal the same facts come as aligned columns, with the wrap remark under Note instead of
// in brackets. The verdicts on the two files follow after an empty line, worded as in the plain
// form.
TEST_F(tooltest, configshowisatableonaterminal)
{
    setup({}, {.credit = "40000", .path = "."});
    o.args = {"config", "show"};
    toolresult r = runonterminal(GUARDTOOL_BIN, o);
    EXPECT_EQ(r.status, 0);
    std::string here = fs::canonical(s.dir).string();
    EXPECT_EQ(r.out,
              "Field     Text      Stored       Note\n"
              "security  10        10\n"
              "credit    40000     -25536       40000 wraps modulo 65536 to "
              "-25536\n"
              "upn       30        30\n"
              "dln       40        40\n"
              "upk       50        50\n"
              "dlk       60        60\n"
              "group     7         7\n"
              "edate     12-31-29  12-31-29\n"
              "path      .         .\\users.bbs\n"
              "\n"
              "config.dat " +
                  here +
                  "/config.dat: 180 bytes, one whole record\n"
                  "user base " +
                  here + "/users.bbs: usable, 0 records\n");
}

// A leap day is a date only in a leap year; a date the run would find
// expired today is written, with a warning that every run would renew the
// same users again.
TEST_F(tooltest, configsetchecksthenewdateagainstthecalendarandtoday)
{
    // Today is 2024-06-15 here, so 06-16-24 is the first date accepted silently, and 06-15-24
    // already counts as expired: a date equal to today is not in the future. The year 99 is taken
    // as past, not as 2099.
    struct {
        const char *edate, *err;
    } cases[] = {
        {"02-29-28", ""},
        {"06-16-24", ""},
        {"06-15-24", "guardtool: warning: edate=06-15-24: the date is already "
                     "expired today, so every run would renew the same users "
                     "again\n"},
        {"01-01-99", "guardtool: warning: edate=01-01-99: the date is already "
                     "expired today, so every run would renew the same users "
                     "again\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.edate);
        toolresult r = tool({"config", "set", std::string("edate=") + c.edate});
        // The warning does not stop the write: the status is 0, and the date is read back from the
        // file below.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, c.err);
        inform n;
        // Copying a full record out relies on set having written at least sizeof n bytes, even in
        // the first round, where no config.dat existed. The temporary string lives until the end
        // of the statement, long enough for the copy.
        memcpy(&n, readfile(path("config.dat")).data(), sizeof n);
        EXPECT_STREQ(n.edate, c.edate);
    }
}

// config set keeps config.dat's mode, owner and group.
TEST_F(tooltest, configsetkeepsthemodeandowner)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "not root: cannot give files other owners";
    // a mode that the usual umask would narrow stays as it was too
    mode_t mask = umask(022);
    // The two modes catch opposite mistakes. Under umask 022 a newly made file would usually get
    // 0644, which is wider than 0600, while 0664 would be narrowed to 0644.
    for (mode_t mode : {0600, 0664}) {
        SCOPED_TRACE(mode);
        writefile(path("config.dat"), bytesof(makeconfig({})));
        // An owner and group other than root's show whether set hands them on: a file newly
        // created by the root process would normally belong to root.
        ASSERT_EQ(chown(path("config.dat").c_str(), 1234, 1234), 0);
        ASSERT_EQ(chmod(path("config.dat").c_str(), mode), 0);
        ASSERT_EQ(tool({"config", "set", "group=3"}).status, 0);
        struct stat st;
        ASSERT_EQ(stat(path("config.dat").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 1234u);
        // The mask drops the file type bits that st_mode also carries, leaving the permission bits
        // to compare.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // The umask belongs to the whole process, so it is put back for the tests that run after this
    // one.
    umask(mask);
}
