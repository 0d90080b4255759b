// Prints, on one line, the JSON array of hubs that the first-run window's discovery answers:
//   discover_probe BINARIES_DIR DATA_DIR
//   [{"name":"hub.local","address":"http://192.168.1.20:8000","via":"Local network"}, ...]
// It is how discovery is checked from outside the application.

#include <iostream>

#include <nlohmann/json.hpp>

#include "boot/hub_discovery.h"
#include "framework/gtk/avahi_mdns.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: discover_probe BINARIES_DIR DATA_DIR\n";
        return 2;
    }
    const auto mdns = ostrel::framework::gtk::make_avahi_mdns();
    nlohmann::ordered_json hubs = nlohmann::ordered_json::array();
    for (const auto& hub : ostrel::discover_hubs(*mdns, argv[1], argv[2])) {
        hubs.push_back({{"name", hub.name}, {"address", hub.address}, {"via", hub.via}});
    }
    // Names from the network need not be valid UTF-8; print them with U+FFFD rather than fail.
    std::cout << hubs.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
}
