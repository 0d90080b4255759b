// An install killed (SIGKILL) at a random moment, 50 times over download, verification, extraction and swap: the
// installed folder always holds one whole version, old or new, and the next start leaves nothing beside it. Also:
// an installed folder its user cannot write fails before anything changes.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"
#include "update_test_support.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

// Secret key of the test signing pair; SetUp signs the feed's package with it.
const fs::path kTestKey = FIXTURES_DIR "/update-signing/test-update-key.sec";

// Incompressible bytes, so the package is large enough for each step to take a while.
std::string noise(std::size_t size, std::uint32_t seed) {
    // Fixed seed, so the same size and seed always give the same bytes; SetUp's expected snapshots
    // and install_old_version rely on building identical folders more than once.
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    // Only the low eight bits of each 32-bit draw are kept.
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Four 1 MiB blobs on top of the plain folder; seeds are i plus the version's length, so "0.3.0"
// (5 chars) gets seeds 5 to 8 and "0.2.33" (6 chars) gets 6 to 9.
std::vector<PackageEntry> big_app_folder(const std::string& version) {
    auto entries = app_folder_entries(version);
    for (int i = 0; i < 4; ++i) {
        entries.push_back({fmt::format("resources/blob{}", i), PackageEntry::Kind::File, 0644,
                           noise(std::size_t{1} << 20, static_cast<std::uint32_t>(i + version.size()))});
    }
    return entries;
}

// Forks and runs UPDATE_DRIVER with the given arguments, stdout sent to output_fd when one is
// given, and returns the child's pid without waiting; a failed execv exits with 127.
pid_t start_driver(const std::vector<std::string>& arguments, int output_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (output_fd >= 0) ::dup2(output_fd, STDOUT_FILENO);
        std::vector<char*> argv;
        std::string driver = UPDATE_DRIVER;
        argv.push_back(driver.data());
        // execv wants writable char pointers, so the child works on its own copy of the strings.
        std::vector<std::string> copy = arguments;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(driver.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

// Returns the raw waitpid status: 0 means a normal exit with code 0, and WIFSIGNALED tells a
// killed child apart.
int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class CrashSafety : public ::testing::Test {
protected:
    // Publishes a signed 0.3.0 package with one manifest entry shared by both Linux architectures,
    // then records snapshots of the old and new folders built in a scratch folder that is removed
    // again, so only app and feed remain in the root.
    void SetUp() override {
        installed_ = root_.path() / "app";
        const auto feed = root_.path() / "feed";
        fs::create_directories(feed / "updates");
        write_package(feed / "package.tar.gz", big_app_folder("0.3.0"));
        minisign_sign(kTestKey, feed / "package.tar.gz", feed / "package.tar.gz.minisig", release_comment("0.3.0"));
        server_.emplace(feed);
        const nlohmann::json entry = {{"url", server_->url("/package.tar.gz")},
                                      {"size", fs::file_size(feed / "package.tar.gz")},
                                      {"signature", read_file(feed / "package.tar.gz.minisig")}};
        const nlohmann::json manifest = {{"version", "0.3.0"},
                                         {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
        write_file(feed / "updates/latest.json", manifest.dump());

        const auto expected = root_.path() / "expected";
        write_folder(expected / "old", big_app_folder("0.2.33"));
        write_folder(expected / "new", big_app_folder("0.3.0"));
        old_ = snapshot(expected / "old");
        new_ = snapshot(expected / "new");
        fs::remove_all(expected);
    }

    void install_old_version() {
        fs::remove_all(installed_);
        write_folder(installed_, big_app_folder("0.2.33"));
    }

    [[nodiscard]] std::vector<std::string> beside_installed() const {
        std::vector<std::string> names;
        // Lists everything in the root, so any temporary an install leaves beside app shows up in
        // the comparison.
        for (const auto& item : fs::directory_iterator(root_.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // The second test runs the driver as another account, which has to enter the root to reach
    // app.
    TempDir root_{"ostrel-update-crash", TempDir::Access::OthersMayEnter};
    fs::path installed_;
    // Optional so the server starts in SetUp, after the feed folder exists.
    std::optional<FeedServer> server_;
    std::string old_;
    std::string new_;
};

TEST_F(CrashSafety, KilledInstallLeavesOneWholeVersionAndTheNextStartCleansUp) {
    // How long a whole install takes here (the quickest of three, the first being cold); the kills are spread
    // over it.
    auto whole = std::chrono::steady_clock::duration::max();
    for (int warm_up = 0; warm_up < 3; ++warm_up) {
        install_old_version();
        const auto begun = std::chrono::steady_clock::now();
        ASSERT_EQ(wait_for(start_driver({"install", server_->url("/updates/latest.json"), installed_ / "keel-bay-v2"})),
                  0);
        whole = std::min(whole, std::chrono::steady_clock::now() - begun);
        ASSERT_EQ(snapshot(installed_), new_);
    }
    const auto seed = static_cast<std::uint32_t>(std::random_device{}());
    std::mt19937 random(seed);
    // Kill moments are drawn uniformly from 0 to the warm install time in microseconds, both ends
    // included.
    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    int killed_midway = 0;
    for (int round = 0; round < 50; ++round) {
        // The seed goes into each failure message so a run can be replayed.
        SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
        install_old_version();
        const pid_t pid = start_driver({"install", server_->url("/updates/latest.json"), installed_ / "keel-bay-v2"});
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(pid, SIGKILL);
        // A driver that finished before the signal arrived is not counted as killed midway.
        if (WIFSIGNALED(wait_for(pid))) ++killed_midway;

        // The next start must succeed and tidy whatever the killed install left behind.
        ASSERT_EQ(wait_for(start_driver({"start", installed_ / "keel-bay-v2"})), 0);
        const auto now = snapshot(installed_);
        ASSERT_TRUE(now == old_ || now == new_) << now;
        EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed"}));
    }
    // Most kills must land inside an install, or the test tests nothing.
    EXPECT_GE(killed_midway, 25);
    RecordProperty("killed_midway", killed_midway);
}

TEST_F(CrashSafety, FolderTheUserCannotWriteFailsBeforeAnythingChanges) {
    install_old_version();
    // The folder belongs to root; the driver runs as the unprivileged account.
    ::chmod(installed_.c_str(), 0755);
    const auto before = snapshot(installed_);
    int output[2];
    ASSERT_EQ(::pipe(output), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(output[1], STDOUT_FILENO);
        const std::string url = server_->url("/updates/latest.json");
        const std::string executable = installed_ / "keel-bay-v2";
        ::execl(AS_UNPRIVILEGED, AS_UNPRIVILEGED, UPDATE_DRIVER, "install", url.c_str(), executable.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(output[1]);
    std::string printed;
    char buffer[512];
    // Reads until end of file, which comes once the child exits, because the parent has already
    // closed its own write end.
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(count));
    ::close(output[0]);
    wait_for(pid);
    // The skip comes only after the child is reaped; without root the driver cannot be run as
    // another account, so its text is not checked.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the driver as another user";
    // The folder is named by its canonical path; os error 13 is EACCES.
    EXPECT_EQ(printed, fmt::format("the folder {} cannot be written by this user: Permission denied (os error 13)\n",
                                   fs::canonical(installed_).string()));
    EXPECT_EQ(snapshot(installed_), before);
    EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed"}));
}

}  // namespace
}  // namespace ostrel::test
