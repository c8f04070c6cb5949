// The batch page against the real core: a vl-test-driver with real engines runs the drops, the
// queue, pause, resume and stop, and a watch item. Waits are on the page's own texts, which the
// core's events change.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { makeShoot } from './footage.mjs';
import { launchBrowser, openPage, pageUntil } from './harness.mjs';

const RUN_MS = 240000;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Records every drop title, subtitle, run summary and engine line the page shows.
async function recordTexts(page) {
  await page.evaluate(() => {
    window.__shown = [];
    const watch = ['drop-title', 'drop-subtitle', 'render-summary', 'engine-line'];
    const note = () => window.__shown.push(Object.fromEntries(watch.map((id) => [id, document.getElementById(id).textContent])));
    new MutationObserver(note).observe(document.getElementById('app-shell'), { subtree: true, childList: true, characterData: true });
    note();
  });
}

const shown = (page) => page.evaluate(() => window.__shown);
const startCalls = (page) => page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'start_batch').map((c) => c.args));
const waitTitle = (page, title, timeout = RUN_MS) =>
  page.waitForFunction((t) => document.getElementById('drop-title').textContent === t, title, { timeout });
const drop = (page, paths) => page.evaluate((p) => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: p }), paths);

async function driverPage(storage) {
  const session = await openPage(browser, { mode: 'driver', ...(storage ? { storage } : {}) });
  await session.page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
  await recordTexts(session.page);
  return session;
}

describe('batch page with real engines', () => {
  test('a drop of a 3-clip shoot runs to the end with the page defaults', { timeout: RUN_MS + 60000 }, async () => {
    const footage = makeShoot('page-drop');
    const { page, problems, close } = await driverPage();
    try {
      await drop(page, [footage.shoot]);
      await waitTitle(page, 'Batch complete');
      const seen = await shown(page);
      const pairs = seen.map((s) => `${s['drop-title']} / ${s['drop-subtitle']}`);
      assert.ok(pairs.includes('Preparing batch… / Checking media and available disk space'), pairs.join('\n'));
      const processing = seen.find((s) => s['drop-title'] === 'Processing…');
      assert.ok(processing, pairs.join('\n'));
      assert.match(processing['drop-subtitle'], /^3 clips · output \d+(\.\d)? [KMG]?B$/);
      console.log(`shoot subtitle: ${processing['drop-subtitle']}`);
      const running = seen.filter((s) => s['drop-title'] === 'Processing…').map((s) => s['engine-line']);
      for (const line of running) assert.match(line, /^Engines \d+ \/ \d+ · (Auto|Manual) · target \d+$/);
      // The previews prepared after the batch hold the subtitle until they are done.
      await pageUntil(page, () => /^\d+ moments? · \d+ medium · \d+ low$/.test(
        document.getElementById('drop-subtitle').textContent), undefined, 120000);
      assert.equal(await page.textContent('#render-summary'), 'Complete');

      const [args] = await startCalls(page);
      assert.deepEqual(args.paths, [footage.shoot]);
      const want = { preset: 'handheld', moments: 'all', conformFps: '24', outputMode: 'xml', xmlLayout: 'selects',
        xmlTimelines: 'both', outputLayout: 'mirror', analysisWidth: 1920, workers: 'auto', ramps: [],
        rampAsIs: false, trimsFirst: true };
      for (const [key, value] of Object.entries(want)) assert.deepEqual(args.settings[key], value, key);
      assert.equal(await page.textContent('#stat-clips'), '3');
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });

  test('pause, resume and stop; a drop during the run starts after the stopped batch', { timeout: 2 * RUN_MS + 60000 }, async () => {
    const footage = makeShoot('page-stop');
    const { page, close } = await driverPage({ workers: 1, settingsVersion: 12 });
    try {
      await drop(page, [footage.shoot]);
      await waitTitle(page, 'Processing…');
      await drop(page, [footage.more]);
      assert.deepEqual([await page.textContent('#drop-title'), await page.textContent('#drop-subtitle')],
        ['1 file(s) queued', 'They will start after the current batch']);

      await page.click('#pause-button');
      await page.waitForFunction(() => document.getElementById('pause-button').textContent.includes('Resume'), null, { timeout: RUN_MS });
      assert.equal(await page.textContent('#save-state'), '● Paused');
      await page.click('#pause-button');
      await page.waitForFunction(() => document.getElementById('pause-button').textContent.includes('Pause'), null, { timeout: RUN_MS });
      assert.equal((await startCalls(page)).length, 1);

      await page.click('#stop-button');
      await page.waitForFunction(() => window.__shown.some((s) => s['drop-title'] === 'Stopped'), null, { timeout: RUN_MS });
      const stopped = (await shown(page)).find((s) => s['drop-title'] === 'Stopped');
      assert.equal(stopped['drop-subtitle'], 'Completed results were kept');
      assert.equal(stopped['render-summary'], 'Stopped');
      assert.ok(await page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_ladybug_action' &&
        c.args.action === 'BATCH_STOPPED')));

      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'start_batch').length === 2, null, { timeout: RUN_MS });
      assert.deepEqual((await startCalls(page))[1].paths, [footage.more]);
      await waitTitle(page, 'Batch complete');
      const toasts = await page.evaluate(() => document.getElementById('toast').textContent);
      assert.match(toasts, /^Prepared \d+ moments?\.$/);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });

  test('watching starts through the core and a watch item becomes a batch', { timeout: RUN_MS + 60000 }, async () => {
    const footage = makeShoot('page-watch');
    const { page, driver, close } = await driverPage({ watchDir: footage.more });
    try {
      await page.evaluate(() => document.getElementById('watch-toggle').click());
      await page.waitForFunction(() => document.getElementById('watch-toggle').textContent === 'Stop watching');
      assert.deepEqual(await page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'start_watch').map((c) => c.args)),
        [{ folder: footage.more, routeByFolder: false }]);
      const emitted = await driver.request('fn', 'emit', { name: 'watch-ready', payload: [{ path: footage.moreClip }] });
      assert.equal(emitted.ok, true, JSON.stringify(emitted));
      await waitTitle(page, 'Batch complete');
      const [args] = await startCalls(page);
      assert.deepEqual(args.paths, [footage.moreClip]);
      assert.equal(await page.textContent('#stat-clips'), '1');

      await page.evaluate(() => document.getElementById('watch-toggle').click());
      await page.waitForFunction(() => document.getElementById('watch-toggle').textContent === 'Start watching');
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });
});
