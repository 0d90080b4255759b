// An install killed (SIGKILL) at a random moment, 50 times over download, verification, extraction and swap: the
// installed folder always holds one whole version, old or new, and the next start leaves nothing beside it. Also,
// installs by the unprivileged account (root would hide every permission problem): an installed folder its user
// cannot write fails before anything changes, read-only folders in a package never stop a later install, and a
// leftover the account cannot remove never blocks one.

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"
#include "update_test_support.h"

namespace ostrel::test {
namespace {

using namespace std::chrono_literals;

const fs::path kTestKey = FIXTURES_DIR "/update-signing/test-update-key.sec";

// Incompressible bytes, so the package is large enough for each step to take a while.
std::string noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

std::vector<PackageEntry> big_app_folder(const std::string& version) {
    auto entries = app_folder_entries(version);
    for (int i = 0; i < 4; ++i) {
        entries.push_back({fmt::format("resources/blob{}", i), PackageEntry::Kind::File, 0644,
                           noise(std::size_t{1} << 20, static_cast<std::uint32_t>(i + version.size()))});
    }
    return entries;
}

pid_t start_driver(const std::vector<std::string>& arguments, int output_fd = -1) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (output_fd >= 0) ::dup2(output_fd, STDOUT_FILENO);
        std::vector<char*> argv;
        std::string driver = UPDATE_DRIVER;
        argv.push_back(driver.data());
        std::vector<std::string> copy = arguments;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(driver.c_str(), argv.data());
        ::_exit(127);
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class CrashSafety : public ::testing::Test {
protected:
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
        for (const auto& item : fs::directory_iterator(root_.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir root_{"ostrel-update-crash", TempDir::Access::OthersMayEnter};
    fs::path installed_;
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
    std::uniform_int_distribution<std::int64_t> moment(
        0, std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    int killed_midway = 0;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(fmt::format("seed {} round {}", seed, round));
        install_old_version();
        const pid_t pid = start_driver({"install", server_->url("/updates/latest.json"), installed_ / "keel-bay-v2"});
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(pid, SIGKILL);
        if (WIFSIGNALED(wait_for(pid))) ++killed_midway;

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
    for (ssize_t count; (count = ::read(output[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(count));
    ::close(output[0]);
    wait_for(pid);
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the driver as another user";
    EXPECT_EQ(printed, fmt::format("the folder {} cannot be written by this user: Permission denied (os error 13)\n",
                                   fs::canonical(installed_).string()));
    EXPECT_EQ(snapshot(installed_), before);
    EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed"}));
}

// What a process printed on standard output and standard error.
struct Printed {
    std::string out;
    std::string err;
    int status = 0;
};

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(fd);
    return text;
}

// Runs the driver as the unprivileged account, with its warnings on standard error.
Printed run_driver_unprivileged(const std::vector<std::string>& arguments) {
    std::vector<std::string> environment = {"SPDLOG_LEVEL=warn"};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (!std::string_view(*variable).starts_with("SPDLOG_LEVEL=")) environment.emplace_back(*variable);
    }
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        std::vector<std::string> copy = {AS_UNPRIVILEGED, UPDATE_DRIVER};
        copy.insert(copy.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& argument : copy) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execve(AS_UNPRIVILEGED, argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // Standard error is read on its own thread so that neither pipe can fill up and stall the driver.
    std::string err_text;
    std::thread err_reader([&] { err_text = read_all(err[0]); });
    Printed printed{.out = read_all(out[0])};
    err_reader.join();
    printed.err = std::move(err_text);
    printed.status = wait_for(pid);
    return printed;
}

class UnprivilegedInstalls : public ::testing::Test {
protected:
    void SetUp() override {
        if (::getuid() != 0) GTEST_SKIP() << "needs root to run the driver as another user";
        const passwd* account = ::getpwnam("ostrel");
        ASSERT_NE(account, nullptr) << "the setup script creates the ostrel account";
        uid_ = account->pw_uid;
        gid_ = account->pw_gid;
        installed_ = root_.path() / "app";
        write_folder(installed_, app_folder_entries("0.2.33"));
        const auto feed = root_.path() / "feed";
        fs::create_directories(feed / "updates");
        write_package(feed / "package.tar.gz", package_entries());
        minisign_sign(kTestKey, feed / "package.tar.gz", feed / "package.tar.gz.minisig", release_comment("0.3.0"));
        server_.emplace(feed);
        const nlohmann::json entry = {{"url", server_->url("/package.tar.gz")},
                                      {"size", fs::file_size(feed / "package.tar.gz")},
                                      {"signature", read_file(feed / "package.tar.gz.minisig")}};
        const nlohmann::json manifest = {{"version", "0.3.0"},
                                         {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
        write_file(feed / "updates/latest.json", manifest.dump());
        // The account owns the folder that holds the application, as a user who installed it would.
        for (const auto& path : {root_.path(), installed_}) ASSERT_EQ(::chown(path.c_str(), uid_, gid_), 0);
        for (const auto& item : fs::recursive_directory_iterator(installed_)) {
            ASSERT_EQ(::lchown(item.path().c_str(), uid_, gid_), 0);
        }
    }

    // A version whose package holds read-only folders (its own entry too) and entries writable by anyone.
    static std::vector<PackageEntry> package_entries() {
        auto entries = app_folder_entries("0.3.0");
        entries.insert(entries.begin(), {"./", PackageEntry::Kind::Folder, 0555, ""});
        entries.push_back({"resources/sealed", PackageEntry::Kind::Folder, 0555, ""});
        entries.push_back({"resources/sealed/inner", PackageEntry::Kind::Folder, 0555, ""});
        entries.push_back({"resources/sealed/inner/data", PackageEntry::Kind::File, 0444, "kept\n"});
        entries.push_back({"resources/open.html", PackageEntry::Kind::File, 0666, "<p></p>\n"});
        return entries;
    }

    std::string install_url() { return server_->url("/updates/latest.json"); }

    [[nodiscard]] std::vector<std::string> beside_installed() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(root_.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir root_{"ostrel-update-unprivileged", TempDir::Access::OthersMayEnter};
    fs::path installed_;
    std::optional<FeedServer> server_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(UnprivilegedInstalls, ReadOnlyFoldersNeverStopALaterInstall) {
    // The driver keeps reporting 0.2.33 as running, so the same package is offered and installed each time: the
    // replaced version, with its read-only folders, must go every time.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(fmt::format("install {}", round + 1));
        const auto printed = run_driver_unprivileged({"install", install_url(), installed_ / "keel-bay-v2"});
        ASSERT_EQ(printed.out, "installed\n") << printed.err;
        EXPECT_EQ(printed.err.find("warn"), std::string::npos) << printed.err;
        EXPECT_EQ(read_file(installed_ / "resources/sealed/inner/data"), "kept\n");
        struct stat status {};
        ASSERT_EQ(::stat(installed_.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, uid_);
        EXPECT_EQ(status.st_mode & 0777, 0755U) << fmt::format("{:o}", status.st_mode);
        ASSERT_EQ(::stat((installed_ / "resources/open.html").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0644U) << fmt::format("{:o}", status.st_mode);
        ASSERT_EQ(::stat((installed_ / "resources/sealed").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0555U) << fmt::format("{:o}", status.st_mode);
    }
    ASSERT_EQ(run_driver_unprivileged({"start", installed_ / "keel-bay-v2"}).status, 0);
    EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed"}));
}

TEST_F(UnprivilegedInstalls, LeftoverTheAccountCannotRemoveNeverBlocksAnInstall) {
    // Another user's replaced version, which the account can neither remove nor replace.
    const auto previous = root_.path() / ".app.update-previous";
    write_folder(previous, app_folder_entries("0.2.1"));
    const auto staging = root_.path() / ".app.update-staging";
    write_folder(staging, app_folder_entries("0.2.2"));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(fmt::format("install {}", round + 1));
        const auto printed = run_driver_unprivileged({"install", install_url(), installed_ / "keel-bay-v2"});
        ASSERT_EQ(printed.out, "installed\n") << printed.err;
        EXPECT_NE(
            printed.err.find(fmt::format("leaving {} alone: it belongs to user 0, not to this one", previous.string())),
            std::string::npos)
            << printed.err;
        EXPECT_EQ(read_file(installed_ / "resources/version.txt"), "0.3.0\n");
    }
    ASSERT_EQ(run_driver_unprivileged({"start", installed_ / "keel-bay-v2"}).status, 0);
    EXPECT_EQ(beside_installed(),
              (std::vector<std::string>{".app.update-previous", ".app.update-staging", "app", "feed"}));
    EXPECT_EQ(read_file(previous / "resources/version.txt"), "0.2.1\n");
}

}  // namespace
}  // namespace ostrel::test
