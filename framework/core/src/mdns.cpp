/*
 * Judges whether an MdnsAddress is link-local by parsing its text with inet_pton. Any family other
 * than V4 is parsed as IPv6, and text that fails to parse counts as not link-local. Also provides
 * one shared Mdns whose responder and querier requests always fail.
 */
#include "framework/mdns.h"

#include <arpa/inet.h>

#include <array>

namespace ostrel::framework {

bool MdnsAddress::is_link_local() const {
    if (family == Family::V4) {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
        // Compares the top 16 bits of the address, in host order, with the prefix constant.
        return (ntohl(address.s_addr) & 0xffff0000U) == 0xa9fe0000U;
    }
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return false;
    // Requires the first byte to be 0xfe and the top two bits of the second byte to be 10, which
    // checks the first ten bits.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

namespace {

class NoMdns final : public Mdns {
public:
    Result<std::unique_ptr<MdnsResponder>> start_responder() override {
        return fail("this application has no mDNS facility");
    }
    Result<std::unique_ptr<MdnsQuerier>> start_querier() override {
        return fail("this application has no mDNS facility");
    }
};

}  // namespace

Mdns& no_mdns() {
    static NoMdns none;
    return none;
}

}  // namespace ostrel::framework
