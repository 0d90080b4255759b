// The policy written for served pages, and the nonces that replace the stored placeholders.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "framework/assets.h"
#include "policy_directives.h"

namespace ostrel::framework {
namespace {

using Kind = PolicyHash::Kind;
using testing::directives_of;

// Every configured directive and source must come back in its original order. Additions only
// append to directives.
constexpr std::string_view kConfigured =
    "default-src 'self' ipc: asset: http://localhost:*; "
    "connect-src 'self' ws://localhost:* http://localhost:* https://tailscale.com; "
    "script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'";

TEST(ContentSecurityPolicy, AddsHashesAndNoncesToTheirDirectives) {
    // Each hash goes to the directive of its kind in the given order. In the expected script-src
    // the nonce comes before the hashes, so nonces are appended first.
    const std::vector<PolicyHash> hashes = {{Kind::Script, "'sha256-g1'"},
                                            {Kind::Script, "'sha256-g2'"},
                                            {Kind::Style, "'sha256-s1'"},
                                            {Kind::Script, "'sha256-p1'"}};
    // Each nonce number is written as 'nonce-N'. Styles get two here to show that all of them are
    // listed.
    const PageNonces nonces{.script = {7}, .style = {11, 12}};
    const auto policy = directives_of(write_content_security_policy(kConfigured, hashes, nonces));

    EXPECT_EQ(policy.at("default-src"), (std::vector<std::string>{"'self'", "ipc:", "asset:", "http://localhost:*"}));
    EXPECT_EQ(policy.at("connect-src"),
              (std::vector<std::string>{"'self'", "ws://localhost:*", "http://localhost:*", "https://tailscale.com"}));
    EXPECT_EQ(policy.at("script-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'unsafe-eval'", "'nonce-7'", "'sha256-g1'",
                                        "'sha256-g2'", "'sha256-p1'"}));
    EXPECT_EQ(policy.at("style-src"),
              (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-11'", "'nonce-12'", "'sha256-s1'"}));
    // script-src and style-src already exist, so nothing new is created.
    EXPECT_EQ(policy.size(), 4u);
}

TEST(ContentSecurityPolicy, WithNothingToAddThePolicyIsWrittenBackAsConfigured) {
    // With nothing to add, the configured string comes back unchanged, byte for byte.
    EXPECT_EQ(write_content_security_policy(kConfigured, {}, {}), kConfigured);
    // Loose spacing and empty directives are tidied, nothing else changes.
    EXPECT_EQ(write_content_security_policy("  default-src   'self'\t;; img-src data: ;", {}, {}),
              "default-src 'self'; img-src data:");
    // An empty policy stays empty rather than gaining a directive.
    EXPECT_EQ(write_content_security_policy("", {}, {}), "");
}

TEST(ContentSecurityPolicy, SelfIsAddedWhenMissingAndAbsentDirectivesAreCreated) {
    const std::vector<PolicyHash> hashes = {{Kind::Script, "'sha256-a'"}};
    // Directive names match regardless of case, and an existing name keeps its spelling. 'self' is
    // appended after the sources already present but before the hashes. A missing style-src is
    // created with 'self' and then the nonce, and no second script-src appears.
    const auto policy = directives_of(
        write_content_security_policy("default-src 'none'; SCRIPT-SRC 'unsafe-inline'", hashes, {.style = {5}}));
    EXPECT_EQ(policy.at("SCRIPT-SRC"), (std::vector<std::string>{"'unsafe-inline'", "'self'", "'sha256-a'"}));
    EXPECT_EQ(policy.at("style-src"), (std::vector<std::string>{"'self'", "'nonce-5'"}));
    EXPECT_FALSE(policy.contains("script-src"));
}

TEST(NoncePlaceholders, EachOccurrenceGetsItsOwnFreshNumber) {
    const std::string style(kStyleNoncePlaceholder);
    const std::string script(kScriptNoncePlaceholder);
    // Two style placeholders and one script placeholder, plus trailing text that starts like a
    // placeholder but must stay as it is.
    const std::string original = "<style nonce=\"" + style + "\"></style><script nonce=\"" + script +
                                 "\"></script><style nonce=\"" + style + "\"></style> __WEBVIEW_STYLE __WEBVIEW_";

    std::set<std::uint64_t> seen;
    for (int load = 0; load < 3; ++load) {
        std::string page = original;
        // The page is rewritten in place. The returned lists hold, per kind, the numbers used, in
        // the order they appear in the page.
        const auto nonces = fill_nonce_placeholders(page);
        ASSERT_TRUE(nonces.has_value());
        ASSERT_EQ(nonces->style.size(), 2u);
        ASSERT_EQ(nonces->script.size(), 1u);
        // Rebuilding the page from the returned numbers checks both the replacement text and the
        // order of the lists.
        const std::string expected = fmt::format(
            "<style nonce=\"{}\"></style><script nonce=\"{}\"></script><style nonce=\"{}\"></style> __WEBVIEW_STYLE "
            "__WEBVIEW_",
            nonces->style[0], nonces->script[0], nonces->style[1]);
        EXPECT_EQ(page, expected);
        seen.insert(nonces->style.begin(), nonces->style.end());
        seen.insert(nonces->script.begin(), nonces->script.end());
    }
    // Three loads of three placeholders each must give nine distinct numbers.
    EXPECT_EQ(seen.size(), 9u) << "nonces repeat across occurrences or loads";
}

TEST(NoncePlaceholders, APageWithoutPlaceholdersIsUnchanged) {
    // Text that shares a placeholder's prefix is not a placeholder.
    std::string page = "<p>no placeholders, not even __WEBVIEW_STYLE_NONCE_</p>";
    const auto nonces = fill_nonce_placeholders(page);
    ASSERT_TRUE(nonces.has_value());
    EXPECT_TRUE(nonces->style.empty());
    EXPECT_TRUE(nonces->script.empty());
    EXPECT_EQ(page, "<p>no placeholders, not even __WEBVIEW_STYLE_NONCE_</p>");
}

}  // namespace
}  // namespace ostrel::framework
