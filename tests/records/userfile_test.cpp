/*
 * Checks that a userfile reads 1016-byte user records in sequence, writes parts of them by index,
 * and reports errors. openas writes a file and attaches its descriptor to f, after which readuser
 * moves forward a record at a time and seekuser sets the next index. The pass can return a record
 * given to keepread in place of what the file holds, which is why one test compares both the
 * records read and the raw bytes.
 */
#include "records/users.h"
#include "support/fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

static std::vector<USERS> numbered(int count)
{
    std::vector<USERS> v;
    for (int k = 0; k < count; k++)
        v.push_back(
            makeuser(("user " + std::to_string(k)).c_str(), "01-01-90"));
    return v;
}

class userfiletest : public ::testing::Test
{
  protected:
    scratch s;
    std::string path;
    userfile f;
    void SetUp() override
    {
        path = s.dir + "/users.bbs";
    }
    void TearDown() override
    {
        if (f.fd >= 0)
            close(f.fd);
        // Some tests call TearDown themselves before it runs again at the end; the -1 keeps the
        // descriptor from being closed twice.
        f.fd = -1;
    }
    void openas(const std::string &bytes, int mode = O_RDWR)
    {
        writefile(path, bytes);
        attachusers(f, open(path.c_str(), mode));
        ASSERT_GE(f.fd, 0);
    }
    // The names of the records readuser gives until it reports the end.
    std::vector<std::string> readall()
    {
        std::vector<std::string> names;
        USERS u;
        readresult r;
        while ((r = readuser(f, u)) == readfull) {
            char name[36];
            ptext(u.name, name);
            names.push_back(name);
        }
        EXPECT_EQ(r, readend);
        return names;
    }
};

TEST_F(userfiletest, readsfullrecordsandstopsbeforeashortpiece)
{
    // A tail of 1015 bytes is one short of a record, the longest piece that must still be left
    // out.
    struct {
        int records;
        size_t tail;
    } cases[] = {{0, 0},  {0, 1015}, {3, 0},     {3, 500},
                 {64, 0}, {65, 1},   {130, 1015}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.records) + " + " +
                     std::to_string(c.tail));
        std::vector<USERS> recs = numbered(c.records);
        openas(userbytes(recs, std::string(c.tail, 'T')));
        std::vector<std::string> names = readall();
        ASSERT_EQ(names.size(), recs.size());
        for (size_t k = 0; k < names.size(); k++)
            EXPECT_EQ(names[k], "user " + std::to_string(k));
        // Closes this case's descriptor before the next openas attaches another to f.
        TearDown();
    }
}

// A part written goes to the file alone; what the pass reads back is the
// record kept, whole, before the rest of it reaches the file.
TEST_F(userfiletest, apartwrittenandarecordkeptreadback)
{
    std::vector<USERS> recs = numbered(70);
    std::string tail(500, 'T');
    openas(userbytes(recs, tail));
    USERS u;
    // Reads records 0 to 66, so u holds record 66 when it is changed below.
    for (int k = 0; k <= 66; k++)
        ASSERT_EQ(readuser(f, u), readfull);
    setptext(u.name, "renamed");
    u.credit = 77;
    // The range covers the four bytes of credit alone, so the new name in u must not reach the
    // file.
    ASSERT_TRUE(writepart(f, 66, u, offsetof(USERS, credit),
                          offsetof(USERS, credit) + 4));
    keepread(f, 66, u);
    // Going back to 66 leaves records 66 to 69 to read, hence four names, the first of them from
    // the kept record.
    seekuser(f, 66);
    std::vector<std::string> names = readall();
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], "renamed");
    EXPECT_EQ(names[1], "user 67");
    recs[66].credit = 77;
    EXPECT_EQ(readfile(path), userbytes(recs, tail));
}

TEST_F(userfiletest, positionsbyrecordindexin64bits)
{
    openas("");
    USERS u = makeuser("far", "01-01-90");
    // Record 3000000 starts at byte 3048000000, past the 2147483647 that a signed 32-bit offset
    // can hold. Writing beyond the end leaves a gap that reads as zeros, so the size is always
    // that of the last record's end.
    for (int32_t x : {0, 1000, 3000000}) {
        ASSERT_TRUE(writepart(f, x, u, 0, sizeof u));
        struct stat st;
        ASSERT_EQ(fstat(f.fd, &st), 0);
        EXPECT_EQ(st.st_size, (static_cast<off_t>(x) + 1) * 1016);
    }
    seekuser(f, 3000000);
    USERS back;
    ASSERT_EQ(readuser(f, back), readfull);
    EXPECT_EQ(bytesof(back), bytesof(u));
}

TEST_F(userfiletest, reportsfailedreadsandwrites)
{
    openas(userbytes(numbered(2)), O_WRONLY);
    USERS u;
    // Cleared first, so that EBADF can only come from the call under test; a write-only descriptor
    // makes the read fail.
    errno = 0;
    EXPECT_EQ(readuser(f, u), readfailed);
    EXPECT_EQ(errno, EBADF);
    TearDown();
    openas(userbytes(numbered(2)), O_RDONLY);
    ASSERT_EQ(readuser(f, u), readfull);
    errno = 0;
    EXPECT_FALSE(writepart(f, 0, u, 0, sizeof u));
    EXPECT_EQ(errno, EBADF);
}
