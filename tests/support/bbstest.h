// The fixture of the tests that run a program on a BBS: a scratch folder,
// config.dat and users.bbs laid out in it, and the options that start a
// program there on a fixed day.
#pragma once

#include "support/fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class bbstest : public ::testing::Test
{
  protected:
    scratch s;
    runoptions o;
    void SetUp() override
    {
        o.dir = s.dir;
    }
    std::string path(const std::string &name) const
    {
        return s.dir + "/" + name;
    }
    // Writes config.dat of c, and users.bbs of recs then tail in the
    // folder dir, made where it is missing.
    void setup(const std::vector<USERS> &recs, const configtexts &c = {},
               const std::string &tail = "", const std::string &dir = ".")
    {
        writefile(path("config.dat"), bytesof(makeconfig(c)));
        std::filesystem::create_directories(path(dir));
        writefile(path(dir + "/users.bbs"), userbytes(recs, tail));
    }
};
