// The first-run page in Chromium, as served (real policy), with a scripted page API and a fake clock: the four
// views, the start-up retries, the hub choice with its checks, committing a role, the credentials' Copy buttons,
// the update check of the mismatch view and reduced motion.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { pageSession, scriptedApi } from "./harness.mjs";

const session = pageSession();

const PICKER = { firstrun_state: { resolve: { mode: "picker" } } };
const VIEWS = ["view-role", "view-hub", "view-creds", "view-mismatch"];

// Opens the page as the first-run window would, at 620 x 640, with time under the test's control.
async function openPage(apiOptions = {}, contextOptions = {}, initScripts = []) {
  const context = await session.browser.newContext({ viewport: { width: 620, height: 640 }, ...contextOptions });
  const page = await context.newPage();
  const problems = [];
  page.on("response", (res) => {
    if (res.status() >= 400 && !res.url().endsWith("/favicon.ico")) problems.push(`${res.status()} ${res.url()}`);
  });
  page.on("pageerror", (err) => problems.push(String(err)));
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations ||= []).push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
    });
  });
  for (const script of initScripts) await page.addInitScript(script);
  await page.addInitScript(scriptedApi, apiOptions);
  const response = await page.goto(`${session.origin}/first-run.html`);
  assert.equal(response.status(), 200);
  // Let the answers of the start-up call arrive.
  await page.clock.runFor(1);
  return { context, page, problems };
}

const visibleViews = (page) =>
  page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).hidden), VIEWS);
const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const statusOf = (page, id) =>
  page.evaluate((i) => {
    const el = document.getElementById(i);
    return { text: el.textContent, kind: el.className, spinner: el.querySelector(".spinner") !== null };
  }, id);
const disabled = (page, id) => page.evaluate((i) => document.getElementById(i).disabled, id);
const invoked = (page) => page.evaluate(() => window.__pageTest.invoked);
const lastCall = async (page, command) => (await invoked(page)).filter(([name]) => name === command).at(-1);
const answer = (page, command, value) =>
  page.evaluate(([c, v]) => {
    window.__pageTest.answers[c] = v;
  }, [command, value]);
const settle = (page, index, value) => page.evaluate(([i, v]) => window.__pageTest.settle(i, v), [index, value]);
// Lets pending promise callbacks run.
const flush = (page) => page.clock.runFor(1);

// The role picker with the client chosen, on the hub view.
async function openHubView(extra = {}) {
  const opened = await openPage({ invoke: { ...PICKER, firstrun_discover: { resolve: [] }, ...extra } });
  await opened.page.click("#pick-client");
  await opened.page.click("#role-next");
  await flush(opened.page);
  return opened;
}

describe("first-run page", () => {
  test("is admitted by its policy and draws its own palette", async () => {
    const { context, page, problems } = await openPage({ invoke: PICKER });
    assert.deepEqual(await visibleViews(page), ["view-role"], "the inline script ran and rendered the mode");
    const look = await page.evaluate(() => ({
      title: document.title,
      lang: document.documentElement.lang,
      viewport: document.querySelector('meta[name="viewport"]').content,
      background: getComputedStyle(document.body).backgroundColor,
      font: getComputedStyle(document.body).fontSize,
      accent: getComputedStyle(document.documentElement).getPropertyValue("--accent").trim(),
      sub: getComputedStyle(document.getElementById("head-sub")).textTransform,
      scrolls: document.documentElement.scrollHeight > innerHeight,
    }));
    assert.deepEqual(look, {
      title: "Ostrel — Setup",
      lang: "en",
      viewport: "width=device-width, initial-scale=1, maximum-scale=1",
      background: "rgb(20, 19, 17)",
      font: "13px",
      accent: "#e8a33d",
      sub: "uppercase",
      scrolls: false,
    });
    assert.deepEqual(await invoked(page), [["firstrun_state", {}]]);
    assert.deepEqual(problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations || []), []);
    await context.close();
  });

  test("shows the view of each mode, with the values as text", async () => {
    const cases = [
      { state: { mode: "picker" }, views: ["view-role"], sub: "Setup" },
      {
        state: { mode: "credentials", username: "admin", password: "<b>p&w</b>" },
        views: ["view-creds"],
        sub: "First run",
        texts: { "cred-user": "admin", "cred-pass": "<b>p&w</b>" },
      },
      {
        state: { mode: "mismatch", app_commit: "abc123", hub_commit: "def456", hub_branch: "", hub_url: "http://h:8000" },
        views: ["view-mismatch"],
        sub: "Version check",
        texts: { "mm-url": "http://h:8000", "mm-app": "abc123", "mm-hub": "def456" },
      },
      {
        state: { mode: "mismatch", app_commit: "a", hub_commit: "b", hub_branch: "<i>main</i>", hub_url: "u" },
        views: ["view-mismatch"],
        sub: "Version check",
        texts: { "mm-hub": "b  (<i>main</i>)" },
      },
      { state: { mode: "done" }, views: [], sub: "Setup" },
      { state: { mode: "something-new" }, views: [], sub: "Setup" },
      { state: {}, views: [], sub: "Setup" },
      { state: null, views: [], sub: "Setup" },
    ];
    for (const { state, views, sub, texts = {} } of cases) {
      const label = JSON.stringify(state);
      const { context, page } = await openPage({ invoke: { firstrun_state: { resolve: state } } });
      assert.deepEqual(await visibleViews(page), views, label);
      assert.equal(await textOf(page, "head-sub"), sub, label);
      for (const [id, expected] of Object.entries(texts)) {
        assert.equal(await textOf(page, id), expected, `${label} ${id}`);
        assert.equal(await page.evaluate((i) => document.getElementById(i).children.length, id), 0, "no markup");
      }
      await context.close();
    }
  });

  test("a failing state request is tried 40 times, 50 ms apart, then the role view shows the error", async () => {
    const { context, page } = await openPage({ invoke: { firstrun_state: { reject: "not ready" } } });
    await page.clock.runFor(50 * 38);
    assert.equal((await invoked(page)).length, 39);
    assert.deepEqual(await visibleViews(page), []);
    await page.clock.runFor(50);
    assert.equal((await invoked(page)).length, 40);
    await page.clock.runFor(5000);
    assert.equal((await invoked(page)).length, 40, "no 41st attempt");
    assert.deepEqual(await visibleViews(page), ["view-role"]);
    assert.deepEqual(await statusOf(page, "role-status"), {
      text: "Could not talk to the app (not ready).",
      kind: "status err",
      spinner: false,
    });
    await context.close();
  });

  test("without the page API the start-up ends on the bridge error; a late page API is still found", async () => {
    const missing = await openPage({ appearAfterMs: null });
    await missing.page.clock.runFor(5000);
    assert.deepEqual(await visibleViews(missing.page), ["view-role"]);
    assert.equal(
      (await statusOf(missing.page, "role-status")).text,
      "Could not talk to the app (the app bridge is not available).",
    );
    await missing.context.close();

    const late = await openPage({ appearAfterMs: 1000, invoke: PICKER });
    await late.page.clock.runFor(1100);
    assert.deepEqual(await visibleViews(late.page), ["view-role"]);
    assert.equal((await statusOf(late.page, "role-status")).text, "");
    assert.deepEqual(await invoked(late.page), [["firstrun_state", {}]], "one call once the API is there");
    await late.context.close();
  });

  test("choosing Server commits at once; a refusal re-enables Continue", async () => {
    const { context, page } = await openPage({ invoke: { ...PICKER, firstrun_choose: { defer: true } } });
    assert.equal(await disabled(page, "role-next"), true, "disabled until a card is chosen");
    await page.click("#pick-client");
    await page.click("#pick-server");
    const pressed = await page.evaluate(() =>
      ["pick-server", "pick-client"].map((id) => document.getElementById(id).getAttribute("aria-pressed")),
    );
    assert.deepEqual(pressed, ["true", "false"]);
    await page.click("#role-next");
    assert.deepEqual(await lastCall(page, "firstrun_choose"), [
      "firstrun_choose",
      { role: "server", hubUrl: "", pairingCode: "" },
    ]);
    assert.deepEqual(await statusOf(page, "role-status"), { text: "Starting Ostrel…", kind: "status busy", spinner: true });
    assert.equal(await disabled(page, "role-next"), true);
    await settle(page, 0, { reject: "could not write role.json: <Permission denied>" });
    await flush(page);
    assert.deepEqual(await statusOf(page, "role-status"), {
      text: "could not write role.json: <Permission denied>",
      kind: "status err",
      spinner: false,
    });
    assert.equal(await disabled(page, "role-next"), false);
    await context.close();
  });

  test("Continue with Client opens the hub view and searches each time", async () => {
    const { context, page } = await openHubView({ firstrun_discover: { defer: true } });
    assert.deepEqual(await visibleViews(page), ["view-hub"]);
    assert.equal(await textOf(page, "head-sub"), "Setup — connect");
    assert.equal(await textOf(page, "hublist"), "Looking for hubs…");
    assert.equal(await disabled(page, "hub-next"), true);
    await page.fill("#hub-input", "office-mac");
    await page.fill("#pair-input", "code-1");
    await page.click("#hub-back");
    assert.deepEqual(await visibleViews(page), ["view-role"]);
    assert.equal(await textOf(page, "head-sub"), "Setup");
    await page.click("#role-next");
    const searches = (await invoked(page)).filter(([name]) => name === "firstrun_discover");
    assert.equal(searches.length, 2);
    assert.deepEqual(searches[0], ["firstrun_discover", {}]);
    assert.deepEqual(
      await page.evaluate(() => [document.getElementById("hub-input").value, document.getElementById("pair-input").value]),
      ["office-mac", "code-1"],
      "Back keeps what was typed",
    );
    // The second search answers first; the first one's late answer is not drawn over it.
    await settle(page, 1, { resolve: [{ name: "new", address: "http://n:8000", via: "Local network" }] });
    await settle(page, 0, { resolve: [] });
    await flush(page);
    assert.equal(await page.locator("#hublist .hub").count(), 1);
    await context.close();
  });

  test("the hub list: empty, failed and found answers", async () => {
    const cases = [
      { answer: { resolve: [] }, text: "No hubs found automatically — enter the address below." },
      { answer: { resolve: null }, text: "No hubs found automatically — enter the address below." },
      {
        answer: { reject: "<b>boom</b>" },
        text: "Could not search the network (<b>boom</b>) — enter the address below.",
      },
    ];
    for (const { answer: discovered, text } of cases) {
      const { context, page } = await openHubView({ firstrun_discover: discovered });
      assert.equal(await textOf(page, "hublist"), text, JSON.stringify(discovered));
      assert.equal(await page.locator("#hublist button").count(), 0);
      await context.close();
    }

    const hubs = [
      { name: "studio.local", address: "http://192.168.1.5:8000", via: "Local network" },
      { name: "<img src=x onerror=alert(1)>", address: "http://100.64.0.2:8000", via: "Tailscale" },
    ];
    const { context, page } = await openHubView({ firstrun_discover: { resolve: hubs } });
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll("#hublist .hub")].map((row) => ({
        name: row.querySelector(".hub-name").textContent,
        address: row.querySelector(".hub-addr").textContent,
        via: row.querySelector(".hub-via").textContent,
        viaCase: getComputedStyle(row.querySelector(".hub-via")).textTransform,
        pressed: row.getAttribute("aria-pressed"),
      })),
    );
    assert.deepEqual(rows, [
      { ...hubs[0], viaCase: "uppercase", pressed: "false" },
      { ...hubs[1], viaCase: "uppercase", pressed: "false" },
    ]);
    assert.equal(await page.locator("#hublist img").count(), 0, "names are text, never markup");
    await context.close();
  });

  test("a found hub fills the address and is checked; typing afterwards disables Connect", async () => {
    const hubs = [
      { name: "a", address: "http://10.0.0.4:8000", via: "Local network" },
      { name: "b", address: "http://b.tail:8000", via: "Tailscale" },
    ];
    const { context, page } = await openHubView({
      firstrun_discover: { resolve: hubs },
      firstrun_probe_hub: { resolve: { service: "hub-api", url: "http://10.0.0.4:8000", version: "1.0" } },
    });
    await page.locator("#hublist .hub").nth(1).click();
    await page.locator("#hublist .hub").nth(0).click();
    await flush(page);
    const pressed = await page.evaluate(() =>
      [...document.querySelectorAll("#hublist .hub")].map((row) => row.getAttribute("aria-pressed")),
    );
    assert.deepEqual(pressed, ["true", "false"]);
    assert.equal(await page.inputValue("#hub-input"), "http://10.0.0.4:8000");
    assert.deepEqual(await lastCall(page, "firstrun_probe_hub"), ["firstrun_probe_hub", { url: "http://10.0.0.4:8000" }]);
    assert.deepEqual(await statusOf(page, "hub-status"), {
      text: "Ostrel is answering at http://10.0.0.4:8000",
      kind: "status good",
      spinner: false,
    });
    assert.equal(await disabled(page, "hub-next"), false, "filling the field from a hub does not invalidate");
    await page.type("#hub-input", "1");
    assert.equal(await disabled(page, "hub-next"), true);
    await context.close();
  });

  test("checking an address: Check and Enter, busy text, failures and answers that come too late", async () => {
    const { context, page } = await openHubView({ firstrun_probe_hub: { defer: true } });
    await page.fill("#hub-input", "  office-mac ");
    await page.click("#hub-test");
    assert.deepEqual(await lastCall(page, "firstrun_probe_hub"), ["firstrun_probe_hub", { url: "  office-mac " }]);
    assert.deepEqual(await statusOf(page, "hub-status"), {
      text: "Checking   office-mac …",
      kind: "status busy",
      spinner: true,
    });
    await settle(page, 0, { reject: "http://office-mac:8000 answered but reported itself unhealthy" });
    await flush(page);
    assert.deepEqual(await statusOf(page, "hub-status"), {
      text: "http://office-mac:8000 answered but reported itself unhealthy",
      kind: "status err",
      spinner: false,
    });
    assert.equal(await disabled(page, "hub-next"), true, "a failed check leaves Connect disabled");

    // Enter checks too; an edit while the check runs makes its answer count for nothing.
    await page.evaluate(() => {
      window.__passedOn = false;
      document.addEventListener("keydown", () => (window.__passedOn = true));
    });
    await page.fill("#hub-input", "office-mac");
    await page.press("#hub-input", "Enter");
    assert.equal(await page.evaluate(() => window.__passedOn), false, "Enter is not passed on");
    assert.equal((await invoked(page)).filter(([name]) => name === "firstrun_probe_hub").length, 2);
    await page.type("#hub-input", "x");
    await settle(page, 0, { resolve: { service: "hub-api", url: "http://office-mac:8000", version: "1" } });
    await flush(page);
    assert.equal(await disabled(page, "hub-next"), true, "the answer came after an edit");

    // Of two checks, only the later one counts.
    await page.click("#hub-test");
    await page.click("#hub-test");
    await settle(page, 1, { resolve: { service: "hub-api", url: "http://second:8000", version: "1" } });
    await settle(page, 0, { reject: "first failed" });
    await flush(page);
    assert.equal((await statusOf(page, "hub-status")).text, "Ostrel is answering at http://second:8000");
    assert.equal(await disabled(page, "hub-next"), false);
    await context.close();
  });

  test("Connect commits the validated address with the trimmed code", async () => {
    const cases = [
      { code: "  AB-12  ", sent: "AB-12", busy: "Connecting and pairing this Mac as a worker node…" },
      { code: "   ", sent: "", busy: "Starting Ostrel…" },
      { code: "", sent: "", busy: "Starting Ostrel…" },
    ];
    for (const { code, sent, busy } of cases) {
      const { context, page } = await openHubView({
        firstrun_probe_hub: { resolve: { service: "hub-api", url: "http://office-mac:8000", version: "1" } },
        firstrun_choose: { defer: true },
      });
      await page.fill("#hub-input", "office-mac");
      await page.fill("#pair-input", code);
      await page.click("#hub-test");
      await flush(page);
      await page.click("#hub-next");
      assert.deepEqual(await lastCall(page, "firstrun_choose"), [
        "firstrun_choose",
        { role: "client", hubUrl: "http://office-mac:8000", pairingCode: sent },
      ]);
      assert.deepEqual(await statusOf(page, "hub-status"), { text: busy, kind: "status busy", spinner: true });
      assert.equal(await disabled(page, "hub-next"), true);
      // A refusal re-enables Connect, since the address is still validated.
      await settle(page, 0, { reject: "could not write role.json" });
      await flush(page);
      assert.deepEqual(await statusOf(page, "hub-status"), {
        text: "could not write role.json",
        kind: "status err",
        spinner: false,
      });
      assert.equal(await disabled(page, "hub-next"), false, JSON.stringify(code));
      await context.close();
    }
  });

  test("a refused choice leaves Connect disabled when the address was edited meanwhile", async () => {
    const { context, page } = await openHubView({
      firstrun_probe_hub: { resolve: { service: "hub-api", url: "http://office-mac:8000", version: "1" } },
      firstrun_choose: { defer: true },
    });
    await page.fill("#hub-input", "office-mac");
    await page.click("#hub-test");
    await flush(page);
    await page.click("#hub-next");
    await page.type("#hub-input", "2");
    await settle(page, 0, { reject: "no" });
    await flush(page);
    assert.equal(await disabled(page, "hub-next"), true);
    assert.equal(await disabled(page, "role-next"), false, "Continue comes back");
    await context.close();
  });

  test("Copy writes the value and reads Copied for 1.4 s", async () => {
    const clipboard = () => {
      window.__copied = [];
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: { writeText: (text) => (window.__copied.push(text), Promise.resolve()) },
      });
    };
    const credentials = { firstrun_state: { resolve: { mode: "credentials", username: "admin", password: "s3cr3t pass" } } };
    const { context, page } = await openPage({ invoke: credentials }, {}, [clipboard]);
    await page.evaluate(() => document.getElementById("cred-status").append("old"));
    await page.click("#copy-pass");
    await flush(page);
    assert.deepEqual(await page.evaluate(() => window.__copied), ["s3cr3t pass"]);
    assert.equal(await textOf(page, "copy-pass"), "Copied");
    assert.equal(await textOf(page, "cred-status"), "", "the status is cleared");
    await page.clock.runFor(700);
    await page.click("#copy-pass");
    await flush(page);
    await page.clock.runFor(1300);
    assert.equal(await textOf(page, "copy-pass"), "Copied", "a second click starts the 1.4 s again");
    await page.clock.runFor(100);
    assert.equal(await textOf(page, "copy-pass"), "Copy");
    assert.equal(await textOf(page, "copy-user"), "Copy");
    await page.click("#copy-user");
    await flush(page);
    assert.deepEqual(await page.evaluate(() => window.__copied), ["s3cr3t pass", "s3cr3t pass", "admin"]);

    await page.click("#cred-done");
    assert.deepEqual(await lastCall(page, "firstrun_ack_credentials"), ["firstrun_ack_credentials", {}]);
    await flush(page);
    assert.deepEqual(await visibleViews(page), ["view-creds"], "the native side closes the window, not the page");
    await context.close();
  });

  test("a clipboard that refuses or is missing asks the user to copy by hand", async () => {
    const refusing = () =>
      Object.defineProperty(navigator, "clipboard", {
        configurable: true,
        value: { writeText: () => Promise.reject(new DOMException("denied", "NotAllowedError")) },
      });
    const missing = () => Object.defineProperty(navigator, "clipboard", { configurable: true, value: undefined });
    const credentials = { firstrun_state: { resolve: { mode: "credentials", username: "u", password: "p" } } };
    for (const script of [refusing, missing]) {
      const { context, page } = await openPage({ invoke: credentials }, {}, [script]);
      await page.click("#copy-user");
      await flush(page);
      assert.deepEqual(await statusOf(page, "cred-status"), {
        text: "Could not copy — select the text and press ⌘C.",
        kind: "status err",
        spinner: false,
      });
      assert.equal(await textOf(page, "copy-user"), "Copy");
      await context.close();
    }
  });

  test("the mismatch view: Quit, and Check for update with its three outcomes", async () => {
    const mismatch = {
      firstrun_state: { resolve: { mode: "mismatch", app_commit: "a", hub_commit: "b", hub_branch: "", hub_url: "u" } },
      firstrun_check_update: { defer: true },
    };
    const cases = [
      { outcome: { resolve: true }, text: "Update downloading — Ostrel will restart into it.", kind: "status good", off: true },
      { outcome: { resolve: false }, text: "No update available yet.", kind: "status", off: false },
      { outcome: { reject: "feed unreachable" }, text: "feed unreachable", kind: "status err", off: false },
    ];
    for (const { outcome, text, kind, off } of cases) {
      const { context, page } = await openPage({ invoke: mismatch });
      await page.click("#mm-update");
      assert.deepEqual(await statusOf(page, "mm-status"), {
        text: "Checking for an update…",
        kind: "status busy",
        spinner: true,
      });
      assert.equal(await disabled(page, "mm-update"), true);
      await settle(page, 0, outcome);
      await flush(page);
      assert.deepEqual(await statusOf(page, "mm-status"), { text, kind, spinner: false });
      assert.equal(await disabled(page, "mm-update"), off, JSON.stringify(outcome));
      await context.close();
    }

    const { context, page } = await openPage({ invoke: mismatch });
    await page.click("#mm-quit");
    await flush(page);
    assert.deepEqual(await lastCall(page, "firstrun_quit"), ["firstrun_quit", {}]);
    assert.equal((await statusOf(page, "mm-status")).text, "", "Quit shows nothing, even when refused");
    await context.close();
  });

  test("reduced motion stops the spinner and the transitions", async () => {
    const motion = async (reducedMotion) => {
      const { context, page } = await openPage({ invoke: { ...PICKER, firstrun_choose: { defer: true } } }, { reducedMotion });
      await page.click("#pick-server");
      await page.click("#role-next");
      const styles = await page.evaluate(() => ({
        spinner: getComputedStyle(document.querySelector("#role-status .spinner")).animationName,
        spinnerTurn: getComputedStyle(document.querySelector("#role-status .spinner")).animationDuration,
        button: getComputedStyle(document.getElementById("role-next")).transitionDuration.split(",")[0],
      }));
      await context.close();
      return styles;
    };
    assert.deepEqual(await motion("reduce"), { spinner: "none", spinnerTurn: "0s", button: "0s" });
    assert.deepEqual(await motion("no-preference"), { spinner: "turn", spinnerTurn: "0.7s", button: "0.14s" });
  });

  test("a long error keeps to its status line: the form keeps its size and its controls take the clicks", async () => {
    // What a check of a 300-character host name answers: long words that only break anywhere.
    const host = "h".repeat(300);
    const longError = `http://${host}:8000 did not answer: Could not resolve host: ${host}`;
    const box = (page, selector) =>
      page.evaluate((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        return { x: r.x, y: r.y, w: r.width, h: r.height };
      }, selector);
    // The element a click at the centre of `selector` lands on.
    const hit = (page, selector) =>
      page.evaluate((sel) => {
        const r = document.querySelector(sel).getBoundingClientRect();
        const el = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
        return el === null ? null : el.id || el.className;
      }, selector);
    const cases = [
      {
        name: "hub view",
        open: () => openHubView({ firstrun_probe_hub: { reject: longError } }),
        fail: async (page) => {
          await page.fill("#hub-input", host);
          await page.click("#hub-test");
        },
        view: "#view-hub",
        status: "#hub-status",
        controls: ["#hub-input", "#hub-test", "#pair-input", "#hub-back"],
      },
      {
        name: "mismatch view",
        open: () =>
          openPage({
            invoke: {
              firstrun_state: { resolve: { mode: "mismatch", app_commit: "a", hub_commit: "b", hub_branch: "", hub_url: "u" } },
              firstrun_check_update: { reject: longError },
            },
          }),
        fail: (page) => page.click("#mm-update"),
        view: "#view-mismatch",
        status: "#mm-status",
        controls: ["#mm-url", "#mm-hub", "#mm-quit", "#mm-update"],
      },
    ];
    for (const { name, open, fail, view, status, controls } of cases) {
      const { context, page } = await open();
      const body = `${view} .body`;
      const before = { body: await box(page, body), controls: await Promise.all(controls.map((c) => box(page, c))) };
      await fail(page);
      await flush(page);
      assert.equal(await textOf(page, status.slice(1)), longError, name);

      assert.deepEqual(await box(page, body), before.body, `${name}: the form keeps its size`);
      assert.deepEqual(await Promise.all(controls.map((c) => box(page, c))), before.controls, `${name}: nothing moves`);
      for (const control of controls) assert.equal(await hit(page, control), control.slice(1), `${name}: ${control}`);
      const line = await box(page, status);
      const viewBox = await box(page, view);
      const bodyBox = await box(page, body);
      assert.ok(line.y >= bodyBox.y + bodyBox.h, `${name}: the status line stays below the form`);
      assert.ok(line.y + line.h <= viewBox.y + viewBox.h + 0.5, `${name}: and inside its view`);
      // The whole text is there to read, scrolling inside the line.
      const scroll = await page.evaluate((sel) => {
        const el = document.querySelector(sel);
        return { client: el.clientHeight, scroll: el.scrollHeight, wide: el.scrollWidth > el.clientWidth };
      }, status);
      assert.ok(scroll.scroll > scroll.client, `${name}: scrolls inside itself`);
      assert.equal(scroll.wide, false, `${name}: wraps, never wider than its place`);
      await context.close();
    }

    // A click on Check still reaches it, and the next answer replaces the long one.
    const { context, page } = await openHubView({ firstrun_probe_hub: { reject: longError } });
    await page.fill("#hub-input", host);
    await page.click("#hub-test");
    await flush(page);
    await answer(page, "firstrun_probe_hub", { resolve: { service: "hub-api", url: "http://office-mac:8000", version: "1" } });
    await page.fill("#hub-input", "office-mac");
    await page.click("#hub-test");
    await flush(page);
    assert.equal((await statusOf(page, "hub-status")).text, "Ostrel is answering at http://office-mac:8000");
    assert.equal((await invoked(page)).filter(([c]) => c === "firstrun_probe_hub").length, 2);
    await context.close();
  });

  test("shares the splash's logo and palette, and each page is served as one self-contained document", async () => {
    const palette = {
      "--canvas": "#141311", "--dock": "#191714", "--surface": "#1e1c18", "--ink-1": "#ece7dd", "--ink-2": "#b8b0a0",
      "--ink-3": "#847c6b", "--line": "#332f27", "--accent": "#e8a33d", "--accent-2": "#de7f4b", "--track": "#2b2820",
      "--bad": "#e8938f", "--good": "#8fbf8a", "--ease": "cubic-bezier(.2, .8, .2, 1)",
    };
    const read = async (path, viewport) => {
      const served = await (await fetch(`${session.origin}${path}`)).text();
      const context = await session.browser.newContext({ viewport, reducedMotion: "reduce" });
      const page = await context.newPage();
      await page.goto(`${session.origin}${path}`);
      const look = await page.evaluate((names) => {
        const mark = document.querySelector("svg.mark");
        const root = getComputedStyle(document.documentElement);
        const box = mark.getBoundingClientRect();
        return {
          mark: mark.outerHTML.replace(/\s+/g, " "),
          size: [box.width, box.height],
          marks: document.querySelectorAll("svg").length,
          palette: Object.fromEntries(names.map((name) => [name, root.getPropertyValue(name).trim()])),
          styles: document.querySelectorAll("style").length,
          font: getComputedStyle(document.body).fontFamily,
        };
      }, Object.keys(palette));
      await context.close();
      return { served, ...look };
    };
    const splash = await read("/splash.html", { width: 460, height: 340 });
    const firstRun = await read("/first-run.html", { width: 620, height: 640 });
    for (const page of [splash, firstRun]) {
      assert.doesNotMatch(page.served, /#include/, "no directive is left in a served page");
      assert.deepEqual(page.palette, palette);
      assert.equal(page.marks, 1);
      assert.equal(page.styles, 1, "one style element");
      assert.equal(page.font, '-apple-system, BlinkMacSystemFont, "SF Pro Text", "Helvetica Neue", Arial, sans-serif');
    }
    assert.equal(firstRun.mark, splash.mark, "the same logo");
    assert.deepEqual([splash.size, firstRun.size], [[96, 96], [34, 34]]);
  });

  test("screenshots at 620 x 640", async () => {
    const dir = join(process.env.PAGE_TEST_OUTPUT || "/tmp", "screenshots");
    mkdirSync(dir, { recursive: true });
    const hubs = [
      { name: "studio-mac.local", address: "http://192.168.1.5:8000", via: "Local network" },
      { name: "office-mac.tail1234.ts.net", address: "http://office-mac.tail1234.ts.net:8000", via: "Tailscale" },
    ];
    const { context, page } = await openHubView({
      firstrun_discover: { resolve: hubs },
      firstrun_probe_hub: { resolve: { service: "hub-api", url: "http://192.168.1.5:8000", version: "1" } },
    });
    await page.locator("#hublist .hub").first().click();
    await flush(page);
    await page.screenshot({ path: join(dir, "first-run-hub.png") });
    await context.close();

    const picker = await openPage({ invoke: PICKER }, { reducedMotion: "reduce" });
    await picker.page.click("#pick-server");
    await picker.page.screenshot({ path: join(dir, "first-run-picker.png") });
    await picker.context.close();

    const creds = await openPage({
      invoke: { firstrun_state: { resolve: { mode: "credentials", username: "admin", password: "Vq7-rT2x-9LmA" } } },
    });
    await creds.page.screenshot({ path: join(dir, "first-run-credentials.png") });
    await creds.context.close();
  });
});
