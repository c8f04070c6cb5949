// The batch's figures in Chromium while events arrive one clip at a time: the rendered tile, the
// footage length, the progress line with its queued previews, the remaining-time estimate and
// the re-analyse button read after every event exactly as a fresh count of the rows gives them.
// Timers and animation frames run on Playwright's clock.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const MB = 1000000;
const ANSWERS = { engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [],
  reopen_session: null, stop_batch: null, record_ladybug_action: null, priority_rerun: null, record_ground_truth: null,
  working_list_membership: [], originals_review: null, inspect_output_session: null, save_session: null,
  get_thumbnail: { hold: true }, skip_batch_file: null, include_batch_file: null };
const NAMES = ['requestBatch', 'pageState', 'startupChain', 'flushReviewRows', 'fileCost', 'stabilizationActive',
  'remainingSeconds', 'runningEngineCount', 'elapsedSeconds', 'formatDuration', 'staleClips', 'secondsSinceUnitsCounted'];
// [file, bytes, duration]: sizes and lengths differ so that a clip counted twice or missed shows.
const FILES = [['/s/D1/a.mov', 40, 7.5], ['/s/D1/b.mov', 90, 12.25], ['/s/D2/c.mov', 25, 3], ['/s/D2/d.mov', 160, 30],
  ['/s/D3/e.mov', 55, 9.5], ['/s/D3/f.mov', 70, 21]];
const [A, B, C, D, E, F] = FILES.map(([file]) => file);
const reply = {
  batchId: 3, fileCount: FILES.length, totalDuration: 83.25, totalBytes: 0, estimatedOutputBytes: 10 * MB,
  outputDir: '/out/Job', analysisWidth: 1920,
  files: FILES.map(([file, bytes, duration]) => ({ file, clip: file.split('/').pop(), relativeDir: file.split('/')[2],
    duration, fps: 25, width: 1920, height: 1080, bytes: bytes * MB })),
};
const result = (file, fields = {}) => ({ file, clip: file.split('/').pop(), in: 1, out: 3, keepSrc: 2, score: 0.8,
  confident: true, srcFps: 25, srcDuration: 10, dest: '', ...fields });
const complete = (file, completed, fields = {}) =>
  ({ file, success: true, elapsed: 12, completed, total: FILES.length, jobPhase: 'trims', ...fields });

// What the page shows, and what a fresh count of its rows and batch gives.
function figures() {
  const vl = globalThis.__vl;
  const s = vl.pageState;
  const rows = [...s.rows.values()];
  const firstLength = new Map();
  for (const r of rows) if (!firstLength.has(r.file)) firstLength.set(r.file, Number(r.duration) || 0);
  const previews = rows.reduce((n, r) => n + r.previewPending.size, 0);
  const units = s.batchFiles.filter((f) => f && !s.completedFiles.has(f.file))
    .reduce((n, f) => n + vl.fileCost(f.bytes, vl.stabilizationActive(), 0), 0);
  const seconds = vl.remainingSeconds({ average: s.emaSecondsPerUnit, units, engines: vl.runningEngineCount(),
    elapsed: vl.elapsedSeconds(), done: s.completed, total: s.total, sinceCount: vl.secondsSinceUnitsCounted() });
  const button = document.getElementById('reanalyze-all-button');
  const stale = vl.staleClips().length;
  return {
    shown: {
      rendered: document.getElementById('stat-rendered').textContent,
      footage: Math.round(s.footageSeconds * 1000),
      previews: (/\((\d+) queued\)/.exec(document.getElementById('progress-count').textContent) || [null, '0'])[1],
      estimate: document.getElementById('render-summary').textContent,
      button: button.classList.contains('hidden') ? 'hidden' : button.title.replace(/ in the list.*/, ''),
    },
    fresh: {
      rendered: String(new Set(rows.filter((r) => r.status === 'done').map((r) => r.file)).size),
      footage: Math.round([...firstLength.values()].reduce((a, b) => a + b, 0) * 1000),
      previews: String(previews),
      estimate: s.completed > 0 ? `~${vl.formatDuration(seconds)} left` : 'Estimating…',
      button: stale === 0 ? 'hidden' : `Re-analyse ${stale} clip${stale === 1 ? '' : 's'}`,
    },
  };
}

test('every figure reads as a fresh count after each event of a batch', async () => {
  const { page, close } = await openPage(browser, { mode: 'units', bridge: 'scripted', clock: true,
    answers: ANSWERS, storage: { viewMode: 'full' } });
  try {
    await loadUnits(page, NAMES);
    for (let i = 0; i < 100; i += 1) {
      if (await page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'))) break;
      await page.clock.runFor(300);
    }
    await page.evaluate(() => globalThis.__vl.startupChain);
    await page.evaluate((r) => { window.__vlAnswers.start_batch = r; }, reply);
    await page.evaluate((paths) => globalThis.__vl.requestBatch(paths), FILES.map(([file]) => file));
    await page.waitForFunction(() => globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch);
    // Clips analysed before on another setting: once rendered, the re-analyse button offers them.
    await page.evaluate((files) => {
      for (const file of files) globalThis.__vl.pageState.clipModes.set(file, { preset: 'drone', moments: 'all' });
    }, [A, B, D, E]);

    // [event, payload]: stages, results that change a clip's length, moment rows that replace
    // the clip's row, previews waiting and arriving, a failed clip, a skip and an include.
    const events = [
      ['engine-event', { file: A, stage: 'analysis-start', analysisWidth: 1280 }],
      ['engine-event', { file: A, stage: 'start' }],
      ['engine-event', { file: A, stage: 'stabilized', skipped: true }],
      ['engine-event', result(A, { srcDuration: 8.25, dest: '/out/Job/a.mov' })],
      ['preview-preparing', { file: A, kind: 'result', sourcePath: '/out/Job/a.mov' }],
      ['job-complete', complete(A, 1, { elapsed: 30 })],
      ['engine-event', { file: B, stage: 'start' }],
      ['engine-event', { file: B, stage: 'stabilized', skipped: true }],
      ['engine-event', result(B, { moment: 'A', srcDuration: 12.5 })],
      ['engine-event', result(B, { moment: 'B', in: 5, out: 9, srcDuration: 12.5 })],
      ['job-complete', complete(B, 2)],
      ['job-skipped', { file: C, completed: 3, total: FILES.length }],
      ['engine-event', { file: D, stage: 'start' }],
      ['engine-event', { file: D, error: 'Decoder failed.' }],
      ['job-complete', complete(D, 4, { success: false })],
      ['job-included', { file: C, completed: 3, total: FILES.length }],
      ['engine-event', { file: C, stage: 'cache-hit' }],
      ['engine-event', { file: C, stage: 'stabilized', skipped: true }],
      ['engine-event', result(C, { srcDuration: 3.75, dest: '/out/Job/c.mov' })],
      ['preview-preparing', { file: C, kind: 'source', sourcePath: C }],
      ['prepared-preview', { file: A, kind: 'result', sourcePath: '/out/Job/a.mov', proxyPath: '/p/a.mp4' }],
      ['job-complete', complete(C, 4, { elapsed: 5 })],
      ['engine-event', { file: E, stage: 'start' }],
      ['engine-event', { file: E, stage: 'stabilized', skipped: false }],
      ['engine-event', result(E, { confident: false, srcDuration: 9 })],
      ['job-complete', complete(E, 5, { elapsed: 40 })],
      ['prepared-preview-error', { file: C, kind: 'source', sourcePath: C, error: 'No proxy.' }],
    ];
    await page.clock.runFor(50);
    for (const [name, payload] of events) {
      // The tiles and the progress line at once, the list and its button at the next frame; a
      // preview event redraws its rows only, and the figures follow it at the next frame.
      await page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
      if (!name.includes('preview')) {
        const now = await page.evaluate(figures);
        delete now.shown.button;
        delete now.fresh.button;
        assert.deepEqual(now.shown, now.fresh, `after ${name} of ${payload.file}`);
      }
      await page.clock.runFor(20);
      const { shown, fresh } = await page.evaluate(figures);
      assert.deepEqual(shown, fresh, `a frame after ${name} of ${payload.file}`);
    }
    const end = await page.evaluate(figures);
    assert.deepEqual(end.shown, { rendered: '3', footage: 84500, previews: '1', estimate: end.shown.estimate,
      button: 'Re-analyse 3 clips' });
    assert.match(end.shown.estimate, /^~.+ left$/);

    // A row changed by other means than an event shows in the figures by the next frame.
    await page.evaluate((file) => {
      window.__VL_BRIDGE__.__dispatch('engine-event', { file, stage: 'start' });
      globalThis.__vl.pageState.rows.get(`${file}::`).status = 'done';
    }, F);
    const stale = await page.evaluate(figures);
    assert.notDeepEqual(stale.shown, stale.fresh);
    await page.clock.runFor(50);
    const later = await page.evaluate(figures);
    assert.deepEqual(later.shown, later.fresh);
    assert.equal(later.shown.rendered, String(Number(end.shown.rendered) + 1));
  } finally {
    await close();
  }
});
