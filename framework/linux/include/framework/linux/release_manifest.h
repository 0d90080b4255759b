#pragma once
// The release manifest that the update feed answers, and the offer it makes to a running version.
//
//   {"version": "0.3.0", "notes": "…" | null,
//    "platforms": {"linux-x86_64": {"url": "https://…", "size": 123, "signature": "<.minisig text>"}}}
//
// Unknown keys are ignored, so a feed can carry more than this reader uses. Only this build's own entry of
// "platforms" is read: an entry for another platform, whatever it holds, is that platform's concern, and one
// malformed entry there must not stop every other platform's updates.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/semver.h"
#include "framework/update_client.h"

namespace ostrel::framework::linux_update {

// A manifest larger than this is refused without reading the rest.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

struct PlatformPackage {
    std::string url;
    std::uint64_t size = 0;
    std::string signature;
};

struct ReleaseManifest {
    std::string version_text;
    SemVer version;
    std::optional<std::string> notes;
    std::optional<PlatformPackage> package;  // the entry of the platform it was read for, when there is one
};

// This build's platform key: "linux-x86_64", "linux-aarch64", …
std::string_view current_platform_key();

// Reads the manifest with the entry of `platform` alone; every failure says which field is wrong.
Result<ReleaseManifest> parse_release_manifest(std::string_view json_text, std::string_view platform);

// The offer of the manifest's package when its version is strictly newer than `running`; none otherwise (an
// older or equal version, or no package for the platform it was read for).
std::optional<UpdateOffer> offer_for(const ReleaseManifest& manifest, const SemVer& running);

}  // namespace ostrel::framework::linux_update
