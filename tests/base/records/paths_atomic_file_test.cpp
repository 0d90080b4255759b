#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/own_file.h"
#include "base/paths.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using test::read_all;

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Paths, HomeFolderComesFromHomeThenTheUserDatabase) {
    test::TempHome home;
    EXPECT_EQ(home_dir(), home.path());
    EXPECT_EQ(*app_support_dir(), home.path() / "Library" / "Application Support");
    EXPECT_EQ(app_data_dir(), home.path() / "Library" / "Application Support" / "KeelTwo");

    // An empty or missing HOME falls back to the user database, which always has an entry for the test's user
    // (or, when the entry has no home folder, gives none).
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        test::ScopedEnv env("HOME", value);
        auto home_folder = home_dir();
        if (home_folder) {
            EXPECT_FALSE(home_folder->empty());
            EXPECT_NE(*home_folder, home.path());
            EXPECT_EQ(app_data_dir(), *home_folder / "Library" / "Application Support" / "KeelTwo");
        } else {
            EXPECT_EQ(app_support_dir().error().plain_text(), "cannot locate Application Support dir");
            EXPECT_EQ(app_data_dir(), fs::path("/tmp/KeelTwo"));
        }
    }
}

TEST(Paths, AppDataDirCreatesNothing) {
    test::TempHome home;
    app_data_dir();
    EXPECT_FALSE(fs::exists(home.path() / "Library"));
}

TEST(Paths, CreateDirAllMakesEveryMissingParentAndAcceptsExistingFolders) {
    test::TempHome home;
    fs::path deep = home.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_dir_all(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(create_dir_all(deep));
    EXPECT_TRUE(create_dir_all(home.path() / "a" / "b" / "c" / ""));  // trailing separator

    { std::ofstream(home.path() / "file") << "x"; }
    auto onto_file = create_dir_all(home.path() / "file");
    ASSERT_FALSE(onto_file);
    EXPECT_EQ(onto_file.error().full_text(), "File exists (os error 17)");
    auto below_file = create_dir_all(home.path() / "file" / "sub");
    ASSERT_FALSE(below_file);
    EXPECT_EQ(below_file.error().full_text(), "Not a directory (os error 20)");
}

TEST(Paths, CreateDirAllAppliesTheModeBeforeTheUmask) {
    test::TempHome home;
    mode_t old_mask = ::umask(022);
    ASSERT_TRUE(create_dir_all(home.path() / "m" / "n", 0777));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(home.path() / "m"), 0755);
    EXPECT_EQ(mode_of(home.path() / "m" / "n"), 0755);
}

TEST(DataFolder, IsCreatedForItsOwnerAloneWithOrdinaryParents) {
    test::TempHome home;
    mode_t old_mask = ::umask(022);
    auto prepared = prepare_app_data_dir();
    ::umask(old_mask);
    ASSERT_TRUE(prepared) << prepared.error().full_text();
    EXPECT_EQ(*prepared, home.data_dir());
    EXPECT_EQ(mode_of(home.data_dir()), 0700);
    EXPECT_EQ(mode_of(home.path() / "Library"), 0755);
    EXPECT_EQ(mode_of(home.path() / "Library" / "Application Support"), 0755);

    // A folder of ours that others may read, from an older build, is narrowed, and the line says so.
    ::chmod(home.data_dir().c_str(), 0755);
    test::LogCapture logs({"keel_bay_v2"});
    ASSERT_TRUE(prepare_app_data_dir());
    EXPECT_EQ(mode_of(home.data_dir()), 0700);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"info the data folder " + home.data_dir().native() +
                                                     " could be read by other accounts (mode 0755); it is now 0700"});
}

// A folder that another account owns and keeps closed: made and handed over when the test runs as root; as an
// unprivileged account, root's home folder (or, where there is none, the root of the file system).
fs::path folder_of_another_account(const fs::path& scratch) {
    if (::geteuid() != 0) return fs::exists("/root") ? "/root" : "/";
    const auto folder = scratch / "theirs";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    return folder;
}

// The fallback under /tmp is shared ground: every account can create the folder first.
TEST(DataFolder, InASharedPlaceOnlyAPrivateFolderOfThisAccountIsUsed) {
    test::TempDir scratch("ostrel-shared");
    const auto own_private = scratch.path() / "own-private";
    fs::create_directory(own_private);
    ::chmod(own_private.c_str(), 0700);

    struct Case {
        const char* what;
        fs::path folder;
        const char* refusal;  // nullptr: accepted
    };
    std::vector<Case> cases = {
        {"missing", scratch.path() / "new", nullptr},
        {"private and ours", own_private, nullptr},
        {"another account's", folder_of_another_account(scratch.path()), "belongs to another account"},
        {"ours, group may enter", scratch.path() / "group", "is open to other accounts (mode 0750"},
        {"ours, anyone may write", scratch.path() / "world", "is open to other accounts (mode 0777"},
        {"a link to a private folder of ours", scratch.path() / "link", "is not a folder of its own"},
        {"a file", scratch.path() / "file", "File exists"},
    };
    fs::create_directory(scratch.path() / "group");
    ::chmod((scratch.path() / "group").c_str(), 0750);
    fs::create_directory(scratch.path() / "world");
    ::chmod((scratch.path() / "world").c_str(), 0777);
    fs::create_directory_symlink(own_private, scratch.path() / "link");
    std::ofstream(scratch.path() / "file") << "x";

    for (const auto& c : cases) {
        auto prepared = prepare_data_dir(c.folder, /*shared_place=*/true);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(prepared) << c.what << ": " << prepared.error().full_text();
            EXPECT_EQ(mode_of(c.folder), 0700) << c.what;
        } else {
            ASSERT_FALSE(prepared) << c.what;
            EXPECT_NE(prepared.error().full_text().find(c.folder.native()), std::string::npos)
                << c.what << ": " << prepared.error().full_text();
            EXPECT_NE(prepared.error().full_text().find(c.refusal), std::string::npos)
                << c.what << ": " << prepared.error().full_text();
        }
    }
}

// In the home folder, whoever could change the data folder or a folder above it could plant files the application
// trusts (a password the database is made with, a role): only this account's folders, closed to changes by others.
TEST(DataFolder, InTheHomeFolderOnlyFoldersClosedToOthersAreUsed) {
    const bool as_root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const fs::path& home)> arrange;
        const char* refusal;  // nullptr: accepted
        const char* named;    // the folder the refusal names, below the home folder
    };
    auto folder = [](const fs::path& path, mode_t mode) {
        fs::create_directories(path);
        ::chmod(path.c_str(), mode);
    };
    auto library = [](const fs::path& home) { return home / "Library"; };
    auto support = [](const fs::path& home) { return home / "Library" / "Application Support"; };
    auto data = [](const fs::path& home) { return home / "Library" / "Application Support" / "KeelTwo"; };
    std::vector<Case> cases = {
        {"ours, private", [&](const fs::path& home) { folder(data(home), 0700); }, nullptr, nullptr},
        {"ours, a link to a private folder of ours (the user's own choice)",
         [&](const fs::path& home) {
             folder(home / "elsewhere", 0700);
             folder(support(home), 0755);
             fs::create_directory_symlink(home / "elsewhere", data(home));
         },
         nullptr, nullptr},
        {"ours, group may write", [&](const fs::path& home) { folder(data(home), 0770); },
         "is open to other accounts (mode 0770; it must be 0700)", "Library/Application Support/KeelTwo"},
        {"ours, anyone may write", [&](const fs::path& home) { folder(data(home), 0777); },
         "is open to other accounts (mode 0777; it must be 0700)", "Library/Application Support/KeelTwo"},
        {"Library: anyone may write",
         [&](const fs::path& home) {
             folder(data(home), 0700);
             ::chmod(library(home).c_str(), 0777);
         },
         "on the way to the data folder is open to other accounts (mode 0777)", "Library"},
        {"Application Support: group may write",
         [&](const fs::path& home) {
             folder(data(home), 0700);
             ::chmod(support(home).c_str(), 0775);
         },
         "on the way to the data folder is open to other accounts (mode 0775)", "Library/Application Support"},
    };
    if (as_root) {
        // Only root can hand a folder to another account; as that account the same start is refused alike.
        cases.push_back({"the data folder is another account's, open to all",
                         [&](const fs::path& home) {
                             folder(data(home), 0777);
                             ASSERT_EQ(::chown(data(home).c_str(), 65534, 65534), 0);
                         },
                         "belongs to another account (user id 65534)", "Library/Application Support/KeelTwo"});
        cases.push_back({"Library is another account's",
                         [&](const fs::path& home) {
                             folder(library(home), 0755);
                             ASSERT_EQ(::chown(library(home).c_str(), 65534, 65534), 0);
                         },
                         "on the way to the data folder belongs to another account (user id 65534)", "Library"});
    }
    for (const auto& c : cases) {
        test::TempHome home;
        c.arrange(home.path());
        auto prepared = prepare_app_data_dir();
        if (c.refusal == nullptr) {
            ASSERT_TRUE(prepared) << c.what << ": " << prepared.error().full_text();
            EXPECT_EQ(mode_of(home.data_dir()), 0700) << c.what;
            continue;
        }
        ASSERT_FALSE(prepared) << c.what;
        const auto text = prepared.error().full_text();
        EXPECT_NE(text.find((home.path() / c.named).native() + " "), std::string::npos) << c.what << ": " << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << c.what << ": " << text;
    }
    // Another account's folder is refused as such wherever it lies, also when this account may not enter it.
    test::TempDir scratch("ostrel-theirs");
    auto theirs = prepare_data_dir(folder_of_another_account(scratch.path()), /*shared_place=*/false);
    ASSERT_FALSE(theirs);
    EXPECT_NE(theirs.error().full_text().find("belongs to another account"), std::string::npos)
        << theirs.error().full_text();
}

TEST(AtomicFile, WritesTheExactBytesAndLeavesNoTemporaryFile) {
    test::TempHome home;
    fs::path target = home.path() / "state.json";
    const std::string contents[] = {"first", std::string("with\0nul\n", 9), "", std::string(1 << 20, 'z')};
    for (const auto& bytes : contents) {
        ASSERT_TRUE(write_file_atomically(target, bytes));
        EXPECT_EQ(read_all(target), bytes);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, NewFilesTakeTheModeAndExistingFilesKeepTheirs) {
    test::TempHome home;
    mode_t old_mask = ::umask(022);
    fs::path created = home.path() / "new";
    ASSERT_TRUE(write_file_atomically(created, "a", 0666));
    EXPECT_EQ(mode_of(created), 0644);

    fs::path secret = home.path() / "secret";
    ASSERT_TRUE(write_file_atomically(secret, "a", 0600));
    EXPECT_EQ(mode_of(secret), 0600);
    ::chmod(created.c_str(), 0640);
    ASSERT_TRUE(write_file_atomically(created, "b", 0666));
    ::umask(old_mask);
    EXPECT_EQ(mode_of(created), 0640);
}

TEST(AtomicFile, ReplacesTheTargetOfASymbolicLink) {
    test::TempHome home;
    fs::path real = home.path() / "real.json";
    fs::path link = home.path() / "link.json";
    ASSERT_TRUE(write_file_atomically(real, "old"));
    fs::create_symlink(real, link);
    ASSERT_TRUE(write_file_atomically(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_all(real), "new");
}

TEST(AtomicFile, FailuresCarryTheSystemMessageAndKeepTheOldFile) {
    test::TempHome home;
    auto missing_folder = write_file_atomically(home.path() / "absent" / "f", "x");
    ASSERT_FALSE(missing_folder);
    EXPECT_EQ(missing_folder.error().chain().back(), "No such file or directory (os error 2)");

    // The target is a folder: the rename fails, the folder is untouched and no temporary file is left.
    fs::path folder = home.path() / "taken";
    fs::create_directory(folder);
    auto over_folder = write_file_atomically(folder, "x");
    ASSERT_FALSE(over_folder);
    EXPECT_NE(over_folder.error().full_text().find("Is a directory (os error 21)"), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(home.path()), fs::directory_iterator{}), 1);

    if (::geteuid() != 0) {  // root writes anywhere
        fs::path locked = home.path() / "locked";
        fs::create_directory(locked);
        ASSERT_TRUE(write_file_atomically(locked / "f", "old"));
        ::chmod(locked.c_str(), 0555);
        auto denied = write_file_atomically(locked / "f", "new");
        ::chmod(locked.c_str(), 0755);
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().chain().back(), "Permission denied (os error 13)");
        EXPECT_EQ(read_all(locked / "f"), "old");
    }
}

// A write that the file system cuts short (disk full, a file-size limit) is a failure, never a truncated file.
TEST(AtomicFile, AWriteCutShortFailsWithTheSystemMessageAndKeepsTheOldFile) {
    test::TempDir dir;
    fs::path target = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = 4096;  // the first write is cut short at 4 KiB, the next one refused
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto written = write_file_atomically(target, std::string(1 << 20, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().chain().back(), "File too large (os error 27)");
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

TEST(AtomicFile, AFailedFlushFailsAndKeepsTheOldFile) {
    test::TempDir dir;
    fs::path target = dir.path() / "state.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    auto previous = replace_file_flush([](int) {
        errno = EIO;
        return -1;
    });
    auto written = write_file_atomically(target, "new");
    auto written_private = write_private_file_atomically(target, "new");
    replace_file_flush(previous);
    for (const auto* result : {&written, &written_private}) {
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().full_text().starts_with("syncing ")) << result->error().full_text();
        EXPECT_EQ(result->error().chain().back(), "Input/output error (os error 5)");
    }
    EXPECT_EQ(read_all(target), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
    ASSERT_TRUE(write_file_atomically(target, "new")) << "the real flush is back";
    EXPECT_EQ(read_all(target), "new");
}

// Secrets (credentials, node tokens) are written owner-only, whatever was there before.
TEST(PrivateFile, WritesOwnerOnlyAndReplacesWholly) {
    test::TempDir dir;
    auto file = dir.path() / "secret.txt";
    { std::ofstream(file) << "an older and much longer content"; }
    ::chmod(file.c_str(), 0644);
    mode_t old_mask = ::umask(0);  // a permissive umask must not widen the mode either
    auto written = write_private_file_atomically(file, "new");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error().full_text();
    EXPECT_EQ(read_all(file), "new");
    EXPECT_EQ(mode_of(file), 0600);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A link planted where the secret goes must not redirect it: the link is replaced and its target left alone.
TEST(PrivateFile, ReplacesAPlantedSymbolicLinkInsteadOfFollowingIt) {
    test::TempDir dir;
    fs::path elsewhere = dir.path() / "elsewhere";
    { std::ofstream(elsewhere) << "untouched"; }
    ::chmod(elsewhere.c_str(), 0644);
    fs::path file = dir.path() / "secret.txt";
    fs::create_symlink(elsewhere, file);

    ASSERT_TRUE(write_private_file_atomically(file, "token"));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(read_all(file), "token");
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(read_all(elsewhere), "untouched");
    EXPECT_EQ(mode_of(elsewhere), 0644);
}

TEST(PrivateFile, ReportsAMissingFolder) {
    test::TempDir dir;
    auto written = write_private_file_atomically(dir.path() / "absent" / "secret.txt", "x");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().full_text().find("No such file or directory"), std::string::npos)
        << written.error().full_text();
}

// What a restore, a sync tool or another account may leave where a file of the data folder belongs. Each is refused
// at once with a reason, never waited on (a FIFO), never read whole (a device, a huge file), never followed.
// Kernels without openat2 get the same rules by a walk of the folders on the way.
class OwnFile : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { previous_ = use_openat2(GetParam()); }
    void TearDown() override { use_openat2(previous_); }

private:
    bool previous_ = true;
};
INSTANTIATE_TEST_SUITE_P(OpenedBy, OwnFile, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "openat2" : "walk"; });

TEST_P(OwnFile, OnlyASmallRegularFileOfThisAccountReachedWithoutALinkIsRead) {
    test::TempDir dir;
    const fs::path elsewhere = dir.path() / "elsewhere.txt";
    { std::ofstream(elsewhere) << "someone else's notes"; }
    fs::create_directory(dir.path() / "real-sub");
    { std::ofstream(dir.path() / "real-sub" / "file") << "below a link"; }
    struct Case {
        const char* what;
        std::function<void(const fs::path& at)> plant;
        const char* refusal;  // nullptr: read as "ours"
    };
    std::vector<Case> cases = {
        {"ours", [](const fs::path& at) { std::ofstream(at) << "ours"; }, nullptr},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         "it is not a regular file but a FIFO"},
        {"a link to a file elsewhere", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); },
         "it is a symbolic link"},
        {"a 3 GiB sparse file",
         [](const fs::path& at) {
             { std::ofstream(at) << ""; }
             ASSERT_EQ(::truncate(at.c_str(), off_t{3} << 30), 0);
         },
         "it is larger than 1024 bytes"},
        {"a folder", [](const fs::path& at) { fs::create_directory(at); }, "it is not a regular file but a folder"},
    };
    if (::geteuid() != 0) {
        // Only where a writer that followed the link could not replace the machine's /dev/zero.
        cases.push_back({"a link to /dev/zero", [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
                         "it is a symbolic link"});
    }
    if (::geteuid() == 0) {
        cases.push_back({"another account's file",
                         [](const fs::path& at) {
                             std::ofstream(at) << "ours";
                             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
                         },
                         "it belongs to another account (uid 65534)"});
    }
    for (const auto& c : cases) {
        const fs::path at = dir.path() / "file";
        fs::remove_all(at);
        c.plant(at);
        auto read = read_own_file(at, 1024);
        if (c.refusal == nullptr) {
            ASSERT_TRUE(read && *read) << c.what;
            EXPECT_EQ(**read, "ours") << c.what;
        } else {
            ASSERT_FALSE(read) << c.what;
            EXPECT_EQ(read.error().full_text(), c.refusal) << c.what;
        }
        // The writer replaces whatever is there with a file of its own, and leaves the link's target alone.
        fs::remove_all(at);  // a folder is no file to replace; everything else is
        c.plant(at);
        if (!fs::is_directory(fs::symlink_status(at))) {
            ASSERT_TRUE(write_own_file(at, "new")) << c.what;
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << c.what;
            EXPECT_EQ(read_all(at), "new") << c.what;
        }
    }
    EXPECT_EQ(read_all(elsewhere), "someone else's notes");

    // Missing, also below a missing folder: none, no error.
    auto missing = read_own_file(dir.path(), "absent/file", 1024);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // A link on the way to the file is not followed either.
    fs::create_directory_symlink(dir.path() / "real-sub", dir.path() / "linked-sub");
    auto below_link = read_own_file(dir.path(), "linked-sub/file", 1024);
    ASSERT_FALSE(below_link);
    EXPECT_EQ(below_link.error().full_text(), "a folder on its way is a symbolic link");
    auto below_folder = read_own_file(dir.path(), "real-sub/file", 1024);
    ASSERT_TRUE(below_folder && *below_folder);
    EXPECT_EQ(**below_folder, "below a link");
    // The bound itself is allowed.
    { std::ofstream(dir.path() / "exact") << std::string(1024, 'x'); }
    auto exact = read_own_file(dir.path() / "exact", 1024);
    ASSERT_TRUE(exact && *exact);
    EXPECT_EQ((*exact)->size(), 1024U);
}

TEST(OwnSecretFile, OthersCouldReadItIsNarrowedWithAnInfoLine) {
    test::TempDir dir;
    const fs::path secret = dir.path() / "secret";
    { std::ofstream(secret) << "s3cret\n"; }
    struct Case {
        mode_t mode;
        bool narrowed;
    };
    for (const Case c : {Case{0644, true}, Case{0640, true}, Case{0604, true}, Case{0600, false}, Case{0400, false}}) {
        ::chmod(secret.c_str(), c.mode);
        test::LogCapture logs({"keel_bay_v2"});
        auto read = read_own_secret_file(secret, 1024);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, "s3cret\n");
        EXPECT_EQ(mode_of(secret), c.narrowed ? 0600 : c.mode) << std::oct << c.mode;
        std::vector<std::string> expected;
        if (c.narrowed) {
            expected.push_back(fmt::format(
                "info {} could be read by other accounts (mode {:04o}); it is now readable by its owner only",
                secret.native(), c.mode));
        }
        EXPECT_EQ(logs.lines(), expected) << std::oct << c.mode;
    }
}

}  // namespace
}  // namespace ostrel
