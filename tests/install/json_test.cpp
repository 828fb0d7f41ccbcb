// Every --json document guardtool writes has the keys that guardtool(1)
// documents for it, no more and no fewer, each with a type the page
// gives; the page says that the order of the keys is no part of it.
#include "install/pages.h"

#include "support/bbstest.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

static const std::string guardtoolpage = DOC_DIR "/guardtool.1";

// The type of a value as the page names it.
static std::string jsontype(const nlohmann::json &v)
{
    if (v.is_null())
        return "null";
    if (v.is_boolean())
        return v.get<bool>() ? "true" : "false";
    if (v.is_number())
        return "number";
    if (v.is_string())
        return "text";
    return v.is_array() ? "array" : "object";
}

// Every key of v below prefix, by its path, with the types of its values;
// the keys of an object named fields are a record's fields: FIELD.
static void keysof(const nlohmann::json &v, const std::string &prefix,
                   jsonlayout &out)
{
    if (v.is_array()) {
        for (const nlohmann::json &x : v)
            keysof(x, prefix + "[]", out);
        return;
    }
    if (!v.is_object())
        return;
    bool fields = prefix == "fields" || prefix.ends_with(".fields");
    for (const auto &[key, x] : v.items()) {
        std::string path =
            (prefix.empty() ? "" : prefix + ".") + (fields ? "FIELD" : key);
        out[path].insert(jsontype(x));
        keysof(x, path, out);
    }
}

static std::string listed(const words &w)
{
    std::string s;
    for (const std::string &x : w)
        s += (s.empty() ? "" : " or ") + x;
    return s;
}

class jsontest : public bbstest
{
  protected:
    std::map<std::string, jsonlayout> seen; // by the page's titles

    // Runs guardtool with args and adds the keys of the document it
    // writes to those seen for the page's document title.
    void document(const std::string &title,
                  const std::vector<std::string> &args,
                  const std::vector<std::string> &env = {})
    {
        runoptions r = o;
        r.args = args;
        r.env = env;
        r.errfile = "/dev/null"; // its warnings are other tests' to check
        if (!env.empty())
            r.preload = {FAULTINJECT_LIB};
        runresult got = runprogram(GUARDTOOL_BIN, r);
        nlohmann::json j = nlohmann::json::parse(got.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << title << ": " << got.out;
        keysof(j, "", seen[title]);
    }

    // The name of the one file in the folder that ends in ext.
    std::string newest(const std::string &ext)
    {
        std::string found;
        for (const auto &e : std::filesystem::directory_iterator(s.dir)) {
            std::string name = e.path().filename().string();
            if (name.ends_with(ext) && name > found)
                found = name;
        }
        return found;
    }
};

// Writes bytes into the user base at offset, as a node would.
static void poke(const std::string &file, long offset, const std::string &bytes)
{
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(jsonpage, saysthattheorderofkeysisnopartofthelayout)
{
    std::string page = readfile(guardtoolpage);
    EXPECT_NE(page.find("The order of an object's keys is not part of the "
                        "layout"),
              std::string::npos);
}

TEST_F(jsontest, everydocumenthasthekeysofthepage)
{
    USERS low = makeuser("Low Level", "01-01-20");
    low.security = 5; // a renewal raises it: a warning
    setup({makeuser("Sysop", "01-01-20"), low,
           makeuser("Changed Later", "01-01-20"),
           makeuser("Current", "12-31-29"), makeuser("Soon", "06-20-24"),
           makeuser("Unusable", "00-00-00")});
    writefile(path("guardtool.toml"), "version = 1\n\n[[level]]\n"
                                      "security = [0, 9]\n"
                                      "renew = { credit = 0 }\n");
    const std::vector<std::string> readfault = {"FAULT_CALL=pread",
                                                "FAULT_AT=1"};
    document("preview --json", {"preview", "--json"});
    document("preview --json", {"preview", "--json"}, readfault);
    document("expiring --within --json",
             {"expiring", "--within", "30", "--json"});
    // its list cannot be read back from its scratch file
    document("expiring --within --json",
             {"expiring", "--within", "30", "--json"},
             {"FAULT_CALL=pread", "FAULT_AT=1", "FAULT_FILE=#* (deleted)"});
    document("expiring --by month --json",
             {"expiring", "--by", "month", "--months", "3", "--json"});
    document("run --json", {"run", "--json"});
    // a node changes a renewed record: undo leaves it
    poke(path("users.bbs"), 2 * sizeof(USERS) + offsetof(USERS, credit),
         "\x01");
    document("undo --json", {"undo", "--dry-run", "--json"});
    document("undo --json", {"undo", "--json"});
    document("undo --json, nothing to undo", {"undo", "--json"});
    // a run of renewguard after a backup, undone from the backup
    runoptions b = o;
    b.args = {"backup"};
    ASSERT_EQ(runprogram(GUARDTOOL_BIN, b).status, 0);
    std::string backup = newest(".bak");
    ASSERT_EQ(runprogram(RENEWGUARD_BIN, o).status, 0);
    document("undo --json", {"undo", "--backup", backup, "--json"});
    writefile(path("longer.bbs"), readfile(path("users.bbs")) +
                                      bytesof(makeuser("New", "12-31-29")) +
                                      "tail");
    document("diff --json", {"diff", backup, "users.bbs", "--json"});
    document("diff --json", {"diff", "users.bbs", "longer.bbs", "--json"});
    document("diff --json", {"diff", "longer.bbs", "users.bbs", "--json"});
    document("diff --json", {"diff", "longer.bbs", "users.bbs", "--json"},
             readfault);

    std::map<std::string, jsonlayout> page = pagejson(readfile(guardtoolpage));
    for (const auto &[title, keys] : page) {
        SCOPED_TRACE(title);
        EXPECT_TRUE(seen.contains(title)) << "no such document was written";
    }
    for (const auto &[title, keys] : seen) {
        SCOPED_TRACE(title);
        ASSERT_TRUE(page.contains(title)) << "the page has no such document";
        const jsonlayout &documented = page.at(title);
        for (const auto &[key, types] : keys) {
            auto d = documented.find(key);
            if (d == documented.end()) {
                ADD_FAILURE() << key << " (" << listed(types)
                              << ") is written, not documented";
                continue;
            }
            for (const std::string &t : types)
                EXPECT_TRUE(d->second.contains(t))
                    << key << " is " << t << ", documented as "
                    << listed(d->second);
        }
        for (const auto &[key, types] : documented) {
            EXPECT_TRUE(keys.contains(key)) << key << " (" << listed(types)
                                            << ") is documented, never written";
        }
    }
}
