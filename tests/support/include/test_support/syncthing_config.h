#pragma once
// The configuration Syncthing must find at its first start here: GUI and listener on loopback, and nothing that
// would reach outside the machine (discovery, relays, NAT traversal, usage and crash reports, upgrades).
// Syncthing fills in every setting it is not given; the application gives its GUI a user and password before the
// first start.

#include <string>

namespace ostrel::test {

// The GUI's user, password and API key are the application's to set.
inline std::string loopback_syncthing_config() {
    return std::string(R"(<configuration version="36">
    <gui enabled="true" tls="false">
        <address>127.0.0.1:8384</address>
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
)");
}

}  // namespace ostrel::test
