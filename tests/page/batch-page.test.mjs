// The batch page in Chromium: preview texts, starts through the recording bridge (answers chosen
// here, arguments recorded), and scripted event sequences on the rows, the counts and the
// engine display. Timers run on Playwright's clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { injectBoot, launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const MB = 1000000;
const reply = (files, extra = {}) => ({
  batchId: 7, fileCount: files.length, totalDuration: 12, totalBytes: 0, estimatedOutputBytes: 10 * MB,
  outputDir: '/out/Job', analysisWidth: 1920,
  files: files.map(([file, bytes]) => ({ file, clip: file.split('/').pop(), relativeDir: '', duration: 4, fps: 25,
    width: 640, height: 360, bytes: bytes ?? 4 * MB })),
  ...extra,
});
const BASE_ANSWERS = { engine_capacity: CAPACITY, ui_overrides: [], reopen_session: null, stop_batch: null,
  record_ladybug_action: null, priority_rerun: null, record_ground_truth: null, pin_batch_engines: null,
  working_list_membership: [], originals_review: null, inspect_output_session: null, save_session: null };

const text = (page, selector) => page.textContent(selector);
const toastText = (page) => page.textContent('#toast .toast-message');
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const dispatch = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
const dropMessage = async (page) => [await text(page, '#drop-title'), await text(page, '#drop-subtitle')];

// The page functions against the recording bridge, with its state open to the test.
async function units(answers = {}, options = {}) {
  const session = await openPage(browser, { mode: 'units', bridge: 'scripted', clock: true,
    answers: { ...BASE_ANSWERS, ...answers }, ...options });
  await loadUnits(session.page, ['requestBatch', 'pageState', 'pageSettings', 'rowKey', 'drainQueues', 'startupChain',
    'startRefreshTiming', 'endRefreshTiming', 'setPageState', 'renderReviewList', 'createProject']);
  // The start-up chain waits for animation frames, which the paused clock gives only on demand.
  for (let i = 0; i < 100; i += 1) {
    if (await session.page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'))) break;
    await session.page.clock.runFor(300);
  }
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  return session;
}

// A batch of the given files started through requestBatch; answers once the reply is applied.
async function startBatch(page, files, extra = {}) {
  await page.evaluate((r) => { window.__vlAnswers.start_batch = r; }, reply(files, extra));
  await page.evaluate((paths) => globalThis.__vl.requestBatch(paths), files.map(([file]) => file));
  await page.waitForFunction(() => globalThis.__vl.pageState.preparingBatch === false &&
    globalThis.__vl.pageState.phase === 'running');
}

const row = (page, file, moment = '') => page.evaluate(([f, m]) => {
  const r = globalThis.__vl.pageState.rows.get(globalThis.__vl.rowKey(f, m));
  return r ? JSON.parse(JSON.stringify({ ...r, rampCreating: [...r.rampCreating], previewPending: [...r.previewPending] })) : null;
}, [file, moment]);

describe('preview', () => {
  test('static texts, browsing refusal and the watch toggle without a folder', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'preview' });
    try {
      await page.waitForFunction(() => document.documentElement.getAttribute('data-velloran-ready') === 'true');
      assert.deepEqual(await dropMessage(page),
        ['Drop footage or Premiere XML', 'or click to browse · files, FCP7 XML, or nested folders']);
      assert.equal(await text(page, '.drop-overlay-title'), 'Drop footage or Premiere XML');
      assert.equal(await text(page, '.drop-overlay-subtitle'), 'files, FCP7 XML, or nested folders');
      assert.equal(await text(page, '#engine-line'), 'Engines 0 / 1 · Auto · target 1');
      assert.equal(await text(page, '#stat-engines'), '0 / 1');
      assert.equal(await text(page, '#stat-engines-mode'), 'Auto · target 1');
      assert.equal(await text(page, '#render-summary'), 'Ready');
      assert.equal(await page.getAttribute('#duration-stat', 'title'),
        'Click to cycle: footage · remaining · elapsed · finish · avg per clip');

      await page.click('#choose-files');
      assert.equal(await toastText(page), 'File browsing is available in the desktop build.');
      await page.evaluate(() => document.getElementById('watch-toggle').click());
      assert.equal(await toastText(page), 'Choose a watch folder first.');
      assert.equal(await page.evaluate(() => document.getElementById('toast').style.borderColor), 'rgba(255, 77, 86, 0.5)');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('the duration tile cycles through five modes and keeps its mode across reloads', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview' });
    try {
      await page.waitForFunction(() => document.documentElement.getAttribute('data-velloran-ready') === 'true');
      const labels = [await text(page, '#duration-label')];
      for (let i = 0; i < 5; i += 1) {
        await page.click('#duration-stat');
        labels.push(await text(page, '#duration-label'));
      }
      assert.deepEqual(labels,
        ['Footage Duration', 'Footage Duration', 'Elapsed', 'Est. Finish', 'Avg per Clip', 'Footage Duration']);
      await page.click('#duration-stat');
      await page.click('#duration-stat');
      assert.equal(await text(page, '#stat-duration'), '—');
      await page.reload({ waitUntil: 'load' });
      await injectBoot(page);
      await page.waitForFunction(() => document.documentElement.getAttribute('data-velloran-ready') === 'true');
      assert.equal(await text(page, '#duration-label'), 'Elapsed');
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')).durationStat), 2);
    } finally {
      await close();
    }
  });
});

describe('starting through the recording bridge', () => {
  test('a drop sends the page settings; Stop during the start is sent again with the reply', async () => {
    const { page, close } = await openPage(browser, { mode: 'scripted',
      answers: { ...BASE_ANSWERS, start_batch: { hold: true } } });
    try {
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      await dispatch(page, 'vl://drag-drop', { type: 'drop', paths: ['/footage/Shoot'] });
      await page.waitForFunction(() => (window.__vlHeld.start_batch || []).length === 1);
      assert.deepEqual(await dropMessage(page), ['Preparing batch…', 'Checking media and available disk space']);
      assert.deepEqual(await calls(page, 'reopen_session'), [{ path: '/footage/Shoot' }]);
      const [args] = await calls(page, 'start_batch');
      assert.deepEqual(args.paths, ['/footage/Shoot']);
      assert.equal(args.append, false);
      const want = { preset: 'handheld', moments: 'all', conformFps: '24', outputMode: 'xml', xmlLayout: 'selects',
        xmlTimelines: 'both', outputLayout: 'mirror', analysisWidth: 1920, workers: 'auto', ramps: [],
        rampAsIs: false, trimsFirst: true, outputDir: null, codec: 'source', rampPace: 'slow', pick: null };
      for (const [key, value] of Object.entries(want)) assert.deepEqual(args.settings[key], value, key);
      assert.equal(await text(page, '#project-name-display'), 'Shoot');
      assert.equal(await page.isVisible('#stop-button'), true);

      await page.click('#stop-button');
      assert.equal(await text(page, '#render-summary'), 'Stopping…');
      assert.equal((await calls(page, 'stop_batch')).length, 1);
      assert.deepEqual(await calls(page, 'record_ladybug_action'), [{ action: 'BATCH_STOPPED' }]);
      await page.evaluate((r) => window.__vlHeld.start_batch.shift().resolve(r),
        reply([['/footage/Shoot/A001/clip1.mov'], ['/footage/Shoot/A001/clip2.mov'], ['/footage/Shoot/B002/clip3.mov']]));
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Processing…');
      assert.equal(await text(page, '#drop-subtitle'), '3 clips · output 10 MB');
      assert.equal((await calls(page, 'stop_batch')).length, 2);
      assert.equal(await page.evaluate(() => localStorage.getItem('velloran.loadedJob')), '/out/Job');
    } finally {
      await close();
    }
  });

  test('a failed plain start puts the project back and shows the sentence', async () => {
    const { page, close } = await units({ start_batch: { error: 'No footage found in the dropped paths.' } });
    try {
      await page.evaluate(() => localStorage.setItem('velloran.loadedJob', '/earlier'));
      await page.evaluate(() => globalThis.__vl.requestBatch(['/a/Trip/x.mov', '/b/Other']));
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Not started');
      assert.equal(await text(page, '#drop-subtitle'), 'No footage found in the dropped paths.');
      assert.equal(await toastText(page), 'No footage found in the dropped paths.');
      assert.deepEqual(await calls(page, 'reopen_session'), [], 'two paths are never offered for reopening');
      const state = await page.evaluate(() => ({ phase: globalThis.__vl.pageState.phase,
        name: globalThis.__vl.pageState.projectName, job: localStorage.getItem('velloran.loadedJob') }));
      assert.deepEqual(state, { phase: 'idle', name: 'Velloran', job: '/earlier' });
      assert.equal((await calls(page, 'start_batch'))[0].settings.projectName, 'Trip +1');
    } finally {
      await close();
    }
  });

  test('a drop during a run is queued and starts after batch-finished; a stopped end', async () => {
    const { page, close } = await units();
    try {
      await startBatch(page, [['/s/Shoot/a.mov']]);
      await dispatch(page, 'vl://drag-drop', { type: 'drop', paths: ['/s/More'] });
      await dispatch(page, 'vl://drag-drop', { type: 'drop', paths: ['/s/Third/x.mov', '/s/Third/y.mov'] });
      assert.deepEqual(await dropMessage(page), ['3 file(s) queued', 'They will start after the current batch']);
      assert.equal((await calls(page, 'start_batch')).length, 1);

      await dispatch(page, 'batch-finished', { batchId: 7, outputDir: '/out/Job', results: 1, review: 1, low: 0, queueSkipped: 2 });
      assert.deepEqual(await dropMessage(page), ['Batch complete', '1 moment · 1 medium · 0 low · 2 skipped']);
      assert.equal(await text(page, '#render-summary'), 'Complete');
      assert.equal(await toastText(page), 'Prepared 1 moment · 2 skipped.');
      assert.equal((await calls(page, 'start_batch')).length, 1, 'nothing starts before the drain delay');
      await page.clock.runFor(200);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'start_batch').length === 2);
      assert.deepEqual((await calls(page, 'start_batch'))[1].paths, ['/s/More']);
      assert.deepEqual(await calls(page, 'reopen_session'), [{ path: '/s/Shoot/a.mov' }, { path: '/s/More' }]);
      await page.waitForFunction(() => globalThis.__vl.pageState.preparingBatch === false);

      await dispatch(page, 'batch-finished', { batchId: 7, stopped: true, outputDir: '/out/Job' });
      assert.deepEqual(await dropMessage(page), ['Stopped', 'Completed results were kept']);
      assert.equal(await text(page, '#render-summary'), 'Stopped');
      assert.notEqual(await toastText(page), 'Prepared 0 moments.');
      assert.equal(await page.isVisible('#stop-button'), false);
      await page.clock.runFor(200);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'start_batch').length === 3);
      assert.deepEqual((await calls(page, 'start_batch'))[2].paths, ['/s/Third/x.mov', '/s/Third/y.mov']);
    } finally {
      await close();
    }
  });

  test('the run summary starts again at Ready after Clear all, Start fresh and Create project', async () => {
    const { page, close } = await units({ clear_working_list: null, flush_exports: null,
      create_project: { outputFolder: '/p/Next', rampsFolder: '/p/Next/Ramps', projectName: 'Next' } });
    try {
      const finished = async (stopped) => {
        await startBatch(page, [['/s/Shoot/a.mov']]);
        await dispatch(page, 'batch-finished', { batchId: 7, outputDir: '/out/Job', results: 1, review: 0, low: 0, stopped });
        return text(page, '#render-summary');
      };
      const seen = {};
      seen.complete = await finished(false);
      await page.click('#clear-button');
      await page.waitForFunction(() => globalThis.__vl.pageState.clearingWorkingList === false &&
        globalThis.__vl.pageState.rows.size === 0);
      seen.clearAll = await text(page, '#render-summary');

      seen.stopped = await finished(true);
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.setPageState({ jobLoading: { active: false, error: 'The session is damaged.', name: 'Broken' } });
        v.renderReviewList();
        [...document.querySelectorAll('#queue-list button')].find((b) => b.textContent === 'Start fresh').click();
      });
      await page.waitForFunction(() => globalThis.__vl.pageState.jobLoading === null &&
        globalThis.__vl.pageState.clearingWorkingList === false);
      seen.startFresh = await text(page, '#render-summary');

      seen.again = await finished(false);
      await page.evaluate(() => globalThis.__vl.createProject('/p', 'Next', null));
      seen.created = [await text(page, '#render-summary'), await page.evaluate(() => globalThis.__vl.pageState.outputDir)];
      assert.deepEqual(seen, { complete: 'Complete', clearAll: 'Ready', stopped: 'Stopped', startFresh: 'Ready',
        again: 'Complete', created: ['Ready', '/p/Next'] });
    } finally {
      await close();
    }
  });

  test('pause records nothing; stop waits for its record; the end sweeps leftover rows', async () => {
    const { page, close } = await units({ pause_batch: null, record_ladybug_action: { hold: true },
      working_list_membership: ['in', 'in', 'out'] });
    try {
      await startBatch(page, [['/s/Shoot/a.mov'], ['/s/Shoot/b.mov'], ['/s/Old/c.mov']]);
      await page.click('#pause-button');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'pause_batch'));
      const order = () => page.evaluate(() => window.__vlCalls.map((c) => c.cmd)
        .filter((cmd) => ['record_ladybug_action', 'pause_batch', 'stop_batch'].includes(cmd)));
      // The diagnostics record has no pause action: the pause goes alone.
      assert.deepEqual(await order(), ['pause_batch']);

      await page.click('#stop-button');
      await page.waitForFunction(() => (window.__vlHeld.record_ladybug_action || []).length === 1);
      assert.deepEqual(await order(), ['pause_batch', 'record_ladybug_action'],
        'the stop is not sent before its record is answered');
      assert.deepEqual((await calls(page, 'record_ladybug_action'))[0], { action: 'BATCH_STOPPED' });
      await page.evaluate(() => window.__vlHeld.record_ladybug_action.shift().resolve(null));
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'stop_batch'));

      // Rows of the batch, one of a clip the project no longer holds: the end of the batch sweeps it.
      await page.evaluate(() => {
        for (const file of ['/s/Shoot/a.mov', '/s/Shoot/b.mov', '/s/Old/c.mov']) {
          Object.assign(globalThis.__vl.pageState.rows.get(globalThis.__vl.rowKey(file, '')), { status: 'done', flag: 'ok' });
        }
      });
      await dispatch(page, 'batch-finished', { batchId: 7, stopped: true, outputDir: '/out/Job' });
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'note_swept_sources'));
      assert.deepEqual((await calls(page, 'working_list_membership')).at(-1),
        { files: ['/s/Shoot/a.mov', '/s/Shoot/b.mov', '/s/Old/c.mov'] });
      assert.deepEqual(await calls(page, 'note_swept_sources'), [{ files: ['/s/Old/c.mov'] }]);
      assert.equal(await row(page, '/s/Old/c.mov'), null);
      assert.match(await toastText(page), /^Removed 1 leftover row from another project \(c\.mov\)\.$/);
    } finally {
      await close();
    }
  });

  test('the first start, cache hit and moment of a run mark the refresh under way, once each', async () => {
    const { page, close } = await units({ log_ui_timing: null });
    try {
      await startBatch(page, [['/s/a.mov'], ['/s/b.mov']]);
      await page.evaluate(() => { window.__timing = globalThis.__vl.startRefreshTiming('a.mov'); });
      for (const event of [{ file: '/s/a.mov', stage: 'start' }, { file: '/s/b.mov', stage: 'start' },
        { file: '/s/a.mov', stage: 'cache-hit' }, { file: '/s/a.mov', clip: 'a.mov', in: 0.5, out: 2.5, score: 0.3 },
        { file: '/s/b.mov', clip: 'b.mov', in: 1, out: 2, score: 0.3 }]) {
        await dispatch(page, 'engine-event', event);
      }
      await page.evaluate(() => globalThis.__vl.endRefreshTiming(window.__timing, 'rows drawn'));
      const [logged] = await calls(page, 'log_ui_timing');
      assert.match(logged.line, /^\[refresh\] a\.mov: engine started \d+ ms · measurements from cache \d+ ms · first moment back \d+ ms · rows drawn \d+ ms$/);
      // With no refresh under way the marks go nowhere.
      await dispatch(page, 'engine-event', { file: '/s/a.mov', stage: 'start' });
      assert.equal((await calls(page, 'log_ui_timing')).length, 1);
    } finally {
      await close();
    }
  });

  test('the output guard: a second drop waits, Cancel puts a watch item back at the head of its queue', async () => {
    const summary = { sessionPath: '/out/Old/data/session.json', folderName: 'Old', savedAt: '', momentCount: 1,
      clipCount: 3, clipNames: ['a.mov', 'b.mov'], proposedOutputPath: '/out/2026-01-05 1000' };
    const { page, close } = await units({ inspect_output_session: summary }, { storage: { outputDir: '/out/Old' } });
    try {
      await page.evaluate(() => {
        globalThis.__vl.pageState.watchPending.push({ paths: ['/w/a.mov'], overrides: {}, options: {} },
          { paths: ['/w/b.mov'], overrides: {}, options: {} });
        globalThis.__vl.drainQueues(0);
      });
      await page.clock.runFor(10);
      await page.waitForFunction(() => document.getElementById('output-guard-dialog').open);
      assert.equal(await text(page, '#output-guard-body'),
        'Old contains a session: 1 moment from 3 clips (a.mov, b.mov…). Starting this batch will mix new files into it.');
      assert.equal(await page.inputValue('#output-guard-folder-name'), '2026-01-05 1000');
      assert.equal(await text(page, '#output-guard-parent-path'), '/out');
      assert.deepEqual(await calls(page, 'inspect_output_session'), [{ outputPath: '/out/Old', incomingPaths: ['/w/a.mov'] }]);
      await page.fill('#output-guard-folder-name', 'a/b');
      assert.equal(await page.isDisabled('#output-guard-new'), true);
      assert.equal(await page.isHidden('#output-guard-folder-error'), true);

      await page.evaluate(() => globalThis.__vl.requestBatch(['/s/Late']));
      assert.deepEqual(await page.evaluate(() => globalThis.__vl.pageState.pendingDrops.map((r) => r.paths)), [['/s/Late']]);
      assert.equal((await calls(page, 'inspect_output_session')).length, 1);

      await page.click('#output-guard-cancel');
      assert.deepEqual(await dropMessage(page), ['Batch cancelled', 'No files were sent to processing']);
      assert.deepEqual(await page.evaluate(() => globalThis.__vl.pageState.watchPending.map((r) => r.paths[0])),
        ['/w/a.mov', '/w/b.mov']);
      assert.equal((await calls(page, 'start_batch')).length, 0);
    } finally {
      await close();
    }
  });
});

// A finished first batch of /s/b.mov that found the moments A and B (both "review").
async function runWithMoments(page) {
  await startBatch(page, [['/s/b.mov']]);
  for (const moment of ['A', 'B']) {
    await dispatch(page, 'engine-event', { file: '/s/b.mov', moment, in: 1, out: 2, confident: true, flag: 'review' });
  }
  await dispatch(page, 'job-complete', { file: '/s/b.mov', success: true, elapsed: 5, completed: 1, total: 1 });
  await dispatch(page, 'batch-finished', { batchId: 7, results: 2, review: 2, low: 0, queueSkipped: 0 });
  await page.clock.runFor(200);
}

describe('batch events on the rows', () => {
  test('a staged pick is re-rendered when the moment arrives and sends a ground-truth record', async () => {
    const { page, close } = await units();
    try {
      await startBatch(page, [['/s/a.mov']]);
      await page.evaluate(() => {
        const r = globalThis.__vl.pageState.rows.get('/s/a.mov::');
        r.stagedPick = { inS: 1, outS: 3 };
      });
      await dispatch(page, 'engine-event', { file: '/s/a.mov', stage: 'start' });
      assert.equal((await row(page, '/s/a.mov')).status, 'processing');
      await dispatch(page, 'engine-event', { file: '/s/a.mov', clip: 'a.mov', in: 0.5, out: 2.5, keepSrc: 2, score: 0.3,
        confident: true, dest: '/out/Job/a_trim.mov', srcFps: 25, srcDuration: 4 });
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'priority_rerun'));
      const [rerun] = await calls(page, 'priority_rerun');
      assert.deepEqual([rerun.file, rerun.moment, rerun.inS, rerun.outS, rerun.rampRequest], ['/s/a.mov', '', 1, 3, false]);
      const [truth] = await calls(page, 'record_ground_truth');
      assert.equal(truth.outputDir, '/out/Job');
      const { ts, ...entry } = truth.entry;
      assert.ok(ts);
      assert.deepEqual(entry, { clip: 'a.mov', file: '/s/a.mov', originalSource: '/s/a.mov', moment: '', engineIn: 0.5,
        engineOut: 2.5, userIn: 1, userOut: 3, state: 'corrected', blind: false, preset: 'handheld', flag: 'ok',
        score: 0.3, srcFps: 25, srcDuration: 4 });
      const r = await row(page, '/s/a.mov');
      assert.deepEqual([r.status, r.inS, r.outS, r.keepSrc, r.stagesDone], ['queued', 1, 3, 2, 0]);
      await page.waitForFunction(() => document.querySelector('#toast .toast-message')?.textContent ===
        'a.mov: staged correction applying — re-rendering now.');
    } finally {
      await close();
    }
  });

  test('staged ramps become one ramp job per pace; PRIORITY_RETRY is sent again after 50 ms', async () => {
    const { page, close } = await units({ priority_rerun: { error: 'PRIORITY_RETRY: the clip is being written.' } });
    try {
      await startBatch(page, [['/s/a.mov']]);
      await page.evaluate(() => {
        globalThis.__vl.pageState.rows.get('/s/a.mov::').stagedRamps =
          [{ kind: 'middle', pace: 'slow' }, { kind: 'easeout', pace: 'fast' }, { kind: 'easein', pace: 'slow' }];
      });
      await dispatch(page, 'engine-event', { file: '/s/a.mov', in: 0.5, out: 2.5, confident: false, dest: '/o/a.mov' });
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'priority_rerun').length === 1);
      assert.deepEqual((await row(page, '/s/a.mov')).rampCreating.sort(), ['easein|slow', 'easeout|fast', 'middle|slow']);
      assert.equal((await row(page, '/s/a.mov')).flag, 'low');
      await page.clock.runFor(50);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'priority_rerun').length === 2);
      await page.evaluate(() => { window.__vlAnswers.priority_rerun = null; });
      await page.clock.runFor(50);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'priority_rerun').length === 3);
      await page.clock.runFor(50);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'priority_rerun').length === 4);
      const sent = (await calls(page, 'priority_rerun')).map((c) => [c.rampPace, c.ramps, c.rampRequest]);
      assert.deepEqual(sent, [['slow', ['easein', 'middle'], true], ['slow', ['easein', 'middle'], true],
        ['slow', ['easein', 'middle'], true], ['fast', ['easeout'], true]]);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.pendingUserJobs.length), 0);
    } finally {
      await close();
    }
  });

  test('trims-ready, skipped rows and the estimate', async () => {
    const { page, close } = await units();
    try {
      await startBatch(page, [['/s/a.mov', 50 * MB], ['/s/b.mov', 100 * MB], ['/s/c.mov', 100 * MB], ['/s/d.mov', 100 * MB]]);
      await dispatch(page, 'engine-count', { running: 3, target: 3, ceiling: 4, mode: 'auto' });
      assert.equal(await text(page, '#engine-line'), 'Engines 3 / 4 · Auto · target 3');
      assert.match(await text(page, '#engine-line'), /^Engines \d+ \/ \d+ · (Auto|Manual) · target \d+$/);
      await dispatch(page, 'job-complete', { file: '/s/a.mov', success: true, elapsed: 100, completed: 1, total: 4, jobPhase: 'trims' });
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.emaSecondsPerUnit), 2);
      assert.equal(await text(page, '#render-summary'), '~3m 20s left');
      assert.equal(await text(page, '#progress-count'), '1 of 4 clips');

      await dispatch(page, 'job-skipped', { file: '/s/b.mov', completed: 2, total: 4 });
      assert.equal((await row(page, '/s/b.mov')).status, 'skipped');
      await dispatch(page, 'engine-event', { file: '/s/b.mov', stage: 'start' });
      await dispatch(page, 'preview-preparing', { file: '/s/b.mov', kind: 'source', sourcePath: '/s/b.mov' });
      const skipped = await row(page, '/s/b.mov');
      assert.deepEqual([skipped.status, skipped.previewPending], ['skipped', []]);
      await dispatch(page, 'job-included', { file: '/s/b.mov', completed: 1, total: 4 });
      assert.equal((await row(page, '/s/b.mov')).status, 'queued');
      await dispatch(page, 'engine-event', { file: '/s/b.mov', stage: 'start' });
      assert.equal((await row(page, '/s/b.mov')).status, 'processing');

      await dispatch(page, 'trims-ready', { completed: 3, total: 2, results: 5 });
      const state = await page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        return [s.completed, s.total, s.trimsReady, s.emaSecondsPerUnit, s.completedFiles.size];
      });
      assert.deepEqual(state, [3, 3, true, null, 0]);
      assert.equal(await toastText(page),
        'Trims ready — you can start editing (5 moments). Ramps are rendering in the background.');
      assert.equal(await text(page, '#progress-count'), 'Trims ready — editable now · ramps 3 of 3');
    } finally {
      await close();
    }
  });

  test('a re-run keeps the approved moment it did not pick and says so', async () => {
    const { page, close } = await units();
    try {
      await runWithMoments(page);
      assert.equal(await row(page, '/s/b.mov'), null, 'the pending whole-clip row gives way to the moments');
      await page.evaluate(() => globalThis.__vl.pageState.approvedKeys.add('/s/b.mov::A'));

      await startBatch(page, [['/s/b.mov']]);
      assert.equal((await row(page, '/s/b.mov', 'A')).status, 'pending');
      // The engine's start names no moment: the moment rows wait as processing.
      await dispatch(page, 'engine-event', { file: '/s/b.mov', stage: 'start' });
      assert.equal((await row(page, '/s/b.mov', 'B')).status, 'processing');
      await dispatch(page, 'engine-event', { file: '/s/b.mov', moment: 'C', in: 3, out: 4, confident: true });
      await dispatch(page, 'job-complete', { file: '/s/b.mov', success: true, elapsed: 5, completed: 1, total: 1, jobPhase: 'trims' });
      const kept = await row(page, '/s/b.mov', 'A');
      assert.deepEqual([kept.status, kept.flag], ['done', 'review']);
      assert.equal(await row(page, '/s/b.mov', 'B'), null);
      assert.equal(await toastText(page),
        'b.mov: kept 1 approved or corrected moment the new run did not pick (A). Remove it by hand if no longer wanted.');
    } finally {
      await close();
    }
  });

  test('a failed run of a clip with moment rows marks them failed, not done', async () => {
    const { page, close } = await units();
    try {
      await runWithMoments(page);
      await startBatch(page, [['/s/b.mov']]);
      await dispatch(page, 'engine-event', { file: '/s/b.mov', stage: 'start' });
      await dispatch(page, 'engine-event', { file: '/s/b.mov', clip: 'b.mov', error: 'The engine stopped: exit status 1.' });
      await dispatch(page, 'job-complete', { file: '/s/b.mov', success: false, elapsed: 3, completed: 1, total: 1 });
      await dispatch(page, 'batch-finished', { batchId: 7, results: 0, review: 0, low: 0, queueSkipped: 0 });
      for (const moment of ['A', 'B']) {
        const r = await row(page, '/s/b.mov', moment);
        assert.deepEqual([r.status, r.flag, r.error], ['error', 'error', 'The engine stopped: exit status 1.'], moment);
      }
    } finally {
      await close();
    }
  });

  test('engine-count: clamped to the capacity, history, alert with its pin action, recovered, pinned', async () => {
    const { page, close } = await units();
    try {
      await startBatch(page, [['/s/a.mov']]);
      await dispatch(page, 'engine-count', { running: 12, target: 12, ceiling: 20, mode: 'manual', initial: true, history: 'Start · 8 engines' });
      assert.equal(await text(page, '#engine-line'), 'Engines 8 / 8 · Manual · target 8');
      assert.equal(await text(page, '#stat-engines'), '8 / 8');
      await dispatch(page, 'engine-count', { running: 2, target: 3, history: 'Reduced 8 → 3: memory pressure' });
      assert.deepEqual(await page.$$eval('#engine-history li', (items) => items.map((i) => i.textContent)),
        ['Start · 8 engines', 'Reduced 8 → 3: memory pressure']);
      await dispatch(page, 'engine-count', { running: 1, target: 3, initial: true, alert: true, message: 'Memory is tight.' });
      assert.equal(await page.$$eval('#engine-history li', (items) => items.length), 0);
      assert.equal(await toastText(page), 'Memory is tight.');
      await page.click('#toast button:has-text("Pin engines at 3")');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'pin_batch_engines'));
      assert.deepEqual(await calls(page, 'pin_batch_engines'), [{ count: 3 }]);
      await dispatch(page, 'engine-count', { running: 4, target: 4, recovered: true });
      assert.equal(await toastText(page), 'Engines back to 4.');
      await dispatch(page, 'engine-count', { running: 2, target: 2, mode: 'manual', pinned: true });
      assert.equal(await toastText(page), 'Engines pinned at 2 for this batch.');
      await dispatch(page, 'batch-finished', { batchId: 7, stopped: true });
      assert.equal(await text(page, '#engine-line'), 'Engines 0 / 4 · Auto · target 4');
    } finally {
      await close();
    }
  });
});

describe('timeline XML in a request', () => {
  const clip = (file, inS, outS) => ({ file, clip: file.split('/').pop(), moment: '', relativeDir: '', duration: 20,
    fps: 25, width: 1920, height: 1080, bytes: 8 * MB, inS, outS });
  const held = (page, cmd) => page.evaluate((name) => (window.__vlHeld[name] || []).length, cmd);
  const settle = (page, cmd, value) => page.evaluate(([name, v]) => {
    const entry = window.__vlHeld[name].shift();
    if (v && typeof v === 'object' && 'error' in v) entry.reject(v.error);
    else entry.resolve(v);
  }, [cmd, value]);

  test('all XML files are read at once; clips become rows, counts and failures are shown, the rest starts', async () => {
    const { page, problems, close } = await units();
    try {
      await page.evaluate(() => { window.__vlAnswers.start_batch = null; window.__vlAnswers.import_xmeml = { hold: true }; });
      // Not awaited: the request waits on the held answers.
      await page.evaluate(() => { globalThis.__vl.requestBatch(['/x/Edit.xml', '/x/Second.XML', '/s/Shoot/c.mov']); });
      await page.waitForFunction(() => (window.__vlHeld.import_xmeml || []).length === 2);
      assert.deepEqual(await calls(page, 'import_xmeml'),
        [{ path: '/x/Edit.xml', outputDir: '' }, { path: '/x/Second.XML', outputDir: '' }]);
      assert.deepEqual(await dropMessage(page), ['Importing sequence XML…', 'Reading source windows — detection will not run']);
      assert.deepEqual(await calls(page, 'reopen_session'), [], 'no output folder: nothing to merge');
      assert.equal(await held(page, 'import_xmeml'), 2);

      await settle(page, 'import_xmeml', { clips: [clip('/m/A001.mov', 1.5, 4), clip('/m/A002.mov', 0, 2.25)],
        skipped: 1, skipDetails: [{ clip: 'Title 1', reason: 'not a file-backed clip' }], outputDir: '/out/Edit' });
      assert.deepEqual(await calls(page, 'start_batch'), [], 'nothing starts before every XML has answered');
      await settle(page, 'import_xmeml', { error: 'Cannot read /x/Second.XML: not an FCP7 XML file.' });
      // The footage left over starts at once and takes the drop message; the toast keeps the counts.
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      assert.equal(await toastText(page), '2 clips loaded · 1 skipped (Title 1: not a file-backed clip) · 1 XML failed' +
        ' — Cannot read /x/Second.XML: not an FCP7 XML file.');
      const a = await row(page, '/m/A001.mov');
      // A timeline window waits for its render: ready, with none of its one stage done.
      assert.deepEqual([a.source, a.xmlImported, a.status, a.flag, a.inS, a.outS, a.keepSrc, a.originalInS, a.originalOutS,
        a.stagesDone, a.stagesTotal], ['xml', true, 'ready', 'xml', 1.5, 4, 2.5, 1.5, 4, 0, 1]);
      // The timeline's source facts: rate, length and size, as the rows of a batch carry them.
      assert.deepEqual([a.srcFps, a.duration, a.width, a.height, a.bytes, a.fps], [25, 20, 1920, 1080, 8 * MB, undefined]);
      assert.equal((await row(page, '/m/A002.mov')).outS, 2.25);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.outputDir), '/out/Edit');
      const starts = await calls(page, 'start_batch');
      assert.equal(starts.length, 1);
      assert.deepEqual(starts[0].paths, ['/s/Shoot/c.mov'], 'only the footage goes on to a batch');
      assert.deepEqual(await calls(page, 'priority_rerun'), [], 'ramps are off: nothing is queued for the rows');
      const [saved] = await calls(page, 'save_session');
      assert.deepEqual(saved.snapshot.rows.map((r) => [r.file, r.inS, r.outS, r.srcFps, r.srcDuration, r.flag, r.xmlImported]),
        [['/m/A001.mov', 1.5, 4, 25, 20, 'xml', true], ['/m/A002.mov', 0, 2.25, 25, 20, 'xml', true]]);
    } finally {
      await close();
    }
  });

  test('with ramps on, the window of each imported clip is rendered with the stored ramps', async () => {
    const { page, close } = await units({ import_xmeml: { reply: { clips: [clip('/m/B.mov', 2, 6)], skipped: 0, outputDir: '/out/Cut' } } });
    try {
      await page.evaluate(() => {
        window.__vlAnswers.rerun_clip = null;
        globalThis.__vl.pageSettings.rampsUiOn = true;
        globalThis.__vl.pageSettings.ramps = ['easein'];
      });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/x/Cut.xml']));
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'rerun_clip'));
      assert.equal(await toastText(page), '1 clip loaded · 0 skipped · ramps queued for 1 clip');
      const [rerun] = await calls(page, 'rerun_clip');
      assert.deepEqual([rerun.file, rerun.pick], ['/m/B.mov', { inS: 2, outS: 6 }]);
      assert.deepEqual([rerun.settings.ramps, rerun.settings.outputMode, rerun.settings.eraseSubstrate,
        rerun.settings.rampRequest], [['easein'], 'renders', true, true]);
      assert.deepEqual(await calls(page, 'start_batch'), []);
    } finally {
      await close();
    }
  });

  test('an output folder is merged first; a failed merge stops the import; a running batch queues it', async () => {
    const { page, close } = await units({ reopen_session: { error: 'The session failed its integrity check.' },
      import_xmeml: { reply: { clips: [], skipped: 2 } } }, { storage: { outputDir: '/out/Old' } });
    try {
      // Two files: the single-path reopen check stays out of the way.
      await page.evaluate(() => globalThis.__vl.requestBatch(['/x/Cut.xml', '/x/Cut2.xml']));
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'XML import stopped');
      assert.equal(await text(page, '#drop-subtitle'), 'The existing output session could not be merged safely');
      assert.equal(await toastText(page), 'The session failed its integrity check.');
      // The start-up reopen of the stored folder comes first; the merge is the one that stops the import.
      assert.deepEqual((await calls(page, 'reopen_session')).filter((c) => c.merge), [{ path: '/out/Old', merge: true }]);
      assert.deepEqual(await calls(page, 'import_xmeml'), []);

      await page.evaluate(() => { window.__vlAnswers.reopen_session = null; });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/x/Cut.xml', '/x/Cut2.xml']));
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'No XML clips loaded');
      assert.equal(await text(page, '#drop-subtitle'), '0 clips loaded · 4 skipped');
      assert.deepEqual(await calls(page, 'import_xmeml'),
        [{ path: '/x/Cut.xml', outputDir: '/out/Old' }, { path: '/x/Cut2.xml', outputDir: '/out/Old' }]);
      assert.deepEqual(await calls(page, 'start_batch'), []);

      await page.evaluate(() => { window.__vlAnswers.import_xmeml = { error: 'Cannot read /x/Bad.xml.' }; });
      await page.evaluate(() => { globalThis.__vl.pageState.outputDir = ''; });
      await startBatch(page, [['/s/a.mov']]);
      const before = (await calls(page, 'import_xmeml')).length;
      await page.evaluate(() => globalThis.__vl.requestBatch(['/x/Bad.xml', '/x/Other.xml']));
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.pendingDrops.length), 1);
      assert.equal((await calls(page, 'import_xmeml')).length, before, 'a running batch queues the XML');
    } finally {
      await close();
    }
  });
});
