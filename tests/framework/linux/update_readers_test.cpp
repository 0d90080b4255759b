// The update client's readers of outside input on their own (also under ASan+UBSan): the release manifest and the
// offer it makes, the minisign key and signature texts, and the checks of package entries.

#include <gtest/gtest.h>

#include "framework/linux/minisign.h"
#include "framework/linux/package_archive.h"
#include "framework/linux/release_manifest.h"

namespace ostrel::framework::linux_update {
namespace {

const SemVer kRunning = *parse_semver("0.2.33");

std::string manifest_with(const std::string& version, const std::string& extra = "") {
    return R"({"version":")" + version + R"(",)" + extra +
           R"("platforms":{"linux-x86_64":{"url":"https://u/p","size":5,"signature":"s"}}})";
}

TEST(ReleaseManifest, OffersOnlyAStrictlyNewerVersionForThisPlatform) {
    struct Case {
        std::string version;
        bool offered;
    };
    for (const auto& [version, offered] : std::vector<Case>{{"0.2.34", true},
                                                            {"1.0.0", true},
                                                            {"0.3.0-rc.1", true},
                                                            {"0.2.33", false},
                                                            {"0.2.33+other.build", false},
                                                            {"0.2.33-rc.1", false},
                                                            {"0.2.32", false},
                                                            {"0.1.99", false}}) {
        SCOPED_TRACE(version);
        auto manifest = parse_release_manifest(manifest_with(version), "linux-x86_64");
        ASSERT_TRUE(manifest) << manifest.error().full_text();
        EXPECT_EQ(offer_for(*manifest, kRunning).has_value(), offered);
        auto elsewhere = parse_release_manifest(manifest_with(version), "linux-riscv64");
        ASSERT_TRUE(elsewhere) << elsewhere.error().full_text();
        EXPECT_FALSE(offer_for(*elsewhere, kRunning));
    }
    auto manifest = parse_release_manifest(manifest_with("0.3.0", R"("notes":"Faster",)"), "linux-x86_64");
    ASSERT_TRUE(manifest);
    EXPECT_EQ(offer_for(*manifest, kRunning),
              (UpdateOffer{
                  .version = "0.3.0", .notes = "Faster", .package_url = "https://u/p", .signature = "s", .size = 5}));
}

TEST(ReleaseManifest, RefusesWhatItCannotUse) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "the manifest is not JSON"},
        {"[]", "the manifest is not a JSON object"},
        {R"({"platforms":{}})", "the manifest has no \"version\""},
        {manifest_with("v1.0.0"), "the manifest's version \"v1.0.0\" is not a semantic version"},
        {manifest_with("1.0.0", R"("notes":5,)"), "the manifest \"notes\" is not a text"},
        {R"({"version":"1.0.0"})", "the manifest has no \"platforms\""},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s","size":-1}}})",
         "platform \"linux-x86_64\" \"size\" is not a whole number of bytes"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":"s","size":1.5}}})",
         "platform \"linux-x86_64\" \"size\" is not a whole number of bytes"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"s","size":1}}})",
         "platform \"linux-x86_64\" has no \"url\""},
        {std::string(kMaxManifestBytes + 1, ' '), "the manifest is larger than 1048576 bytes"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text.substr(0, 80));
        auto manifest = parse_release_manifest(text, "linux-x86_64");
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error().plain_text(), error);
    }
}

// Another platform's entry is that platform's business: whatever it holds, this build's own entry is offered.
TEST(ReleaseManifest, OffersThisPlatformsEntryWhateverAnotherPlatformsHolds) {
    const std::string good = R"("linux-x86_64":{"url":"https://u/p","size":5,"signature":"s"})";
    const std::string others[] = {
        R"("linux-aarch64":{"url":"https://u/a","signature":"s"})",
        R"("linux-aarch64":{"url":"https://u/a","size":"5","signature":"s"})",
        R"("linux-aarch64":null)",
        R"("linux-aarch64":{"size":5,"signature":"s"})",
        R"("linux-aarch64":{"url":"https://u/a","size":-1,"signature":7})",
        R"("linux-aarch64":[1,2,3])",
    };
    for (const auto& other : others) {
        for (const auto& platforms : {other + "," + good, good + "," + other}) {
            SCOPED_TRACE(platforms);
            auto manifest =
                parse_release_manifest(R"({"version":"0.3.0","platforms":{)" + platforms + "}}", "linux-x86_64");
            ASSERT_TRUE(manifest) << manifest.error().full_text();
            EXPECT_EQ(offer_for(*manifest, kRunning),
                      (UpdateOffer{.version = "0.3.0", .package_url = "https://u/p", .signature = "s", .size = 5}));
        }
    }
    // This platform's own entry is still judged.
    auto own = parse_release_manifest(R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"},)"
                                      R"("linux-aarch64":{"url":"https://u/a","size":5,"signature":"s"}}})",
                                      "linux-x86_64");
    ASSERT_FALSE(own);
    EXPECT_EQ(own.error().plain_text(), "platform \"linux-x86_64\" has no \"size\"");
}

TEST(Minisign, ReadsTheKeyFileAndRefusesOtherTexts) {
    // base64 of "untrusted comment: minisign public key
    // 65CB5AC3A63FC1BF\nRWS/wT+mw1rLZYnF2X9QF/RnS13mJGB+i8rSaS7+EnvtJz/ssCtnX5yS\n"
    const std::string key_file =
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNjVDQjVBQzNBNjNGQzFCRgpSV1Mvd1QrbXcxckxaWW5GMlg5UUYvUm5T"
        "MTNtSkdCK2k4clNhUzcrRW52dEp6L3NzQ3RuWDV5Uwo=";
    auto key = parse_minisign_public_key(key_file);
    ASSERT_TRUE(key) << key.error().full_text();
    EXPECT_EQ(key_id_text(key->key_id), "65CB5AC3A63FC1BF");
    EXPECT_FALSE(parse_minisign_public_key("not base64!"));
    EXPECT_FALSE(parse_minisign_public_key(key_file.substr(0, 100)));

    EXPECT_EQ(parse_minisign_signature("").error().plain_text(), "the package has no signature");
    EXPECT_EQ(parse_minisign_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n").error().plain_text(),
              "the package's signature is not a minisign Ed25519 signature");
    EXPECT_EQ(parse_minisign_signature("one line").error().plain_text(),
              "the package's signature is not a minisign signature file");
}

// The version a signature vouches for: one "version:" field of the trusted comment, whole.
TEST(Minisign, ReadsTheSignedVersionFromTheTrustedComment) {
    const std::pair<std::string, std::string> named[] = {
        {"version:0.3.0", "0.3.0"},
        {"timestamp:1765584000\tfile:ostrel.tar.gz\tversion:0.3.0+build.7", "0.3.0+build.7"},
        {"  version:1.0.0-rc.1  ", "1.0.0-rc.1"},
    };
    for (const auto& [comment, version] : named) {
        auto signed_text = signed_version(comment);
        ASSERT_TRUE(signed_text) << comment;
        EXPECT_EQ(*signed_text, version);
    }
    const std::pair<std::string, std::string> refused[] = {
        {"", "the signature's trusted comment names no version"},
        {"timestamp:1765584000 file:ostrel.tar.gz hashed", "the signature's trusted comment names no version"},
        {"version: 0.3.0", "the signature's trusted comment names no version"},
        {"myversion:0.3.0", "the signature's trusted comment names no version"},
        {"version:0.3.0 version:0.3.0", "the signature's trusted comment names more than one version"},
    };
    for (const auto& [comment, error] : refused) {
        auto signed_text = signed_version(comment);
        ASSERT_FALSE(signed_text) << comment;
        EXPECT_EQ(signed_text.error().plain_text(), error);
    }
}

TEST(PackageEntries, AcceptTheApplicationFolderAndRefuseEscapes) {
    using Kind = ArchiveEntryInfo::Kind;
    const ArchiveEntryInfo accepted[] = {
        {"keel-bay-v2", Kind::File, 0755, {}, {}},
        {"./resources/", Kind::Folder, 0755, {}, {}},
        {"resources/current", Kind::SymbolicLink, 0777, "frontend/index.html", {}},
        {"resources/a/b/up", Kind::SymbolicLink, 0777, "../../keel-bay-v2", {}},
        {"resources/sticky", Kind::Folder, 01777, {}, {}},
    };
    for (const auto& entry : accepted) {
        EXPECT_TRUE(check_archive_entry(entry)) << entry.path;
    }
    const std::pair<ArchiveEntryInfo, std::string> refused[] = {
        {{"", Kind::File, 0644, {}, {}}, "an empty path"},
        {{"/etc/passwd", Kind::File, 0644, {}, {}}, "an absolute path"},
        {{"resources/../../x", Kind::File, 0644, {}, {}}, "a \"..\" in its path"},
        {{"..", Kind::Folder, 0755, {}, {}}, "a \"..\" in its path"},
        {{"copy", Kind::File, 0644, {}, "keel-bay-v2"}, "a hard link"},
        {{"null", Kind::Other, 0666, {}, {}}, "not a file, folder or symbolic link"},
        {{"tool", Kind::File, 04755, {}, {}}, "a set-user-ID or set-group-ID bit"},
        {{"tool", Kind::File, 02755, {}, {}}, "a set-user-ID or set-group-ID bit"},
        {{"up", Kind::SymbolicLink, 0777, "..", {}}, "a symbolic link that leads outside the application folder"},
        {{"resources/up", Kind::SymbolicLink, 0777, "a/../../..", {}},
         "a symbolic link that leads outside the application folder"},
        // "." stays where it is: it must not count as a step down that a ".." could then undo.
        {{"resources/up", Kind::SymbolicLink, 0777, "./../..", {}},
         "a symbolic link that leads outside the application folder"},
        {{"resources/up", Kind::SymbolicLink, 0777, "././././../..", {}},
         "a symbolic link that leads outside the application folder"},
        {{"etc", Kind::SymbolicLink, 0777, "/etc", {}}, "a symbolic link to an absolute path"},
        {{"empty", Kind::SymbolicLink, 0777, "", {}}, "a symbolic link without a target"},
    };
    for (const auto& [entry, why] : refused) {
        auto checked = check_archive_entry(entry);
        ASSERT_FALSE(checked) << entry.path;
        EXPECT_EQ(checked.error().plain_text(), "package entry \"" + entry.path + "\": " + why);
    }
}

}  // namespace
}  // namespace ostrel::framework::linux_update
