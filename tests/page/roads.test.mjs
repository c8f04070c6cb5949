// Roads through the page, each ending in the state the page shows afterwards: the enabled and
// shown state of every control, the tiles, the player and the list's caption. Every road starts
// from a reopened job with a selected moment and runs against the recording bridge on the fake
// clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage, watchToasts } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const BASE_ANSWERS = {
  engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [], flush_exports: null,
  reopen_session: null, reopen_job_summary: null, working_list_membership: [], save_session: null,
  check_original_proxies: null, prefetch_proxies: null, note_swept_sources: null, inspect_output_session: null,
  recent_jobs: [], recent_jobs_labels: [], clear_working_list: null, originals_review: null, stop_batch: null,
  record_ladybug_action: null, record_ground_truth: null, priority_rerun: null, pause_batch: null,
};
const UNITS = ['pageState', 'pageSettings', 'openSession', 'redrawList', 'applyOpenedSession', 'selectMoment', 'startupChain',
  'requestBatch'];

const JOB = '/jobs/Coast';
const savedRow = (file, moment, seq, extra = {}) => ({
  file, clip: file.split('/').pop(), moment, seq, flag: 'ok', inS: 1, outS: 3, srcFps: 25, srcDuration: 10,
  relativeDir: '', dest: `${JOB}/${moment}.mov`, ...extra,
});
const handheld = { preset: 'handheld', moments: 'all', momentMin: 2, timeline: 'conform@25' };
const jobReply = (extra = {}) => ({
  rows: [savedRow('/f/a.mov', 'A', 0), savedRow('/f/a.mov', 'B', 0), savedRow('/f/b.mov', 'A', 1)],
  outputDir: JOB, projectName: 'Coast', sessionPath: `${JOB}/data/session.json`,
  editedKeys: [], approvedKeys: [], portablePaths: { enabled: true },
  clipModes: [['/f/a.mov', handheld], ['/f/b.mov', handheld]], ...extra,
});
const batchReply = (files, extra = {}) => ({
  batchId: 7, fileCount: files.length, totalDuration: 20, totalBytes: 0, estimatedOutputBytes: 1000000,
  outputDir: JOB, analysisWidth: 1920,
  files: files.map((file) => ({ file, clip: file.split('/').pop(), relativeDir: '', duration: 10, fps: 25,
    width: 640, height: 360, bytes: 4000000 })),
  ...extra,
});

const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
const answer = (page, cmd, value) => page.evaluate(([c, v]) => { window.__vlAnswers[c] = v; }, [cmd, value]);
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const clickText = (page, selector, label) => page.evaluate(([s, l]) => {
  const button = [...document.querySelectorAll(s)].find((b) => b.textContent.trim() === l);
  if (!button) throw new Error(`no button ${l} in ${s}`);
  button.click();
}, [selector, label]);
async function until(page, fn, arg) {
  for (let i = 0; i < 300; i += 1) {
    if (await page.evaluate(fn, arg)) return;
    await page.clock.runFor(20);
  }
  throw new Error(`page never satisfied ${fn}`);
}

// The page with the job reopened and its first moment selected.
async function jobOpen() {
  const session = await openPage(browser, { mode: 'units', bridge: 'scripted', clock: true, answers: { ...BASE_ANSWERS } });
  const { page } = session;
  await loadUnits(page, UNITS);
  for (let i = 0; i < 100; i += 1) {
    if (await page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'))) break;
    await page.clock.runFor(300);
  }
  await page.evaluate(() => globalThis.__vl.startupChain);
  await page.evaluate(() => { globalThis.__vl.pageSettings.previewQuality = 'full'; });
  await watchToasts(page);
  await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply), jobReply());
  await until(page, () => globalThis.__vl.pageState.rows.size === 3 && !globalThis.__vl.pageState.jobLoading);
  await page.evaluate(() => globalThis.__vl.selectMoment('/f/a.mov::A'));
  await until(page, () => document.getElementById('preview-name').textContent !== 'No clip selected');
  return session;
}

// What the page shows: controls (true = usable), tiles, player and caption.
function pageView() {
  const $ = (id) => document.getElementById(id);
  const usable = (element) => Boolean(element) && !element.disabled && !element.classList.contains('hidden');
  // The stabilise buttons stay off while they do not apply (XML output without ramps).
  const all = (selector) => [...document.querySelectorAll(selector)]
    .filter((e) => !e.closest('.ramps-switch, .recent-jobs-menu, #stabilize-segments'));
  const presets = all('.preset-row button, .output-row button, .output-row select, .xml-choices button');
  return {
    controls: {
      presets: presets.length > 0 && presets.every((e) => !e.disabled),
      clear: usable($('clear-button')),
      ramps: usable(document.querySelector('.ramps-switch > button')),
      reanalyse: usable($('reanalyze-all-button')),
      projectSettings: usable($('drop-project-settings')),
      outputMenu: usable($('output-menu-button')),
      newProject: usable($('drop-new-project')),
      pause: usable($('pause-button')),
      stop: usable($('stop-button')),
      render: usable($('apply-io')),
      stabilize: usable($('stabilize-clip')),
      reset: usable($('reset-pick')),
      track: !$('io-track').classList.contains('locked'),
      saveRelinked: usable($('save-relinked-paths')),
    },
    tiles: { clips: $('stat-clips').textContent, rendered: $('stat-rendered').textContent },
    player: {
      name: $('preview-name').textContent,
      source: $('preview-video').getAttribute('src') || '',
      clock: $('preview-clock').textContent,
      range: $('preview-range').textContent,
      help: $('io-help').textContent,
      play: $('play-toggle').textContent,
      kind: $('preview-mode').textContent,
      sourcePressed: $('raw-toggle').getAttribute('aria-pressed') === 'true',
      inspector: $('inspector-range').textContent,
    },
    caption: $('queue-caption').textContent,
    // Rows shown as rendered (the ✓, or the refresh mark of a rendered row analysed otherwise).
    rendered: [...globalThis.__vl.pageState.rows.values()].filter((row) => row.status === 'done').map((row) => row.key).sort(),
    output: $('output-menu-folder').textContent,
    rows: globalThis.__vl.pageState.rows.size,
    drop: [$('drop-title').textContent, $('drop-subtitle').textContent],
    estimate: $('render-summary').textContent,
  };
}
const view = (page) => page.evaluate(pageView);

const IDLE_CONTROLS = { presets: true, clear: true, ramps: true, projectSettings: true, outputMenu: true,
  newProject: true, pause: false, stop: false };
const EMPTY_PLAYER = { name: 'No clip selected', source: '', clock: '0:00 / 0:00', range: '', help: 'Select a prepared moment',
  play: '▶', kind: 'Result', sourcePressed: false, inspector: '' };
const NO_EDITING = { render: false, stabilize: false, reset: false, track: false };
// The page with no job: every choice usable, nothing to edit, nothing counted or shown.
const NO_JOB = {
  controls: { ...IDLE_CONTROLS, ...NO_EDITING },
  tiles: { clips: '0', rendered: '0' },
  player: EMPTY_PLAYER,
  caption: 'Drop footage to begin',
  output: 'Next to footage',
  rows: 0,
};

async function clearAll(page) {
  await page.evaluate(() => document.getElementById('clear-button').click());
  await until(page, () => globalThis.__vl.pageState.rows.size === 0 && !globalThis.__vl.pageState.clearingWorkingList);
}

// A batch of one clip of /shoot, into the folder the core chose beside it, to its end.
async function batchOfOne(page) {
  const folder = '/shoot/Velloran Output';
  await answer(page, 'start_batch', batchReply(['/shoot/e.mov'], { outputDir: folder }));
  await page.evaluate(() => globalThis.__vl.requestBatch(['/shoot/e.mov']));
  await until(page, () => globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch);
  assert.equal((await view(page)).output, 'Velloran Output');
  const dest = `${folder}/e.mov`;
  await dispatch(page, 'engine-event', { file: '/shoot/e.mov', stage: 'start' });
  await dispatch(page, 'engine-event', { file: '/shoot/e.mov', moment: 'A', in: 1, out: 3, confident: true, flag: 'ok', dest });
  await dispatch(page, 'prepared-preview', { file: '/shoot/e.mov', moment: 'A', kind: 'result', sourcePath: dest, proxyPath: `${dest}.mp4` });
  await dispatch(page, 'job-complete', { file: '/shoot/e.mov', success: true, elapsed: 2, completed: 1, total: 1 });
  await dispatch(page, 'batch-finished', { batchId: 7, outputDir: folder, results: 1, review: 0, low: 0 });
}
const AFTER_BATCH_OF_ONE = {
  controls: { ...IDLE_CONTROLS, ...NO_EDITING },
  tiles: { clips: '1', rendered: '1' },
  player: EMPTY_PLAYER,
  output: 'Velloran Output',
  caption: '1 moment in the working list',
  rendered: ['/shoot/e.mov::A'],
};

// Types into the search box as the user does (the box is not laid out in every window size).
const search = (page, text) => page.evaluate((typed) => {
  const input = document.getElementById('search-input');
  input.value = typed;
  input.dispatchEvent(new Event('input', { bubbles: true }));
}, text);

// The seconds of a "~1m 05s left" estimate.
function estimateSeconds(text) {
  const match = /^~(\d+)m (\d+)s left$/.exec(text);
  if (!match) throw new Error(`no estimate in ${JSON.stringify(text)}`);
  return Number(match[1]) * 60 + Number(match[2]);
}

// Each road acts on the opened job and names what the page shows at its end.
const ROADS = [
  {
    name: 'a batch paused and resumed: the drop area says so and the estimate counts the running time only',
    async act(page) {
      await answer(page, 'start_batch', batchReply(['/f/c.mov', '/f/d.mov', '/f/e.mov']));
      await answer(page, 'resume_batch', null);
      await page.evaluate(() => globalThis.__vl.requestBatch(['/f/c.mov', '/f/d.mov', '/f/e.mov']));
      await until(page, () => globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch);
      await dispatch(page, 'engine-event', { file: '/f/c.mov', stage: 'start' });
      await dispatch(page, 'job-complete', { file: '/f/c.mov', success: true, elapsed: 400, completed: 1, total: 3 });
      const first = estimateSeconds((await view(page)).estimate);
      // Between completions the estimate counts down with the clips under way.
      await page.clock.runFor(10000);
      const later = estimateSeconds((await view(page)).estimate);
      assert.ok(first - later >= 9 && first - later <= 11, `${first} s, 10 s later ${later} s`);

      await dispatch(page, 'batch-state', { phase: 'paused' });
      await page.clock.runFor(1500);
      const paused = await view(page);
      assert.deepEqual(paused.drop, ['Paused', 'Press Resume to carry on · finished clips are kept']);
      assert.deepEqual([paused.controls.pause, paused.controls.stop, paused.controls.clear, paused.controls.presets,
        paused.controls.projectSettings], [true, true, false, true, false]);
      assert.equal(await page.textContent('#pause-button'), '▶ Resume');
      // Nothing runs while paused: the estimate stands.
      await page.clock.runFor(30000);
      assert.equal((await view(page)).estimate, paused.estimate);

      await page.evaluate(() => document.getElementById('pause-button').click());
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'resume_batch'));
      await dispatch(page, 'batch-state', { phase: 'running' });
      assert.deepEqual((await view(page)).drop, ['Processing…', '3 clips · output 1.0 MB']);
      await page.clock.runFor(5000);
      const resumed = estimateSeconds((await view(page)).estimate);
      const wanted = estimateSeconds(paused.estimate) - 5;
      assert.ok(Math.abs(resumed - wanted) <= 1, `paused at ${paused.estimate}, 5 s after Resume ${resumed} s`);
    },
    expect: {
      controls: { presets: false, clear: false, ramps: false, projectSettings: false, outputMenu: false,
        pause: true, stop: true },
      tiles: { clips: '5', rendered: '2' },
    },
  },
  {
    name: 'a search that matches no moment',
    async act(page) {
      await search(page, 'Dunes');
      await until(page, () => document.querySelector('#queue-list .queue-empty') !== null);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#queue-list .queue-empty > *')]
        .map((line) => line.textContent)), ['No moments match “Dunes”', 'Clear the search to see every moment again.']);
      await search(page, ' a.mov ');
      await until(page, () => document.getElementById('queue-caption').textContent !== '0 of 3 moments matching “Dunes”');
      assert.equal(await page.textContent('#queue-caption'), '2 of 3 moments matching “a.mov”');
      await search(page, 'Dunes');
    },
    expect: {
      controls: IDLE_CONTROLS,
      tiles: { clips: '2', rendered: '2' },
      caption: '0 of 3 moments matching “Dunes”',
    },
  },
  {
    name: 'a single clip dropped into an output folder that holds another session',
    async act(page) {
      await clearAll(page);
      await page.evaluate(() => { globalThis.__vl.pageSettings.outputDir = '/out/Shared'; });
      await answer(page, 'reopen_session', null);
      await answer(page, 'inspect_output_session', { sessionPath: '/out/Shared/data/session.json', folderName: 'Shared',
        momentCount: 2, clipCount: 1, clipNames: ['z.mov'], proposedOutputPath: '/out/Shared 2' });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/shoot/e.mov']));
      await until(page, () => document.getElementById('output-guard-dialog').open);
      // The question is about the drop; no project is being reopened behind it.
      const asking = await view(page);
      assert.deepEqual(asking.drop, ['Drop footage or Premiere XML', 'or click to browse · files, FCP7 XML, or nested folders']);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.jobLoading), null);
      await page.evaluate(() => document.getElementById('output-guard-cancel').click());
    },
    expect: {
      controls: { ...IDLE_CONTROLS, ...NO_EDITING },
      tiles: { clips: '0', rendered: '0' },
      player: EMPTY_PLAYER,
      caption: 'Drop footage to begin',
      output: 'Shared',
      drop: ['Batch cancelled', 'No files were sent to processing'],
    },
  },
  {
    name: 're-analyse all to its end',
    async act(page) {
      await clickText(page, '.preset-row button', 'Smooth');
      await until(page, () => !document.getElementById('reanalyze-all-button').classList.contains('hidden'));
      await answer(page, 'reanalyze_clips', batchReply(['/f/a.mov', '/f/b.mov']));
      await page.evaluate(() => document.getElementById('reanalyze-all-button').click());
      await until(page, () => globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch);
      // While it runs, every choice of the top bar waits.
      const during = await view(page);
      assert.equal(during.controls.presets, false);
      assert.equal(during.controls.clear, false);
      // Each clip shows its busy placeholder until its new moments arrive.
      await until(page, () => document.querySelectorAll('#queue-list .reanalysing-row').length === 2);
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#queue-list .reanalysing-row .badge')]
        .map((badge) => badge.textContent)), ['Re-analysing · Moderate · All → Smooth · All', 'Re-analysing · Moderate · All → Smooth · All']);
      assert.notEqual(during.caption, 'Drop footage to begin');
      // The selected moment's clip is out meanwhile: the player shows no clip.
      assert.deepEqual((await view(page)).player, EMPTY_PLAYER);
      for (const file of ['/f/a.mov', '/f/b.mov']) {
        const dest = `${JOB}${file}.A.mov`;
        await dispatch(page, 'engine-event', { file, moment: 'A', in: 0.2, out: 3.28, confident: true, flag: 'ok', dest });
        await dispatch(page, 'prepared-preview', { file, moment: 'A', kind: 'result', sourcePath: dest, proxyPath: `${dest}.mp4` });
        await dispatch(page, 'job-complete', { file, success: true, elapsed: 2, completed: 1, total: 2 });
      }
      await dispatch(page, 'batch-finished', { batchId: 7, outputDir: JOB, results: 2, review: 0, low: 0,
        reanalyzedFiles: ['/f/a.mov', '/f/b.mov'] });
      await until(page, () => !globalThis.__vl.pageState.reanalyzeAllRunning);
    },
    expect: {
      controls: { ...IDLE_CONTROLS, reanalyse: false },
      tiles: { clips: '2', rendered: '2' },
      // The clip the player showed comes back in it with its new window.
      player: { name: 'a.mov (A)', range: '00:00.20 → 00:03.28', inspector: '00:00.20 → 00:03.28   keep 3.1s' },
    },
  },
  {
    name: 'a failed Open project folder, then Start fresh',
    async act(page) {
      await answer(page, 'plugin:dialog|open', '/jobs/Empty');
      await answer(page, 'reopen_session', null);
      await page.evaluate(() => globalThis.__vl.openSession(null));
      await until(page, () => document.getElementById('queue-caption').textContent === 'Couldn’t reopen Empty');
      // The failed load shows its record and leaves the page usable.
      const failed = await view(page);
      assert.equal(failed.caption, 'Couldn’t reopen Empty');
      assert.equal(failed.controls.clear, true);
      assert.equal(failed.controls.presets, true);
      await clickText(page, '#queue-list button', 'Start fresh');
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'clear_working_list') &&
        !globalThis.__vl.pageState.clearingWorkingList);
    },
    expect: NO_JOB,
  },
  {
    name: 'Stop mid-batch',
    async act(page) {
      await answer(page, 'start_batch', batchReply(['/f/c.mov', '/f/d.mov']));
      await page.evaluate(() => globalThis.__vl.requestBatch(['/f/c.mov', '/f/d.mov']));
      await until(page, () => globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch);
      const dest = `${JOB}/c.A.mov`;
      await dispatch(page, 'engine-event', { file: '/f/c.mov', stage: 'start' });
      await dispatch(page, 'engine-event', { file: '/f/c.mov', moment: 'A', in: 1, out: 3, confident: true, flag: 'ok', dest });
      await dispatch(page, 'prepared-preview', { file: '/f/c.mov', moment: 'A', kind: 'result', sourcePath: dest, proxyPath: `${dest}.mp4` });
      await dispatch(page, 'job-complete', { file: '/f/c.mov', success: true, elapsed: 2, completed: 1, total: 2 });
      await dispatch(page, 'engine-event', { file: '/f/d.mov', stage: 'start' });
      await page.evaluate(() => document.getElementById('stop-button').click());
      await dispatch(page, 'batch-state', { phase: 'stopping' });
      const stopping = await view(page);
      assert.deepEqual([stopping.controls.pause, stopping.controls.stop, stopping.controls.clear], [false, true, false]);
      await dispatch(page, 'batch-finished', { batchId: 7, stopped: true, outputDir: JOB });
    },
    expect: {
      controls: { ...IDLE_CONTROLS, render: true, track: true },
      // The clip the stopped batch never finished is not rendered.
      tiles: { clips: '4', rendered: '3' },
      rendered: ['/f/a.mov::A', '/f/a.mov::B', '/f/b.mov::A', '/f/c.mov::A'],
      caption: '5 moments in the working list',
    },
  },
  {
    name: 'timeline XML imported',
    async act(page) {
      await answer(page, 'import_xmeml', { clips: [{ file: '/f/x.mov', clip: 'x.mov', moment: '', inS: 1, outS: 2,
        duration: 10, fps: 25, width: 640, height: 360 }], skipped: 0 });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/x/Edit.xml']));
      await until(page, () => document.getElementById('drop-title').textContent === 'XML ramp mode ready');
    },
    expect: {
      controls: { ...IDLE_CONTROLS, render: true, track: true },
      // A timeline window waits for its render: it is neither marked nor counted as rendered.
      tiles: { clips: '3', rendered: '2' },
      rendered: ['/f/a.mov::A', '/f/a.mov::B', '/f/b.mov::A'],
      caption: '4 moments in the working list',
    },
  },
  {
    name: 'Clear all, then a batch into the footage\'s output folder',
    async act(page) {
      await clearAll(page);
      await batchOfOne(page);
    },
    expect: AFTER_BATCH_OF_ONE,
  },
  {
    name: 'Clear all after the proxy chip, then a batch',
    async act(page) {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply),
        jobReply({ needsProxies: [{ file: '/f/raw.braw', format: 'BRAW' }] }));
      await until(page, () => document.querySelector('.needs-proxies-chip') !== null);
      await page.evaluate(() => document.querySelector('.needs-proxies-chip').click());
      await until(page, () => document.getElementById('queue-caption').textContent === '1 waiting for proxies · 0 waiting for originals');
      await clearAll(page);
      await batchOfOne(page);
    },
    expect: AFTER_BATCH_OF_ONE,
  },
  {
    name: 'another job reopened',
    async act(page) {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply), jobReply({
        rows: [savedRow('/g/z.mov', 'A', 0)], clipModes: [['/g/z.mov', handheld]], outputDir: '/jobs/Dunes',
        projectName: 'Dunes', sessionPath: '/jobs/Dunes/data/session.json' }));
    },
    expect: {
      controls: { ...IDLE_CONTROLS, ...NO_EDITING },
      tiles: { clips: '1', rendered: '1' },
      player: EMPTY_PLAYER,
      output: 'Dunes',
      caption: '1 moment in the working list',
    },
  },
  {
    name: 'a saved session merged into the job',
    async act(page) {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply, { merge: true, announce: false }), jobReply({
        rows: [savedRow('/f/a.mov', 'A', 0), savedRow('/f/c.mov', 'A', 2)], outputDir: '/jobs/Other' }));
    },
    expect: {
      // The selected moment stays in the player with its editing controls.
      controls: { ...IDLE_CONTROLS, render: true, stabilize: true, reset: true, track: true },
      tiles: { clips: '3', rendered: '3' },
      player: { name: 'a.mov (A)', help: 'Click the track to scrub — inside the loop plays the result, outside jumps to raw' },
      output: 'Coast',
      caption: '4 moments in the working list',
    },
  },
  {
    name: 'a relinked job, then Clear all',
    async act(page) {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply),
        jobReply({ portablePaths: { enabled: true, resolvedSources: 2, cacheUpdated: true } }));
      await until(page, () => !document.getElementById('save-relinked-paths').classList.contains('hidden'));
      await clearAll(page);
    },
    expect: { ...NO_JOB, controls: { ...NO_JOB.controls, saveRelinked: false } },
  },
  {
    name: 'Clear all',
    async act(page) {
      await page.evaluate(() => document.getElementById('clear-button').click());
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'clear_working_list') &&
        !globalThis.__vl.pageState.clearingWorkingList);
    },
    expect: NO_JOB,
  },
];

describe('roads through the page', () => {
  for (const road of ROADS) {
    test(road.name, async () => {
      const { page, close, problems } = await jobOpen();
      try {
        await road.act(page);
        // Redraws wait for the next animation frames.
        for (let i = 0; i < 5; i += 1) await page.clock.runFor(40);
        const seen = await view(page);
        for (const [part, wanted] of Object.entries(road.expect)) {
          const shown = typeof wanted === 'object' && !Array.isArray(wanted)
            ? Object.fromEntries(Object.keys(wanted).map((key) => [key, seen[part][key]]))
            : seen[part];
          assert.deepEqual(shown, wanted, `${part} after ${road.name}`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  }

  test('the Auto choice of a moment goes into the saved session and comes back with a reopen', async () => {
    const { page, close, problems } = await jobOpen();
    try {
      await answer(page, 'start_batch', batchReply(['/f/c.mov']));
      await page.evaluate(() => globalThis.__vl.requestBatch(['/f/c.mov']));
      await until(page, () => globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch);
      const choice = { preset: 'action', allowed: 'smooth,action', steppedUp: true };
      await dispatch(page, 'engine-event', { file: '/f/c.mov', stage: 'start' });
      await dispatch(page, 'engine-event', { file: '/f/c.mov', moment: 'A', in: 1, out: 3, confident: true, flag: 'ok',
        dest: `${JOB}/c.A.mov`, autoPreset: 'action', autoSteppedUp: true, autoChoice: choice });
      await dispatch(page, 'job-complete', { file: '/f/c.mov', success: true, elapsed: 2, completed: 1, total: 1 });
      await page.evaluate(() => { window.__vlCalls.length = 0; });
      await dispatch(page, 'batch-finished', { batchId: 7, outputDir: JOB, results: 1, review: 0, low: 0 });
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'save_session'));
      const saved = (await calls(page, 'save_session')).at(-1).snapshot.rows;
      assert.deepEqual(saved.find((row) => row.file === '/f/c.mov').autoChoice, choice);

      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply), jobReply({ rows: saved }));
      await until(page, () => document.querySelector('#queue-list article[data-key="/f/c.mov::A"] .auto-choice') !== null);
      assert.equal(await page.textContent('#queue-list article[data-key="/f/c.mov::A"] .auto-choice'), 'Auto: Action ↑');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  // A window the user set counts as chosen (high, and the row says why); the render of a given
  // window grades nothing, so a ramp request, a refused ramp and an undo never change a grade.
  test('grades after an edit, an undo, a ramp request and a refused ramp', async () => {
    const { page, close, problems } = await jobOpen();
    const KEY = '/f/a.mov::A';
    const grade = () => page.evaluate((key) => {
      const row = globalThis.__vl.pageState.rows.get(key);
      return { flag: row.flag, score: row.score, inspector: document.getElementById('inspector-score').textContent };
    }, KEY);
    // One user render of the moment, from its request to the end of its batch; `events` are the
    // engine's (the core marks the result of a given window as manual).
    const render = async (start, events) => {
      const before = (await calls(page, 'rerun_clip')).length;
      await start();
      await until(page, (n) => window.__vlCalls.filter((c) => c.cmd === 'rerun_clip').length > n &&
        globalThis.__vl.pageState.phase === 'running' && !globalThis.__vl.pageState.preparingBatch, before);
      await dispatch(page, 'engine-event', { file: '/f/a.mov', stage: 'start', moment: 'A' });
      for (const event of events) await dispatch(page, 'engine-event', { file: '/f/a.mov', moment: 'A', ...event });
      await dispatch(page, 'job-complete', { file: '/f/a.mov', success: true, elapsed: 1, completed: 1, total: 1 });
      await dispatch(page, 'batch-finished', { batchId: 7, outputDir: JOB, results: 1, review: 0, low: 0 });
      await until(page, () => globalThis.__vl.pageState.phase === 'idle');
      for (let i = 0; i < 3; i += 1) await page.clock.runFor(40);
    };
    const result = (inS, outS) => ({ in: inS, out: outS, confident: true, flag: 'ok', score: 0, manual: true,
      dest: `${JOB}/A.mov` });
    try {
      await answer(page, 'rerun_clip', batchReply(['/f/a.mov']));
      await page.evaluate((key) => Object.assign(globalThis.__vl.pageState.rows.get(key),
        { flag: 'low', score: 0.41, originalFlag: 'low' }), KEY);

      // The out point moved: the user's window is chosen at once, before its render lands.
      await render(async () => {
        await page.evaluate(() => {
          const out = document.getElementById('out-range');
          out.value = '2.5';
          out.dispatchEvent(new Event('change'));
        });
        assert.deepEqual(await grade(), { flag: 'ok', score: 0.41, inspector: '● your in/out · high' });
        const saved = (await calls(page, 'save_session')).at(-1).snapshot.rows.find((row) => row.moment === 'A' && row.file === '/f/a.mov');
        assert.deepEqual([saved.flag, saved.originalFlag, saved.confident, saved.userWindow], ['ok', 'low', true, true]);
      }, [result(1, 2.5)]);
      assert.deepEqual(await grade(), { flag: 'ok', score: 0.41, inspector: '● your in/out · high' });
      assert.equal(await page.getAttribute(`#queue-list article[data-key="${KEY}"] .badge.grade`, 'title'),
        'You set this in/out, so it counts as chosen: high, and in the High only timelines');

      // Undo goes back to the engine's pick and its grade.
      await render(() => page.evaluate(() => document.getElementById('undo-button').click()), [result(1, 3)]);
      assert.deepEqual(await grade(), { flag: 'low', score: 0.41, inspector: '● score 0.41 · low' });
      assert.equal(await page.evaluate((key) => globalThis.__vl.pageState.edited.has(key), KEY), false);

      // A ramp request on a medium moment that the window cannot hold: one sentence, the pill and
      // the grade as they were.
      await page.evaluate((key) => {
        const v = globalThis.__vl;
        Object.assign(v.pageState.rows.get(key), { flag: 'review', originalFlag: 'review' });
        v.pageSettings.rampsUiOn = true;
        v.redrawList();
      }, KEY);
      await page.clock.runFor(40);
      const pill = `#queue-list article[data-key="${KEY}"] .ramp-pill[data-shape="easein"]`;
      assert.equal(await page.textContent(pill), '+In');
      await render(() => page.evaluate((selector) => document.querySelector(selector).click(), pill), [result(1, 3),
        { ramp: 'easein', skipped: 'too_short_for_ramp', requestedPace: 'slow', pace: 'slow' }]);
      const refusal = 'a.mov (A): Ease In can\'t be made on this 2.0 s window — it is too short for the normal-speed anchors ' +
        'plus the whip, so no ramp was made; extend the in/out to make room.';
      assert.equal((await page.evaluate(() => window.__toasts)).filter((t) => t === refusal).length, 1);
      assert.equal(await page.textContent(pill), '+In');
      assert.deepEqual(await grade(), { flag: 'review', score: 0.41, inspector: '● score 0.41 · medium' });
      const sent = (await calls(page, 'rerun_clip')).at(-1);
      assert.deepEqual([sent.pick, sent.settings.rampRequest, sent.settings.ramps], [{ inS: 1, outS: 3 }, true, ['easein']]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('the waiting view lists every clip it counts, proxies and originals to check', async () => {
    const { page, close, problems } = await jobOpen();
    try {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply), jobReply({
        needsProxies: [{ file: '/f/raw.braw', format: 'BRAW' }],
        originalsStore: { reviews: { '/f/a.mov': { analysedPath: '/f/a.mov', confidence: 'none' } } } }));
      await until(page, () => document.querySelector('.needs-proxies-chip') !== null);
      await page.evaluate(() => document.querySelector('.needs-proxies-chip').click());
      await until(page, () => document.querySelector('#queue-list .queue-waiting') !== null);
      assert.equal(await page.textContent('#queue-caption'), '1 waiting for proxies · 1 waiting for originals');
      assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#queue-list .queue-waiting-file')]
        .map((line) => line.textContent)), ['raw.braw · BRAW', 'a.mov · original to check']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
