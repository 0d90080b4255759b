// The files through which the embedded database is reached: the private socket folder and the pg_hba.conf that
// every start writes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "sidecars/cluster_files.h"
#include "support.h"

namespace ostrel::sidecars {
namespace {

using namespace testing;

// Root of the system itself (not of a user namespace, where other accounts have no ids) can hand a folder to
// another account.
bool can_act_as_another_account() {
    return ::geteuid() == 0 && read_all("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

// The folder is ours and closed to everyone else, or the start fails saying why; nothing found there is followed.
TEST(DatabaseSocketDirTest, IsAPrivateFolderOfThisAccountOrTheStartFails) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder)> plant;
        std::string error;  // empty: the folder ends up ours with mode 0700
    };
    TempDir elsewhere;
    const auto elsewhere_mode = file_mode(elsewhere.path());
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, ""},
        {"ours, open to others",
         [](const fs::path& folder) { ::mkdir(folder.c_str(), 0777), ::chmod(folder.c_str(), 0777); }, ""},
        {"a link to a folder elsewhere",
         [&](const fs::path& folder) { fs::create_directory_symlink(elsewhere.path(), folder); },
         "is not a folder of its own"},
        {"a file", [](const fs::path& folder) { std::ofstream(folder) << "x"; }, "is not a folder of its own"},
        {"another account's folder",
         [](const fs::path& folder) {
             ::mkdir(folder.c_str(), 0777);
             if (::chown(folder.c_str(), 65534, 65534) != 0) std::abort();
         },
         "belongs to another account (uid 65534): a socket there could be anyone's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string_view(c.name) == "another account's folder" && !can_act_as_another_account()) continue;
        TempDir root;
        const auto folder = database_socket_dir(root.path());
        c.plant(folder);
        auto prepared = prepare_database_socket_dir(root.path());
        if (c.error.empty()) {
            ASSERT_TRUE(prepared) << prepared.error().full_text();
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            EXPECT_EQ(info.st_uid, ::geteuid());
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_NE(prepared.error().full_text().find(c.error), std::string::npos) << prepared.error().full_text();
        }
    }
    EXPECT_EQ(file_mode(elsewhere.path()), elsewhere_mode) << "a linked folder is never changed";
}

// A data folder too deep for a socket address (a long home folder path) still gets a private folder: a short one
// of this account, named after the data folder, in its own runtime folder or else in /tmp.
TEST(DatabaseSocketDirTest, ADataFolderTooDeepForASocketAddressGetsAShortPrivateFolder) {
    TempDir root;
    const auto deep = root.path() / std::string(120 - root.path().native().size(), 'd');
    const auto other = root.path() / std::string(121 - root.path().native().size(), 'e');
    TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    struct Case {
        const char* name;
        std::optional<std::string> runtime_env;
        fs::path parent;
    };
    for (const auto& c :
         {Case{"no runtime folder", std::nullopt, "/tmp"},
          Case{"a runtime folder of ours", runtime.path().string(), runtime.path()},
          Case{"a runtime folder open to others", "/tmp", "/tmp"}, Case{"a relative runtime folder", "run", "/tmp"}}) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtime_env);
        const auto folder = database_socket_dir(deep);
        EXPECT_EQ(folder.parent_path(), c.parent);
        EXPECT_TRUE(folder.filename().string().starts_with(fmt::format("ostrel-pg-{}-", ::geteuid()))) << folder;
        EXPECT_EQ(database_socket_dir(deep), folder) << "the same folder for the same data folder";
        EXPECT_NE(database_socket_dir(other).filename(), folder.filename());
        ASSERT_TRUE(prepare_database_socket_dir(deep));
        EXPECT_EQ(file_mode(folder), 0700u);
        fs::remove(folder);
    }
}

// Ours replaces whatever was there, through a new file (0600): a link planted in its place is replaced, never
// followed; lines that let clients in without a SCRAM exchange are named in the log.
TEST(PgHbaTest, OursReplacesTheOldFileWithoutFollowingALink) {
    TempDir root;
    const auto pgdata = root.path() / "pgdata";
    fs::create_directories(pgdata);
    LogCapture logs;
    std::ofstream(pgdata / "pg_hba.conf") << "# comment with trust\nlocal all all peer\nhost all all 127.0.0.1/32 "
                                             "trust\nhost all all ::1/128 md5 # old\nhost all all 10.0.0.0/8 "
                                             "scram-sha-256\n";
    EXPECT_FALSE(pg_hba_is_ours(pgdata));
    ASSERT_TRUE(write_our_pg_hba(pgdata));
    EXPECT_TRUE(pg_hba_is_ours(pgdata));
    EXPECT_EQ(read_all(pgdata / "pg_hba.conf"), our_pg_hba_text());
    EXPECT_EQ(file_mode(pgdata / "pg_hba.conf"), 0600u);
    const std::string prefix =
        "info pg_hba.conf of the embedded database let connections in without a password exchange (\"";
    const std::string suffix = "\"): replaced by password authentication (scram-sha-256)";
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{prefix + "host all all 127.0.0.1/32 trust" + suffix,
                                                      prefix + "host all all ::1/128 md5 # old" + suffix}));

    const auto target = root.path() / "elsewhere.conf";
    std::ofstream(target) << "kept\n";
    fs::remove(pgdata / "pg_hba.conf");
    fs::create_symlink(target, pgdata / "pg_hba.conf");
    EXPECT_FALSE(pg_hba_is_ours(pgdata)) << "a link is not our file";
    ASSERT_TRUE(write_our_pg_hba(pgdata));
    EXPECT_FALSE(fs::is_symlink(pgdata / "pg_hba.conf"));
    EXPECT_EQ(read_all(pgdata / "pg_hba.conf"), our_pg_hba_text());
    EXPECT_EQ(read_all(target), "kept\n");
}

// Our rules: SCRAM on the socket and on loopback TCP, and no line that lets anyone in without it.
TEST(PgHbaTest, OurRulesTakeThePasswordEverywhere) {
    std::string_view rest = our_pg_hba_text();
    std::vector<std::string> rules;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        if (!line.starts_with('#')) {
            std::string words;
            std::istringstream stream{std::string(line)};
            for (std::string word; stream >> word;) words += (words.empty() ? "" : " ") + word;
            rules.push_back(words);
        }
        rest.remove_prefix(end + 1);
    }
    EXPECT_EQ(rules, (std::vector<std::string>{"local all all scram-sha-256", "host all all 127.0.0.1/32 scram-sha-256",
                                               "host all all ::1/128 scram-sha-256"}));
}

}  // namespace
}  // namespace ostrel::sidecars
