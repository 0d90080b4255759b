#pragma once
// The compiled-in application configuration as the framework reads it. The application fills these records at
// build time (a generated source); nothing here is read from disk at run time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/semver.h"

namespace ostrel::framework {

struct UpdaterSettings {
    std::vector<std::string> endpoints;  // release-manifest URLs (HTTPS)
    std::string public_key;              // minisign public key, base64 of the key file (comment + key line)
};

struct Configuration {
    std::string product_name;
    std::string version;     // version text, e.g. "0.2.33"
    std::string identifier;  // reverse-DNS application identifier
    bool global_page_api = true;
    std::string content_security_policy;        // production policy; one line, "; " between directives
    std::vector<std::string> local_file_scope;  // e.g. "$RESOURCE/**", "$APPDATA/**"
    bool local_file_scheme_enabled = false;
    std::optional<std::string> dev_server_url;  // development builds only
    std::string frontend_dist;                  // relative to the application's folder
    std::vector<std::string> icon_files;
    UpdaterSettings updater;
};

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// Raw RGBA pixels, rows from the top, no file header.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const std::uint8_t> rgba;  // width * height * 4 bytes, static storage
};

}  // namespace ostrel::framework
