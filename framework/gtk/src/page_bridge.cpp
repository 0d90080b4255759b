#include "page_bridge.h"

#include <nlohmann/json.hpp>

namespace ostrel::framework::gtk {

std::string_view transport_script() {
    static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Custom = CustomEvent;
  Object.defineProperty(window, '__NATIVE_IPC__', {
    value: (text) => { dispatch.call(doc, new Custom('__native:ipc-request', { detail: String(text) })); },
    configurable: true,
    writable: true,
  });
  doc.addEventListener('__native:ipc-deliver', (event) => {
    const api = window.__NATIVE__;
    if (typeof event.detail === 'string' && api && typeof api.__receive === 'function') api.__receive(event.detail);
  });
})();
)JS";
    return kScript;
}

std::string_view isolated_bridge_script() {
    static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ostrelNativeBridge;
  if (!channel) return;
  const pending = new Map();
  const randomId = () => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return (words[0] & 0x1fffff) * 0x100000000 + words[1];
  };
  document.addEventListener('__native:ipc-request', (event) => {
    if (typeof event.detail !== 'string') return;
    let message;
    try { message = JSON.parse(event.detail); } catch (_) { return; }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    let wireId = randomId();
    while (pending.has(wireId)) wireId = randomId();
    pending.set(wireId, message.id);
    message.id = wireId;
    channel.postMessage(JSON.stringify({ href: location.href, message: JSON.stringify(message) })).catch(() => {});
  });
  const deliver = (text) => {
    let message;
    try { message = JSON.parse(text); } catch (_) { return; }
    if (message === null || typeof message !== 'object') return;
    if (message.kind === 'reply') {
      if (!pending.has(message.id)) return;
      const pageId = pending.get(message.id);
      pending.delete(message.id);
      message.id = pageId;
    }
    document.dispatchEvent(new CustomEvent('__native:ipc-deliver', { detail: JSON.stringify(message) }));
  };
  Object.defineProperty(globalThis, '__ostrelNativeDeliver', { value: deliver });
})();
)JS";
    return kScript;
}

std::string delivery_statement(std::string_view message) {
    // A JSON string literal is a valid JavaScript string literal, whatever the message holds.
    return "typeof __ostrelNativeDeliver === 'function' && __ostrelNativeDeliver(" +
           nlohmann::json(std::string(message)).dump() + ");";
}

bool parse_bridge_message(std::string_view text, BridgeMessage& out) {
    auto envelope = nlohmann::json::parse(text, nullptr, false);
    if (!envelope.is_object()) {
        return false;
    }
    auto href = envelope.find("href");
    auto message = envelope.find("message");
    if (href == envelope.end() || message == envelope.end() || !href->is_string() || !message->is_string()) {
        return false;
    }
    out.href = href->get<std::string>();
    out.message = message->get<std::string>();
    return true;
}

std::string rejection_reply(std::string_view message, std::string_view reason) {
    auto parsed = nlohmann::json::parse(message, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("id")) {
        return {};
    }
    nlohmann::json reply = {{"kind", "reply"}, {"id", parsed["id"]}, {"ok", false}, {"payload", reason}};
    return reply.dump();
}

}  // namespace ostrel::framework::gtk
