#pragma once
// The channel between a page and the native side.
//
// The script message handler exists only in an isolated script world ("ostrel-native-bridge") whose script is
// injected into the top frame only. Page scripts cannot reach that world, and a frame of another origin cannot
// reach the top document, so the only way in is the top document itself:
//   page API script -> window.__NATIVE_IPC__(text) -> CustomEvent on the top document -> isolated world
//   -> webkit.messageHandlers -> native side, which takes the caller's identity from the web view, never from
//   the message.
// Native -> page goes the other way: a script evaluated in the isolated world dispatches a CustomEvent that the
// transport hands to window.__NATIVE__.__receive.
//
// The isolated world also replaces each request id with a random one of its own and maps replies back: a
// reply that arrives after the view moved on to another document finds no pending id there and is dropped,
// so it can never answer a request of the new page that happens to reuse the same id. In the same way it
// hands the page only events for listener ids that its own document was given.

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::framework::gtk {

inline constexpr const char* kBridgeWorld = "ostrel-native-bridge";
inline constexpr const char* kBridgeHandler = "ostrelNativeBridge";

// Main world, before the page API script: defines window.__NATIVE_IPC__ and the delivery listener.
std::string_view transport_script();
// Isolated world: the only holder of the message handler.
std::string_view isolated_bridge_script();
// The statement, evaluated in the isolated world, that delivers one native message to the page.
std::string delivery_statement(std::string_view message);

// What the isolated world posts: the page's message and the document URL it saw.
struct BridgeMessage {
    std::string href;
    std::string message;
};
// Reads the isolated world's envelope; none when it is malformed.
bool parse_bridge_message(std::string_view text, BridgeMessage& out);

// The rejection reply to request `id`, for a message the native side will not pass on.
std::string rejection_reply(std::uint64_t id, std::string_view reason);

}  // namespace ostrel::framework::gtk
