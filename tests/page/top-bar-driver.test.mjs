// The top bar against the real core: a clip dropped with Action · Best runs at the width the page
// shows (the engine's own report and start line say so), its row records the mode, and Turbo
// runs the next drop at 1280 with the TURBO badge.
import assert from 'node:assert/strict';
import { isDeepStrictEqual } from 'node:util';
import { readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeShoot } from './footage.mjs';
import { launchBrowser, openPage } from './harness.mjs';

const RUN_MS = 240000;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// The first file named `name` below `root`.
function findFile(root, name) {
  for (const entry of readdirSync(root)) {
    const full = path.join(root, entry);
    if (statSync(full).isDirectory()) {
      const found = findFile(full, name);
      if (found) return found;
    } else if (entry === name) {
      return full;
    }
  }
  return null;
}

// The analysis_width column of the job's report rows.
function reportWidths(dataDir) {
  const lines = readFileSync(path.join(dataDir, 'report.csv'), 'utf8').split('\n').filter(Boolean);
  const header = lines[0].split(',');
  const column = header.indexOf('analysis_width');
  return lines.slice(1).map((line) => line.split(',')[column]);
}

describe('top bar with real engines', () => {
  test('Action · Best at full width, then Turbo', { timeout: 2 * RUN_MS + 60000 }, async () => {
    const footage = makeShoot('top-bar');
    const { page, driver, problems, close } = await openPage(browser, { mode: 'driver' });
    let finished = 0;
    const relay = driver.onEvent;
    driver.onEvent = (name, payload) => {
      if (name === 'batch-finished') finished += 1;
      relay(name, payload);
    };
    const row = () => page.evaluate(() => {
      const article = document.querySelector('#queue-list article.queue-row');
      if (!article) return null;
      const badge = (kind) => article.querySelector(`.badge.${kind}`);
      return { done: Boolean(article.querySelector('.row-done, .row-refresh')),
        refresh: Boolean(article.querySelector('.row-refresh')),
        turbo: badge('turbo')?.title ?? null, mode: badge('mode')?.textContent ?? null };
    });
    // The row is drawn again after a change: its marks are read until they match, within a bound.
    const rowBecomes = async (expected) => {
      const until = Date.now() + 30000;
      while (!isDeepStrictEqual(await row(), expected) && Date.now() < until) await page.waitForTimeout(100);
      assert.deepEqual(await row(), expected);
    };
    const clickPreset = async (value) => {
      const selector = `#preset-segments [data-value=${value}]`;
      await page.waitForFunction((s) => !document.querySelector(s).disabled, selector);
      await page.click(selector);
    };
    const dropAndWait = async (count) => {
      await page.evaluate((p) => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: [p] }), footage.moreClip);
      const until = Date.now() + RUN_MS;
      while (finished < count && Date.now() < until) await page.waitForTimeout(200);
      assert.equal(finished, count, `the batch never finished: ${await page.textContent('#drop-title')} / ${await page.textContent('#drop-subtitle')} ${JSON.stringify(await page.evaluate(() => window.__vlCalls.map((c) => c.cmd)))}`);
      await page.waitForFunction(() => document.querySelector('#queue-list .row-done, #queue-list .row-refresh'), null, { timeout: 30000 });
    };
    try {
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      await page.click('#preset-segments [data-value=runAndGun]');
      await page.click('#moments-segments [data-value=single]');
      await dropAndWait(1);
      const [args] = await page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'start_batch').map((c) => c.args));
      assert.equal(args.settings.preset, 'runAndGun');
      assert.equal(args.settings.moments, 'single');
      assert.equal(args.settings.analysisWidth, 1920);

      const starts = findFile(footage.root, 'analysis-starts.log');
      assert.ok(starts, 'no analysis-starts.log was written');
      const dataDir = path.dirname(starts);
      const first = readFileSync(starts, 'utf8').trim().split('\n');
      assert.equal(first.length, 1);
      assert.match(first[0], /Analysis start: width=1920, engine pid=\d+, setting=Action · Best/);
      // The engine writes the width it was given into its report: 1920 only when it was passed.
      assert.deepEqual([...new Set(reportWidths(dataDir))], ['1920']);
      assert.deepEqual(await row(), { done: true, refresh: false, turbo: null, mode: null });
      assert.equal(await page.textContent('#run-analysis-chip'), '1080p');

      // The row remembers the mode: another preset shows it with a refresh mark.
      await clickPreset('smooth');
      await rowBecomes({ done: true, refresh: true, turbo: null, mode: 'Action · Best' });
      await clickPreset('runAndGun');
      await rowBecomes({ done: true, refresh: false, turbo: null, mode: null });

      await page.click('#turbo-button');
      await page.waitForFunction(() => document.getElementById('turbo-button').getAttribute('aria-pressed') === 'true');
      await dropAndWait(2);
      const both = readFileSync(starts, 'utf8').trim().split('\n');
      assert.equal(both.length, 2);
      assert.match(both[1], /Analysis start: width=1280, engine pid=\d+, setting=Action · Best/);
      assert.deepEqual([...new Set(reportWidths(dataDir))], ['1280']);
      await rowBecomes({ done: true, refresh: false, turbo: 'Analysed at 1280 (Turbo)', mode: null });
      assert.equal(await page.textContent('#run-analysis-chip'), 'TURBO');
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });
});
