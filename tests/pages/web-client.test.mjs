// The hub's web client in Chromium, served from the application's real asset table with the production policy,
// with a scripted page API standing in for the desktop shell and the hub's API answered by the test: the
// contract with the shell (its page API, the four commands, the query parameters, every fallback), the asset
// table's lookups on these files, and that nothing from the network, the URL or the shell becomes markup.
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { pageSession, scriptedApi } from "./harness.mjs";

const session = pageSession();
const CLIENT_DIR = new URL("../../web-client/", import.meta.url).pathname;

const LIST = "plugin:keelbay|list_monitors";
const OPEN = "plugin:keelbay|open_desktop_window";
const CHECK = "plugin:keelbay|check_update";
const INSTALL = "plugin:keelbay|install_update";
const CONTRACT = new Set([LIST, OPEN, CHECK, INSTALL]);

const HUB = {
  "/api/health": { status: 200, json: { ok: true, service: "hub-api", version: "0.2.33" } },
  "/api/hub": { status: 200, json: { name: "office-mac", service: "hub-api", version: "0.2.33" } },
  "/api/version": { status: 200, json: { commit: "0123456789abcdef", branch: "main" } },
  "/api/nodes": {
    status: 200,
    json: { nodes: [{ name: "studio", type: "slave", registered_at: "2026-01-01", last_seen_at: "2026-01-02" }] },
  },
};

const TWO_MONITORS = [
  { index: 0, x: 0, y: 0, w: 1440, h: 900, scale: 2, is_primary: true },
  { index: 1, x: 1440, y: -120, w: 1920, h: 1080, scale: 1, is_primary: false },
];

// Opens the client at `query` as a window of the shell would. `api`: the scripted page API's options (null: no
// page API at all). `hub`: answers of the hub's routes by path (missing: the real route's default above).
async function openClient(query, { api = {}, hub = {}, contextOptions = {}, initScripts = [] } = {}) {
  const context = await session.browser.newContext({
    viewport: { width: 1200, height: 800 },
    screen: { width: 1680, height: 1050 },
    ...contextOptions,
  });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(String(err)));
  await context.route(/\/api\//, (route) => {
    const path = new URL(route.request().url()).pathname;
    const answer = { ...HUB, ...hub }[path];
    if (!answer) return route.fulfill({ status: 404, json: { error: "not found" } });
    if (answer.abort) return route.abort();
    return route.fulfill({ status: answer.status, body: answer.body ?? JSON.stringify(answer.json) });
  });
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations ||= []).push(`${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  for (const script of initScripts) await page.addInitScript(script);
  await page.addInitScript(scriptedApi, api === null ? { appearAfterMs: null } : api);
  const response = await page.goto(`${session.origin}/${query}`);
  assert.equal(response.status(), 200);
  await page.waitForFunction(() => document.body.dataset.ready === "true");
  return { context, page, problems };
}

const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
// A web view that refuses new windows, as the shell's do: window.open answers null.
const refuseNewWindows = () => {
  window.open = () => null;
};
const invoked = (page) => page.evaluate(() => window.__pageTest?.invoked ?? []);
const sourceOf = (page) => page.evaluate(() => document.getElementById("screen-frame").dataset.source);

async function assertContractKept(page, problems) {
  for (const [command] of await invoked(page)) assert.ok(CONTRACT.has(command), `called ${command}`);
  assert.equal(await page.evaluate(() => window.__pageTest?.listenCalls ?? 0), 0, "listens to no event");
  assert.deepEqual(problems, []);
  assert.deepEqual(await page.evaluate(() => window.__violations || []), []);
}

describe("web client, as packed into the application", () => {
  const serve = async (path) => {
    const res = await fetch(`${session.origin}${path}`);
    return { status: res.status, type: res.headers.get("content-type"), csp: res.headers.get("content-security-policy"), text: await res.text() };
  };
  const file = (name) => readFileSync(join(CLIENT_DIR, name), "utf8");

  test("the lookup falls back to the client's pages, and every script's hash is in the policy", async () => {
    assert.equal((await serve("/")).text, file("index.html"));
    assert.equal((await serve("/index.html")).text, file("index.html"));
    assert.equal((await serve("/404")).text, file("404.html"), "the .html fallback comes before the folder one");
    assert.equal((await serve("/no/such/page")).text, file("index.html"));
    assert.equal((await serve("/shell.js")).type, "text/javascript; charset=utf-8");

    const scripts = readdirSync(CLIENT_DIR).filter((name) => name.endsWith(".js"));
    assert.ok(scripts.length >= 3);
    for (const path of ["/", "/404", "/no/such/page"]) {
      const scriptSrc = (await serve(path)).csp.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src"));
      for (const name of scripts) {
        const hash = createHash("sha256").update(readFileSync(join(CLIENT_DIR, name))).digest("base64");
        assert.ok(scriptSrc.includes(`'sha256-${hash}'`), `${path}: ${name}'s hash`);
      }
    }
  });

  test("has no inline script, no inline style and no event-handler attribute", () => {
    for (const name of readdirSync(CLIENT_DIR).filter((n) => n.endsWith(".html"))) {
      const html = file(name);
      for (const tag of html.match(/<script\b[^>]*>/g) || []) assert.match(tag, /\bsrc=/, `${name}: ${tag}`);
      assert.doesNotMatch(html, /<style\b|\sstyle=|\son[a-z]+=/i, name);
    }
  });
});

describe("web client in a main window of the shell", () => {
  test("recognises the shell, lays itself out on its monitor and shows the hub", async () => {
    const { context, page, problems } = await openClient("?monitor=1", { api: { invoke: { [LIST]: { resolve: TWO_MONITORS } } } });
    assert.deepEqual(await invoked(page), [[LIST, null]]);
    assert.equal(await page.evaluate(() => document.body.dataset.shell), "desktop");
    assert.equal(await textOf(page, "screen-role"), "Further screen 1");
    assert.equal(await textOf(page, "screen-frame"), "1920 × 1080 at 1440, -120 · scale 1 (monitor 1)");
    assert.equal(await page.evaluate(() => document.body.classList.contains("wide")), true);
    assert.equal(await textOf(page, "hub-name"), "office-mac");
    assert.equal(await textOf(page, "health-text"), "The hub is running");
    assert.equal(await textOf(page, "hub-version"), "0.2.33");
    assert.equal(await textOf(page, "hub-build"), "main @ 0123456789abcdef");
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll("#node-rows td")].map((td) => td.textContent)),
      ["studio", "slave", "2026-01-02"],
    );
    await assertContractKept(page, problems);
    await context.close();
  });

  test("picks the entry whose index is its monitor, 0 when absent or not a plain integer, else the first", async () => {
    const cases = [
      ["?monitor=0", TWO_MONITORS, "1440 × 900 at 0, 0 · scale 2 (monitor 0)", "Main screen"],
      ["", TWO_MONITORS, "1440 × 900 at 0, 0 · scale 2 (monitor 0)", "Main screen"],
      ["?monitor=01", TWO_MONITORS, "1920 × 1080 at 1440, -120 · scale 1 (monitor 1)", "Further screen 1"],
      ["?monitor=1.0", TWO_MONITORS, "1440 × 900 at 0, 0 · scale 2 (monitor 0)", "Main screen"],
      ["?monitor=-1", TWO_MONITORS, "1440 × 900 at 0, 0 · scale 2 (monitor 0)", "Main screen"],
      ["?monitor=%201", TWO_MONITORS, "1440 × 900 at 0, 0 · scale 2 (monitor 0)", "Main screen"],
      ["?monitor=99999999999999999999", TWO_MONITORS, "1440 × 900 at 0, 0 · scale 2 (monitor 0)", "Main screen"],
      // No entry with that index: the first entry.
      ["?monitor=5", TWO_MONITORS.slice().reverse(), "1920 × 1080 at 1440, -120 · scale 1 (monitor 1)", "Further screen 5"],
    ];
    for (const [query, list, frame, role] of cases) {
      const { context, page } = await openClient(query, { api: { invoke: { [LIST]: { resolve: list } } } });
      assert.equal(await textOf(page, "screen-frame"), frame, query);
      assert.equal(await textOf(page, "screen-role"), role, query);
      await context.close();
    }
  });

  test("falls back to the browser's own screen when the list fails, is empty or there is no shell", async () => {
    const cases = [
      ["refused", { invoke: {} }],
      ["empty", { invoke: { [LIST]: { resolve: [] } } }],
      ["not a list", { invoke: { [LIST]: { resolve: { index: 0 } } } }],
      ["no page API", null],
    ];
    for (const [name, api] of cases) {
      const { context, page, problems } = await openClient("?monitor=1", { api, contextOptions: { deviceScaleFactor: 2 } });
      assert.equal(await sourceOf(page), "browser", name);
      const [x, y] = await page.evaluate(() => [window.screenX, window.screenY]);
      // The browser's screen has a size but no known place: the window's position is not shown as its place.
      assert.equal(await textOf(page, "screen-frame"), "1680 × 1050 · scale 2 (this browser's screen)", name);
      const monitor = await page.evaluate(async () => {
        const { browserMonitor } = await import("/shell.js");
        return browserMonitor(window);
      });
      assert.deepEqual(monitor, { index: 0, x, y, w: 1680, h: 1050, scale: 2, is_primary: true }, name);
      assert.equal(await page.evaluate(() => document.body.dataset.shell), api === null ? "browser" : "desktop", name);
      await assertContractKept(page, problems);
      await context.close();
    }
  });

  test("shows the desktop, screen and workspace it was opened for", async () => {
    const { context, page } = await openClient("?desktop=desktop-3&screen_id=a%20b%2Fc&workspace=%C3%BC");
    assert.equal(await textOf(page, "desktop"), "desktop-3");
    assert.equal(await textOf(page, "screen-id"), "a b/c");
    assert.equal(await textOf(page, "workspace"), "ü");
    await context.close();
  });

  test("names what the page is: main screen, further screen, desktop window or desktop tab", async () => {
    const cases = [
      ["", {}, "Main screen"],
      ["?monitor=0", {}, "Main screen"],
      ["?monitor=2", {}, "Further screen 2"],
      // A desktop window has no monitor parameter, and is still no main screen.
      ["?desktop=desktop-1", { invoke: {} }, "Desktop window"],
      ["?desktop=desktop-12&screen_id=s&workspace=w", { invoke: {} }, "Desktop window"],
      ["?desktop=browser&screen_id=s", null, "Desktop in a browser tab"],
    ];
    for (const [query, api, role] of cases) {
      const { context, page } = await openClient(query, { api });
      assert.equal(await textOf(page, "screen-role"), role, query);
      await context.close();
    }
  });

  test("opens a desktop window with exactly the three arguments and shows the answer", async () => {
    const cases = [
      [{}, { screenId: null, workspaceId: null, fullscreen: false }, { label: "desktop-1", fullscreen: false }, "Opened desktop-1."],
      [
        { screen: "scr 1", workspace: "", fullscreen: true },
        { screenId: "scr 1", workspaceId: null, fullscreen: true },
        { label: "desktop-2", fullscreen: true },
        "Opened desktop-2 in full screen.",
      ],
    ];
    for (const [form, args, answer, shown] of cases) {
      const { context, page, problems } = await openClient("?monitor=0", { api: { invoke: { [LIST]: { resolve: TWO_MONITORS }, [OPEN]: { resolve: answer } } } });
      if (form.screen !== undefined) await page.fill("#open-screen-id", form.screen);
      if (form.workspace !== undefined) await page.fill("#open-workspace", form.workspace);
      if (form.fullscreen) await page.check("#open-fullscreen");
      await page.click("#open-desktop");
      await page.waitForFunction(() => document.getElementById("open-result").textContent !== "");
      const calls = (await invoked(page)).filter(([c]) => c === OPEN);
      assert.deepEqual(calls, [[OPEN, args]]);
      assert.deepEqual(Object.keys(calls[0][1]), ["screenId", "workspaceId", "fullscreen"]);
      assert.equal(await textOf(page, "open-result"), shown);
      assert.equal(context.pages().length, 1, "no browser tab besides");
      await assertContractKept(page, problems);
      await context.close();
    }
  });

  test("opens a browser tab without an opener when the shell refuses, answers no window, or is absent", async () => {
    const apis = [
      { invoke: {} },
      { invoke: { [OPEN]: { reject: "creating window desktop-1" } } },
      // Only the object that describes the new window counts as one opened.
      ...[null, "desktop-1", 1, true, [{ label: "desktop-1" }]].map((answer) => ({ invoke: { [OPEN]: { resolve: answer } } })),
      null,
    ];
    for (const api of apis) {
      const { context, page } = await openClient("?monitor=0", { api });
      await page.fill("#open-screen-id", "a b&c=d");
      await page.fill("#open-workspace", "ü/1");
      const [tab] = await Promise.all([context.waitForEvent("page"), page.click("#open-desktop")]);
      await tab.waitForURL(/desktop=/);
      await tab.waitForLoadState("domcontentloaded");
      const url = new URL(tab.url());
      assert.equal(url.origin, session.origin);
      assert.equal(url.pathname, "/");
      assert.deepEqual([...url.searchParams], [["desktop", "browser"], ["screen_id", "a b&c=d"], ["workspace", "ü/1"]]);
      assert.equal(await tab.evaluate(() => window.opener), null);
      assert.equal(await textOf(page, "open-result"), "Opened the desktop in a browser tab.", JSON.stringify(api));
      await context.close();
    }
    // Values not given are left out of the tab's address.
    const { context, page } = await openClient("", { api: null });
    const [tab] = await Promise.all([context.waitForEvent("page"), page.click("#open-desktop")]);
    await tab.waitForURL(/desktop=/);
    assert.equal(tab.url(), `${session.origin}/?desktop=browser`);
    await context.close();
  });

  test("says the desktop did not open when the window refuses new tabs too", async () => {
    const notOpened = "The desktop did not open: this window cannot open a browser tab.";
    const cases = [
      [{ invoke: {} }, notOpened],
      [{ invoke: { [OPEN]: { resolve: null } } }, notOpened],
      [null, notOpened],
      // Why the shell could not open a window is worth saying; its refusal of this window is not.
      [
        { invoke: { [OPEN]: { reject: "creating window desktop-1: no display" } } },
        "The desktop did not open (creating window desktop-1: no display), and this window cannot open a browser tab.",
      ],
    ];
    for (const [api, shown] of cases) {
      const { context, page, problems } = await openClient("?monitor=0", { api, initScripts: [refuseNewWindows] });
      await page.click("#open-desktop");
      await page.waitForFunction(() => document.getElementById("open-result").textContent !== "");
      assert.equal(await page.evaluate(() => document.getElementById("open-result").dataset.kind), "none");
      assert.equal(await textOf(page, "open-result"), shown, JSON.stringify(api));
      assert.equal(await page.evaluate(() => document.getElementById("open-desktop").disabled), false, "can try again");
      assert.equal(context.pages().length, 1);
      assert.deepEqual(problems, []);
      await context.close();
    }
  });

  test("installs when an update is available and says so when none is published", async () => {
    const status = (available, version = null) => ({ available, current: "0.2.33", version, notes: null });
    const cases = [
      [{ [CHECK]: { resolve: status(false) } }, [CHECK], "No update is published. Ostrel 0.2.33 is the latest version."],
      [{ [CHECK]: { resolve: status(true, "0.3.0") }, [INSTALL]: { defer: true } }, [CHECK, INSTALL], "Installing Ostrel 0.3.0… Ostrel restarts when it is done."],
      [
        { [CHECK]: { resolve: status(true, "0.3.0") }, [INSTALL]: { reject: "update 0.3.0 failed to install: bad signature" } },
        [CHECK, INSTALL],
        "Could not install Ostrel 0.3.0: update 0.3.0 failed to install: bad signature",
      ],
      [{ [CHECK]: { reject: "this application has no update client" } }, [CHECK], "Could not check for updates: this application has no update client"],
      // An unreachable feed is a failed check, never "the latest version".
      [
        { [CHECK]: { reject: "could not reach the update feed: connection refused" } },
        [CHECK],
        "Could not check for updates: could not reach the update feed: connection refused",
      ],
      // The framework's refusal names the command in its own terms: the user reads plain words instead.
      [{}, [CHECK], "Updates are checked from the main window of the Ostrel desktop app, not from this window."],
      [
        { [CHECK]: { resolve: status(true, "0.3.0") } },
        [CHECK, INSTALL],
        "Ostrel 0.3.0 is available; install it from the main window of the Ostrel desktop app.",
      ],
      // Text that only resembles the refusal is shown as it came.
      [{ [CHECK]: { reject: "Command check_update not allowed by ACL: and more" } }, [CHECK], "Could not check for updates: Command check_update not allowed by ACL: and more"],
    ];
    for (const [answers, calls, shown] of cases) {
      const { context, page, problems } = await openClient("", { api: { invoke: { [LIST]: { resolve: TWO_MONITORS }, ...answers } } });
      await page.click("#check-update");
      await page.waitForFunction((s) => document.getElementById("update-result").textContent === s, shown);
      const updateCalls = (await invoked(page)).filter(([c]) => c === CHECK || c === INSTALL);
      assert.deepEqual(updateCalls, calls.map((c) => [c, null]), "no arguments");
      await assertContractKept(page, problems);
      await context.close();
    }
    const { context, page } = await openClient("", { api: null });
    await page.click("#check-update");
    assert.equal(await textOf(page, "update-result"), "Updates are installed from the Ostrel desktop app.");
    await context.close();
  });

  test("reports the hub as starting or unreachable, and a hub that lists no nodes", async () => {
    const cases = [
      [{ "/api/health": { status: 503, json: { ok: false, service: "hub-api", version: "0.2.33" } } }, "The hub is starting or its database is unavailable"],
      [{ "/api/health": { abort: true } }, "The hub cannot be reached"],
      [{ "/api/health": { status: 200, body: "<html>proxy</html>" } }, "The hub is starting or its database is unavailable"],
    ];
    for (const [hub, text] of cases) {
      const { context, page } = await openClient("", { hub: { ...hub, "/api/nodes": { status: 404, json: { error: "not found" } } } });
      assert.equal(await textOf(page, "health-text"), text);
      assert.equal(await textOf(page, "nodes-note"), "The hub did not list its nodes.");
      assert.equal(await page.evaluate(() => document.getElementById("nodes").hidden), true);
      await context.close();
    }
    const { context, page } = await openClient("", { hub: { "/api/nodes": { status: 200, json: { nodes: [] } } } });
    assert.equal(await textOf(page, "nodes-note"), "No node has registered with this hub yet.");
    await context.close();
  });
});

describe("web client in a desktop window", () => {
  test("has every command refused and falls back to the browser screen, with no desktop to open and no update", async () => {
    const { context, page, problems } = await openClient("?desktop=desktop-1&screen_id=s1", { api: { invoke: {} } });
    assert.equal(await sourceOf(page), "browser");
    assert.equal(await textOf(page, "screen-role"), "Desktop window");
    // Opening a desktop cannot work here either (no command, no tabs): said at once, in one plain sentence.
    assert.equal(await page.evaluate(() => document.getElementById("open-desktop").disabled), true);
    assert.equal(await page.evaluate(() => document.getElementById("open-result").dataset.kind), "desktop-window");
    assert.equal(
      await textOf(page, "open-result"),
      "Desktops are opened from the main window of the Ostrel desktop app, not from this window.",
    );
    await page.click("#open-desktop", { force: true });
    await page.evaluate(() => document.getElementById("open-desktop-form").requestSubmit());
    assert.equal(context.pages().length, 1);
    // Updates cannot be used here: said at once, in plain words, without a request that must be refused.
    assert.equal(await page.evaluate(() => document.getElementById("check-update").disabled), true);
    assert.equal(await page.evaluate(() => document.getElementById("update-result").dataset.step), "desktop-window");
    assert.equal(
      await textOf(page, "update-result"),
      "Updates are checked from the main window of the Ostrel desktop app, not from this window.",
    );
    await page.click("#check-update", { force: true });
    assert.deepEqual((await invoked(page)).map(([c]) => c), [LIST]);
    assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /ACL|plugin:/);
    await assertContractKept(page, problems);
    await context.close();
  });

  test("in a browser that opens no tabs, says that the desktop did not open", async () => {
    const { context, page } = await openClient("?desktop=desktop-1", { api: null, initScripts: [refuseNewWindows] });
    await page.click("#open-desktop");
    await page.waitForFunction(() => document.getElementById("open-result").textContent !== "");
    assert.equal(await textOf(page, "open-result"), "The desktop did not open: this window cannot open a browser tab.");
    assert.doesNotMatch(await page.evaluate(() => document.body.innerText), /ACL|plugin:|Opened/);
    await context.close();
  });
});

describe("web client with hostile values", () => {
  test("puts values from the hub, the URL and the shell on the page as text only", async () => {
    const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"><b>${tag}</b>`;
    const hub = {
      "/api/health": { status: 200, json: { ok: true, service: "hub-api", version: evil("version") } },
      "/api/hub": { status: 200, json: { name: evil("name") } },
      "/api/version": { status: 200, json: { commit: evil("commit"), branch: { toString: "x" } } },
      "/api/nodes": {
        status: 200,
        json: { nodes: [{ name: evil("node"), type: evil("type"), last_seen_at: evil("seen") }, "<i>junk</i>", null] },
      },
    };
    const api = {
      invoke: {
        [LIST]: { resolve: [{ index: 0, x: "<b>x</b>", y: 0, w: "1", h: 2, scale: "<i>", is_primary: true }] },
        [OPEN]: { resolve: { label: evil("label"), fullscreen: "yes" } },
        [CHECK]: { resolve: { available: false, current: evil("current"), version: null, notes: null } },
      },
    };
    // A desktop window offers no update check, so the desktop's own value is looked at on a page of its own below.
    const query = `?screen_id=${encodeURIComponent(evil("screen"))}&workspace=${encodeURIComponent(evil("workspace"))}`;
    const { context, page, problems } = await openClient(query, { api, hub });
    await page.click("#open-desktop");
    await page.waitForFunction(() => document.getElementById("open-result").textContent !== "");
    await page.click("#check-update");
    await page.waitForFunction(() => document.getElementById("update-result").dataset.step === "none");

    assert.equal(await textOf(page, "hub-name"), evil("name"));
    assert.equal(await textOf(page, "hub-version"), evil("version"));
    assert.equal(await textOf(page, "hub-build"), evil("commit"));
    assert.equal(await textOf(page, "screen-id"), evil("screen"));
    assert.equal(await textOf(page, "workspace"), evil("workspace"));
    assert.equal(await textOf(page, "screen-frame"), "? × 2 at ?, 0 · scale ? (monitor 0)");
    assert.equal(await textOf(page, "open-result"), `Opened ${evil("label")}.`);
    assert.equal(await textOf(page, "update-result"), `No update is published. Ostrel ${evil("current")} is the latest version.`);
    assert.deepEqual(
      await page.evaluate(() => [...document.querySelectorAll("#node-rows td")].map((td) => td.textContent)),
      [evil("node"), evil("type"), evil("seen")],
    );
    // Nothing became an element, and no handler ran.
    assert.equal(await page.evaluate(() => document.querySelectorAll("main img, main b, main i, h1 *").length), 0);
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await assertContractKept(page, problems);
    await context.close();

    const desktop = await openClient(`?desktop=${encodeURIComponent(evil("desktop"))}`, { api, hub });
    assert.equal(await textOf(desktop.page, "desktop"), evil("desktop"));
    assert.equal(await textOf(desktop.page, "screen-role"), "Desktop window");
    assert.equal(await desktop.page.evaluate(() => document.querySelectorAll("img, b").length), 0);
    await desktop.page.waitForTimeout(200);
    assert.equal(await desktop.page.evaluate(() => window.__pwned), undefined);
    await desktop.context.close();
  });
});

describe("web client layout", () => {
  test("a long node name wraps inside the table and leaves the type and the time on one line each", async () => {
    const nodes = [{
      name: "W".repeat(128), type: "master_server", registered_at: "2026-01-01T00:00:00Z",
      last_seen_at: "2026-12-12T20:36:52Z",
    }];
    const { context, page } = await openClient("", { hub: { "/api/nodes": { status: 200, json: { nodes } } } });
    await page.waitForFunction(() => !document.getElementById("nodes").hidden);
    const layout = await page.evaluate(() => {
      const lines = (cell) => {
        const range = document.createRange();
        range.selectNodeContents(cell);
        return range.getClientRects().length;
      };
      const table = document.getElementById("nodes");
      return {
        lines: [...document.querySelectorAll("#node-rows td")].map(lines),
        inside: table.getBoundingClientRect().right <= table.parentElement.getBoundingClientRect().right + 0.5,
      };
    });
    assert.ok(layout.lines[0] > 1, `the name takes ${layout.lines[0]} line(s)`);
    assert.deepEqual(layout.lines.slice(1), [1, 1]);
    assert.ok(layout.inside, "the table stays inside its section");
    await context.close();
  });
});
