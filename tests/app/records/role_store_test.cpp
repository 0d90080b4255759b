/*
 * Tests the role record kept as role.json in the data folder of a temporary home. They check the
 * exact text format_role_config produces, that parse_role_config reads it back, which layouts
 * load_role_config accepts, and that every malformed, oversized or unreadable file reads as no
 * role. Writes through write_role_config are checked for creating the folder, carrying over only
 * the external database URL of a valid earlier file, leaving owner-only modes, and naming the step
 * that failed. tighten_exposed_role_file is checked to narrow only an exposed file of this account
 * that holds an external URL, without following a link or waiting on a FIFO.
 */
#include "records/role_store.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::read_all;

// gtest builds a new fixture for each TEST_F, so every test gets its own TempHome and never sees
// another test's files.
class RoleStore : public ::testing::Test {
protected:
    // The path the tests expect the store to use; the RolePath test checks that role_config_path
    // agrees with it.
    fs::path role_file() const { return home_.data_dir() / "role.json"; }
    // Writes the bytes verbatim in binary mode so CR, tabs and raw high bytes reach the parser
    // unchanged; the data folder is created first because a fresh TempHome has none.
    void put_role_file(std::string_view bytes) const {
        fs::create_directories(home_.data_dir());
        std::ofstream(role_file(), std::ios::binary) << bytes;
    }

    test::TempHome home_;
};

// Pins the byte-exact output: two-space indentation, a fixed key order, no trailing newline, and
// null for an absent external URL.
TEST_F(RoleStore, WritesTheExactSixLineForm) {
    // The role is given as a word and must name a known role; the file holds that same lowercase
    // word.
    ASSERT_TRUE(write_role_config("client", "http://hub.local:8000", 8000));
    EXPECT_EQ(read_all(role_file()),
              "{\n"
              "  \"role\": \"client\",\n"
              "  \"hub_api_url\": \"http://hub.local:8000\",\n"
              "  \"api_port\": 8000,\n"
              "  \"external_db_url\": null\n"
              "}");
    EXPECT_EQ(format_role_config(RoleConfig{Role::Server, "a\"b\\c\x01\x7F\xC3\xA9", 0, "postgres://x"}),
              "{\n"
              "  \"role\": \"server\",\n"
              "  \"hub_api_url\": \"a\\\"b\\\\c\\u0001\x7F\xC3\xA9\",\n"
              "  \"api_port\": 0,\n"
              "  \"external_db_url\": \"postgres://x\"\n"
              "}");
}

// Round trip over the default, an empty URL with the top port 65535 and no external URL, and a URL
// holding a newline, a tab, a quote and raw high bytes.
TEST_F(RoleStore, WhatIsWrittenReadsBack) {
    const RoleConfig configs[] = {
        default_role_config(),
        {Role::Client, "", 65535, std::nullopt},
        {Role::Client, "http://[::1]:9/\n\t\"\xF0\x9F\x98\x80", 1, "postgresql://u@h/db"},
    };
    for (const auto& config : configs) {
        auto parsed = parse_role_config(format_role_config(config));
        // On a parse failure, full_text() prints the whole error chain.
        ASSERT_TRUE(parsed) << parsed.error().full_text();
        EXPECT_EQ(*parsed, config);
    }
}

// load_role_config accepts any key order, whitespace around the value including CRLF, a missing
// external_db_url (read as null) and unknown extra keys of any shape. It also accepts a
// four-element array in the fixed order role, URL, port, external URL; hub_api_url may be any
// string and is not checked as a URL.
TEST_F(RoleStore, ReadsValidFilesTolerantOfLayout) {
    struct Case {
        const char* text;
        RoleConfig expected;
    };
    const Case cases[] = {
        {R"({"role":"server","hub_api_url":"u","api_port":8000})", {Role::Server, "u", 8000, std::nullopt}},
        {"\t{ \"api_port\" :65535,\r\n\"external_db_url\":null, \"hub_api_url\":\"u\",\"role\":\"client\"}\n  ",
         {Role::Client, "u", 65535, std::nullopt}},
        {R"({"role":"server","hub_api_url":"u","api_port":0,"external_db_url":"pg://x","extra":[1,{"a":null}]})",
         {Role::Server, "u", 0, "pg://x"}},
        {R"(["client","u",8000,null])", {Role::Client, "u", 8000, std::nullopt}},
        {R"(["server","u",1,"pg://x"])", {Role::Server, "u", 1, "pg://x"}},
        {"{\"role\":\"server\",\"hub_api_url\":\"not a url at all \xE2\x82\xAC\",\"api_port\":8000}\n",
         {Role::Server, "not a url at all \xE2\x82\xAC", 8000, std::nullopt}},
    };
    // Each case overwrites the same file, so a load never sees an earlier case.
    for (const auto& c : cases) {
        put_role_file(c.text);
        auto loaded = load_role_config();
        ASSERT_TRUE(loaded) << c.text;
        EXPECT_EQ(*loaded, c.expected) << c.text;
    }
}

// Any defect reads as nullopt rather than an error: a missing field, or a port that is not a plain
// integer in 0..65535 (8000.0, 8e3, 80.5, a string, null, 65536, -1). So do role words other than
// exact lowercase server or client, wrong types, duplicate keys, arrays of the wrong length, bytes
// before the brace, trailing text or a second value, a raw 0xFF byte in a string, truncated input
// and a bare string.
TEST_F(RoleStore, EveryProblemReadsAsNoRole) {
    const std::string cases[] = {
        "",
        "{}",
        "[]",
        "null",
        R"({"role":"server","hub_api_url":"u"})",
        R"({"role":"server","hub_api_url":"u","api_port":8000.0})",
        R"({"role":"server","hub_api_url":"u","api_port":"8000"})",
        R"({"role":"server","hub_api_url":"u","api_port":65536})",
        R"({"role":"server","hub_api_url":"u","api_port":-1})",
        R"({"role":"server","hub_api_url":"u","api_port":80.5})",
        R"({"role":"server","hub_api_url":"u","api_port":8e3})",
        R"({"role":"server","hub_api_url":"u","api_port":null})",
        R"({"role":"Server","hub_api_url":"u","api_port":8000})",
        R"({"role":" server","hub_api_url":"u","api_port":8000})",
        R"({"role":"hub","hub_api_url":"u","api_port":8000})",
        R"({"role":0,"hub_api_url":"u","api_port":8000})",
        R"({"role":"server","hub_api_url":null,"api_port":8000})",
        R"({"role":"server","hub_api_url":7,"api_port":8000})",
        R"({"role":"server","hub_api_url":"u","api_port":8000,"external_db_url":5})",
        R"({"role":"server","hub_api_url":"u","api_port":8000,"external_db_url":{}})",
        R"({"role":"server","role":"server","hub_api_url":"u","api_port":8000})",
        R"({"role":"server","hub_api_url":"u","api_port":8000,"external_db_url":null,"external_db_url":null})",
        R"(["server","u",8000])",
        R"(["server","u",8000,null,null])",
        "\xEF\xBB\xBF{\"role\":\"server\",\"hub_api_url\":\"u\",\"api_port\":8000}",
        R"({"role":"server","hub_api_url":"u","api_port":8000} x)",
        R"({"role":"server","hub_api_url":"u","api_port":8000}{})",
        "{\"role\":\"server\",\"hub_api_url\":\"\xFF\",\"api_port\":8000}",
        R"({"role":"server","hub_api_url":"u","api_port":8000)",
        R"("server")",
    };
    for (const auto& text : cases) {
        put_role_file(text);
        EXPECT_EQ(load_role_config(), std::nullopt) << text;
    }
}

TEST_F(RoleStore, NoFileOrAnUnreadablePathReadsAsNoRole) {
    // With no file at all, the answer is no role.
    EXPECT_EQ(load_role_config(), std::nullopt);
    // A folder at the file's path cannot be read as a record and also reads as no role.
    fs::create_directories(role_file());  // a folder where the file should be
    EXPECT_EQ(load_role_config(), std::nullopt);
    fs::remove(role_file());

    // A record is read up to 1 MiB, whitespace included; a larger file is no role file of ours and is not read.
    const std::string record = R"({"role":"client","hub_api_url":"u","api_port":8000})";
    // The record plus padding fills exactly 1 << 20 = 1,048,576 bytes, which is still read.
    put_role_file(record + std::string((1U << 20) - record.size(), ' '));
    EXPECT_NE(load_role_config(), std::nullopt) << "exactly 1 MiB";
    // One more space makes 1,048,577 bytes, which is over the bound, so nothing is read.
    put_role_file(record + std::string((1U << 20) - record.size() + 1, ' '));
    EXPECT_EQ(load_role_config(), std::nullopt) << "1 MiB and one byte";
}

TEST_F(RoleStore, WritingCreatesTheFolderAndCarriesOverOnlyTheExternalDatabase) {
    // No data folder exists yet, so the write below must create it.
    ASSERT_FALSE(fs::exists(home_.data_dir()));
    // These arguments equal the default config, so the reload compares equal to
    // default_role_config().
    ASSERT_TRUE(write_role_config("server", "http://127.0.0.1:8000", 8000));
    EXPECT_EQ(load_role_config(), default_role_config());

    // A valid earlier file: its role, URL and port are replaced and its external URL is kept. Its
    // unknown "other" key is dropped because the file is written anew from a RoleConfig, not
    // patched.
    put_role_file(R"({"role":"server","hub_api_url":"old","api_port":1,"external_db_url":"pg://keep","other":1})");
    ASSERT_TRUE(write_role_config("client", "http://h:8000", 8000));
    std::string written = read_all(role_file());
    EXPECT_EQ(load_role_config(), (RoleConfig{Role::Client, "http://h:8000", 8000, "pg://keep"}));
    EXPECT_EQ(written.find("other"), std::string::npos);

    // A malformed file has nothing to carry over.
    put_role_file(R"({"role":"bogus","external_db_url":"pg://lost"})");
    // Role "bogus" makes the earlier file invalid as a whole, so its external URL is lost even
    // though that field alone is well formed.
    ASSERT_TRUE(write_role_config("server", "u", 2));
    EXPECT_EQ(load_role_config(), (RoleConfig{Role::Server, "u", 2, std::nullopt}));
}

// Role words are matched exactly, case and spaces included. A rejected word returns "unknown role:
// <word>", and the existing file, even one that is not JSON, keeps its bytes.
TEST_F(RoleStore, UnknownRoleFailsBeforeTouchingTheFile) {
    put_role_file("not json");
    for (const char* word : {"Server", "CLIENT", "", " server", "server "}) {
        auto written = write_role_config(word, "u", 8000);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().plain_text(), fmt::format("unknown role: {}", word));
        EXPECT_EQ(read_all(role_file()), "not json");
    }
}

TEST_F(RoleStore, WriteFailuresReportTheirStep) {
    // The data folder's place is taken by a file: the folder cannot be created.
    fs::create_directories(home_.data_dir().parent_path());
    // A regular file named like the data folder makes creating the folder fail, and the error
    // carries the system's message.
    std::ofstream(home_.data_dir()) << "x";
    auto blocked = write_role_config("server", "u", 8000);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().plain_text(), "File exists (os error 17)");
    fs::remove(home_.data_dir());

    // role.json itself is a folder: the write fails.
    fs::create_directories(role_file());
    auto unwritable = write_role_config("server", "u", 8000);
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().plain_text(), "writing role.json");
}

// lstat reports a link as itself rather than its target; the 07777 mask keeps the permission,
// setuid, setgid and sticky bits and drops the file type.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The file may hold the external database's password: every write leaves it to its owner alone, whatever the umask
// and whatever mode an earlier file had, and a data folder made for it is the owner's alone.
TEST_F(RoleStore, WritesAreOwnerOnlyWhateverTheUmaskOrTheEarlierMode) {
    struct Case {
        mode_t umask;
        std::optional<mode_t> earlier;  // none: no file yet
    };
    // Umasks 022, 0 and 027 with no earlier file, then earlier files at 0644, 0666 and 0600. The
    // result must be 0600 every time, so the mode can neither come from the umask alone nor be
    // inherited from the old file.
    const Case cases[] = {{022, std::nullopt}, {0, std::nullopt}, {027, std::nullopt},
                          {022, 0644},         {0, 0666},         {022, 0600}};
    for (const auto& c : cases) {
        // Clears the home's Library tree so that, in the cases without an earlier file, the data
        // folder is made by this write and its 0700 mode can be checked.
        fs::remove_all(home_.path() / "Library");
        if (c.earlier) {
            put_role_file(R"({"role":"server","hub_api_url":"u","api_port":1,"external_db_url":"pg://u:pw@h/db"})");
            ::chmod(role_file().c_str(), *c.earlier);
        }
        // The umask is process-wide, so it is set only around the write and restored before any
        // assertion can end the test.
        const mode_t old_mask = ::umask(c.umask);
        auto written = write_role_config("client", "http://h:8000", 8000);
        ::umask(old_mask);
        ASSERT_TRUE(written) << written.error().full_text();
        EXPECT_EQ(mode_of(role_file()), 0600) << "umask " << c.umask;
        // The folder's mode is checked only when the write created it; when put_role_file made it,
        // the folder has the test's own mode.
        if (!c.earlier) {
            EXPECT_EQ(mode_of(home_.data_dir()), 0700) << "umask " << c.umask;
        }
        if (c.earlier) {
            // The external URL holding a password survives the rewrite, and the new file is still
            // 0600.
            EXPECT_EQ(load_role_config()->external_db_url, "pg://u:pw@h/db");
        }
    }
}

// Found at start: a file others may open that holds an external database URL is tightened; nothing else is
// touched, and the file's bytes never change.
TEST_F(RoleStore, AnExposedFileWithAnExternalDatabaseIsTightenedAndNothingElse) {
    const std::string with_url =
        R"({"role":"server","hub_api_url":"u","api_port":8000,"external_db_url":"postgresql://keel:pw@db/keel"})";
    const std::string without_url = R"({"role":"server","hub_api_url":"u","api_port":8000,"external_db_url":null})";
    // tightened says whether tighten_exposed_role_file returns a path, mode_after is the expected
    // mode afterwards, and theirs marks a file handed to another account.
    struct Case {
        const char* what;
        std::string text;
        mode_t mode;
        bool tightened;
        mode_t mode_after;
        bool theirs = false;
    };
    // Pads with spaces to an exact total size; size must not be smaller than text.size().
    const auto padded_to = [](const std::string& text, std::size_t size) {
        return text + std::string(size - text.size(), ' ');
    };
    // Only an exposed file (group or other bits set) whose valid record holds an external URL
    // becomes 0600. The 1 MiB read bound applies here as for loading, so the file padded past it
    // stays 0644; a null URL, a malformed record or a file already at 0600 is left alone.
    std::vector<Case> cases = {
        {"external URL, padded to the 1 MiB bound", padded_to(with_url, 1U << 20), 0644, true, 0600},
        {"external URL, padded past the 1 MiB bound", padded_to(with_url, (1U << 20) + 1), 0644, false, 0644},
        {"readable by all, external URL", with_url, 0644, true, 0600},
        {"readable by the group, external URL", with_url, 0640, true, 0600},
        {"writable by all, external URL", with_url, 0666, true, 0600},
        {"owner only already", with_url, 0600, false, 0600},
        {"no external URL", without_url, 0644, false, 0644},
        {"malformed", R"({"role":"bogus","external_db_url":"postgresql://keel:pw@db/keel"})", 0644, false, 0644},
    };
    if (::geteuid() == 0) {
        // Root can change any file's mode: only the owner check keeps another account's file as it is.
        cases.push_back({"another account's, external URL", with_url, 0644, false, 0644, true});
    }
    for (const auto& c : cases) {
        put_role_file(c.text);
        ::chmod(role_file().c_str(), c.mode);
        if (c.theirs) {
            // Only root can chown to another uid, so this case exists only under root.
            ASSERT_EQ(::chown(role_file().c_str(), 65534, 65534), 0);
        }
        // Returns the path it changed, or nothing when it changed nothing.
        auto tightened = tighten_exposed_role_file();
        EXPECT_EQ(tightened.has_value(), c.tightened) << c.what;
        if (tightened) {
            EXPECT_EQ(*tightened, role_file()) << c.what;
        }
        EXPECT_EQ(mode_of(role_file()), c.mode_after) << c.what;
        // The bytes are compared in every case: tightening changes only the mode.
        EXPECT_EQ(read_all(role_file()), c.text) << c.what;
        fs::remove(role_file());
    }

    // A link in the file's place is not followed: what it points to keeps its mode.
    test::TempDir elsewhere("ostrel-elsewhere");
    const auto target = elsewhere.path() / "target.json";
    std::ofstream(target) << with_url;
    ::chmod(target.c_str(), 0644);
    fs::create_directories(home_.data_dir());
    // role.json is a symlink to a 0644 file holding an external URL; nothing is returned and the
    // target keeps its mode.
    fs::create_symlink(target, role_file());
    EXPECT_FALSE(tighten_exposed_role_file());
    EXPECT_EQ(mode_of(target), 0644);
    fs::remove(role_file());

    // Nor does a FIFO in its place hang the start.
    ASSERT_EQ(::mkfifo(role_file().c_str(), 0644), 0);
    EXPECT_FALSE(tighten_exposed_role_file());
}

// role_config_path follows HOME; with HOME set empty, the path either comes from elsewhere or
// cannot be found.
TEST(RolePath, FollowsHomeAndHasNoFallback) {
    test::TempHome home;
    EXPECT_EQ(*role_config_path(), home.data_dir() / "role.json");
    // With HOME empty the user database decides; without any home folder there is no path and no role.
    test::ScopedEnv empty_home("HOME", "");
    auto path = role_config_path();
    // Which branch runs depends on the machine. With a home from the user database, the path still
    // ends in role.json but differs from the temporary one; without one, load gives no role and
    // write fails with the same fixed text.
    if (path) {
        EXPECT_EQ(path->filename(), "role.json");
        EXPECT_NE(*path, home.data_dir() / "role.json");
    } else {
        EXPECT_EQ(path.error().plain_text(), "cannot locate Application Support dir");
        EXPECT_EQ(load_role_config(), std::nullopt);
        EXPECT_EQ(write_role_config("server", "u", 1).error().plain_text(), "cannot locate Application Support dir");
    }
}

TEST(RoleNames, WordsAndLogNames) {
    EXPECT_EQ(role_word(Role::Server), "server");
    EXPECT_EQ(role_word(Role::Client), "client");
    EXPECT_EQ(role_from_word("server"), Role::Server);
    EXPECT_EQ(role_from_word("client"), Role::Client);
    EXPECT_EQ(role_from_word("Client"), std::nullopt);
    EXPECT_EQ(fmt::format("{} / {}", Role::Server, Role::Client), "Server / Client");
    EXPECT_EQ(fmt::format("[{:>7}]", Role::Client), "[ Client]");
    std::string out;
    write_role_name(Role::Client, std::back_inserter(out));
    EXPECT_EQ(out, "Client");
    EXPECT_EQ(static_cast<int>(Role::Server), 0);
    EXPECT_EQ(static_cast<int>(Role::Client), 1);
    EXPECT_EQ(default_role_config(), (RoleConfig{Role::Server, "http://127.0.0.1:8000", 8000, std::nullopt}));
}

}  // namespace
}  // namespace ostrel
