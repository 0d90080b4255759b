#pragma once
// The application-update client: the platform facility that asks the release feed for a newer version and
// installs it in place. The application registers a platform's implementation on its builder
// (AppBuilder::update_client) and builds a fresh client from the compiled-in configuration for every check and
// every install (AppHandle::update_client). Checks and installs block on the network: call them from a
// blocking job, never from the main thread.
//
// What a package holds and how it replaces the installed application is the platform's business; the Linux
// implementation lives in framework/linux.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/semver.h"
#include "framework/config.h"

namespace ostrel::framework {

// What the feed offers for this platform: a version strictly newer than the running one.
struct UpdateOffer {
    std::string version;               // as the manifest writes it
    std::optional<std::string> notes;  // release notes as the manifest gives them; none when absent
    std::string package_url;           // https only
    std::string signature;             // the minisign signature file's text
    std::uint64_t size = 0;            // the package's size in bytes; a longer download is refused

    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Everything a client is built from.
struct UpdateClientSetup {
    UpdaterSettings settings;          // feed endpoints and the trusted public key
    SemVer current_version;            // the running version
    std::filesystem::path executable;  // the running executable; its folder is the installed application
};

class UpdateClient {
public:
    virtual ~UpdateClient() = default;

    // Fetches the release manifest. None: the feed offers nothing newer for this platform. Blocks.
    virtual Result<std::optional<UpdateOffer>> check() = 0;
    // Downloads the offer's package, verifies its signature and replaces the installed application with it.
    // On failure the installed application is left as it was. Blocks.
    virtual Result<void> download_and_install(const UpdateOffer& offer) = 0;
};

struct UpdateClientFacility {
    // Builds a client; fails when the settings are unusable (e.g. a malformed public key).
    std::function<Result<std::unique_ptr<UpdateClient>>(const UpdateClientSetup&)> build;
    // Called once when the application starts, before the event loop: finishes what an earlier install left
    // (removes the replaced version and any half-done download or staging). Optional.
    std::function<void(const std::filesystem::path& executable)> clean_up_after_start;
};

}  // namespace ostrel::framework
