// libFuzzer over the release-manifest reader and the offer it makes: any input must give a manifest or an error,
// never a crash, and an offer is only ever a strictly newer version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/linux/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto manifest = framework::linux_update::parse_release_manifest(text, "linux-x86_64");
    if (!manifest) return 0;
    static const SemVer running = *parse_semver("0.2.33");
    auto offer = framework::linux_update::offer_for(*manifest, running);
    if (offer && compare_precedence(manifest->version, running) != std::strong_ordering::greater) std::abort();
    if (offer && !manifest->package) std::abort();
    if (offer && (offer->package_url != manifest->package->url || offer->size != manifest->package->size)) {
        std::abort();
    }
    return 0;
}
