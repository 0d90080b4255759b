// Updates that must not install: each offer is made by a loopback HTTPS feed to the whole update flow with the
// real Linux client, and each must leave the installed folder byte for byte as it was, keep the running
// application running, leave nothing beside the folder and fail with the flow's own text.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <clocale>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "framework/linux/app_folder_update.h"
#include "framework/linux/disk_space.h"
#include "shell/updater.h"
#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "update_app.h"
#include "update_test_support.h"

namespace ostrel::test {
namespace {

const fs::path kTestKey = FIXTURES_DIR "/update-signing/test-update-key.sec";

// What one case does to an otherwise valid offer of 0.3.0.
struct Offer {
    std::vector<PackageEntry> entries = app_folder_entries("0.3.0");
    std::string version = "0.3.0";
    bool legacy_signature = false;
    Compression compression = Compression::Gzip;
    std::optional<std::string> trusted_comment;  // the release comment for `version` unless given
    // Runs after the package is written and signed and the manifest filled in: may change the package or the
    // manifest.
    std::function<void(const fs::path& package, nlohmann::json& manifest)> tamper;
};

enum class Outcome { InstallFails, NoUpdate, NoUpdateWithWarning };

struct HostileCase {
    const char* name;
    Offer offer;
    Outcome outcome;
    std::string text;  // the install's error, or part of the check's warning
};

class HostileUpdates : public ::testing::Test {
protected:
    void SetUp() override {
        installed_ = root_.path() / "app";
        write_folder(installed_, app_folder_entries("0.2.33"));
        feed_dir_ = root_.path() / "feed";
        fs::create_directories(feed_dir_ / "updates");
        server_.emplace(feed_dir_);
        plain_.emplace(feed_dir_, 0, true);
    }

    // Publishes the offer and returns the feed URL.
    std::string publish(const Offer& offer) {
        const auto package = feed_dir_ / "package.tar.gz";
        write_package(package, offer.entries, offer.compression);
        const auto signature_file = feed_dir_ / "package.tar.gz.minisig";
        minisign_sign(kTestKey, package, signature_file, offer.trusted_comment.value_or(release_comment(offer.version)),
                      offer.legacy_signature);
        const std::string signature = read_file(signature_file);
        const nlohmann::json entry = {
            {"url", server_->url("/package.tar.gz")}, {"size", fs::file_size(package)}, {"signature", signature}};
        nlohmann::json manifest = {{"version", offer.version},
                                   {"notes", "Hostile notes"},
                                   {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
        if (offer.tamper) offer.tamper(package, manifest);
        write_file(feed_dir_ / "updates/latest.json", manifest.dump());
        return server_->url("/updates/latest.json");
    }

    [[nodiscard]] std::vector<std::string> beside_installed() const {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(root_.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir root_{"ostrel-hostile-update"};
    fs::path installed_;
    fs::path feed_dir_;
    std::optional<FeedServer> server_;
    std::optional<FeedServer> plain_;  // the same folder over plain HTTP
};

void for_all_platforms(nlohmann::json& manifest, const std::function<void(nlohmann::json&)>& change) {
    for (auto& [platform, entry] : manifest["platforms"].items()) change(entry);
}

void set_signature(nlohmann::json& manifest, const std::string& signature) {
    for_all_platforms(manifest, [&](nlohmann::json& entry) { entry["signature"] = signature; });
}

std::string signature_in(const nlohmann::json& manifest) {
    return manifest["platforms"]["linux-x86_64"]["signature"].get<std::string>();
}

std::vector<PackageEntry> with(std::vector<PackageEntry> entries, PackageEntry extra) {
    entries.push_back(std::move(extra));
    return entries;
}

TEST_F(HostileUpdates, EachLeavesTheInstalledVersionAsItWas) {
    using Kind = PackageEntry::Kind;
    const auto [other_key, other_public] = minisign_key_pair(root_.path());
    (void)other_public;
    const auto flip_byte = [](const fs::path& package, nlohmann::json&) {
        std::string bytes = read_file(package);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        write_file(package, bytes);
    };
    const std::string failed = "update 0.3.0 failed to install: ";

    const HostileCase cases[] = {
        {"unsigned",
         {.tamper = [](const fs::path&, nlohmann::json& m) { set_signature(m, ""); }},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the package has no signature"},
        {"signed with another key",
         {.tamper =
              [&](const fs::path& package, nlohmann::json& m) {
                  minisign_sign(other_key, package, package.string() + ".other", release_comment("0.3.0"));
                  set_signature(m, read_file(package.string() + ".other"));
              }},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the package is signed with another key"},
        {"tampered package",
         {.tamper = flip_byte},
         Outcome::InstallFails,
         failed + "the package's signature does not match its content"},
        {"tampered package, legacy signature",
         {.legacy_signature = true, .tamper = flip_byte},
         Outcome::InstallFails,
         failed + "the package's signature does not match its content"},
        {"tampered trusted comment",
         {.tamper =
              [](const fs::path&, nlohmann::json& m) {
                  auto signature = signature_in(m);
                  signature.insert(signature.find("\ntrusted comment: ") + 18, "0.4.0 ");
                  set_signature(m, signature);
              }},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the signature's trusted comment does not match its global signature"},
        // An old signed package offered as a newer version: the signature names the version it was made for.
        {"older signed package offered as newer",
         {.entries = app_folder_entries("0.2.10"), .trusted_comment = release_comment("0.2.10")},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the package's signature is for version 0.2.10, not for the offered 0.3.0"},
        {"signature naming no version",
         {.trusted_comment = "timestamp:1765584000 file:package.tar.gz"},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the signature's trusted comment names no version"},
        {"signature naming two versions",
         {.trusted_comment = "version:0.3.0 version:0.2.10"},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the signature's trusted comment names more than one version"},
        {"version as a prefix of the signed one",
         {.trusted_comment = release_comment("0.3.0-rc.1")},
         Outcome::NoUpdateWithWarning,
         "the offer of 0.3.0: the package's signature is for version 0.3.0-rc.1, not for the offered 0.3.0"},
        {"signature of another file",
         {.tamper =
              [&](const fs::path& package, nlohmann::json& m) {
                  const auto other = package.parent_path() / "other.tar.gz";
                  write_package(other, app_folder_entries("9.9.9"));
                  minisign_sign(kTestKey, other, other.string() + ".minisig", release_comment("0.3.0"));
                  set_signature(m, read_file(other.string() + ".minisig"));
              }},
         Outcome::InstallFails,
         failed + "the package's signature does not match its content"},
        {"truncated download",
         {.tamper =
              [&](const fs::path&, nlohmann::json& m) {
                  for_all_platforms(m, [&](nlohmann::json& e) { e["url"] = server_->url("/truncate/package.tar.gz"); });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: error sending request for url"},
        {"shorter than announced",
         {.tamper =
              [](const fs::path& package, nlohmann::json& m) {
                  const auto size = fs::file_size(package);
                  for_all_platforms(m, [&](nlohmann::json& e) { e["size"] = size + 1; });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: the package download ended after"},
        {"larger than announced",
         {.tamper =
              [](const fs::path& package, nlohmann::json& m) {
                  const auto size = fs::file_size(package);
                  for_all_platforms(m, [&](nlohmann::json& e) { e["size"] = size - 1; });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: the package is larger than the announced"},
        {"\"..\" in a path",
         {.entries = with(app_folder_entries("0.3.0"), {"resources/../../evil", Kind::File, 0644, "x"})},
         Outcome::InstallFails,
         failed + "package entry \"resources/../../evil\": a \"..\" in its path"},
        {"absolute path",
         {.entries = with(app_folder_entries("0.3.0"), {"/tmp/ostrel-evil", Kind::File, 0644, "x"})},
         Outcome::InstallFails,
         failed + "package entry \"/tmp/ostrel-evil\": an absolute path"},
        {"link escaping the folder",
         {.entries = with(app_folder_entries("0.3.0"), {"resources/up", Kind::SymbolicLink, 0777, "../../.."})},
         Outcome::InstallFails,
         failed + "package entry \"resources/up\": a symbolic link that leads outside the application folder"},
        {"link to an absolute path",
         {.entries = with(app_folder_entries("0.3.0"), {"resources/etc", Kind::SymbolicLink, 0777, "/etc"})},
         Outcome::InstallFails,
         failed + "package entry \"resources/etc\": a symbolic link to an absolute path"},
        // Links judged by what they resolve to in the staged tree: each is harmless on its own text.
        {"link chain escaping the folder",
         {.entries = with(with(app_folder_entries("0.3.0"), {"resources/up", Kind::SymbolicLink, 0777, ".."}),
                          {"resources/esc", Kind::SymbolicLink, 0777, "up/.."})},
         Outcome::InstallFails,
         failed + "package entry \"resources/esc\": a symbolic link that leads outside the application folder"},
        {"link chain escaping the folder, entries the other way round",
         {.entries = with(with(app_folder_entries("0.3.0"), {"resources/esc", Kind::SymbolicLink, 0777, "up/.."}),
                          {"resources/up", Kind::SymbolicLink, 0777, ".."})},
         Outcome::InstallFails,
         failed + "package entry \"resources/esc\": a symbolic link that leads outside the application folder"},
        {"link chain through a link in a folder",
         {.entries =
              with(with(app_folder_entries("0.3.0"), {"resources/frontend/back", Kind::SymbolicLink, 0777, ".."}),
                   {"resources/esc", Kind::SymbolicLink, 0777, "frontend/back/../.."})},
         Outcome::InstallFails,
         failed + "package entry \"resources/esc\": a symbolic link that leads outside the application folder"},
        {"link loop",
         {.entries = with(with(app_folder_entries("0.3.0"), {"resources/a", Kind::SymbolicLink, 0777, "b/x"}),
                          {"resources/b", Kind::SymbolicLink, 0777, "a/y"})},
         Outcome::InstallFails,
         failed + "package entry \"resources/"},
        // A file written through the chain would land beside the installed folder: the writer refuses it.
        {"file written through a link chain",
         {.entries = with(with(with(app_folder_entries("0.3.0"), {"resources/up", Kind::SymbolicLink, 0777, ".."}),
                               {"resources/esc", Kind::SymbolicLink, 0777, "up/.."}),
                          {"resources/esc/evil", Kind::File, 0644, "x"})},
         Outcome::InstallFails,
         failed + "package entry \"resources/esc/evil\": "},
        {"hard link",
         {.entries = with(app_folder_entries("0.3.0"), {"resources/copy", Kind::HardLink, 0644, "keel-bay-v2"})},
         Outcome::InstallFails,
         failed + "package entry \"resources/copy\": a hard link"},
        {"device file",
         {.entries = with(app_folder_entries("0.3.0"), {"resources/null", Kind::CharacterDevice, 0666, ""})},
         Outcome::InstallFails,
         failed + "package entry \"resources/null\": not a file, folder or symbolic link"},
        {"set-user-ID bit",
         {.entries = with(app_folder_entries("0.3.0"), {"resources/tool", Kind::File, 04755, "x"})},
         Outcome::InstallFails,
         failed + "package entry \"resources/tool\": a set-user-ID or set-group-ID bit"},
        {"no executable",
         {.entries = {{"resources", Kind::Folder, 0755, ""}}},
         Outcome::InstallFails,
         failed + "the package holds no executable \"keel-bay-v2\""},
        {"executable without its execute bit",
         {.entries =
              [] {
                  auto entries = app_folder_entries("0.3.0");
                  entries.front().mode = 0644;
                  return entries;
              }()},
         Outcome::InstallFails,
         failed + "the package holds no executable \"keel-bay-v2\""},
        {"bzip2, a compression packages may not use",
         {.compression = Compression::Bzip2},
         Outcome::InstallFails,
         failed + "the package is not an archive: "},
        // Decompression bombs: a few KB that would unpack to a GiB.
        {"one entry of a GiB of zeros",
         {.entries =
              with(app_folder_entries("0.3.0"), {"resources/zeros", Kind::File, 0644, "", std::uint64_t{1} << 30}),
          .compression = Compression::Zstd},
         Outcome::InstallFails,
         failed +
             "package entry \"resources/zeros\": the package unpacks to more than 67108864 bytes, 32 times its size"},
        {"a thousand entries of a MiB of zeros",
         {.entries =
              [] {
                  auto entries = app_folder_entries("0.3.0");
                  for (int i = 0; i < 1024; ++i) {
                      entries.push_back(
                          {fmt::format("resources/z{:04}", i), Kind::File, 0644, "", std::uint64_t{1} << 20});
                  }
                  return entries;
              }(),
          .compression = Compression::Zstd},
         Outcome::InstallFails,
         failed +
             "package entry \"resources/z0063\": the package unpacks to more than 67108864 bytes, 32 times its size"},
        // Every entry costs a block, however little it holds: a small package of empty files cannot fill the disk's
        // inode table either.
        {"seventeen thousand empty files",
         {.entries =
              [] {
                  auto entries = app_folder_entries("0.3.0");
                  for (int i = 0; i < 17'000; ++i) {
                      entries.push_back({fmt::format("resources/e{:05}", i), Kind::File, 0644, ""});
                  }
                  return entries;
              }(),
          .compression = Compression::Zstd},
         Outcome::InstallFails,
         failed +
             "package entry \"resources/e16377\": the package unpacks to more than 67108864 bytes, 32 times its size"},
        // The announced size is not signed: one no disk can hold is refused before anything is fetched.
        {"announced size of a petabyte",
         {.tamper =
              [](const fs::path&, nlohmann::json& m) {
                  for_all_platforms(m, [](nlohmann::json& e) { e["size"] = std::uint64_t{1'000'000'000'000'000}; });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: the announced size of 1000000000000000 bytes would leave less than 256 MiB "
                  "free on the disk of "},
        {"plain-http package URL",
         {.tamper =
              [&](const fs::path&, nlohmann::json& m) {
                  for_all_platforms(m, [&](nlohmann::json& e) {
                      e["url"] = fmt::format("http://127.0.0.1:{}/package.tar.gz", server_->port());
                  });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: only https URLs are allowed"},
        // The plain-http server really serves the package: following the redirect would install it.
        {"redirect to http",
         {.tamper =
              [&](const fs::path&, nlohmann::json& m) {
                  for_all_platforms(m, [&](nlohmann::json& e) {
                      e["url"] = server_->url("/redirect?to=" + plain_->url("/package.tar.gz"));
                  });
              }},
         Outcome::InstallFails,
         failed + fmt::format("downloading the package: {} redirected to a URL that is not https: \"{}\"",
                              server_->url("/redirect?to=" + plain_->url("/package.tar.gz")),
                              plain_->url("/package.tar.gz"))},
        {"downgrade", {.entries = app_folder_entries("0.2.32"), .version = "0.2.32"}, Outcome::NoUpdate, ""},
        {"same version", {.entries = app_folder_entries("0.2.33"), .version = "0.2.33"}, Outcome::NoUpdate, ""},
        {"same version with build metadata", {.version = "0.2.33+rebuilt"}, Outcome::NoUpdate, ""},
        {"pre-release of the running version", {.version = "0.2.33-rc.1"}, Outcome::NoUpdate, ""},
        {"malformed manifest",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["platforms"] = "everywhere"; }},
         Outcome::NoUpdateWithWarning,
         "the manifest \"platforms\" is not an object"},
        // The manifest is read as it streams and the transfer ends at the cap: it is never held whole.
        {"manifest of 16 MiB",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["notes"] = std::string(std::size_t{16} << 20, 'x'); }},
         Outcome::NoUpdateWithWarning,
         "/updates/latest.json answered more than 1048576 bytes"},
        {"version that is not semantic",
         {.version = "1.0"},
         Outcome::NoUpdateWithWarning,
         "the manifest's version \"1.0\" is not a semantic version"},
    };

    const std::string before = snapshot(installed_);
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        const auto feed = publish(hostile.offer);
        LogCapture logs({"keel_bay_v2::updater"});
        UpdateApp app(feed, installed_ / "keel-bay-v2");

        auto status = app.runtime().block_on(check_for_update(app.app()));
        ASSERT_TRUE(status) << status.error().full_text();
        EXPECT_EQ(status->current, "0.2.33");
        auto installed = app.runtime().block_on(install_update_flow(app.app()));
        ASSERT_FALSE(installed);
        const auto& error = installed.error().plain_text();
        switch (hostile.outcome) {
            case Outcome::InstallFails:
                EXPECT_TRUE(status->available);
                EXPECT_EQ(status->version, "0.3.0");
                EXPECT_TRUE(error.starts_with(hostile.text)) << error;
                break;
            case Outcome::NoUpdate:
                EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
                EXPECT_EQ(error, "no update available");
                EXPECT_TRUE(logs.lines().empty());
                break;
            case Outcome::NoUpdateWithWarning: {
                EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
                EXPECT_TRUE(error.starts_with("could not reach the update feed: ")) << error;
                EXPECT_NE(error.find(hostile.text), std::string::npos) << error;
                const auto lines = logs.lines();
                ASSERT_FALSE(lines.empty());
                EXPECT_TRUE(lines.front().starts_with("warning update check failed (treated as no-update): "))
                    << lines.front();
                break;
            }
        }
        EXPECT_EQ(snapshot(installed_), before);
        EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed", "other.key", "other.pub"}));
        EXPECT_TRUE(app.running()) << "the application must keep running";
    }
}

TEST_F(HostileUpdates, FeedAnsweringAnErrorIsNoUpdateWithAWarning) {
    const std::pair<std::string, std::string> cases[] = {
        {"/status/500?/updates/latest.json", "answered HTTP 500"},
        // A body without end is cut off at the manifest's cap, not read until memory runs out.
        {"/endless", "answered more than 1048576 bytes"},
    };
    for (const auto& [path, said] : cases) {
        SCOPED_TRACE(path);
        LogCapture logs({"keel_bay_v2::updater"});
        UpdateApp app(server_->url(path), installed_ / "keel-bay-v2");
        auto status = app.runtime().block_on(check_for_update(app.app()));
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
        EXPECT_TRUE(logs.contains(
            fmt::format("warning update check failed (treated as no-update): {} {}", server_->url(path), said)))
            << fmt::format("{}", fmt::join(logs.lines(), "\n"));
        auto installed = app.runtime().block_on(install_update_flow(app.app()));
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().plain_text().starts_with("could not reach the update feed: "))
            << installed.error().plain_text();
    }
}

// A file system of its own, small enough to fill: tmpfs, mounted in the test's own mount namespace.
class SmallDisk {
public:
    SmallDisk(const fs::path& path, std::uint64_t size) : path_(path) {
        fs::create_directories(path);
        const auto options = fmt::format("size={}", size);
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] std::uint64_t free() const { return framework::linux_update::free_bytes(path_).value(); }

private:
    fs::path path_;
    bool mounted_ = false;
};

// Incompressible bytes, so that a package weighs what it unpacks to.
std::string noise(std::size_t size) {
    std::mt19937 random(7);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Neither the announced size, nor a download while something else fills the disk, nor the unpacking may leave the
// disk with less than the margin free.
TEST_F(HostileUpdates, NeverTakesTheDiskBelowTheMargin) {
    using framework::linux_update::kFreeSpaceMargin;
    const auto disk_path = root_.path() / "disk";
    SmallDisk disk(disk_path, kFreeSpaceMargin + (std::uint64_t{24} << 20));
    if (!disk.mounted()) GTEST_SKIP() << "needs a mount namespace of its own (run under with-test-ca as root)";
    const auto installed = disk_path / "app";
    write_folder(installed, app_folder_entries("0.2.33"));
    const auto before = snapshot(installed);
    const auto beside = [&] {
        std::vector<std::string> names;
        for (const auto& item : fs::directory_iterator(disk_path)) names.push_back(item.path().filename());
        return names;
    };
    const auto install = [&](const std::string& feed) {
        UpdateApp app(feed, installed / "keel-bay-v2");
        auto result = app.runtime().block_on(install_update_flow(app.app()));
        EXPECT_TRUE(app.running());
        return result;
    };
    const std::string failed = "update 0.3.0 failed to install: ";
    const auto margin_text = fmt::format("would leave less than 256 MiB free on the disk of {}", disk_path.string());

    {
        SCOPED_TRACE("announced as almost all the free space");
        const auto announced = disk.free() - (std::uint64_t{1} << 20);
        const auto feed = publish({.tamper = [&](const fs::path&, nlohmann::json& m) {
            for_all_platforms(m, [&](nlohmann::json& e) { e["size"] = announced; });
        }});
        auto result = install(feed);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().plain_text().starts_with(
            failed + fmt::format("downloading the package: the announced size of {} bytes {}", announced, margin_text)))
            << result.error().plain_text();
    }
    {
        SCOPED_TRACE("something else fills the disk during the download");
        const auto feed = publish(
            {.entries = with(app_folder_entries("0.3.0"),
                             {"resources/blob", PackageEntry::Kind::File, 0644, noise(std::size_t{16} << 20)}),
             .tamper = [&](const fs::path&, nlohmann::json& m) {
                 for_all_platforms(m, [&](nlohmann::json& e) { e["url"] = server_->url("/gate/package.tar.gz"); });
             }});
        auto running = std::async(std::launch::async, [&] { return install(feed); });
        const auto download = disk_path / ".app.update-package";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code error;
        // The first MiB is in when the gate holds the rest back.
        const auto first_mib_in = [&] {
            const auto size = fs::file_size(download, error);
            return !error && size >= (std::uint64_t{1} << 20);
        };
        while (!first_mib_in() && running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline) {
        }
        if (!first_mib_in()) {
            write_file(feed_dir_ / "gate-open", "");  // lets the install end, whatever it does
            FAIL() << "the download did not start";
        }
        const auto filler = disk_path / "filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(disk.free() - kFreeSpaceMargin - (512 << 10))), 0);
        ::close(fd);
        write_file(feed_dir_ / "gate-open", "");
        auto result = running.get();
        fs::remove(feed_dir_ / "gate-open");
        fs::remove(filler);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().plain_text().starts_with(failed + "downloading the package: stopped after "))
            << result.error().plain_text();
        EXPECT_NE(result.error().plain_text().find(
                      fmt::format("the disk of {} would have less than 256 MiB free", disk_path.string())),
                  std::string::npos)
            << result.error().plain_text();
    }
    {
        SCOPED_TRACE("unpacks to more than the disk can spare");
        const auto feed =
            publish({.entries = with(app_folder_entries("0.3.0"),
                                     {"resources/zeros", PackageEntry::Kind::File, 0644, "", std::uint64_t{48} << 20}),
                     .compression = Compression::Zstd});
        auto result = install(feed);
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().plain_text().starts_with(
            failed + "package entry \"resources/zeros\": the package unpacks to more than "))
            << result.error().plain_text();
        EXPECT_TRUE(result.error().plain_text().ends_with(", which " + margin_text)) << result.error().plain_text();
    }
    EXPECT_EQ(snapshot(installed), before);
    EXPECT_EQ(beside(), std::vector<std::string>{"app"});
}

// A feed that drips a byte a second ends the check and the install (in about a minute) instead of holding them.
TEST_F(HostileUpdates, StalledTransfersEndTheCheckAndTheInstall) {
    publish({.tamper = [&](const fs::path&, nlohmann::json& m) {
        for_all_platforms(m, [&](nlohmann::json& e) { e["url"] = server_->url("/drip/package.tar.gz"); });
    }});
    LogCapture logs({"keel_bay_v2::updater"});
    auto check = std::async(std::launch::async, [&] {
        UpdateApp app(server_->url("/drip/updates/latest.json"), installed_ / "keel-bay-v2");
        return app.runtime().block_on(check_for_update(app.app()));
    });
    auto install = std::async(std::launch::async, [&] {
        UpdateApp app(server_->url("/updates/latest.json"), installed_ / "keel-bay-v2");
        return app.runtime().block_on(install_update_flow(app.app()));
    });
    const auto status = check.get();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
    EXPECT_TRUE(logs.contains(fmt::format(
        "warning update check failed (treated as no-update): error sending request for url ({}): Operation too slow. "
        "Less than 1024 bytes/sec transferred the last 60 seconds",
        server_->url("/drip/updates/latest.json"))))
        << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    const auto installed = install.get();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().plain_text(),
              fmt::format("update 0.3.0 failed to install: downloading the package: error sending request for url "
                          "({}): Operation too slow. Less than 1024 bytes/sec transferred the last 60 seconds",
                          server_->url("/drip/package.tar.gz")));
}

// Two installs at once (two clicks, the prompt and the web UI): the second answers at once that one is under way,
// and the first alone downloads, swaps and restarts.
TEST_F(HostileUpdates, ASecondInstallAnswersAtOnceThatOneIsUnderWay) {
    Offer offer{.entries = with(app_folder_entries("0.3.0"),
                                {"resources/blob", PackageEntry::Kind::File, 0644, noise(std::size_t{2} << 20)})};
    offer.tamper = [&](const fs::path&, nlohmann::json& m) {
        for_all_platforms(m, [&](nlohmann::json& e) { e["url"] = server_->url("/gate/package.tar.gz"); });
    };
    const auto feed = publish(offer);
    LogCapture logs({"keel_bay_v2::updater"});
    UpdateApp app(feed, installed_ / "keel-bay-v2");
    auto first = std::async(std::launch::async, [&] { return app.runtime().block_on(install_update_flow(app.app())); });
    // The first is downloading: its package stops after a MiB until the gate opens.
    ASSERT_TRUE(logs.wait_for("info installing update 0.3.0", std::chrono::seconds(120)));
    const std::string before = snapshot(installed_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto second = app.runtime().block_on(install_update_flow(app.app()));
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().plain_text(), "an update is already being installed");
    }
    EXPECT_EQ(snapshot(installed_), before);
    write_file(feed_dir_ / "gate-open", "");
    const auto installed = first.get();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().plain_text(), "update 0.3.0 installed but the application could not restart");
    EXPECT_EQ(app.wait_for_exit(), framework::kRestartExitCode);
    EXPECT_EQ(read_file(installed_ / "resources/version.txt"), "0.3.0\n");
    EXPECT_EQ(logs.count("info installing update 0.3.0"), 1U) << fmt::format("{}", fmt::join(logs.lines(), "\n"));
}

// The harness itself, and what an honest package may be: the same feed installs it, in either signature form, with
// each compression a package may use, with names that are not ASCII (under the C locale) and with modes that the
// install tightens.
TEST_F(HostileUpdates, HonestPackageInstallsAndRestarts) {
    using Kind = PackageEntry::Kind;
    std::setlocale(LC_ALL, "C");
    const auto app_with = [](std::vector<PackageEntry> extra) {
        auto entries = app_folder_entries("0.3.0");
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    struct Case {
        const char* name;
        Offer offer;
        std::vector<PackageEntry> expected;  // the installed folder; the offer's entries when empty
    };
    const Case cases[] = {
        {"prehashed signature", {}, {}},
        {"legacy signature", {.legacy_signature = true}, {}},
        {"xz", {.compression = Compression::Xz}, {}},
        {"zstd", {.compression = Compression::Zstd}, {}},
        {"no compression", {.compression = Compression::None}, {}},
        {"a name that is not ASCII",
         {.entries = app_with({{"resources/frontend/caf\u00e9.html", Kind::File, 0644, "<p>caf\u00e9</p>\n"}})},
         {}},
        {"world-writable entries lose their group and other write bits",
         {.entries = app_with({{"./", Kind::Folder, 0777, ""},
                               {"resources/open", Kind::Folder, 0777, ""},
                               {"resources/open/tool", Kind::File, 0777, "#!/bin/sh\n"},
                               {"resources/open/page.html", Kind::File, 0666, "<p></p>\n"}})},
         app_with({{"resources/open", Kind::Folder, 0755, ""},
                   {"resources/open/tool", Kind::File, 0755, "#!/bin/sh\n"},
                   {"resources/open/page.html", Kind::File, 0644, "<p></p>\n"}})},
        // Another platform's entry, however broken, is no concern of this build.
        {"another platform's entry without a size",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["platforms"]["linux-aarch64"].erase("size"); }},
         {}},
        {"another platform's size as a text",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["platforms"]["linux-aarch64"]["size"] = "5"; }},
         {}},
        {"another platform's entry null",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["platforms"]["linux-aarch64"] = nullptr; }},
         {}},
        {"another platform's entry without a URL",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["platforms"]["linux-aarch64"].erase("url"); }},
         {}},
        {"read-only folders",
         {.entries = app_with(
              {{"resources/sealed", Kind::Folder, 0555, ""}, {"resources/sealed/data", Kind::File, 0444, "kept\n"}})},
         {}},
    };
    for (const auto& [name, offer, expected_entries] : cases) {
        SCOPED_TRACE(name);
        if (fs::exists(installed_)) ASSERT_TRUE(framework::linux_update::remove_tree(installed_));
        write_folder(installed_, app_folder_entries("0.2.33"));
        const auto feed = publish(offer);
        UpdateApp app(feed, installed_ / "keel-bay-v2");
        auto installed = app.runtime().block_on(install_update_flow(app.app()));
        ASSERT_FALSE(installed);  // the headless backend records the restart instead of replacing the process
        EXPECT_EQ(installed.error().plain_text(), "update 0.3.0 installed but the application could not restart");
        EXPECT_EQ(app.wait_for_exit(), framework::kRestartExitCode);
        EXPECT_EQ(read_file(installed_ / "resources/version.txt"), "0.3.0\n");
        EXPECT_EQ(snapshot(installed_), [&] {
            const auto expected = root_.path() / "expected";
            write_folder(expected, expected_entries.empty() ? offer.entries : expected_entries);
            auto text = snapshot(expected);
            EXPECT_TRUE(framework::linux_update::remove_tree(expected));
            return text;
        }());
        struct stat folder {};
        ASSERT_EQ(::stat(installed_.c_str(), &folder), 0);
        EXPECT_EQ(folder.st_mode & 0722, 0700) << fmt::format("{:o}", folder.st_mode);
        // The replaced version waits beside the folder until the new one starts.
        EXPECT_TRUE(fs::exists(root_.path() / ".app.update-previous/resources/version.txt"));
        framework::linux_update::update_client_facility().clean_up_after_start(installed_ / "keel-bay-v2");
        EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed"}));
    }
}

}  // namespace
}  // namespace ostrel::test
