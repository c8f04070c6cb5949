// The player in Chromium: the choice of what to play (prepared preview, proxy of a window,
// the camera file itself), stale answers, the direct-playback fallback, prefetch, and the
// transport on real H.264 files served as the app's media scheme serves them (Range requests).
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fixtureMediaDir, makeClip } from './footage.mjs';
import { launchBrowser } from './harness.mjs';
import { calls, reviewUnits } from './review-units.mjs';

let browser;
let media;
let proxy15;
before(async () => {
  browser = await launchBrowser();
  proxy15 = makeClip('review-proxy-15s.mp4', 15);
  media = realpathSync(mkdtempSync(path.join(fixtureMediaDir, 'review-player-')));
});
after(async () => {
  await browser?.close();
  if (media) rmSync(media, { recursive: true, force: true });
});

const NAMES = ['pageState', 'pageSettings', 'ensureMomentRow', 'renderReviewList', 'selectMoment', 'loadPreview',
  'sourcePreviewWindow', 'previewPlan', 'sourceToVideoTime', 'videoToSourceTime', 'conformedRate', 'clockParts',
  'loopWindowOf', 'loopStartBeforePlay', 'loopJumpWhilePlaying', 'requestPreviewPrefetch', 'queueScrub', 'togglePlay',
  'trackClickTarget', 'scrubTrackAt', 'emptyPlayer'];

async function units(answers = {}, options = {}) {
  return reviewUnits(browser, NAMES, answers, { assetRoot: fixtureMediaDir, ...options });
}

const addRow = (page, file, label, fields) => page.evaluate(([f, l, x]) => {
  const row = globalThis.__vl.ensureMomentRow(f, l, { duration: x.duration, fps: x.fps, width: x.width, height: x.height });
  Object.assign(row, { flag: 'ok', status: 'done', ...x });
  return row.key;
}, [file, label, fields]);
const select = (page, key) => page.evaluate((k) => globalThis.__vl.selectMoment(k), key);
const videoSrc = (page) => page.$eval('#preview-video', (v) => v.getAttribute('src'));
const asset = (file) => `http://velloran.test/__asset/${encodeURIComponent(file)}`;
const settle = (page, cmd, value, reject = false) => page.evaluate(([c, v, r]) => {
  const held = window.__vlHeld[c].shift();
  if (r) held.reject(v); else held.resolve(v);
}, [cmd, value, reject]);

describe('what the player plays (pure)', () => {
  test('source windows, the load decision and the time mapping', async () => {
    const { page, close } = await units();
    try {
      const windows = await page.evaluate(() => {
        const w = globalThis.__vl.sourcePreviewWindow;
        return [[3.4, 7.9, 60], [1, 58, 60], [12, 17, 60], [55, 59, 60], [2, 2, 60], [10, 12, 0]]
          .map(([inS, outS, duration]) => w({ inS, outS, duration }));
      });
      assert.deepEqual(windows, [{ start: 0, span: 13 }, null, { start: 7, span: 15 }, { start: 50, span: 10 }, null,
        { start: 5, span: 12 }]);

      const plans = await page.evaluate(() => {
        const plan = globalThis.__vl.previewPlan;
        const hd = { inS: 12, outS: 17, duration: 60, width: 1920 };
        const show = (p) => [p.direct, p.windowKey, p.showLoader, p.proxyQuality, p.loader];
        return {
          proxy: show(plan('/v/a.mov', hd, 'source', '', {}, 'proxy', new Set())),
          prepared: show(plan('/v/a.mov', hd, 'source', '/c/prep.mp4', {}, 'proxy', new Set())),
          preparedHalf: show(plan('/v/a.mov', hd, 'source', '/c/prep.mp4', {}, 'half', new Set())),
          direct: show(plan('/v/a.MOV', hd, 'source', '', {}, 'original', new Set())),
          blocked: show(plan('/v/a.mov', hd, 'source', '', {}, 'original', new Set(['/v/a.mov']))),
          uhd: show(plan('/v/a.mov', { ...hd, width: 3840 }, 'source', '', {}, 'original', new Set())),
          mxf: show(plan('/v/a.mxf', hd, 'source', '', {}, 'original', new Set())),
          reversed: show(plan('/v/a.mov', { ...hd, reversed: true }, 'source', '/c/prep.mp4', {}, 'proxy', new Set())),
          reversedFull: show(plan('/v/a.mov', { ...hd, reversed: true }, 'source', '', { fullSource: true }, 'proxy', new Set())),
          result: show(plan('/o/a_A.mov', hd, 'result', '', {}, 'full', new Set())),
          note: plan('/v/a.mxf', hd, 'source', '', {}, 'original', new Set()).fallbackNote,
        };
      });
      assert.deepEqual(plans, {
        proxy: [false, 'source:7|15', true, 'proxy', 'Preparing proxy source preview…'],
        prepared: [false, 'source:full', false, 'proxy', 'Preparing proxy source preview…'],
        preparedHalf: [false, 'source:7|15', true, 'half', 'Preparing half source preview…'],
        direct: [true, 'source:direct', false, 'proxy', 'Opening the original…'],
        blocked: [false, 'source:7|15', true, 'proxy', "This camera format can't play directly — preparing a proxy (once per clip)…"],
        uhd: [false, 'source:7|15', true, 'proxy', 'Above HD — preparing a proxy (once per clip)…'],
        mxf: [false, 'source:7|15', true, 'proxy', "MXF can't play directly — preparing a proxy (once per clip)…"],
        reversed: [false, 'source:12|5:rev', true, 'proxy', 'Preparing proxy source preview…'],
        reversedFull: [false, 'source:full', true, 'proxy', 'Preparing proxy source preview…'],
        result: [false, 'result:full', true, 'full', 'Preparing full result preview…'],
        note: "MXF files can't be opened by the player, so those clips use a proxy (built once, then cached).",
      });

      const times = await page.evaluate(() => {
        const { sourceToVideoTime, videoToSourceTime, conformedRate, clockParts } = globalThis.__vl;
        const fwd = { kind: 'source', offset: 7, span: 15, reversed: false };
        const rev = { kind: 'source', offset: 12, span: 5, reversed: true };
        const result = { kind: 'result', offset: 0, span: 0, reversed: false };
        const row = { inS: 12, outS: 17, srcFps: 50, duration: 60 };
        const conform = { mediaRate: 'conform', outputFps: 25 };
        return {
          toVideo: [sourceToVideoTime(12, fwd), sourceToVideoTime(3, fwd), sourceToVideoTime(13, rev), sourceToVideoTime(20, rev)],
          toSource: [videoToSourceTime(5, fwd, row, conform), videoToSourceTime(1, rev, row, conform),
            videoToSourceTime(2, result, row, conform), videoToSourceTime(2, result, row, { mediaRate: 'original', outputFps: 25 }),
            videoToSourceTime(2, result, { ...row, srcFps: 25.01 }, conform), videoToSourceTime(2, { kind: 'ramp' }, row, conform)],
          rates: [conformedRate(row, fwd, true, conform), conformedRate(row, fwd, false, conform),
            conformedRate({ srcFps: 10 }, fwd, true, { mediaRate: 'conform', outputFps: 60 }),
            conformedRate({ srcFps: 120 }, fwd, true, { mediaRate: 'conform', outputFps: 24 }),
            conformedRate(row, fwd, true, { mediaRate: 'original', outputFps: 25 }), conformedRate(row, result, true, conform)],
          clocks: [clockParts(fwd, row, 5, 15), clockParts(rev, row, 1, 5), clockParts(result, row, 3, 5),
            clockParts({ ...fwd, offset: 0, span: 0 }, { duration: 0 }, 65, 70)],
        };
      });
      assert.deepEqual(times, {
        toVideo: [5, 0, 4, 0],
        toSource: [12, 16, 13, 14, 14, null],
        rates: [0.5, 1, 4, 0.25, 1, 1],
        clocks: ['00:12 / 01:00', '00:16 / 01:00', '00:03 / 00:05', '01:05 / 01:10'],
      });
      const loop = await page.evaluate(() => {
        const { loopWindowOf, loopStartBeforePlay, loopJumpWhilePlaying } = globalThis.__vl;
        const win = loopWindowOf({ offset: 7 }, { inS: 12, outS: 17 });
        return [win, [4.9, 4.96, 9.94, 9.96, 12].map((p) => loopStartBeforePlay(p, win)),
          [4.6, 4.7, 9.96, 9.98, 10.5].map((p) => loopJumpWhilePlaying(p, win))];
      });
      assert.deepEqual(loop, [{ start: 5, end: 10 }, [5, null, null, 5, 5], [5, null, null, 5, 5]]);

      // Clicks on the track: 0.01 s outside the out point still counts as inside the loop.
      const clicks = await page.evaluate(() => {
        const { trackClickTarget } = globalThis.__vl;
        const row = { inS: 12, outS: 17 };
        return [[17.01, false], [17.03, false], [11.99, false], [11.97, false], [30, true], [5, true]]
          .map(([s, rev]) => trackClickTarget(s / 60, row, 60, rev))
          .map(({ seconds, inside }) => [Math.round(seconds * 100) / 100, inside]);
      });
      assert.deepEqual(clicks, [[17.01, true], [17.03, false], [11.99, true], [11.97, false], [16.99, true], [12.01, true]]);
    } finally {
      await close();
    }
  });
});

describe('loading', () => {
  test('proxy windows, the Above HD and MXF loaders, direct playback and reuse of what is loaded', async () => {
    const direct = path.join(media, 'direct.mov');
    copyFileSync(proxy15, direct);
    const { page, close } = await units();
    try {
      const a = await addRow(page, '/v/a.mp4', 'A', { inS: 3.4, outS: 7.9, duration: 60, fps: 25, width: 1920, height: 1080 });
      const b = await addRow(page, '/v/a.mp4', 'B', { inS: 1, outS: 58, duration: 60, fps: 25, width: 1920, height: 1080 });
      await select(page, a);
      await select(page, b);
      assert.deepEqual(await calls(page, 'get_proxy'), [
        { sourcePath: '/v/a.mp4', kind: 'source', quality: 'proxy', window: [0, 13], reversed: false },
        { sourcePath: '/v/a.mp4', kind: 'source', quality: 'proxy', window: null, reversed: false },
      ]);
      assert.equal(await page.textContent('#proxy-loader-label'), 'Preparing proxy source preview…');
      assert.equal(await page.isVisible('#proxy-loader'), true);

      await page.evaluate(() => { globalThis.__vl.pageSettings.previewQuality = 'original'; });
      const uhd = await addRow(page, '/v/uhd.mov', 'A', { inS: 3, outS: 6, duration: 20, fps: 25, width: 3840, height: 2160 });
      await select(page, uhd);
      assert.equal(await page.textContent('#proxy-loader-label'), 'Above HD — preparing a proxy (once per clip)…');
      assert.deepEqual((await calls(page, 'get_proxy')).at(-1),
        { sourcePath: '/v/uhd.mov', kind: 'source', quality: 'proxy', window: [0, 11], reversed: false });
      assert.equal(await page.textContent('#toast .toast-message'),
        "This camera format can't play directly in the player, so these clips use a proxy (built once, then cached).");
      const mxf = await addRow(page, '/v/cam.MXF', 'A', { inS: 3, outS: 6, duration: 20, fps: 25, width: 1920, height: 1080 });
      await select(page, mxf);
      assert.equal(await page.textContent('#proxy-loader-label'), "MXF can't play directly — preparing a proxy (once per clip)…");

      const hd = await addRow(page, direct, 'A', { inS: 3, outS: 6, duration: 15, fps: 25, width: 1920, height: 1080 });
      await select(page, hd);
      assert.deepEqual((await calls(page, 'authorize_playback')), [{ sourcePath: direct }]);
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.ready);
      assert.equal(await videoSrc(page), asset(direct));
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.loadedDirect), true);
      const proxies = (await calls(page, 'get_proxy')).length;
      await select(page, hd);
      assert.equal((await calls(page, 'authorize_playback')).length, 1);
      assert.equal((await calls(page, 'get_proxy')).length, proxies);
      assert.equal(await videoSrc(page), asset(direct));
    } finally {
      await close();
    }
  });

  test('A then B before A\'s proxy arrives plays only B; a refusal shows the sentence', async () => {
    const { page, close } = await units();
    try {
      const a = await addRow(page, '/v/a.mp4', 'A', { inS: 2, outS: 4, duration: 15, fps: 25, width: 320, height: 180 });
      const b = await addRow(page, '/v/b.mp4', 'A', { inS: 2, outS: 4, duration: 15, fps: 25, width: 320, height: 180 });
      await select(page, a);
      await select(page, b);
      await settle(page, 'get_proxy', proxy15);
      await new Promise((r) => setTimeout(r, 200));
      assert.equal(await videoSrc(page), null);
      await settle(page, 'get_proxy', proxy15);
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.ready);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.loadedRowKey), b);
      assert.equal(await videoSrc(page), asset(proxy15));

      await select(page, a);
      await settle(page, 'get_proxy', 'Preview source no longer exists.', true);
      await page.waitForFunction(() => !document.getElementById('preview-error').classList.contains('hidden'));
      assert.equal(await page.textContent('#preview-error-message'), 'Preview source no longer exists.');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.loadedRowKey), '');

      // A click on the track inside the moment asks the window, outside it the whole source with
      // the loop off; both paused.
      await page.evaluate(() => globalThis.__vl.scrubTrackAt(3 / 15));
      await page.evaluate(() => globalThis.__vl.scrubTrackAt(12 / 15));
      const [inside, outside] = (await calls(page, 'get_proxy')).slice(-2);
      assert.deepEqual([inside.window, outside.window], [[0, 9], null]);
      assert.deepEqual(await page.evaluate(() => [globalThis.__vl.pageState.sourceLoop,
        globalThis.__vl.pageState.playbackIntent.autoplay, globalThis.__vl.pageState.playbackIntent.seekTo]), [false, false, 12]);
    } finally {
      await close();
    }
  });

  test('a direct file the player cannot decode is blocked for the session and replaced by a proxy; the note shows once', async () => {
    const broken = path.join(media, 'broken.mov');
    const broken2 = path.join(media, 'broken2.mp4');
    writeFileSync(broken, Buffer.alloc(4096, 7));
    writeFileSync(broken2, Buffer.alloc(4096, 9));
    const { page, close } = await units();
    try {
      await page.evaluate(() => { globalThis.__vl.pageSettings.previewQuality = 'original'; });
      const one = await addRow(page, broken, 'A', { inS: 2, outS: 4, duration: 15, fps: 25, width: 1920, height: 1080 });
      await select(page, one);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'get_proxy'));
      assert.deepEqual(await calls(page, 'get_proxy'), [{ sourcePath: broken, kind: 'source', quality: 'proxy', window: [0, 9], reversed: false }]);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.directBlocked.has(document.querySelector('[data-key]') && globalThis.__vl.pageState.playbackIntent.path)), true);
      assert.equal(await page.textContent('#toast .toast-message'),
        "This camera format can't play directly in the player, so these clips use a proxy (built once, then cached).");
      await settle(page, 'get_proxy', proxy15);
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.ready);
      assert.equal(await videoSrc(page), asset(proxy15));
      // Selecting it again goes straight to the proxy.
      await page.evaluate(() => { document.getElementById('toast').classList.add('hidden'); });
      const two = await addRow(page, broken2, 'A', { inS: 2, outS: 4, duration: 15, fps: 25, width: 1920, height: 1080 });
      await select(page, two);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'get_proxy').length === 2);
      assert.equal(await page.isVisible('#toast'), false);
      await select(page, one);
      assert.equal((await calls(page, 'authorize_playback')).length, 2);
    } finally {
      await close();
    }
  });

  test('prefetch targets and the progress lines', async () => {
    const { page, close } = await units({ prefetch_proxies: { hold: true } });
    try {
      await addRow(page, '/v/a.mp4', 'A', { inS: 3.4, outS: 7.9, duration: 60 });
      await addRow(page, '/v/a.mp4', 'B', { inS: 30, outS: 34, duration: 60 });
      await addRow(page, '/v/b.mp4', 'A', { inS: 1, outS: 3, duration: 4 });
      await addRow(page, '/v/off.mp4', 'A', { inS: 1, outS: 3, duration: 4, offline: true });
      await addRow(page, '/v/pend.mp4', 'A', { inS: 1, outS: 3, duration: 4, flag: 'pending' });
      const before = await page.textContent('#drop-subtitle');
      await page.evaluate(() => globalThis.__vl.requestPreviewPrefetch([globalThis.__vl.pageState.rows.get('/v/b.mp4::A')]));
      const [sent] = await calls(page, 'prefetch_proxies');
      assert.deepEqual(sent, {
        targets: [{ sourcePath: '/v/b.mp4', start: 0, span: 0 }, { sourcePath: '/v/a.mp4', start: 0, span: 13 },
          { sourcePath: '/v/a.mp4', start: 25, span: 14 }],
        requestId: 1,
        fullTargets: [{ sourcePath: '/v/b.mp4', duration: 4 }, { sourcePath: '/v/a.mp4', duration: 60 }],
      });
      const subtitle = () => page.textContent('#drop-subtitle');
      assert.equal(await subtitle(), 'Preparing previews… 0 of 3');
      const progress = (p) => page.evaluate((x) => window.__VL_BRIDGE__.__dispatch('preview-prefetch-progress', x), p);
      await progress({ requestId: 1, completed: 2, total: 3, phase: 'windows' });
      assert.equal(await subtitle(), 'Preparing previews… 2 of 3');
      await progress({ requestId: 7, completed: 9, total: 9, phase: 'full' });
      assert.equal(await subtitle(), 'Preparing previews… 2 of 3');
      await progress({ requestId: 1, completed: 1, total: 2, phase: 'full' });
      assert.equal(await subtitle(), 'Preparing full clips… 1 of 2');
      await progress({ requestId: 1, done: true });
      assert.equal(await subtitle(), before);
      // Not while a batch runs, nor at another quality.
      await page.evaluate(() => { globalThis.__vl.pageState.phase = 'running'; globalThis.__vl.requestPreviewPrefetch([]); });
      await page.evaluate(() => { globalThis.__vl.pageState.phase = 'idle'; globalThis.__vl.pageSettings.previewQuality = 'half'; globalThis.__vl.requestPreviewPrefetch([]); });
      assert.equal((await calls(page, 'prefetch_proxies')).length, 1);
    } finally {
      await close();
    }
  });
});

// A 12–17 s moment without a trim selected: its source plays from a proxy of 7–22 s.
async function playSourceWindow(page) {
  const key = await addRow(page, '/v/src.mp4', 'A', { inS: 12, outS: 17, duration: 60, fps: 25, width: 1920, height: 1080 });
  await select(page, key);
  await page.waitForFunction(() => {
    const v = document.getElementById('preview-video');
    return globalThis.__vl.pageState.playbackIntent.ready && !v.paused && v.currentTime > 0 &&
      document.getElementById('play-toggle').textContent === 'Ⅱ';
  });
  return key;
}

describe('transport on real files', () => {
  test('a 12–17 s window from a proxy starting at 7 s loops between 5 and 10 s; the clock starts at 00:12', async () => {
    const { page, close } = await units({ get_proxy: proxy15 });
    try {
      await playSourceWindow(page);
      assert.match(await page.textContent('#preview-clock'), /^00:1[23] \/ 01:00$/);
      // Every jump lands on the window start; between jumps the video stays inside the window
      // (the end is checked every frame, so a stalled machine may run one frame past it).
      const { samples, jumps } = await page.evaluate(() => new Promise((resolve) => {
        const v = document.getElementById('preview-video');
        const seen = [];
        const landed = [];
        v.addEventListener('seeked', () => landed.push(v.currentTime));
        const timer = setInterval(() => {
          seen.push(v.currentTime);
          if (seen.length >= 70) { clearInterval(timer); resolve({ samples: seen, jumps: landed }); }
        }, 100);
      }));
      const low = Math.min(...samples);
      const high = Math.max(...samples);
      assert.ok(low >= 4.95 && high <= 10.5, `video stayed in ${low}–${high}`);
      assert.ok(jumps.length >= 1, 'the window looped');
      for (const at of jumps) assert.ok(Math.abs(at - 5) < 0.05, `a loop landed at ${at}`);
      // The default timeline is 24 fps: the 25 fps source shows its conformed speed.
      assert.equal(await page.evaluate(() => document.getElementById('preview-video').playbackRate), 0.96);
    } finally {
      await close();
    }
  });

  // The reload of an emptied player drops the pause event its pause queued: the controls follow
  // the empty player, not the last events of the media.
  test('a playing source emptied: the play button, the Source button and the label show no clip', async () => {
    const { page, close } = await units({ get_proxy: proxy15 });
    try {
      await playSourceWindow(page);
      const controls = () => page.evaluate(() => ({
        play: document.getElementById('play-toggle').textContent,
        source: document.getElementById('raw-toggle').getAttribute('aria-pressed'),
        label: document.getElementById('preview-mode').textContent,
        name: document.getElementById('preview-name').textContent,
      }));
      assert.deepEqual(await controls(), { play: 'Ⅱ', source: 'true', label: 'Raw source', name: 'src.mp4 (A)' });
      // The emptying reload fires "emptied" last: the media events queued before it are dropped
      // or already handled by then.
      await page.evaluate(() => new Promise((resolve) => {
        document.getElementById('preview-video').addEventListener('emptied', resolve, { once: true });
        globalThis.__vl.emptyPlayer();
      }));
      assert.deepEqual(await controls(), { play: '▶', source: 'false', label: 'Result', name: 'No clip selected' });
    } finally {
      await close();
    }
  });

  test('a 50 fps source under a 25 fps timeline plays at half speed', async () => {
    const { page, close } = await units({ get_proxy: proxy15 });
    try {
      await page.evaluate(() => { globalThis.__vl.pageSettings.conformFps = 25; });
      const key = await addRow(page, '/v/fast.mp4', 'A', { inS: 2, outS: 4, duration: 15, fps: 50, width: 1920, height: 1080 });
      await select(page, key);
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.ready);
      assert.equal(await page.evaluate(() => document.getElementById('preview-video').playbackRate), 0.5);
    } finally {
      await close();
    }
  });

  test('scrubbing seeks at most once per frame, to the newest target', async () => {
    const { page, close } = await units({ get_proxy: proxy15 }, { clock: true });
    try {
      const key = await addRow(page, '/v/src.mp4', 'A', { inS: 12, outS: 17, duration: 60, fps: 25, width: 320, height: 180 });
      await page.evaluate((k) => globalThis.__vl.selectMoment(k), key);
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.ready);
      await page.evaluate(() => document.getElementById('preview-video').pause());
      await page.waitForFunction(() => !document.getElementById('preview-video').seeking);
      const seeks = await page.evaluate(() => {
        const v = document.getElementById('preview-video');
        window.__seeks = [];
        v.addEventListener('seeking', () => window.__seeks.push(v.currentTime));
        for (let i = 0; i < 30; i += 1) globalThis.__vl.queueScrub(8 + i * 0.1);
        return window.__seeks.length;
      });
      assert.equal(seeks, 0);
      await page.clock.runFor(17);
      await page.waitForFunction(() => window.__seeks.length >= 1);
      await new Promise((r) => setTimeout(r, 300));
      const after = await page.evaluate(() => window.__seeks);
      assert.equal(after.length, 1);
      assert.ok(Math.abs(after[0] - (10.9 - 7)) < 0.01, `sought ${after[0]}`);
    } finally {
      await close();
    }
  });

  test('playing reports every 1.5 s, one false on pause, none on a second pause; return to result after 2 s', async () => {
    const result = path.join(media, 'result_A.mp4');
    copyFileSync(proxy15, result);
    const { page, close } = await units({ get_proxy: proxy15 }, { clock: true });
    try {
      const key = await addRow(page, '/v/src.mp4', 'A', { inS: 2, outS: 12, duration: 15, fps: 25, width: 320, height: 180,
        dest: '/out/src_A.mov', previewPath: result });
      await page.evaluate((k) => globalThis.__vl.selectMoment(k), key);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'set_preview_playing'));
      const reports = () => calls(page, 'set_preview_playing').then((list) => list.map((a) => a.playing));
      assert.deepEqual(await reports(), [true]);
      await new Promise((r) => setTimeout(r, 600));
      assert.deepEqual(await reports(), [true]);
      await page.clock.runFor(1500);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'set_preview_playing').length === 2);
      assert.deepEqual(await reports(), [true, true]);
      await page.evaluate(() => globalThis.__vl.togglePlay());
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'set_preview_playing').length === 3);
      await page.evaluate(() => document.getElementById('preview-video').pause());
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(await reports(), [true, true, false]);

      // Raw source, then the pointer leaves the player: the result comes back 2 s later.
      await page.click('#raw-toggle');
      await page.waitForFunction(() => globalThis.__vl.pageState.playbackIntent.kind === 'source' &&
        globalThis.__vl.pageState.playbackIntent.ready);
      await page.evaluate(() => document.querySelector('.preview-panel').dispatchEvent(new PointerEvent('pointerleave')));
      await page.clock.runFor(1990);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.playbackIntent.kind), 'source');
      await page.clock.runFor(20);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.playbackIntent.kind), 'result');
      assert.equal(await videoSrc(page), asset(result));
    } finally {
      await close();
    }
  });
});
