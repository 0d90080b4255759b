// The first-run stand-in page: it shows the mode that the native side reports.
import assert from "node:assert/strict";
import { test } from "node:test";

import { pageSession, scriptedApi } from "./harness.mjs";

const session = pageSession();

async function modeLine(apiOptions) {
  const context = await session.browser.newContext({ viewport: { width: 620, height: 640 } });
  const page = await context.newPage();
  await page.addInitScript(scriptedApi, apiOptions);
  await page.goto(`${session.origin}/first-run.html`);
  const line = page.locator("#mode");
  await line.filter({ hasNotText: "Loading" }).waitFor();
  const result = { text: await line.textContent(), error: await line.evaluate((el) => el.classList.contains("error")) };
  result.invoked = await page.evaluate(() => window.__pageTest.invoked);
  await context.close();
  return result;
}

test("shows the mode answered by firstrun_state", async () => {
  for (const mode of ["picker", "mismatch", "credentials", "done"]) {
    const result = await modeLine({ invoke: { firstrun_state: { resolve: { mode, username: "admin", password: "s3cret" } } } });
    assert.equal(result.text, `Mode: ${mode}`);
    assert.equal(result.error, false);
    assert.deepEqual(result.invoked, [["firstrun_state", null]]);
  }
});

test("a refused request is shown as an error", async () => {
  const result = await modeLine({ invoke: {} });
  assert.equal(result.error, true);
  assert.match(result.text, /not allowed by ACL/);
});

test("the answer's fields are not shown, only the mode", async () => {
  const result = await modeLine({ invoke: { firstrun_state: { resolve: { mode: "credentials", password: "s3cret" } } } });
  assert.doesNotMatch(result.text, /s3cret/);
});
