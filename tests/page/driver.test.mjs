// The page against the real core: a vl-test-driver runs setup and the dispatcher, and the
// harness forwards the page's calls to it and its events to the page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

describe('driver mode', () => {
  test('the start-up chain records its timing through the core', async () => {
    const { page, driver, problems, close } = await openPage(browser, { mode: 'driver' });
    try {
      const stderr = await driver.waitForStderr(/startup-timing: shell=\d+ settings=\d+ reopen=\d+ first-rows=\d+ ms/);
      const [, shell, , , firstRows] = stderr.match(/startup-timing: shell=(\d+) settings=(\d+) reopen=(\d+) first-rows=(\d+) ms/);
      assert.ok(Number(firstRows) >= Number(shell));
      const calls = await page.evaluate(() => window.__vlCalls.map((c) => c.cmd));
      assert.equal(calls.filter((c) => c === 'record_startup_timing').length, 1);
      assert.equal(await page.getAttribute('html', 'data-velloran-ready'), 'true');
      assert.equal(await page.evaluate(() => document.getElementById('app-version').classList.contains('startup-error')), false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('events emitted by the core reach page listeners; batch-warning shows an error toast', async () => {
    const { page, driver, close } = await openPage(browser, { mode: 'driver' });
    try {
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      // A page listener of its own, next to the shell's handlers.
      await page.evaluate(() => {
        window.__seen = [];
        return window.__VL_BRIDGE__.listen('engine-count', (event) => window.__seen.push(event));
      });
      const emitted = await driver.request('fn', 'emit', { name: 'engine-count', payload: { running: 2, target: 4 } });
      assert.equal(emitted.ok, true, JSON.stringify(emitted));
      await page.waitForFunction(() => window.__seen.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__seen),
        [{ event: 'engine-count', payload: { running: 2, target: 4 } }]);

      const warning = 'The output drive is almost full; renders may fail.';
      assert.equal((await driver.request('fn', 'emit', { name: 'batch-warning', payload: { message: warning } })).ok, true);
      // A start-up toast (the engine count) may still be showing: the warning follows it.
      await page.waitForFunction((text) => !document.getElementById('toast').classList.contains('hidden') &&
        document.querySelector('#toast .toast-message')?.textContent === text, warning, { timeout: 30000 });
      assert.equal(await page.evaluate(() => document.getElementById('toast').style.borderColor), 'rgba(255, 77, 86, 0.5)');
    } finally {
      await close();
    }
  });

  test('a command failure reaches the page as the core sentence', async () => {
    const { page, close } = await openPage(browser, { mode: 'driver' });
    try {
      const got = await page.evaluate(() => window.__VL_BRIDGE__.invoke('reveal_path', {}).then(
        () => 'resolved', (error) => (error && error.message) || String(error)));
      assert.equal(got, 'invalid args `path` for command `reveal_path`: the key is missing');
    } finally {
      await close();
    }
  });
});
