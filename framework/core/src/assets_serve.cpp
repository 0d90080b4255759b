// Serving one request from the embedded asset table, as the web-view backends' asset scheme does.
#include <algorithm>
#include <cstring>

#include "csp_nonces.h"
#include "framework/assets.h"

namespace ostrel::framework {

bool is_asset_not_found(const ChainedError& error) {
    return error.plain_text() == kAssetNotFound;
}

Result<ServedAsset> serve_asset(const AssetTable& table, const std::string& csp_template, std::string_view path) {
    const AssetEntry* entry = resolve_asset_path(table, path);
    if (entry == nullptr) {
        return fail(ChainedError(std::string(path)).context(std::string(kAssetNotFound)));
    }
    // Unpacked before the record is built: an early return from inside its initialiser would skip the
    // destruction of the members already made.
    std::vector<std::uint8_t> body = TRY(unpack_asset(*entry));
    ServedAsset served{std::string(entry->key), std::string(entry->content_type), std::move(body), {}};
    if (!entry->content_type.starts_with("text/html")) {
        return served;
    }
    // A page is served only with its placeholders replaced: a placeholder left in the text would be a nonce
    // that every load shares.
    PageNonces nonces;
    std::string page;
    const std::string_view stored(reinterpret_cast<const char*>(served.body.data()), served.body.size());
    TRY(fill_nonces_into(stored, nonces, page));
    served.body.assign(page.begin(), page.end());
    if (!csp_template.empty()) {
        const std::vector<PolicyHash> hashes = policy_hashes_for(table, *entry);
        // Browsers ignore a configured 'unsafe-inline' for scripts only when the policy also lists a hash or a
        // nonce. A page with no inline script of its own gets a fresh nonce that no element carries, so that
        // script injected into it can never run inline.
        const bool has_script_source =
            !nonces.script.empty() || std::any_of(hashes.begin(), hashes.end(), [](const PolicyHash& h) {
                return h.kind == PolicyHash::Kind::Script;
            });
        if (!has_script_source) nonces.script.push_back(TRY(random_nonce()));
        served.headers.emplace_back("Content-Security-Policy",
                                    write_content_security_policy(csp_template, hashes, nonces));
    }
    return served;
}

}  // namespace ostrel::framework
