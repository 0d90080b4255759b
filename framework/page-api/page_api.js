// The page API: window.__NATIVE__, put into the top frame of every page before the page's own scripts.
// The backend defines window.__NATIVE_IPC__ (a function taking one message text) just before this runs; it is
// captured here and removed from the page's reach.
(function () {
  "use strict";
  if (window.__NATIVE__) return;
  var post = window.__NATIVE_IPC__;
  try { delete window.__NATIVE_IPC__; } catch (e) { window.__NATIVE_IPC__ = undefined; }
  if (typeof post !== "function") return;

  var nextCallId = 1;
  var pending = new Map();    // call id -> {resolve, reject}
  var listeners = new Map();  // listener id -> {event, handler}

  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var id = nextCallId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        post(JSON.stringify({ id: id, cmd: String(command), args: args === undefined ? {} : args }));
      } catch (error) {
        pending.delete(id);
        reject(String(error));
      }
    });
  }

  function listen(event, handler) {
    return invoke("plugin:event|listen", { event: event }).then(function (listenerId) {
      listeners.set(listenerId, { event: event, handler: handler });
      return function unlisten() {
        listeners.delete(listenerId);
        return invoke("plugin:event|unlisten", { event: event, eventId: listenerId });
      };
    });
  }

  function receive(text) {
    var message;
    try { message = JSON.parse(text); } catch (e) { return; }
    if (message.kind === "reply") {
      var call = pending.get(message.id);
      if (!call) return;
      pending.delete(message.id);
      if (message.ok) call.resolve(message.payload); else call.reject(message.payload);
    } else if (message.kind === "event") {
      var listener = listeners.get(message.id);
      if (!listener || listener.event !== message.event) return;
      try {
        listener.handler({ event: message.event, payload: message.payload, id: message.id });
      } catch (error) {
        setTimeout(function () { throw error; });
      }
    }
  }

  var api = {
    invoke: invoke,
    event: Object.freeze({ listen: listen }),
  };
  Object.defineProperty(api, "__receive", { value: receive });
  Object.defineProperty(window, "__NATIVE__", { value: Object.freeze(api), writable: false, configurable: false });
})();
