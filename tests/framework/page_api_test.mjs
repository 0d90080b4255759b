// The page API script in a bare JavaScript context: what a page sees, what it sends, and how native messages
// settle its promises and reach its listeners. Run: node page_api_test.mjs PATH/TO/page_api.js
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import test from "node:test";

const script = readFileSync(process.argv[2], "utf8");

function loadPage() {
  const sent = [];
  const window = { __NATIVE_IPC__: (text) => sent.push(JSON.parse(text)) };
  window.window = window;
  const context = vm.createContext({ window, setTimeout, JSON, Map, Promise, Object, String });
  vm.runInContext(script, context);
  const receive = (message) => window.__NATIVE__.__receive(JSON.stringify(message));
  return { window, sent, receive };
}

test("the transport is captured and removed from the page's reach", () => {
  const { window } = loadPage();
  assert.equal(window.__NATIVE_IPC__, undefined);
  assert.equal(typeof window.__NATIVE__.invoke, "function");
  assert.equal(typeof window.__NATIVE__.event.listen, "function");
  // The page cannot swap the object for one of its own.
  try {
    window.__NATIVE__ = { invoke: () => "forged" };
  } catch {
    // Strict code gets a TypeError; a page's sloppy code is silently ignored. Either way nothing changes.
  }
  assert.notEqual(window.__NATIVE__.invoke(), "forged");
});

test("invoke sends one message per call and settles by id", async () => {
  const { sent, receive, window } = loadPage();
  const first = window.__NATIVE__.invoke("firstrun_state");
  const second = window.__NATIVE__.invoke("plugin:keelbay|cmd_set_role", { role: "server" });
  assert.deepEqual(sent[0], { id: 1, cmd: "firstrun_state", args: {} });
  assert.deepEqual(sent[1], { id: 2, cmd: "plugin:keelbay|cmd_set_role", args: { role: "server" } });
  receive({ kind: "reply", id: 2, ok: false, payload: "unknown role: Server" });
  receive({ kind: "reply", id: 1, ok: true, payload: { mode: "picker" } });
  receive({ kind: "reply", id: 1, ok: true, payload: "a second answer is ignored" });
  assert.deepEqual(JSON.parse(JSON.stringify(await first)), { mode: "picker" });
  await assert.rejects(second, (error) => error === "unknown role: Server");
});

test("listeners get {event, payload, id} until they unlisten", async () => {
  const { sent, receive, window } = loadPage();
  const seen = [];
  const listening = window.__NATIVE__.event.listen("boot://progress", (event) => seen.push(event));
  assert.deepEqual(sent[0], { id: 1, cmd: "plugin:event|listen", args: { event: "boot://progress" } });
  receive({ kind: "reply", id: 1, ok: true, payload: 7 });
  const unlisten = await listening;
  receive({ kind: "event", event: "boot://progress", payload: { stage: "api" }, id: 7 });
  receive({ kind: "event", event: "other://event", payload: {}, id: 7 });  // not this listener's event
  receive({ kind: "event", event: "boot://progress", payload: {}, id: 8 });  // not this listener
  // Objects made inside the page's context: compare their JSON form.
  assert.deepEqual(JSON.parse(JSON.stringify(seen)), [{ event: "boot://progress", payload: { stage: "api" }, id: 7 }]);
  const done = unlisten();
  assert.deepEqual(sent[1], { id: 2, cmd: "plugin:event|unlisten", args: { event: "boot://progress", eventId: 7 } });
  receive({ kind: "event", event: "boot://progress", payload: { stage: "ready" }, id: 7 });
  assert.equal(seen.length, 1);
  receive({ kind: "reply", id: 2, ok: true, payload: null });
  await done;
});

test("a refused listen rejects with the refusal and registers nothing", async () => {
  const { receive, window } = loadPage();
  const listening = window.__NATIVE__.event.listen("boot://progress", () => assert.fail("no event expected"));
  receive({ kind: "reply", id: 1, ok: false, payload: "Command plugin:event|listen not allowed by ACL" });
  await assert.rejects(listening, (error) => error === "Command plugin:event|listen not allowed by ACL");
  receive({ kind: "event", event: "boot://progress", payload: {}, id: 1 });
});

test("malformed native messages are ignored", () => {
  const { window } = loadPage();
  window.__NATIVE__.__receive("not json");
  window.__NATIVE__.__receive(JSON.stringify({ kind: "reply", id: 99, ok: true }));
});
