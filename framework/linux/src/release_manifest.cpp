/*
 * Parses a JSON release feed into a ReleaseManifest and decides whether it offers an update.
 * parse_release_manifest checks the size and shape of the text, needs a "version" string that
 * parses as a semantic version, takes optional "notes", and reads only the entry under "platforms"
 * for the given key through read_package. offer_for then turns a manifest into an UpdateOffer only
 * when its version is strictly newer than the running one and a package for this platform was
 * found. current_platform_key supplies that key from the compile target.
 */
#include "framework/linux/release_manifest.h"

#include <nlohmann/json.hpp>

namespace ostrel::framework::linux_update {
namespace {

using nlohmann::json;

// A missing key and a value that is not a string fail with different messages, each prefixed by
// `where`.
Result<std::string> text_field(const json& object, const char* key, std::string_view where) {
    auto found = object.find(key);
    if (found == object.end()) return failf("{} has no \"{}\"", where, key);
    if (!found->is_string()) return failf("{} \"{}\" is not a text", where, key);
    return found->get<std::string>();
}

Result<PlatformPackage> read_package(const std::string& platform, const json& entry) {
    const std::string where = fmt::format("platform \"{}\"", platform);
    if (!entry.is_object()) return failf("{} is not an object", where);
    PlatformPackage package;
    package.url = TRY(text_field(entry, "url", where));
    package.signature = TRY(text_field(entry, "signature", where));
    auto size = entry.find("size");
    if (size == entry.end()) return failf("{} has no \"size\"", where);
    // Only unsigned JSON integers pass, so a size such as -1 or 12.5 fails here rather than being
    // converted.
    if (!size->is_number_unsigned()) return failf("{} \"size\" is not a whole number of bytes", where);
    package.size = size->get<std::uint64_t>();
    return package;
}

}  // namespace

// Chosen at compile time from the target architecture; an unlisted target gets "linux-unknown".
std::string_view current_platform_key() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__i386__)
    return "linux-i686";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

Result<ReleaseManifest> parse_release_manifest(std::string_view json_text, std::string_view platform) {
    // The size is checked first so an oversized text never reaches the JSON parser.
    if (json_text.size() > kMaxManifestBytes) return failf("the manifest is larger than {} bytes", kMaxManifestBytes);
    // With exceptions off (the third argument), invalid JSON gives a discarded value instead of
    // throwing.
    const json document = json::parse(json_text, nullptr, false);
    if (document.is_discarded()) return fail("the manifest is not JSON");
    if (!document.is_object()) return fail("the manifest is not a JSON object");

    ReleaseManifest manifest;
    manifest.version_text = TRY(text_field(document, "version", "the manifest"));
    auto version = parse_semver(manifest.version_text);
    if (!version) {
        return fail(std::move(version.error())
                        .context(fmt::format("the manifest's version \"{}\" is not a semantic version",
                                             manifest.version_text)));
    }
    manifest.version = std::move(*version);

    // An absent or null "notes" leaves manifest.notes empty; any other non-string value fails.
    if (auto notes = document.find("notes"); notes != document.end() && !notes->is_null()) {
        if (!notes->is_string()) return fail("the manifest \"notes\" is not a text");
        manifest.notes = notes->get<std::string>();
    }

    auto platforms = document.find("platforms");
    if (platforms == document.end()) return fail("the manifest has no \"platforms\"");
    if (!platforms->is_object()) return fail("the manifest \"platforms\" is not an object");
    // A feed with no entry for this platform still parses, with no package; a present but
    // malformed entry fails the whole parse.
    if (auto entry = platforms->find(platform); entry != platforms->end()) {
        manifest.package = TRY(read_package(std::string(platform), *entry));
    }
    return manifest;
}

std::optional<UpdateOffer> offer_for(const ReleaseManifest& manifest, const SemVer& running) {
    // Strictly newer only: a feed that offers the running version, or an older one, offers nothing.
    if (compare_precedence(manifest.version, running) != std::strong_ordering::greater) return std::nullopt;
    if (!manifest.package) return std::nullopt;
    return UpdateOffer{.version = manifest.version_text,
                       .notes = manifest.notes,
                       .package_url = manifest.package->url,
                       .signature = manifest.package->signature,
                       .size = manifest.package->size};
}

}  // namespace ostrel::framework::linux_update
