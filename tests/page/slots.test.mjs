// Every named slot that the start-up chain or an event handler calls is filled once the page has
// started: an empty slot is a page part that was never built.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

test('the started page leaves no slot empty', async () => {
  const { page, problems, close } = await openPage(browser, { mode: 'units', bridge: 'scripted' });
  try {
    await loadUnits(page, ['pageSlots']);
    // The start-up chain runs asynchronously: wait (generously) until it has filled every slot; a
    // slot nobody fills is named below once the wait gives up.
    await page.waitForFunction(
      () => [...globalThis.__vl.pageSlots].every(([, fn]) => typeof fn === 'function'), null, { timeout: 30000 },
    ).catch(() => {});
    const empty = await page.evaluate(() =>
      [...globalThis.__vl.pageSlots].filter(([, fn]) => typeof fn !== 'function').map(([name]) => name));
    assert.deepEqual(empty, [], `empty page slots: ${empty.join(', ')}`);
    assert.deepEqual(problems, []);
  } finally {
    await close();
  }
});
