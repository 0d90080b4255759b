// Shared set-up of the page tests: a loopback server that answers from the real embedded asset table (with
// the production policy), Debian's Chromium under Playwright, and a scripted page API for each page.
import { execFileSync } from "node:child_process";
import http from "node:http";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

// The configured policy of the application's own pages.
export const PRODUCTION_POLICY =
  "default-src 'self' ipc: asset: http://localhost:*; " +
  "connect-src 'self' ws://localhost:* http://localhost:* https://tailscale.com; " +
  "script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'";

const helper = process.env.SERVE_EMBEDDED_ASSET;

// The helper's answer for a path, asked once per run: the table is compiled in and cannot change meanwhile, and a
// helper started for every request of every page (synchronously, holding up every other request) made a file's
// pages slow enough on a busy machine to run into the test's time limit.
const answers = new Map();
function answerFor(path) {
  if (!answers.has(path)) answers.set(path, execFileSync(helper, [PRODUCTION_POLICY, path], { maxBuffer: 64 << 20 }));
  return answers.get(path);
}

function startServer() {
  if (!helper) throw new Error("SERVE_EMBEDDED_ASSET must name the serve_embedded_asset helper");
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, "http://127.0.0.1").pathname;
    const out = answerFor(path);
    const newline = out.indexOf(10);
    const head = JSON.parse(out.subarray(0, newline).toString("utf8"));
    if (head.status !== 200) {
      res.writeHead(head.status, { "content-type": "text/plain" });
      res.end(head.error);
      return;
    }
    res.writeHead(200, { "content-type": head.contentType, "cache-control": "no-store", ...head.headers });
    res.end(out.subarray(newline + 1));
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` }));
  });
}

async function launchBrowser() {
  // launch() gives every browser a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
  });
}

// Starts the page server and the browser before the calling file's tests and closes both after them. The
// answer holds `browser` and `origin` while the tests run.
export function pageSession() {
  const session = { browser: undefined, origin: undefined };
  let server;
  before(async () => {
    ({ server, origin: session.origin } = await startServer());
    session.browser = await launchBrowser();
  });
  after(async () => {
    await session.browser?.close();
    server?.close();
  });
  return session;
}

// Installed before any page script runs: a page API whose answers the test scripts. `options`:
//   appearAfterMs   define the global object only after this long (undefined: at once)
//   listenThrows    the first N calls of event.listen throw
//   invoke          { command: {resolve: value} | {reject: text} | {defer: true} }
// A test may change `window.__pageTest.answers` while the page runs. A deferred call waits in
// `window.__pageTest.deferred` (oldest first) until the test settles it with `settle(index, answer)`.
export function scriptedApi(options) {
  const state = { listeners: {}, listenCalls: 0, invoked: [], answers: options.invoke || {}, deferred: [] };
  window.__pageTest = state;
  const api = {
    invoke(command, args) {
      state.invoked.push([command, args ?? null]);
      const answer = state.answers[command];
      if (answer && answer.defer) return new Promise((resolve, reject) => state.deferred.push({ command, resolve, reject }));
      if (answer && "resolve" in answer) return Promise.resolve(answer.resolve);
      return Promise.reject(answer && "reject" in answer ? answer.reject : `Command ${command} not allowed by ACL`);
    },
    event: {
      listen(eventName, handler) {
        state.listenCalls += 1;
        if (state.listenCalls <= (options.listenThrows || 0)) throw new Error("not ready");
        (state.listeners[eventName] ||= []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
  state.settle = (index, answer) => {
    const [call] = state.deferred.splice(index, 1);
    if ("resolve" in answer) call.resolve(answer.resolve);
    else call.reject(answer.reject);
  };
  state.emit = (eventName, payload) => {
    for (const handler of state.listeners[eventName] || []) handler({ event: eventName, payload });
  };
  if (options.appearAfterMs === undefined) {
    window.__NATIVE__ = api;
  } else if (options.appearAfterMs !== null) {
    setTimeout(() => {
      window.__NATIVE__ = api;
    }, options.appearAfterMs);
  }
}
