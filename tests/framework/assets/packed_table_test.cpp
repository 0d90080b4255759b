// Tables as the packer generates them at build time: a fixture site shaped like the hub's web client, and
// the application's own pages served with the production policy.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "app_assets/embedded_assets.h"
#include "asset_packer/packer.h"
#include "framework/assets.h"
#include "policy_directives.h"
#include "test_support/temp_dir.h"

namespace ostrel::test {
const framework::AssetTable& fixture_assets();
}

namespace ostrel::framework {
namespace {

using testing::directives_of;
using tools::asset_packer::sha256_source;

// Copies each byte into the string unchanged, with no decoding, so a body can be compared with a
// file's text or searched for markup.
std::string text(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Returns the value of the first header whose name matches exactly, letter case included, or an
// empty string when there is none; directives_of reads an empty string as no directives.
std::string policy_of(const ServedAsset& served) {
    for (const auto& [name, value] : served.headers) {
        if (name == "Content-Security-Policy") return value;
    }
    return {};
}

// The policy every serve_asset call below starts from. Its script-src holds three sources and its
// style-src two, so hashes and nonces added while serving land after those positions, which the
// index checks below rely on.
constexpr const char* kProductionPolicy =
    "default-src 'self' ipc: asset: http://localhost:*; "
    "connect-src 'self' ws://localhost:* http://localhost:* https://tailscale.com; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'";

TEST(PackedFixture, EveryFileRoundTripsUnderItsKey) {
    const AssetTable& table = test::fixture_assets();
    // The fixture has eleven entries, though only seven keys are checked one by one below.
    ASSERT_EQ(table.entries.size(), 11u);
    // Each key is the file's path below FIXTURE_SITE with a leading slash, spaces and non-ASCII
    // bytes kept raw. That is how the expected bytes are read back from disk.
    for (const char* key : {"/a b.txt", "/\xC3\xBCn\xC3\xAF.txt", "/index.txt", "/_next/static/chunks/main.js",
                            "/_next/static/chunks/app/page.js", "/_next/static/css/app.css", "/pdf.worker.min.mjs"}) {
        const AssetEntry* entry = table.find(key);
        ASSERT_NE(entry, nullptr) << key;
        // unpack_asset can come back without a value; the assert stops there and names the key
        // instead of dereferencing.
        const auto bytes = unpack_asset(*entry);
        ASSERT_TRUE(bytes.has_value()) << key;
        EXPECT_EQ(text(*bytes), test::read_all(std::string(FIXTURE_SITE) + key)) << key;
    }
    // Percent-encoded, as a web view asks for it.
    const auto served = serve_asset(table, kProductionPolicy, "/%C3%BCn%C3%AF.txt");
    // The request path is percent-decoded before lookup, so these escapes reach the same entry as
    // the second key above.
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(text(served->body), "not ascii\n");
}

TEST(PackedFixture, GlobalHashesCoverEveryScriptFile) {
    const AssetTable& table = test::fixture_assets();
    std::set<std::string> expected;
    for (const char* key :
         {"/_next/static/chunks/main.js", "/_next/static/chunks/app/page.js", "/pdf.worker.min.mjs"}) {
        // Only the .js and .mjs files are expected; the CSS and text files must add no global
        // hash.
        expected.insert(sha256_source(test::read_all(std::string(FIXTURE_SITE) + key)));
    }
    std::set<std::string> actual;
    for (const PolicyHash& hash : table.global_hashes) {
        EXPECT_EQ(hash.kind, PolicyHash::Kind::Script);
        actual.insert(std::string(hash.source));
    }
    EXPECT_EQ(actual, expected);
    // The sets ignore order and merge duplicates, so this count also catches a script hashed
    // twice.
    EXPECT_EQ(table.global_hashes.size(), 3u);
}

TEST(PackedFixture, UnknownPathsGetTheIndexPageWithItsHashes) {
    const AssetTable& table = test::fixture_assets();
    // No file lives at this path, so serving falls back to /index.html and appends that page's own
    // inline-script hashes.
    const auto served = serve_asset(table, kProductionPolicy, "/workspace/42");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, "/index.html");
    const auto script_src = directives_of(policy_of(*served)).at("script-src");
    // Three configured sources, three global hashes, then the page's two non-empty inline scripts.
    ASSERT_EQ(script_src.size(), 8u);
    // Positions 0 to 2 hold the configured sources and 3 to 5 the global hashes, so 6 and 7 are
    // the page's scripts in document order.
    EXPECT_EQ(script_src[6], sha256_source("self.first = 1;"));
    EXPECT_EQ(script_src[7], sha256_source("self.second = 2;"));
    // No style element on this page, so no nonce.
    EXPECT_EQ(directives_of(policy_of(*served)).at("style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'"}));

    const auto not_found = serve_asset(table, kProductionPolicy, "/404");
    ASSERT_TRUE(not_found.has_value());
    EXPECT_EQ(not_found->key, "/404.html");
    // The 404 page's own hash is appended last, after the configured sources and the global
    // hashes.
    EXPECT_EQ(directives_of(policy_of(*not_found)).at("script-src").back(), sha256_source("self.notFound = true;"));
    // A path ending in a slash is served from that folder's index.html.
    EXPECT_EQ(serve_asset(table, kProductionPolicy, "/design-gallery/")->key, "/design-gallery/index.html");
}

// The one inline script of a shell page, as served.
std::string inline_script(const std::string& page) {
    const std::size_t open = page.find("<script>");
    const std::size_t close = page.find("</script>", open);
    EXPECT_NE(open, std::string::npos);
    // Searching for "<script" from just past the first tag also catches a second script that
    // carries attributes.
    EXPECT_EQ(page.find("<script", open + 1), std::string::npos) << "more than one script";
    // 8 is the length of "<script>", so the text starts right after the opening tag and stops
    // before the closing one.
    return page.substr(open + 8, close - open - 8);
}

TEST(ShellPages, SplashIsServedWithItsPolicyAndAFreshStyleNonce) {
    const AssetTable& table = app::embedded_assets();
    std::set<std::string> nonces;
    // Three loads of the same page, so the nonces gathered can be checked for repeats at the end.
    for (int load = 0; load < 3; ++load) {
        const auto served = serve_asset(table, kProductionPolicy, "/splash.html");
        // The error is only read when the assert fails, because gtest evaluates the streamed
        // message only then.
        ASSERT_TRUE(served.has_value()) << served.error().full_text();
        EXPECT_EQ(served->content_type, "text/html; charset=utf-8");
        const std::string page = text(served->body);
        const auto policy = directives_of(policy_of(*served));

        // Configured sources first, then every script hash of the table, then the page's own.
        std::vector<std::string> script_src = {"'self'", "'unsafe-inline'", "'unsafe-eval'"};
        // Global hashes keep the table's order, and the page's one inline script is hashed as
        // served, after the nonce was put in.
        for (const PolicyHash& hash : table.global_hashes) script_src.emplace_back(hash.source);
        script_src.push_back(sha256_source(inline_script(page)));
        EXPECT_EQ(policy.at("script-src"), script_src);

        // One style element, one nonce, and it is the number that the page's style element carries.
        std::smatch match;
        // The nonce is only digits, written in double quotes directly after "<style "; it stands
        // where the table's placeholder was.
        ASSERT_TRUE(std::regex_search(page, match, std::regex("<style nonce=\"([0-9]+)\">")));
        EXPECT_EQ(policy.at("style-src"),
                  (std::vector<std::string>{"'self'", "'unsafe-inline'", fmt::format("'nonce-{}'", match[1].str())}));
        nonces.insert(match[1].str());

        EXPECT_EQ(policy.at("default-src"),
                  (std::vector<std::string>{"'self'", "ipc:", "asset:", "http://localhost:*"}));
        // No placeholder tokens may be left in the served page, and the version placeholder is
        // replaced by APP_VERSION after a "v" at the end of a div.
        EXPECT_EQ(page.find("__WEBVIEW_"), std::string::npos);
        EXPECT_EQ(page.find("__OSTREL_VERSION__"), std::string::npos);
        EXPECT_NE(page.find(fmt::format(">v{}</div>", APP_VERSION)), std::string::npos);
    }
    // Three different values from three loads show that a new nonce is drawn on each serve, not
    // stored in the table.
    EXPECT_EQ(nonces.size(), 3u) << "the style nonce repeats between loads";
}

TEST(ShellPages, BothShellPagesCarryOneInlineScriptHashAndNoOtherPlaceholder) {
    const AssetTable& table = app::embedded_assets();
    for (const char* key : {"/splash.html", "/first-run.html"}) {
        const AssetEntry* entry = table.find(key);
        ASSERT_NE(entry, nullptr) << key;
        // One page hash because each shell page has exactly one inline script; inline_script also
        // fails the test if a second is found.
        ASSERT_EQ(entry->page_hashes.size(), 1u) << key;
        const auto stored = unpack_asset(*entry);
        ASSERT_TRUE(stored.has_value());
        const std::string page = text(*stored);
        EXPECT_EQ(entry->page_hashes[0].source, sha256_source(inline_script(page))) << key;
        // The stored page still carries the style placeholder, which serve_asset swaps for a fresh
        // nonce. No script nonce placeholder is ever written, since scripts are allowed by hash.
        EXPECT_NE(page.find(kStyleNoncePlaceholder), std::string::npos) << key;
        EXPECT_EQ(page.find(kScriptNoncePlaceholder), std::string::npos) << key;
    }
    // The windows open them by relative name.
    EXPECT_EQ(serve_asset(table, kProductionPolicy, "first-run.html")->key, "/first-run.html");
}

}  // namespace
}  // namespace ostrel::framework
