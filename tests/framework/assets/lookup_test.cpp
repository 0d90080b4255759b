// Lookup of request paths in the embedded asset table, unpacking, and what the server answers.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixture_table.h"
#include "framework/assets.h"

namespace ostrel::framework {
namespace {

using testing::FixtureFile;
using testing::FixtureTable;

// Content types stored in fixture entries and expected back unchanged from `serve_asset`.
constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";

// The shape of the real table: shell pages, the web client's entry pages and a script.
std::vector<FixtureFile> site_files() {
    // The page hash lists feed the per-page script hashes that the serve tests expect in the
    // policy.
    return {
        {"/index.html", kHtml, "<p>index</p>", {"'sha256-index1'", "'sha256-index2'"}},
        {"/404.html", kHtml, "<p>404</p>", {"'sha256-404'"}},
        {"/404/index.html", kHtml, "<p>404 folder</p>", {"'sha256-404-folder'"}},
        {"/design-gallery/index.html", kHtml, "<p>gallery</p>", {}},
        {"/splash.html", kHtml, "<p>splash</p>", {"'sha256-splash'"}},
        {"/a b.txt", kText, "spaced", {}},
        {"/Case.txt", kText, "case", {}},
        {"/_next/static/chunks/app.js", "text/javascript; charset=utf-8", "console.log(1)", {}},
    };
}

std::string resolved_key(const AssetTable& table, std::string_view path) {
    const AssetEntry* entry = resolve_asset_path(table, path);
    return entry ? std::string(entry->key) : "<none>";
}

TEST(AssetLookup, ResolvesPathsWithFallbacksInOrder) {
    const FixtureTable fixture(site_files());
    const AssetTable table = fixture.table();
    // Tried in order: the exact decoded path, then with ".html", then with "/index.html". Any
    // other path falls back to "/index.html". One trailing "/" is dropped first, so "/404/" finds
    // "/404.html" before "/404/index.html". Keys are case-sensitive.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/splash.html", "/splash.html"},
        {"splash.html", "/splash.html"},  // no leading "/": the first character is part of the name
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/404", "/404.html"},  // ".html" comes before "/index.html"
        {"/404/", "/404.html"},
        {"/404/index.html", "/404/index.html"},
        {"/design-gallery", "/design-gallery/index.html"},
        {"/design-gallery/", "/design-gallery/index.html"},
        {"/a%20b.txt", "/a b.txt"},
        {"/a b.txt", "/a b.txt"},
        {"/case.txt", "/index.html"},  // keys compare with case
        {"/CASE.TXT", "/index.html"},
        {"/Case.txt", "/Case.txt"},
        {"/_next/static/chunks/app.js", "/_next/static/chunks/app.js"},
        {"/_next/static/chunks/app.js/", "/_next/static/chunks/app.js"},
        {"/nowhere/deep/path", "/index.html"},
        {"/splash.html%", "/index.html"},  // a malformed escape stays literal
        {"//", "/index.html"},
        {"/splash.html//", "/index.html"},  // only one trailing "/" is dropped
    };
    for (const auto& [path, key] : cases) {
        EXPECT_EQ(resolved_key(table, path), key) << "path " << path;
    }
}

TEST(AssetLookup, WithoutIndexPageAnUnknownPathIsNotFound) {
    // The table has no "/index.html", so there is no final fallback.
    const FixtureTable fixture({{"/splash.html", kHtml, "<p>splash</p>", {}}});
    EXPECT_EQ(resolved_key(fixture.table(), "/splash"), "/splash.html");
    for (const char* path : {"/", "/missing", "/index"}) {
        const Result<ServedAsset> served = serve_asset(fixture.table(), "default-src 'self'", path);
        ASSERT_FALSE(served.has_value()) << path;
        EXPECT_TRUE(is_asset_not_found(served.error())) << served.error().full_text();
        // The message is "asset not found: " followed by the path exactly as requested.
        EXPECT_EQ(served.error().full_text(), fmt::format("asset not found: {}", path));
    }
}

TEST(AssetLookup, FindsEveryKeyOfALargeTableAndNothingElse) {
    std::vector<FixtureFile> files;
    // Five hundred keys, each of which must find its own entry through the slot table.
    for (int i = 0; i < 500; ++i) files.push_back({fmt::format("/_next/static/chunks/{}.js", i), kText, "x", {}});
    const FixtureTable fixture(std::move(files));
    const AssetTable table = fixture.table();
    for (int i = 0; i < 500; ++i) {
        const std::string key = fmt::format("/_next/static/chunks/{}.js", i);
        const AssetEntry* entry = table.find(key);
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ(entry->key, key);
    }
    // Near misses: empty, root, one past the last number, and a case change.
    for (const char* absent : {"", "/", "/_next/static/chunks/500.js", "/_next/static/chunks/1.JS"}) {
        EXPECT_EQ(table.find(absent), nullptr) << absent;
    }
    // A default-constructed table with no entries or slots answers null rather than failing.
    EXPECT_EQ(AssetTable{}.find("/index.html"), nullptr);
}

TEST(AssetLookup, DuplicateKeysAreRefused) {
    const std::vector<AssetEntry> entries = {{.key = "/a"}, {.key = "/b"}, {.key = "/a"}};
    const auto slots = build_asset_slots(entries);
    ASSERT_FALSE(slots.has_value());
    // The error names the repeated key once.
    EXPECT_EQ(slots.error().plain_text(), "duplicate asset key /a");
}

TEST(AssetLookup, PercentDecoding) {
    // Only a '%' followed by two hex digits is decoded. A short or invalid escape stays literal,
    // and decoding resumes right after it, so "%%41" gives "%A". "%2F" becomes a real slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/a%20b", "/a b"}, {"%41%6a", "Aj"}, {"%4", "%4"},           {"%", "%"},         {"%zz", "%zz"},
        {"%%41", "%A"},     {"a%2Fb", "a/b"}, {"%C3%BC", "\xC3\xBC"}, {"plain", "plain"}, {"%g1%41", "%g1A"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode_path(in), out) << in;
    // Built with std::string(1, '\0') because a literal would end at the NUL byte.
    EXPECT_EQ(percent_decode_path("%00"), std::string(1, '\0'));
}

TEST(AssetUnpack, RoundTripsAndRejectsBrokenValues) {
    const std::string big(200000, 'q');
    FixtureTable fixture(
        {{"/big.txt", kText, big, {}}, {"/empty.txt", kText, "", {}}, {"/small.txt", kText, "abc", {}}});
    auto& entries = fixture.entries();

    // The 200000-byte value must come back whole through the Brotli stream.
    const auto unpacked = unpack_asset(entries[0]);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().full_text();
    EXPECT_EQ(std::string(unpacked->begin(), unpacked->end()), big);
    ASSERT_TRUE(unpack_asset(entries[1]).has_value());
    // An empty file unpacks to an empty buffer, not to an error.
    EXPECT_TRUE(unpack_asset(entries[1])->empty());

    // A recorded size that does not match the stream, either way, and a value that is not Brotli at all.
    AssetEntry shorter = entries[2];
    // The recorded size is one byte short here and one byte long in the next case. Both must fail,
    // whatever the stream holds.
    shorter.unpacked_size = 2;
    AssetEntry longer = entries[2];
    longer.unpacked_size = 4;
    static constexpr std::uint8_t kGarbage[] = {0xff, 0xff, 0xff, 0xff};
    AssetEntry garbage = entries[2];
    garbage.brotli = kGarbage;
    AssetEntry truncated = entries[0];
    // Cutting the big stream in half leaves an incomplete stream.
    truncated.brotli = truncated.brotli.first(truncated.brotli.size() / 2);
    for (const AssetEntry& broken : {shorter, longer, garbage, truncated}) {
        const auto result = unpack_asset(broken);
        ASSERT_FALSE(result.has_value());
        // Every failure text starts with "asset /", that is, it names the key being unpacked.
        EXPECT_TRUE(result.error().plain_text().starts_with("asset /")) << result.error().plain_text();
    }
}

TEST(AssetServe, HtmlPagesGetThePolicyOfTheKeyFound) {
    const FixtureTable fixture(site_files(), {"'sha256-global1'", "'sha256-global2'"});
    const std::string configured = "default-src 'self'; script-src 'self' 'unsafe-inline'";

    const auto served = serve_asset(fixture.table(), configured, "/404");
    ASSERT_TRUE(served.has_value()) << served.error().full_text();
    EXPECT_EQ(served->key, "/404.html");
    EXPECT_EQ(served->content_type, kHtml);
    EXPECT_EQ(std::string(served->body.begin(), served->body.end()), "<p>404</p>");
    ASSERT_EQ(served->headers.size(), 1u);
    EXPECT_EQ(served->headers[0].first, "Content-Security-Policy");
    // Configured script-src sources come first, then the table's global hashes, then the hashes of
    // the page actually found.
    EXPECT_EQ(served->headers[0].second,
              "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-global1' 'sha256-global2' 'sha256-404'");

    const auto fallback = serve_asset(fixture.table(), configured, "/no/such/page");
    ASSERT_TRUE(fallback.has_value());
    EXPECT_EQ(fallback->key, "/index.html");
    // The fallback page carries the index page's hashes, not anything derived from the requested
    // path.
    EXPECT_NE(fallback->headers.at(0).second.find("'sha256-global2' 'sha256-index1' 'sha256-index2'"),
              std::string::npos);
}

TEST(AssetServe, APageWithoutScriptHashOrNonceGetsAFreshUnusedScriptNonce) {
    // No global hashes, and this page has no inline script: nothing else would turn 'unsafe-inline' off.
    const FixtureTable fixture(site_files());
    const std::string configured = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self'";
    std::set<std::string> seen;
    for (int load = 0; load < 2; ++load) {
        // Served twice to show that each load gets a new nonce.
        const auto served = serve_asset(fixture.table(), configured, "/design-gallery/");
        ASSERT_TRUE(served.has_value()) << served.error().full_text();
        EXPECT_EQ(std::string(served->body.begin(), served->body.end()), "<p>gallery</p>");
        const std::string policy = served->headers.at(0).second;
        std::smatch match;
        // The whole policy must match, with the nonce digits captured for the uniqueness check
        // below.
        ASSERT_TRUE(std::regex_match(policy, match,
                                     std::regex("default-src 'self'; script-src 'self' 'unsafe-inline' "
                                                "'nonce-([0-9]+)'; style-src 'self'")))
            << policy;
        seen.insert(match[1].str());
    }
    EXPECT_EQ(seen.size(), 2u) << "the nonce repeats between loads";

    // A page whose policy lists a script hash already needs no extra nonce.
    const auto hashed = serve_asset(fixture.table(), configured, "/splash.html");
    ASSERT_TRUE(hashed.has_value());
    // splash.html has a page hash, so no nonce is added.
    EXPECT_EQ(hashed->headers.at(0).second.find("'nonce-"), std::string::npos) << hashed->headers.at(0).second;
}

TEST(AssetServe, OtherFilesComeAsTheyAreWithoutPolicy) {
    const FixtureTable fixture(site_files(), {"'sha256-global1'"});
    const auto served = serve_asset(fixture.table(), "default-src 'self'", "/_next/static/chunks/app.js");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(std::string(served->body.begin(), served->body.end()), "console.log(1)");
    // A non-HTML file gets no header even when global hashes exist.
    EXPECT_TRUE(served->headers.empty());
}

TEST(AssetServe, PlaceholdersAreReplacedEvenWithoutAConfiguredPolicy) {
    const std::string page = fmt::format("<style nonce=\"{}\"></style>", kStyleNoncePlaceholder);
    const FixtureTable fixture({{"/index.html", kHtml, page, {}}});
    // The configured policy is empty, so no header is sent, but the body still gets real nonces.
    const auto served = serve_asset(fixture.table(), "", "/");
    ASSERT_TRUE(served.has_value());
    EXPECT_TRUE(served->headers.empty());
    const std::string body(served->body.begin(), served->body.end());
    EXPECT_EQ(body.find("__WEBVIEW_"), std::string::npos) << body;
    EXPECT_TRUE(body.starts_with("<style nonce=\"")) << body;
}

TEST(AssetServe, ABrokenValueIsAnErrorNotAnEmptyPage) {
    FixtureTable fixture(site_files());
    // Every recorded size is off by one, so whichever key the path resolves to fails to unpack.
    for (auto& entry : fixture.entries()) entry.unpacked_size += 1;
    const auto served = serve_asset(fixture.table(), "default-src 'self'", "/splash.html");
    ASSERT_FALSE(served.has_value());
    // The failure must not be reported as not found.
    EXPECT_FALSE(is_asset_not_found(served.error()));
}

}  // namespace
}  // namespace ostrel::framework
