#include "framework/linux/update_client.h"

#include <fmt/format.h>

#include "base/log.h"
#include "framework/linux/app_folder_update.h"
#include "framework/linux/minisign.h"
#include "framework/linux/package_archive.h"
#include "framework/linux/release_manifest.h"
#include "https_fetch.h"

namespace ostrel::framework::linux_update {
namespace {

// The feed's version is only a claim: the offer stands only when the signature, made with the trusted key, names
// the very same version in its trusted comment. Otherwise an old signed package could be offered as a new one.
Result<MinisignSignature> signature_binding(const MinisignPublicKey& key, const UpdateOffer& offer) {
    auto signature = TRY(parse_minisign_signature(offer.signature));
    TRY(verify_trusted_comment(key, signature));
    const auto version = TRY(signed_version(signature.trusted_comment));
    if (version != offer.version) {
        return failf("the package's signature is for version {}, not for the offered {}", version, offer.version);
    }
    return signature;
}

class LinuxUpdateClient final : public UpdateClient {
public:
    LinuxUpdateClient(UpdateClientSetup setup, MinisignPublicKey key) : setup_(std::move(setup)), key_(key) {}

    Result<std::optional<UpdateOffer>> check() override {
        const auto& endpoint = setup_.settings.endpoints.front();
        const auto text = TRY(fetch_text(endpoint, kMaxManifestBytes));
        const auto manifest = TRY_CONTEXT(parse_release_manifest(text, current_platform_key()),
                                          fmt::format("release manifest from {}", endpoint));
        auto offer = offer_for(manifest, setup_.current_version);
        if (offer) TRY_CONTEXT(signature_binding(key_, *offer), fmt::format("the offer of {}", offer->version));
        return offer;
    }

    Result<void> download_and_install(const UpdateOffer& offer) override {
        // The signature is read before anything is fetched: an unsigned offer, or one whose signature is for another
        // version, costs no download.
        const auto signature = TRY(signature_binding(key_, offer));
        const auto paths = TRY(app_folder_paths(setup_.executable));
        auto download_and_verify = [&](const std::filesystem::path& download) -> Result<void> {
            TRY_CONTEXT(download_file(offer.package_url, download, offer.size), "downloading the package");
            return verify_minisign_file(key_, signature, download);
        };
        auto extract = [&](const std::filesystem::path& staging) { return extract_package(paths.download, staging); };
        auto installed = install_app_folder(paths, download_and_verify, extract);
        // The application may answer a failure without logging it (a page command only rejects): say it here.
        if (!installed)
            log::get("framework::update")
                ->warn("installing {} failed: {}", offer.version, installed.error().full_text());
        return installed;
    }

private:
    UpdateClientSetup setup_;
    MinisignPublicKey key_;
};

}  // namespace

Result<std::unique_ptr<UpdateClient>> make_update_client(const UpdateClientSetup& setup) {
    if (setup.settings.endpoints.empty()) return fail("the update client has no endpoint");
    auto key = TRY(parse_minisign_public_key(setup.settings.public_key));
    return std::make_unique<LinuxUpdateClient>(setup, key);
}

UpdateClientFacility update_client_facility() {
    return UpdateClientFacility{
        .build = make_update_client,
        .clean_up_after_start =
            [](const std::filesystem::path& executable) {
                if (auto paths = app_folder_paths(executable)) clean_up_app_folder(*paths);
            },
    };
}

}  // namespace ostrel::framework::linux_update
