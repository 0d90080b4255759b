// The splash page in Chromium: the creep, the stages, the failure form, the binding retries, the version
// line and reduced motion, all on the page as served (real policy), with a scripted page API and a fake clock.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { describe, test } from "node:test";

import { pageSession, scriptedApi } from "./harness.mjs";

const session = pageSession();

// Opens the splash as the native side would, at 460 x 340, with time under the test's control.
async function openSplash(apiOptions = {}, contextOptions = {}) {
  const context = await session.browser.newContext({ viewport: { width: 460, height: 340 }, ...contextOptions });
  const page = await context.newPage();
  const problems = [];
  // The browser's own favicon request is the one 404 to expect: the table has no web client here.
  page.on("response", (res) => {
    if (res.status() >= 400 && !res.url().endsWith("/favicon.ico")) problems.push(`${res.status()} ${res.url()}`);
  });
  page.on("pageerror", (err) => problems.push(String(err)));
  // Frozen from the start: time moves only when a test runs the clock, so every step is deterministic.
  await page.clock.install({ time: 0 });
  await page.clock.pauseAt(1000);
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      (window.__violations ||= []).push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
    });
  });
  await page.addInitScript(scriptedApi, apiOptions);
  const response = await page.goto(`${session.origin}/splash.html`);
  assert.equal(response.status(), 200);
  return { context, page, problems };
}

async function view(page) {
  return page.evaluate(() => {
    const bar = document.getElementById("bar");
    const stage = document.getElementById("stage");
    const pct = document.getElementById("pct");
    return {
      // The width as written, with one decimal; the browser reads "18.0%" back as "18%".
      width: parseFloat(bar.style.width),
      pct: pct.textContent,
      stage: stage.textContent,
      stageError: stage.classList.contains("error"),
      pctHidden: pct.classList.contains("hide"),
      barDone: bar.classList.contains("done"),
      ver: document.getElementById("ver").textContent,
    };
  });
}

const emit = (page, payload) => page.evaluate((p) => window.__pageTest.emit("boot://progress", p), payload);

// Moves the clock one creep step at a time until the drawn percentage is `percent`.
async function creepTo(page, percent) {
  for (let i = 0; i < 2000; i++) {
    if ((await view(page)).width === percent) return;
    await page.clock.runFor(30);
  }
  assert.fail(`the bar never showed ${percent}%`);
}

describe("splash page", () => {
  test("is admitted by its policy and starts at 6% with the built-in version", async () => {
    const { context, page, problems } = await openSplash();
    const state = await view(page);
    assert.equal(state.pct, "6%", "the inline script ran and drew once");
    assert.equal(state.width, 6);
    assert.equal(state.stage, "Starting services…");
    assert.equal(state.ver, "v0.2.33");
    // The style element applies through its nonce: the page paints its own canvas.
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, "rgb(20, 19, 17)");
    const shell = await page.evaluate(() => {
      const el = document.querySelector(".shell");
      return [el.getAttribute("role"), el.getAttribute("aria-live")];
    });
    assert.deepEqual(shell, ["status", "polite"]);
    assert.deepEqual(problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations || []), []);
    await context.close();
  });

  test("creeps from 6% to 18% in about five seconds and stays there", async () => {
    const { context, page } = await openSplash();
    await page.clock.runFor(4000);
    const early = await view(page);
    assert.ok(early.width > 12 && early.width < 18, `at 4 s: ${early.width}`);
    await page.clock.runFor(2000);
    assert.equal((await view(page)).width, 18);
    await page.clock.runFor(20000);
    const late = await view(page);
    assert.equal(late.width, 18);
    assert.equal(late.pct, "18%");
    assert.equal(late.stage, "Starting services…");
    await context.close();
  });

  test("a stage jumps a third of the way at once and raises the ceiling", async () => {
    const { context, page } = await openSplash();
    await emit(page, { stage: "services" });
    await creepTo(page, 20);
    await emit(page, { stage: "database" });
    const jumped = await view(page);
    assert.equal(jumped.width, 22.7, "20 + 0.34 * (28 - 20) = 22.72");
    assert.equal(jumped.pct, "23%");
    assert.equal(jumped.stage, "Connecting to database…");
    await page.clock.runFor(30000);
    assert.equal((await view(page)).width, 52, "creeps to the database ceiling and no further");
    await context.close();
  });

  test("an out-of-order stage keeps the target but lowers the ceiling", async () => {
    const { context, page } = await openSplash();
    await emit(page, { stage: "api" });
    await emit(page, { stage: "database" });
    assert.equal((await view(page)).stage, "Connecting to database…");
    await page.clock.runFor(30000);
    const state = await view(page);
    assert.equal(state.width, 55, "the bar reaches the api target, and the creep stops there");
    await page.clock.runFor(10000);
    assert.equal((await view(page)).width, 55);
    await context.close();
  });

  test("ready fills the bar at once, even with no stage before it, and stops the creep", async () => {
    const { context, page } = await openSplash();
    await emit(page, "ready");
    const state = await view(page);
    assert.deepEqual([state.width, state.pct, state.stage, state.barDone], [100, "100%", "Ready", true]);
    const sheen = await page.evaluate(() => getComputedStyle(document.getElementById("bar"), "::after").opacity);
    assert.equal(sheen, "0");
    await page.clock.runFor(5000);
    assert.equal((await view(page)).width, 100);
    await context.close();
  });

  test("the failure form shows the text, hides the percentage and freezes the bar", async () => {
    const { context, page } = await openSplash();
    await page.clock.runFor(1500);
    const before = (await view(page)).width;
    const text = "Startup failed — hub-api did not become ready: <b>timeout</b>";
    await emit(page, { error: text });
    let state = await view(page);
    assert.equal(state.stage, text, "shown as text, never as markup");
    assert.ok(state.stageError && state.pctHidden && state.barDone);
    assert.equal(state.width, before);
    const colours = await page.evaluate(() => [
      getComputedStyle(document.getElementById("stage")).color,
      getComputedStyle(document.getElementById("bar")).backgroundImage,
      getComputedStyle(document.getElementById("bar")).backgroundColor,
    ]);
    assert.deepEqual(colours, ["rgb(232, 147, 143)", "none", "rgb(92, 86, 72)"]);
    await page.clock.runFor(5000);
    assert.equal((await view(page)).width, before, "no creep after a failure");

    // Nothing locks the page: a later stage moves the bar once and relabels it, the failure look stays.
    await emit(page, { stage: "api" });
    state = await view(page);
    assert.equal(state.stage, "Starting Ostrel…");
    assert.ok(state.stageError && state.pctHidden);
    const moved = state.width;
    assert.notEqual(moved, before);
    await page.clock.runFor(5000);
    assert.equal((await view(page)).width, moved);
    await context.close();
  });

  test("a failure text of any length keeps the logo's size and everything inside the window", async () => {
    const layout = (page) =>
      page.evaluate(() => {
        const rect = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { x: r.x, y: r.y, w: r.width, h: r.height };
        };
        const stage = document.getElementById("stage");
        return {
          mark: rect(".mark"),
          wordmark: rect(".wordmark"),
          progress: rect(".progress"),
          stage: rect("#stage"),
          scrolls: stage.scrollHeight > stage.clientHeight,
          wide: stage.scrollWidth > stage.clientWidth,
        };
      });
    const cause = "could not start PostgreSQL: pg_ctl exited with code 1: FATAL:  could not create lock file";
    const texts = [
      "Startup failed — PostgreSQL did not accept connections",
      `Startup failed — ${cause} "/run/postgresql/.s.PGSQL.5432.lock": Permission denied`,
      `Startup failed — ${"x".repeat(600)}`,
      `Startup failed — ${`${cause}: `.repeat(8)}`,
    ];
    for (const text of texts) {
      const { context, page } = await openSplash({}, { reducedMotion: "reduce" });
      const before = await layout(page);
      await emit(page, { error: text });
      const after = await layout(page);
      const name = `${text.length} characters`;
      assert.equal((await view(page)).stage, text, name);
      assert.deepEqual([after.mark.w, after.mark.h], [96, 96], `${name}: the logo keeps its size`);
      assert.deepEqual([after.wordmark.w, after.wordmark.h], [before.wordmark.w, before.wordmark.h], name);
      // The column stays in the window's padding (34 px above, 30 px below), in order and without overlap.
      assert.ok(after.mark.y >= 34 - 0.5, `${name}: the logo stays below the top margin`);
      assert.ok(after.wordmark.y >= after.mark.y + after.mark.h, name);
      assert.ok(after.progress.y >= after.wordmark.y + after.wordmark.h, name);
      assert.ok(after.progress.y + after.progress.h <= 340 - 30 + 0.5, `${name}: the text ends above the bottom margin`);
      assert.ok(after.stage.w <= 320, `${name}: the text wraps within the progress block`);
      assert.equal(after.wide, false, name);
      if (text.length > 300) assert.ok(after.scrolls, `${name}: the rest scrolls inside the label`);
      await context.close();
    }
  });

  test("payload forms: error before stage, falsy errors ignored, unknown stages change nothing", async () => {
    const cases = [
      { payload: null, stage: "Starting services…", failed: false },
      { payload: { error: "" }, stage: "Starting services…", failed: false },
      { payload: { error: null, stage: "" }, stage: "Starting services…", failed: false },
      { payload: { stage: "bogus" }, stage: "Starting services…", failed: false },
      { payload: "constructor", stage: "Starting services…", failed: false },
      { payload: { stage: "toString" }, stage: "Starting services…", failed: false },
      { payload: 42, stage: "Starting services…", failed: false },
      { payload: "workspace", stage: "Loading workspace…", failed: false },
      { payload: { error: 0, stage: "database" }, stage: "Connecting to database…", failed: false },
      { payload: { error: false, stage: "api" }, stage: "Starting Ostrel…", failed: false },
      { payload: { error: "boom", stage: "api" }, stage: "boom", failed: true },
    ];
    const { context, page } = await openSplash();
    for (const { payload, stage, failed } of cases) {
      await page.reload();
      const before = await view(page);
      await emit(page, payload);
      const after = await view(page);
      const label = JSON.stringify(payload);
      assert.equal(after.stage, stage, label);
      assert.equal(after.stageError, failed, label);
      if (stage === "Starting services…") assert.equal(after.width, before.width, `${label} moved the bar`);
    }
    await context.close();
  });

  test("binding is retried every 50 ms until the page API shows up", async () => {
    const { context, page } = await openSplash({ appearAfterMs: 1500 });
    await page.clock.runFor(1600);
    await emit(page, { stage: "api" });
    assert.equal((await view(page)).stage, "Starting Ostrel…");
    await context.close();
  });

  test("binding gives up after the 41st failed retry and the bar stays at its first ceiling", async () => {
    const late = await openSplash({ appearAfterMs: 2500 });
    await late.page.clock.runFor(3000);
    await emit(late.page, { stage: "api" });
    await late.page.clock.runFor(20000);
    const state = await view(late.page);
    assert.deepEqual([state.stage, state.width], ["Starting services…", 18]);
    await late.context.close();

    // A listen call that throws counts as not bound: one try at once, then exactly 41 retries.
    const throwing = await openSplash({ listenThrows: 1000 });
    await throwing.page.clock.runFor(5000);
    assert.equal(await throwing.page.evaluate(() => window.__pageTest.listenCalls), 42);
    await throwing.context.close();

    const flaky = await openSplash({ listenThrows: 3 });
    await flaky.page.clock.runFor(1000);
    assert.equal(await flaky.page.evaluate(() => window.__pageTest.listenCalls), 4, "stops at the first success");
    await emit(flaky.page, "ready");
    assert.equal((await view(flaky.page)).pct, "100%");
    await flaky.context.close();
  });

  test("the version line keeps its built-in text unless the version request is answered", async () => {
    const refused = await openSplash();
    await refused.page.clock.runFor(500);
    assert.equal((await view(refused.page)).ver, "v0.2.33");
    const invoked = await refused.page.evaluate(() => window.__pageTest.invoked.map(([command]) => command));
    assert.equal(invoked.length, 1, "asked once");
    await refused.context.close();

    const answered = await openSplash({ invoke: { [invoked[0]]: { resolve: "9.9.9" } } });
    await answered.page.clock.runFor(100);
    assert.equal((await view(answered.page)).ver, "v9.9.9");
    await answered.context.close();

    const empty = await openSplash({ invoke: { [invoked[0]]: { resolve: "" } } });
    await empty.page.clock.runFor(100);
    assert.equal((await view(empty.page)).ver, "v0.2.33");
    await empty.context.close();
  });

  test("reduced motion: no rise, pulse or sheen, and the bar width does not animate", async () => {
    const motion = async (reducedMotion) => {
      const { context, page } = await openSplash({}, { reducedMotion });
      const styles = await page.evaluate(() => ({
        bar: getComputedStyle(document.getElementById("bar")).transitionDuration,
        mark: getComputedStyle(document.querySelector(".mark")).animationName,
        core: getComputedStyle(document.querySelector(".core")).animationName,
        progress: getComputedStyle(document.querySelector(".progress")).animationName,
        sheen: getComputedStyle(document.getElementById("bar"), "::after").animationName,
      }));
      await context.close();
      return styles;
    };
    assert.deepEqual(await motion("reduce"), { bar: "0s", mark: "none", core: "none", progress: "none", sheen: "none" });
    assert.deepEqual(await motion("no-preference"), {
      bar: "0.48s",
      mark: "rise",
      core: "pulse",
      progress: "rise",
      sheen: "sheen",
    });
  });

  test("screenshots at 460 x 340", async () => {
    const dir = join(process.env.PAGE_TEST_OUTPUT || "/tmp", "screenshots");
    mkdirSync(dir, { recursive: true });
    const { context, page } = await openSplash({}, { reducedMotion: "reduce" });
    await emit(page, { stage: "database" });
    await page.clock.runFor(3000);
    await page.screenshot({ path: join(dir, "splash-database.png") });
    await emit(page, { error: "Startup failed — PostgreSQL did not accept connections" });
    await page.screenshot({ path: join(dir, "splash-failed.png") });
    await context.close();
  });
});
