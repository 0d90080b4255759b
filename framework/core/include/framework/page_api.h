#pragma once
// The page API: one global object, `window.__NATIVE__`, put into the top frame of every page.
//
//   __NATIVE__.invoke(command, args) -> Promise             resolves with the answer, rejects with its text
//   __NATIVE__.event.listen(event, handler) -> Promise<unlisten function>   handler({event, payload, id})
//
// Listening is itself a command ("plugin:event|listen" / "plugin:event|unlisten"), so the permission
// authority decides which pages may listen.
//
// Messages are JSON text. Page -> native:
//   {"id": N, "cmd": "NAME", "args": {...}}
// Native -> page:
//   {"kind": "reply", "id": N, "ok": true|false, "payload": VALUE | "error text"}
//   {"kind": "event", "event": "NAME", "payload": VALUE, "id": LISTENER_ID}
//
// The backend supplies the transport: before this script runs it defines `window.__NATIVE_IPC__`, a function
// that takes one message text and hands it to the native side. The script captures that function, removes the
// global, and exposes `window.__NATIVE__.__receive(text)` for the backend to deliver native messages.

#include <string>
#include <string_view>

namespace ostrel::framework {

// The page-side script (with the core's event module).
std::string_view page_api_script();

// The JavaScript statement that hands one native message to a page, e.g. for evaluate-script backends.
std::string page_delivery_script(std::string_view message);

}  // namespace ostrel::framework
