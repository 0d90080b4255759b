#pragma once
// The configuration Syncthing must find at its first start here: GUI and listener on loopback, and nothing that
// would reach outside the machine (discovery, relays, NAT traversal, usage and crash reports, upgrades).
// Syncthing fills in every setting it is not given.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace ostrel::test {

// `api_key`, when not empty, lets a test call the REST API.
inline std::string loopback_syncthing_config(std::string_view api_key = {}) {
    const std::string key_line =
        api_key.empty() ? std::string() : fmt::format("\n        <apikey>{}</apikey>", api_key);
    return fmt::format(R"(<configuration version="36">
    <gui enabled="true" tls="false">
        <address>127.0.0.1:8384</address>{}
    </gui>
    <options>
        <listenAddress>tcp://127.0.0.1:22000</listenAddress>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <relaysEnabled>false</relaysEnabled>
        <natEnabled>false</natEnabled>
        <urAccepted>-1</urAccepted>
        <crashReportingEnabled>false</crashReportingEnabled>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <startBrowser>false</startBrowser>
    </options>
</configuration>
)",
                       key_line);
}

}  // namespace ostrel::test
