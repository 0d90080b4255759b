// Prints the loopback-only Syncthing configuration (no discovery, relays or NAT traversal) on standard output.

#include <cstdio>

#include "test_support/syncthing_config.h"

int main() {
    const auto config = ostrel::test::loopback_syncthing_config();
    return std::fwrite(config.data(), 1, config.size(), stdout) == config.size() ? 0 : 1;
}
