// The base room: day numbers, the one way DOS bytes are shown, and the one
// open of a regular file and of a folder.
#include "base/cp437.h"
#include "base/days.h"
#include "base/io.h"
#include "support/fixture.h"

#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

TEST(daynumber, countsdaysacrossleapyearsandmonthends)
{
    struct {
        int y, m, d;
        int64_t n;
    } cases[] = {
        {1970, 1, 1, 0},      {1969, 12, 31, -1},  {2000, 3, 1, 11017},
        {2024, 2, 29, 19782}, {2024, 3, 1, 19783}, {1900, 3, 1, -25508},
        {2024, 1, 32, 19754}, // a day past the month's end counts on
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" +
                     std::to_string(c.d));
        EXPECT_EQ(daynumber(c.y, c.m, c.d), c.n);
        int y, m, d;
        calendarday(c.n, y, m, d);
        EXPECT_EQ(daynumber(y, m, d), c.n);
    }
}

TEST(dostext, showseverybyteasitsglyph)
{
    EXPECT_EQ(dostext("Ann"), "Ann");
    EXPECT_EQ(dostext(std::string("\x1b[2J\x07\x00\x7f\xe1", 8)),
              "\xe2\x86\x90[2J\xe2\x80\xa2 \xe2\x8c\x82\xc3\x9f");
}

// A FIFO, a folder or a device in a file's place is refused, at once.
TEST(openregular, keepsonlyaregularfile)
{
    scratch s;
    writefile(s.dir + "/file", "x");
    ASSERT_EQ(mkfifo((s.dir + "/fifo").c_str(), 0644), 0);
    struct stat st;
    int fd = openregular(AT_FDCWD, (s.dir + "/file").c_str(), O_RDONLY, st);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    close(fd);
    for (const char *name : {"/fifo", "", "/dev/null"}) {
        SCOPED_TRACE(name);
        std::string path = *name == '/' && name[1] == 'd' ? name : s.dir + name;
        errno = 0;
        EXPECT_EQ(openregular(AT_FDCWD, path.c_str(), O_RDONLY, st), -1);
        EXPECT_EQ(errno, EINVAL);
    }
}

// A folder opens for its entries; anything else says why, errno kept.
TEST(openfolder, listsafolderandsayswhynot)
{
    scratch s;
    writefile(s.dir + "/file", "x");
    DIR *dp = openfolder(AT_FDCWD, s.dir.c_str());
    ASSERT_NE(dp, nullptr);
    bool found = false;
    while (const dirent *e = readdir(dp))
        found = found || std::string(e->d_name) == "file";
    closedir(dp);
    EXPECT_TRUE(found);
    struct {
        const char *name;
        int e;
    } cases[] = {{"/file", ENOTDIR}, {"/gone", ENOENT}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(openfolder(AT_FDCWD, (s.dir + c.name).c_str()), nullptr);
        EXPECT_EQ(errno, c.e);
    }
}
