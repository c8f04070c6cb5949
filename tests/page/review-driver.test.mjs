// The review list and player against the real core (vl-test-driver): posters, source proxies,
// direct playback after authorisation and background prefetch on lavfi clips, with media
// served only where the core's asset scope allows.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeShoot } from './footage.mjs';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

const WAIT = { timeout: 120000 };
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NAMES = ['pageState', 'pageSettings', 'renderReviewList', 'selectMoment', 'requestPreviewPrefetch'];
const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
const moment = (file) => ({ file, moment: 'A', clip: path.basename(file), in: 1, out: 3, srcFps: 25, width: 640, height: 360,
  srcDuration: 4, keepSrc: 2, outDur: 2, score: 0.8, confident: true, flag: 'ok', dest: '' });

describe('review against the real core', () => {
  test('posters, a source proxy, direct playback, a refused file and prefetch', { timeout: 360000 }, async () => {
    const footage = makeShoot('review-core');
    const out = path.join(footage.root, 'Job');
    mkdirSync(path.join(out, 'data'), { recursive: true });
    const session = await openPage(browser, { mode: 'units', bridge: 'driver', storage: { viewMode: 'full' } });
    const { page, driver, problems, close } = session;
    try {
      await loadUnits(page, NAMES);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'), null, WAIT);
      const [one, two] = footage.clips;
      const set = await driver.request('fn', 'set_loaded_job', { outputDir: out, workingList: [one, two], generatedMedia: [] });
      assert.equal(set.ok, true, JSON.stringify(set));
      await page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, out);
      for (const file of [one, two, footage.moreClip]) await dispatch(page, 'engine-event', moment(file));
      await page.evaluate(() => globalThis.__vl.renderReviewList());

      // Posters, one at a time, readable through the scope; the clip outside the job has none.
      await page.waitForFunction(() => document.querySelectorAll('#queue-list .thumb.has-poster').length === 2, null, WAIT);
      await page.waitForFunction(() => [...globalThis.__vl.pageState.rows.values()].every((r) => r.thumbPath || r.thumbFailed), null, WAIT);
      const posters = await page.evaluate(async () => {
        const rows = [...globalThis.__vl.pageState.rows.values()];
        const loads = await Promise.all(rows.filter((r) => r.thumbPath).map((r) => new Promise((resolve) => {
          const image = new Image();
          image.onload = () => resolve(image.naturalWidth);
          image.onerror = () => resolve(0);
          image.src = window.__VL_BRIDGE__.convertFileSrc(r.thumbPath);
        })));
        return { widths: loads, failed: rows.filter((r) => r.thumbFailed).map((r) => r.clip) };
      });
      assert.deepEqual(posters, { widths: [320, 320], failed: ['clip4.mov'] });

      // A source proxy through get_proxy plays.
      await page.evaluate((key) => globalThis.__vl.selectMoment(key), `${one}::A`);
      await page.waitForFunction(() => {
        const v = document.getElementById('preview-video');
        return globalThis.__vl.pageState.playbackIntent.ready && v.currentTime > 0;
      }, null, WAIT);
      const proxy = await page.evaluate(() => globalThis.__vl.pageState.loadedProxy);
      assert.ok(proxy.startsWith(path.join(out, 'data', 'cache')), proxy);
      assert.notEqual(proxy, one);

      // At "original" the camera file itself plays after authorisation.
      await page.evaluate(() => { globalThis.__vl.pageSettings.previewQuality = 'original'; });
      await page.evaluate((key) => globalThis.__vl.selectMoment(key), `${two}::A`);
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.ready, null, WAIT);
      assert.deepEqual(await page.evaluate(() => [globalThis.__vl.pageState.loadedDirect, globalThis.__vl.pageState.loadedProxy]),
        [true, two]);
      await page.waitForFunction(() => document.getElementById('preview-video').currentTime > 0, null, WAIT);

      // A clip outside the job is refused with the core's sentence, shown as it is.
      await page.evaluate((key) => globalThis.__vl.selectMoment(key), `${footage.moreClip}::A`);
      await page.waitForFunction(() => !document.getElementById('preview-error').classList.contains('hidden'), null, WAIT);
      assert.equal(await page.textContent('#preview-error-message'),
        "Playback source is not part of the current working list or this job's generated media.");

      // Background prefetch of the job's rows: the progress line comes and goes.
      await page.evaluate(() => {
        const { pageState, pageSettings } = globalThis.__vl;
        pageSettings.previewQuality = 'proxy';
        pageState.rows.delete([...pageState.rows.keys()].find((k) => k.includes('clip4')));
        window.__subtitles = [];
        const subtitle = document.getElementById('drop-subtitle');
        new MutationObserver(() => window.__subtitles.push(subtitle.textContent)).observe(subtitle, { childList: true, characterData: true, subtree: true });
      });
      const before = await page.textContent('#drop-subtitle');
      await page.evaluate(() => globalThis.__vl.requestPreviewPrefetch([]));
      await page.waitForFunction((b) => window.__subtitles.length > 1 && document.getElementById('drop-subtitle').textContent === b, before, WAIT);
      const lines = await page.evaluate(() => window.__subtitles);
      assert.equal(lines[0], 'Preparing previews… 0 of 2');
      assert.ok(lines.every((l) => /^Preparing (previews|full clips)… \d+ of \d+$/.test(l) || l === before), lines.join('\n'));
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });
});
