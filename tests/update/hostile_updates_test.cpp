// Updates that must not install: each offer is made by a loopback HTTPS feed to the whole update flow with the
// real Linux client, and each must leave the installed folder byte for byte as it was, keep the running
// application running, leave nothing beside the folder and fail with the flow's own text.

#include <functional>

#include <gtest/gtest.h>

#include "test_support/log_capture.h"
#include "test_support/temp_dir.h"
#include "update_app.h"
#include "update_test_support.h"
#include "updater.h"

namespace ostrel::test {
namespace {

// Secret key of the test signing pair; publish signs every package with it unless a case re-signs.
const fs::path kTestKey = FIXTURES_DIR "/update-signing/test-update-key.sec";

// What one case does to an otherwise valid offer of 0.3.0.
struct Offer {
    // The defaults make an honest offer: the 0.3.0 folder, version 0.3.0, the prehashed signature
    // form and no tampering.
    std::vector<PackageEntry> entries = app_folder_entries("0.3.0");
    std::string version = "0.3.0";
    bool legacy_signature = false;
    // Runs after the package is written and signed and the manifest filled in: may change the package or the
    // manifest.
    std::function<void(const fs::path& package, nlohmann::json& manifest)> tamper;
};

// InstallFails: the check offers 0.3.0 and the install fails with the case's text as prefix;
// NoUpdate: nothing is offered and nothing is logged; NoUpdateWithWarning: nothing is offered, the
// install's error contains the text and a warning is logged.
enum class Outcome { InstallFails, NoUpdate, NoUpdateWithWarning };

struct HostileCase {
    const char* name;
    Offer offer;
    Outcome outcome;
    std::string text;  // the install's error, or part of the check's warning
};

class HostileUpdates : public ::testing::Test {
protected:
    // Installs 0.2.33 as app and serves the still empty feed folder; publish fills it for each
    // case.
    void SetUp() override {
        installed_ = root_.path() / "app";
        write_folder(installed_, app_folder_entries("0.2.33"));
        feed_dir_ = root_.path() / "feed";
        fs::create_directories(feed_dir_ / "updates");
        server_.emplace(feed_dir_);
    }

    // Publishes the offer and returns the feed URL.
    std::string publish(const Offer& offer) {
        // Each call rewrites the same package, signature and manifest files, so a case replaces
        // the previous case's offer.
        const auto package = feed_dir_ / "package.tar.gz";
        write_package(package, offer.entries);
        const auto signature_file = feed_dir_ / "package.tar.gz.minisig";
        // legacy_signature picks the older signature form, which the client must verify too.
        minisign_sign(kTestKey, package, signature_file, offer.legacy_signature);
        const std::string signature = read_file(signature_file);
        const nlohmann::json entry = {
            {"url", server_->url("/package.tar.gz")}, {"size", fs::file_size(package)}, {"signature", signature}};
        nlohmann::json manifest = {{"version", offer.version},
                                   {"notes", "Hostile notes"},
                                   {"platforms", {{"linux-x86_64", entry}, {"linux-aarch64", entry}}}};
        // Tampering runs after signing, so changing the package bytes breaks the signature, while
        // the manifest can still be edited before it is written.
        if (offer.tamper) offer.tamper(package, manifest);
        write_file(feed_dir_ / "updates/latest.json", manifest.dump());
        return server_->url("/updates/latest.json");
    }

    [[nodiscard]] std::vector<std::string> beside_installed() const {
        std::vector<std::string> names;
        // Sorted names in the root, compared with an exact list so a stray temporary or backup
        // folder fails the case.
        for (const auto& item : fs::directory_iterator(root_.path())) names.push_back(item.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir root_{"ostrel-hostile-update"};
    fs::path installed_;
    fs::path feed_dir_;
    std::optional<FeedServer> server_;
};

// Applies the change to every platform entry, so the client sees it whichever architecture it
// picks.
void for_all_platforms(nlohmann::json& manifest, const std::function<void(nlohmann::json&)>& change) {
    for (auto& [platform, entry] : manifest["platforms"].items()) change(entry);
}

void set_signature(nlohmann::json& manifest, const std::string& signature) {
    for_all_platforms(manifest, [&](nlohmann::json& entry) { entry["signature"] = signature; });
}

// Reads only the x86_64 entry; publish gives both platforms the same entry, so either would do.
std::string signature_in(const nlohmann::json& manifest) {
    return manifest["platforms"]["linux-x86_64"]["signature"].get<std::string>();
}

// Takes the entries by value and returns them with one extra entry appended.
std::vector<PackageEntry> with(std::vector<PackageEntry> entries, PackageEntry extra) {
    entries.push_back(std::move(extra));
    return entries;
}

TEST_F(HostileUpdates, EachLeavesTheInstalledVersionAsItWas) {
    using Kind = PackageEntry::Kind;
    // The other key pair lands in the root, which is why every case expects other.key and
    // other.pub beside app and feed.
    const auto [other_key, other_public] = minisign_key_pair(root_.path());
    (void)other_public;
    // Flips the lowest bit of the middle byte, e.g. byte 500 of a 1000-byte package; the size
    // stays as announced, so only the signature check can catch it.
    const auto flip_byte = [](const fs::path& package, nlohmann::json&) {
        std::string bytes = read_file(package);
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        write_file(package, bytes);
    };
    const std::string failed = "update 0.3.0 failed to install: ";

    const HostileCase cases[] = {
        {"unsigned",
         {.tamper = [](const fs::path&, nlohmann::json& m) { set_signature(m, ""); }},
         Outcome::InstallFails,
         failed + "the package has no signature"},
        {"signed with another key",
         {.tamper =
              [&](const fs::path& package, nlohmann::json& m) {
                  // The other signature is written in the feed folder, not the root, so it is not
                  // among the names beside app.
                  minisign_sign(other_key, package, package.string() + ".other");
                  set_signature(m, read_file(package.string() + ".other"));
              }},
         Outcome::InstallFails,
         failed + "the package is signed with another key"},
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
                  // 18 is the length of the newline plus "trusted comment: ", so "0.4.0 " goes at
                  // the very start of the comment text.
                  signature.insert(signature.find("\ntrusted comment: ") + 18, "0.4.0 ");
                  set_signature(m, signature);
              }},
         Outcome::InstallFails,
         failed + "the signature's trusted comment does not match its global signature"},
        {"signature of another file",
         {.tamper =
              [&](const fs::path& package, nlohmann::json& m) {
                  // A different package, 9.9.9, signed with the right key: a valid signature, but
                  // for other bytes.
                  const auto other = package.parent_path() / "other.tar.gz";
                  write_package(other, app_folder_entries("9.9.9"));
                  minisign_sign(kTestKey, other, other.string() + ".minisig");
                  set_signature(m, read_file(other.string() + ".minisig"));
              }},
         Outcome::InstallFails,
         failed + "the package's signature does not match its content"},
        {"truncated download",
         {.tamper =
              [&](const fs::path&, nlohmann::json& m) {
                  // Points every entry at the server's /truncate/ path; the expected error comes
                  // from the request itself rather than from the size check.
                  for_all_platforms(m, [&](nlohmann::json& e) { e["url"] = server_->url("/truncate/package.tar.gz"); });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: error sending request for url"},
        {"shorter than announced",
         {.tamper =
              [](const fs::path& package, nlohmann::json& m) {
                  const auto size = fs::file_size(package);
                  // Announcing one byte more than the file, e.g. 1001 for 1000 bytes, makes the
                  // download end early.
                  for_all_platforms(m, [&](nlohmann::json& e) { e["size"] = size + 1; });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: the package download ended after"},
        {"larger than announced",
         {.tamper =
              [](const fs::path& package, nlohmann::json& m) {
                  const auto size = fs::file_size(package);
                  // Announcing one byte fewer than the file makes the download run past the
                  // announced size.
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
        {"plain-http package URL",
         {.tamper =
              [&](const fs::path&, nlohmann::json& m) {
                  for_all_platforms(m, [&](nlohmann::json& e) {
                      // Same server, port and file with only the scheme changed to http, so the
                      // scheme rule alone is tested.
                      e["url"] = fmt::format("http://127.0.0.1:{}/package.tar.gz", server_->port());
                  });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: only https URLs are allowed"},
        {"redirect to http",
         {.tamper =
              [&](const fs::path&, nlohmann::json& m) {
                  for_all_platforms(m, [&](nlohmann::json& e) {
                      // The redirect target is plain http on port 9; only the error's prefix is
                      // compared.
                      e["url"] = server_->url("/redirect?to=http://127.0.0.1:9/package.tar.gz");
                  });
              }},
         Outcome::InstallFails,
         failed + "downloading the package: "},
        {"downgrade", {.entries = app_folder_entries("0.2.32"), .version = "0.2.32"}, Outcome::NoUpdate, ""},
        {"same version", {.entries = app_folder_entries("0.2.33"), .version = "0.2.33"}, Outcome::NoUpdate, ""},
        {"same version with build metadata", {.version = "0.2.33+rebuilt"}, Outcome::NoUpdate, ""},
        {"pre-release of the running version", {.version = "0.2.33-rc.1"}, Outcome::NoUpdate, ""},
        {"malformed manifest",
         {.tamper = [](const fs::path&, nlohmann::json& m) { m["platforms"] = "everywhere"; }},
         Outcome::NoUpdateWithWarning,
         "the manifest \"platforms\" is not an object"},
        {"version that is not semantic",
         {.version = "1.0"},
         Outcome::NoUpdateWithWarning,
         "the manifest's version \"1.0\" is not a semantic version"},
    };

    // Taken once, so a case that changed the folder would also fail every later case.
    const std::string before = snapshot(installed_);
    for (const auto& hostile : cases) {
        SCOPED_TRACE(hostile.name);
        const auto feed = publish(hostile.offer);
        // Created per case and before the app, so its lines hold only this case's updater log.
        LogCapture logs({"keel_bay_v2::updater"});
        UpdateApp app(feed, installed_ / "keel-bay-v2");

        // The check must succeed in every case; a bad manifest is reported as no update, not as an
        // error.
        auto status = app.runtime().block_on(check_for_update(app.app()));
        ASSERT_TRUE(status) << status.error().full_text();
        EXPECT_EQ(status->current, "0.2.33");
        // The whole flow runs even when the check found nothing, and must fail each time.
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
                // Nothing offered means available false, the running version as current and all
                // other fields at their defaults.
                EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
                EXPECT_EQ(error, "no update available");
                EXPECT_TRUE(logs.lines().empty());
                break;
            case Outcome::NoUpdateWithWarning: {
                EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
                // The manifest's own complaint is wrapped in the feed error, so the case's text is
                // searched for anywhere in it.
                EXPECT_TRUE(error.starts_with("could not reach the update feed: release manifest from ")) << error;
                EXPECT_NE(error.find(hostile.text), std::string::npos) << error;
                const auto lines = logs.lines();
                ASSERT_FALSE(lines.empty());
                EXPECT_TRUE(lines.front().starts_with("warning update check failed (treated as no-update): "))
                    << lines.front();
                break;
            }
        }
        EXPECT_EQ(snapshot(installed_), before);
        // The exact set of names, so nothing may be left from the download or a swap.
        EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed", "other.key", "other.pub"}));
        EXPECT_TRUE(app.running()) << "the application must keep running";
    }
}

TEST_F(HostileUpdates, FeedAnsweringAnErrorIsNoUpdateWithAWarning) {
    LogCapture logs({"keel_bay_v2::updater"});
    // The path asks the test server for an HTTP 500 answer, which the expected log line below
    // confirms.
    UpdateApp app(server_->url("/status/500?/updates/latest.json"), installed_ / "keel-bay-v2");
    auto status = app.runtime().block_on(check_for_update(app.app()));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (UpdateStatus{.available = false, .current = "0.2.33"}));
    EXPECT_TRUE(logs.contains(fmt::format("warning update check failed (treated as no-update): {} answered HTTP 500",
                                          server_->url("/status/500?/updates/latest.json"))))
        << fmt::format("{}", fmt::join(logs.lines(), "\n"));
    auto installed = app.runtime().block_on(install_update_flow(app.app()));
    ASSERT_FALSE(installed);
    // With no readable offer the install fails at the feed, not with "no update available".
    EXPECT_TRUE(installed.error().plain_text().starts_with("could not reach the update feed: "))
        << installed.error().plain_text();
}

// The harness itself: the same feed with an honest package installs it, in either signature form.
TEST_F(HostileUpdates, HonestPackageInstallsAndRestarts) {
    // Runs once with each signature form, so both verification paths have to install.
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
        write_folder(installed_, {});
        fs::remove_all(installed_);
        // Resets app to 0.2.33, since the first round left 0.3.0 there.
        write_folder(installed_, app_folder_entries("0.2.33"));
        const auto feed = publish(Offer{.legacy_signature = legacy});
        UpdateApp app(feed, installed_ / "keel-bay-v2");
        auto installed = app.runtime().block_on(install_update_flow(app.app()));
        ASSERT_FALSE(installed);  // the headless backend records the restart instead of replacing the process
        EXPECT_EQ(installed.error().plain_text(), "update 0.3.0 installed but the application could not restart");
        EXPECT_EQ(app.wait_for_exit(), framework::kRestartExitCode);
        // version.txt shows that the new folder took the old one's place.
        EXPECT_EQ(read_file(installed_ / "resources/version.txt"), "0.3.0\n");
        // The expected folder is built in a scratch folder and removed again so it does not show
        // up beside app.
        EXPECT_EQ(snapshot(installed_), [&] {
            const auto expected = root_.path() / "expected";
            write_folder(expected, app_folder_entries("0.3.0"));
            auto text = snapshot(expected);
            fs::remove_all(expected);
            return text;
        }());
        // The replaced version waits beside the folder until the new one starts.
        EXPECT_TRUE(fs::exists(root_.path() / ".app.update-previous/resources/version.txt"));
        // Stands in for the new version's start: removing .app.update-previous leaves only app and
        // feed, as this test makes no other key.
        framework::linux_update::update_client_facility().clean_up_after_start(installed_ / "keel-bay-v2");
        EXPECT_EQ(beside_installed(), (std::vector<std::string>{"app", "feed"}));
    }
}

}  // namespace
}  // namespace ostrel::test
