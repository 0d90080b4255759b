// The compiled-in configuration as the rest of the program reads it.

#include <sodium.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app_config/app_config.h"

namespace ostrel {
namespace {

using ::testing::ElementsAre;

std::string decode_base64(const std::string& text) {
    std::string bytes(text.size(), '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        return "<not base64>";
    }
    bytes.resize(length);
    return bytes;
}

TEST(AppConfiguration, ContentSecurityPolicyIsTheProductionPolicyWordForWord) {
    EXPECT_EQ(app_configuration().content_security_policy,
              "default-src 'self' ipc: asset: http://localhost:*; "
              "connect-src 'self' ws://localhost:* http://localhost:* https://tailscale.com; "
              "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
              "style-src 'self' 'unsafe-inline'");
}

TEST(AppConfiguration, IdentityAndFolders) {
    const auto configuration = app_configuration();
    EXPECT_EQ(configuration.product_name, "Ostrel");
    EXPECT_EQ(configuration.version, "0.2.33");
    // Reverse-DNS, with the maker's domain in front of the fixed last label.
    EXPECT_THAT(configuration.identifier, ::testing::MatchesRegex("[a-z0-9-]+(\\.[a-z0-9-]+)+\\.keelbay-v2"));
    EXPECT_TRUE(configuration.global_page_api);
    EXPECT_THAT(configuration.local_file_scope, ElementsAre("$RESOURCE/**", "$APPDATA/**"));
    EXPECT_FALSE(configuration.local_file_scheme_enabled);
    EXPECT_EQ(configuration.dev_server_url, "http://localhost:3000");
    EXPECT_EQ(configuration.frontend_dist, "../frontend/out");
    EXPECT_THAT(configuration.icon_files, ElementsAre("icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico", "icons/icon.png"));
}

TEST(AppConfiguration, EveryListedIconFileExists) {
    for (const auto& icon : app_configuration().icon_files) {
        std::ifstream file(std::string(APP_ICONS_DIR) + "/../" + icon, std::ios::binary);
        EXPECT_TRUE(file.good()) << icon;
    }
}

TEST(PackageIdentity, FieldsAndVersionParsedFromTheVersionText) {
    const auto identity = package_identity();
    EXPECT_EQ(identity.name, "Ostrel");
    EXPECT_EQ(identity.version, (SemVer{.major = 0, .minor = 2, .patch = 33}));
    EXPECT_EQ(identity.version.to_string(), app_configuration().version);
    EXPECT_FALSE(identity.authors.empty());
    EXPECT_EQ(identity.description, "Ostrel — AI Command Center desktop app");
    EXPECT_EQ(identity.package_name, "keel-bay-v2");
}

TEST(UpdaterSettings, OneFixedHttpsEndpointForTheLatestManifest) {
    const auto endpoints = app_configuration().updater.endpoints;
    ASSERT_EQ(endpoints.size(), 1u);
    const std::string& url = endpoints.front();
    EXPECT_TRUE(url.starts_with("https://")) << url;
    const auto path_start = url.find('/', std::string_view("https://").size());
    ASSERT_NE(path_start, std::string::npos) << url;
    EXPECT_GT(path_start, std::string_view("https://").size()) << "no host in " << url;
    // The same manifest for every installation: no query, fragment or placeholder.
    EXPECT_EQ(url.substr(path_start), "/updates/latest.json");
}

// The key is the base64 text of a whole minisign public-key file: its comment line and its key line. The key line
// is itself base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key; the comment names the same id in hex.
TEST(UpdaterSettings, PublicKeyIsAMinisignPublicKeyFile) {
    const std::string key = app_configuration().updater.public_key;
    ASSERT_EQ(key.size(), 152u);
    const std::string file = decode_base64(key);
    const auto first_break = file.find('\n');
    ASSERT_NE(first_break, std::string::npos) << file;
    const std::string comment = file.substr(0, first_break);
    std::string key_line = file.substr(first_break + 1);
    ASSERT_TRUE(key_line.ends_with('\n')) << file;
    key_line.pop_back();

    const std::string comment_prefix = "untrusted comment: minisign public key ";
    ASSERT_TRUE(comment.starts_with(comment_prefix)) << comment;
    const std::string key_blob = decode_base64(key_line);
    ASSERT_EQ(key_blob.size(), 2u + 8u + 32u) << key_line;
    EXPECT_EQ(key_blob.substr(0, 2), "Ed");
    // The comment writes the little-endian id most significant byte first.
    std::string id_hex;
    for (int i = 9; i >= 2; --i) {
        id_hex += fmt::format("{:02X}", static_cast<std::uint8_t>(key_blob[i]));
    }
    EXPECT_EQ(comment.substr(comment_prefix.size()), id_hex);
}

// The test key's secret half is in the repository, so the configuration that ships must never trust it.
TEST(UpdaterSettings, ReleaseConfigurationDoesNotTrustTheTestKey) {
    std::ifstream file(TEST_UPDATE_PUBLIC_KEY_FILE, std::ios::binary);
    std::stringstream contents;
    contents << file.rdbuf();
    ASSERT_FALSE(contents.str().empty());
    EXPECT_NE(decode_base64(app_configuration().updater.public_key), contents.str());
}

struct Rgba {
    std::uint8_t r, g, b, a;
};

Rgba pixel_at(const framework::WindowIcon& icon, std::uint32_t row, std::uint32_t column) {
    const auto* p = icon.rgba.data() + (static_cast<std::size_t>(row) * icon.width + column) * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST(DefaultWindowIcon, ThirtyTwoSquareRgbaRowsFromTheTop) {
    const auto icon = default_window_icon();
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // The rounded tile leaves the corners clear, the first pixel and the last alike.
    EXPECT_EQ(pixel_at(icon, 0, 0).a, 0);
    EXPECT_EQ(pixel_at(icon, 31, 31).a, 0);
    // The core at the centre is opaque and drawn in the canvas colour #141311.
    const Rgba core = pixel_at(icon, 16, 16);
    EXPECT_EQ(core.a, 255);
    EXPECT_LT(core.r, 0x30);
    EXPECT_LT(core.g, 0x30);
    EXPECT_LT(core.b, 0x30);
    // The tile is amber (red over green over blue), lighter at the top left than at the bottom right; with the
    // channels or the rows the wrong way round, these fail.
    const Rgba top_left = pixel_at(icon, 4, 4);
    const Rgba bottom_right = pixel_at(icon, 27, 27);
    for (const Rgba& amber : {top_left, bottom_right}) {
        EXPECT_EQ(amber.a, 255);
        EXPECT_GT(amber.r, amber.g);
        EXPECT_GT(amber.g, amber.b);
    }
    EXPECT_GT(top_left.g, bottom_right.g);
}

}  // namespace
}  // namespace ostrel
