/*
 * Supplies the two injected scripts and the helpers the native side uses to read what the isolated
 * world posts and to answer it. The transport script in the page's main world only turns calls
 * into CustomEvents on the document and back again. The isolated script parses each request, gives
 * it a fresh wire id, posts it through the message handler and later maps each reply back to the
 * page's own id. delivery_statement builds the text that is evaluated to reach that isolated
 * script, and rejection_reply builds the answer to a request the native side will not pass on.
 */
#include "page_bridge.h"

#include <nlohmann/json.hpp>

namespace ostrel::framework::gtk {

std::string_view transport_script() {
    // The transport captures document, dispatchEvent and CustomEvent when it runs, so a page that
    // later reassigns those globals does not change what __NATIVE_IPC__ dispatches.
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

// Wire ids combine 21 random bits of one word with all 32 bits of a second word, so each stays
// below 2^53 and is an exact integer in JavaScript numbers; leadingId accepts at most 15 digits,
// which always fits as well.
std::string_view isolated_bridge_script() {
    // Every request the page sends gets an answer: one this world cannot read or pass on is refused here, with
    // the page's own id; everything else goes to the native side with a fresh id written first, so that the
    // native side can answer even a message it cannot parse.
    static constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.ostrelNativeBridge;
  if (!channel) return;
  const pending = new Map();       // wire id -> {pageId, cmd, eventId}
  const ownListeners = new Set();  // listener ids given to this document
  const randomId = () => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return (words[0] & 0x1fffff) * 0x100000000 + words[1];
  };
  const toPage = (message) => {
    document.dispatchEvent(new CustomEvent('__native:ipc-deliver', { detail: JSON.stringify(message) }));
  };
  const refuse = (pageId, reason) => {
    if (pageId !== undefined) toPage({ kind: 'reply', id: pageId, ok: false, payload: reason });
  };
  // The page API writes the id first; a text this world cannot parse is answered through it.
  const leadingId = (text) => {
    const found = /^\s*\{\s*"id"\s*:\s*(\d{1,15})\s*[,}]/.exec(text);
    return found ? Number(found[1]) : undefined;
  };
  document.addEventListener('__native:ipc-request', (event) => {
    if (typeof event.detail !== 'string') return;
    const text = event.detail;
    let message;
    try { message = JSON.parse(text); } catch (error) {
      refuse(leadingId(text), 'the message cannot be read: ' + error);
      return;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
    let wireId = randomId();
    while (pending.has(wireId)) wireId = randomId();
    let forwarded;
    try { forwarded = JSON.stringify({ id: wireId, cmd: message.cmd, args: message.args }); } catch (error) {
      refuse(message.id, 'the message cannot be read: ' + error);
      return;
    }
    const args = message.args;
    pending.set(wireId, { pageId: message.id, cmd: message.cmd,
                          eventId: args !== null && typeof args === 'object' ? args.eventId : undefined });
    channel.postMessage(JSON.stringify({ href: location.href, message: forwarded })).catch(() => {
      if (!pending.delete(wireId)) return;
      refuse(message.id, 'the message could not be sent');
    });
  });
  const deliver = (text) => {
    let message;
    try { message = JSON.parse(text); } catch (_) { return; }
    if (message === null || typeof message !== 'object') return;
    if (message.kind === 'reply') {
      // Only answers to requests of this document: a late answer to the document before it finds nothing.
      if (!pending.has(message.id)) return;
      const entry = pending.get(message.id);
      pending.delete(message.id);
      if (message.ok && entry.cmd === 'plugin:event|listen') ownListeners.add(message.payload);
      if (message.ok && entry.cmd === 'plugin:event|unlisten') ownListeners.delete(entry.eventId);
      message.id = entry.pageId;
    } else if (message.kind === 'event') {
      // Only events for listeners this document registered itself.
      if (!ownListeners.has(message.id)) return;
    } else {
      return;
    }
    toPage(message);
  };
  Object.defineProperty(globalThis, '__ostrelNativeDeliver', { value: deliver });
})();
)JS";
    return kScript;
}

// A message such as a"b followed by a line break becomes the literal "a\"b\n". The typeof check
// turns the statement into a no-op in a document where the isolated script returned early and
// never defined its deliver function.
std::string delivery_statement(std::string_view message) {
    // A JSON string literal is a valid JavaScript string literal, whatever the message holds.
    return "typeof __ostrelNativeDeliver === 'function' && __ostrelNativeDeliver(" +
           nlohmann::json(std::string(message)).dump() + ");";
}

bool parse_bridge_message(std::string_view text, BridgeMessage& out) {
    // Parsing without exceptions yields a discarded value for bad JSON, which is_object rejects;
    // out is written only after every check has passed, so on false it is left untouched.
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

std::string rejection_reply(std::uint64_t id, std::string_view reason) {
    // Such a reply reaches the page only if id is a wire id still pending in that document's
    // isolated world; otherwise deliver drops it.
    nlohmann::json reply = {{"kind", "reply"}, {"id", id}, {"ok", false}, {"payload", reason}};
    return reply.dump();
}

}  // namespace ostrel::framework::gtk
