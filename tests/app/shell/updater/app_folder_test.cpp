// The install's own steps on real folders, without a feed: the folder lock, the swap by two renames on file systems
// without atomic exchange, and the writer that unpacks into the staging folder refusing on its own what the entry
// checks refuse before it.

#include <archive.h>
#include <archive_entry.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "framework/linux/app_folder_update.h"
#include "framework/linux/staging_writer.h"
#include "test_support/temp_dir.h"
#include "update_test_support.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;
using framework::linux_update::AppFolderPaths;

// Whether /proc/locks lists a process waiting for a lock on the file with this inode.
bool someone_waits_for_lock(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string inode_field = fmt::format(":{} ", inode);
    for (std::string line; std::getline(locks, line);) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode_field) != std::string::npos) return true;
    }
    return false;
}

class AppFolder : public ::testing::Test {
protected:
    void SetUp() override {
        write_folder(root_.path() / "app", app_folder_entries("0.2.33"));
        paths_ = framework::linux_update::app_folder_paths(root_.path() / "app" / "keel-bay-v2").value();
    }

    TempDir root_{"ostrel-app-folder"};
    AppFolderPaths paths_;
};

TEST_F(AppFolder, InstallWaitsForTheFolderLock) {
    const int held = ::open(root_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    struct stat folder {};
    ASSERT_EQ(::stat(root_.path().c_str(), &folder), 0);

    std::atomic<bool> downloading = false;
    Result<void> installed = fail("not run");
    std::thread install([&] {
        installed = framework::linux_update::install_app_folder(
            paths_,
            [&](const fs::path& download) -> Result<void> {
                downloading = true;
                write_file(download, "package");
                return {};
            },
            [](const fs::path& staging) -> Result<void> {
                write_folder(staging, app_folder_entries("0.3.0"));
                return {};
            });
    });
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!someone_waits_for_lock(folder.st_ino) && !downloading && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(downloading) << "the install went on while another held the folder's lock";
    EXPECT_TRUE(someone_waits_for_lock(folder.st_ino));
    ::close(held);
    install.join();
    ASSERT_TRUE(installed) << installed.error().full_text();
    EXPECT_EQ(read_file(paths_.installed / "resources/version.txt"), "0.3.0\n");
}

TEST_F(AppFolder, SwapByRenamesMovesTheInstalledVersionBackWhenTheSecondRenameFails) {
    const auto before = snapshot(paths_.installed);
    // No staging folder: the second rename fails after the first moved the installed version away.
    auto swapped = framework::linux_update::swap_in_by_renames(paths_, root_.path() / ".app.update-staging-missing");
    ASSERT_FALSE(swapped);
    EXPECT_NE(swapped.error().full_text().find("No such file or directory"), std::string::npos)
        << swapped.error().full_text();
    EXPECT_EQ(snapshot(paths_.installed), before);
    EXPECT_FALSE(fs::exists(paths_.previous));

    const auto staging = root_.path() / ".app.update-staging-1";
    write_folder(staging, app_folder_entries("0.3.0"));
    const auto staged = snapshot(staging);
    ASSERT_TRUE(framework::linux_update::swap_in_by_renames(paths_, staging));
    EXPECT_EQ(snapshot(paths_.installed), staged);
    EXPECT_EQ(snapshot(paths_.previous), before);
}

// The writer alone, without the entry checks in front of it: nothing lands outside its folder.
TEST_F(AppFolder, StagingWriterRefusesAbsolutePathsDotDotAndWritingThroughLinks) {
    const auto staging = root_.path() / "staging";
    fs::create_directories(staging / "inside");
    const auto outside = root_.path() / "outside";
    struct Entry {
        std::string path;
        std::optional<std::string> link_target;
    };
    const std::pair<const char*, std::vector<Entry>> cases[] = {
        {"absolute path", {{outside.string() + "/absolute", {}}}},
        {"\"..\"", {{"../outside/dotdot", {}}}},
        {"through a link", {{"link", "../outside"}, {"link/through", {}}}},
        {"through a link inside", {{"near", "inside"}, {"near/through", {}}}},
    };
    fs::create_directories(outside);
    const auto cwd = fs::current_path();
    for (const auto& [name, entries] : cases) {
        SCOPED_TRACE(name);
        bool refused = false;
        auto written = framework::linux_update::in_folder(staging, [&]() -> Result<void> {
            auto writer = framework::linux_update::make_staging_writer();
            for (const auto& item : entries) {
                archive_entry* entry = archive_entry_new();
                archive_entry_set_pathname(entry, item.path.c_str());
                if (item.link_target) {
                    archive_entry_set_filetype(entry, AE_IFLNK);
                    archive_entry_set_symlink(entry, item.link_target->c_str());
                } else {
                    archive_entry_set_filetype(entry, AE_IFREG);
                    archive_entry_set_size(entry, 1);
                }
                archive_entry_set_perm(entry, 0644);
                const int status = archive_write_header(writer.get(), entry);
                if (status == ARCHIVE_OK && !item.link_target) archive_write_data(writer.get(), "x", 1);
                if (status != ARCHIVE_OK) refused = true;
                archive_write_finish_entry(writer.get());
                archive_entry_free(entry);
            }
            archive_write_close(writer.get());
            return {};
        });
        ASSERT_TRUE(written) << written.error().full_text();
        EXPECT_TRUE(refused);
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_TRUE(fs::is_empty(staging / "inside"));
    }
    // The folder was the writing thread's own.
    EXPECT_EQ(fs::current_path(), cwd);
}

}  // namespace
}  // namespace ostrel::test
