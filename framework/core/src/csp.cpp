// The content-security policy of served pages: fresh nonces in place of the stored placeholders, and the
// configured policy extended by those nonces and the page's hashes.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "csp_nonces.h"
#include "framework/assets.h"

namespace ostrel::framework {
namespace {

// One policy directive: its name as written and its source words in order, held apart so that
// nonces and hashes can be appended to the right directive.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Splits on runs of the blanks that is_space accepts, so leading, trailing and repeated blanks
// yield no empty words, and an all-blank text gives an empty vector.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// Cuts the policy at each ';' and takes the first word of each piece as the directive name and the
// rest as its sources; "default-src 'self'; ; img-src *" gives two directives, because the blank
// piece is skipped.
std::vector<Directive> parse_policy(std::string_view configured) {
    std::vector<Directive> directives;
    while (!configured.empty()) {
        const std::size_t end = std::min(configured.find(';'), configured.size());
        std::vector<std::string> words = split_words(configured.substr(0, end));
        // Drops the piece and its ';'. For the last piece, where end equals the size, the min
        // keeps the cut inside the view.
        configured.remove_prefix(std::min(end + 1, configured.size()));
        if (words.empty()) continue;
        Directive directive{std::move(words.front()), {}};
        directive.sources.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
        directives.push_back(std::move(directive));
    }
    return directives;
}

// Adds the page's nonces and the hashes of one kind to the named directive. If the directive is
// absent it is created at the end of the policy, and 'self' is added if it is not already listed.
void extend_directive(std::vector<Directive>& directives, std::string_view name, PolicyHash::Kind kind,
                      std::span<const std::uint64_t> nonces, std::span<const PolicyHash> hashes) {
    const bool has_hash =
        std::any_of(hashes.begin(), hashes.end(), [&](const PolicyHash& h) { return h.kind == kind; });
    // With no nonces and no hashes of this kind, the directive is left exactly as configured.
    if (nonces.empty() && !has_hash) return;
    // Only the first directive whose name ascii_iequal accepts is extended; a later duplicate
    // keeps its configured sources.
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return ascii_iequal(d.name, name); });
    if (it == directives.end()) {
        directives.push_back(Directive{std::string(name), {}});
        it = directives.end() - 1;
    }
    auto& sources = it->sources;
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
        sources.emplace_back("'self'");
    }
    for (const std::uint64_t nonce : nonces) {
        sources.push_back(fmt::format("'nonce-{}'", nonce));
    }
    for (const PolicyHash& hash : hashes) {
        if (hash.kind == kind) sources.emplace_back(hash.source);
    }
}

}  // namespace

// Fills all eight bytes of the number from libsodium's generator. The only failure path is an
// error reported by sodium_init.
Result<std::uint64_t> random_nonce() {
    // sodium_init is safe to call from several threads and more than once; only its first call does work.
    if (sodium_init() < 0) {
        return fail("the random number generator could not be initialised");
    }
    std::uint64_t value = 0;
    randombytes_buf(&value, sizeof value);
    return value;
}

// On failure, out keeps the text appended so far and nonces keeps the values drawn so far.
Result<void> fill_nonces_into(std::string_view page, PageNonces& nonces, std::string& out) {
    out.reserve(out.size() + page.size());
    std::size_t pos = 0;
    while (pos < page.size()) {
        const std::size_t next = page.find("__WEBVIEW_", pos);
        if (next == std::string_view::npos) break;
        out.append(page.substr(pos, next - pos));
        const std::string_view rest = page.substr(next);
        // Each placeholder gets its own fresh nonce, written in decimal and recorded under style
        // or script in the order the placeholders appear.
        if (rest.starts_with(kStyleNoncePlaceholder) || rest.starts_with(kScriptNoncePlaceholder)) {
            const bool style = rest.starts_with(kStyleNoncePlaceholder);
            const std::uint64_t nonce = TRY(random_nonce());
            (style ? nonces.style : nonces.script).push_back(nonce);
            out.append(fmt::format("{}", nonce));
            pos = next + (style ? kStyleNoncePlaceholder.size() : kScriptNoncePlaceholder.size());
        } else {
            // A "__WEBVIEW_" that starts neither placeholder copies only its first byte and
            // resumes after it, so a placeholder starting inside that text is still found.
            out.push_back(page[next]);
            pos = next + 1;
        }
    }
    if (pos < page.size()) out.append(page.substr(pos));
    return {};
}

// Works on a separate string and replaces page only once every nonce has been drawn, so a failure
// leaves page unchanged.
Result<PageNonces> fill_nonce_placeholders(std::string& page) {
    PageNonces nonces;
    std::string out;
    TRY(fill_nonces_into(page, nonces, out));
    page = std::move(out);
    return nonces;
}

// Example: configured "default-src 'none'" with one script nonce 42 and no hashes gives
// "default-src 'none'; script-src 'self' 'nonce-42'".
std::string write_content_security_policy(std::string_view configured, std::span<const PolicyHash> hashes,
                                          const PageNonces& nonces) {
    std::vector<Directive> directives = parse_policy(configured);
    // script-src is extended before style-src, so when both are new they follow the configured
    // directives in that order.
    extend_directive(directives, "script-src", PolicyHash::Kind::Script, nonces.script, hashes);
    extend_directive(directives, "style-src", PolicyHash::Kind::Style, nonces.style, hashes);
    std::string policy;
    for (const Directive& directive : directives) {
        if (!policy.empty()) policy += "; ";
        policy += directive.name;
        for (const std::string& source : directive.sources) {
            policy += ' ';
            policy += source;
        }
    }
    return policy;
}

}  // namespace ostrel::framework
