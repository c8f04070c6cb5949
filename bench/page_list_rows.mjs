// The review list at 2,000 rows in headless Chromium, as the page meets batch events:
//   one row's update: one `engine-event` for one clip dispatched through the recording bridge
//     and its list update run at once (event handling, the row's redraw, the layout it causes),
//     median of 21, against one whole-list redraw (`renderReviewList`) for scale;
//   the longest frame while a batch's events play: 12,000 events (6 per clip, as in
//     page_batch_events.mjs) replayed in slices of 50 per task, measured from animation frames
//     and from the performance timeline's long tasks.
// Prints both against their targets (<= 5 ms, <= 50 ms) with the machine's load.
//   node bench/page_list_rows.mjs   (after a build; VL_UI_DIR as for the page tests)
import os from 'node:os';
import { launchBrowser, loadUnits, openPage } from '../tests/page/harness.mjs';

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const FILES = 2000;
const RUNS = 21;
const files = Array.from({ length: FILES }, (_, i) => ({
  file: `/bench/Shoot/Day${i % 4}/clip${String(i).padStart(4, '0')}.mov`, clip: `clip${i}.mov`,
  relativeDir: `Day${i % 4}`, duration: 12, fps: 25, width: 1920, height: 1080, bytes: 80000000,
}));
const reply = { batchId: 1, fileCount: FILES, totalDuration: FILES * 12, totalBytes: 0, estimatedOutputBytes: 1e10,
  outputDir: '/bench/out', analysisWidth: 1920, files };

const browser = await launchBrowser();
try {
  const { page, close } = await openPage(browser, {
    mode: 'units', bridge: true, storage: { viewMode: 'full' },
    answers: { engine_capacity: CAPACITY, ui_overrides: [], reopen_session: null, start_batch: reply,
      working_list_membership: [], originals_review: null, get_thumbnail: { hold: true } },
  });
  await loadUnits(page, ['requestBatch', 'pageState', 'startupChain', 'renderReviewList', 'flushReviewRows']);
  await page.evaluate(() => globalThis.__vl.startupChain);
  await page.evaluate(() => globalThis.__vl.requestBatch(['/bench/Shoot']));
  await page.waitForFunction((n) => globalThis.__vl.pageState.rows.size === n && !globalThis.__vl.pageState.preparingBatch, FILES);

  // The list as the batch's start left it, drawn and painted before the clock starts.
  await page.evaluate(() => new Promise((resolve) => {
    globalThis.__vl.renderReviewList();
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(resolve, 200)));
  }));
  const batch = await page.evaluate(async (list) => {
    const events = [];
    list.forEach((f, i) => {
      events.push(['engine-event', { file: f.file, stage: 'analysis-start', analysisWidth: 1920 }]);
      events.push(['engine-event', { file: f.file, stage: 'start' }]);
      events.push(['engine-event', { file: f.file, stage: 'cache-hit' }]);
      events.push(['engine-event', { file: f.file, stage: 'stabilized', skipped: true }]);
      events.push(['engine-event', { file: f.file, clip: f.clip, in: 1, out: 5, keepSrc: 4, score: 0.4, confident: true,
        dest: `/bench/out/${f.clip}`, srcFps: 25, srcDuration: 12 }]);
      events.push(['job-complete', { file: f.file, success: true, elapsed: 20 + (i % 7), completed: i + 1, total: list.length, jobPhase: 'trims' }]);
    });
    const longTasks = [];
    const observer = new PerformanceObserver((entries) => { for (const e of entries.getEntries()) longTasks.push(e.duration); });
    try { observer.observe({ type: 'longtask', buffered: false }); } catch (_) { /* no long-task timeline */ }
    let longest = 0;
    let last = performance.now();
    let running = true;
    const onFrame = (now) => {
      longest = Math.max(longest, now - last);
      last = now;
      if (running) requestAnimationFrame(onFrame);
    };
    requestAnimationFrame(onFrame);
    for (let at = 0; at < events.length; at += 50) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      for (const [name, payload] of events.slice(at, at + 50)) window.__VL_BRIDGE__.__dispatch(name, payload);
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    running = false;
    observer.disconnect();
    return { events: events.length, longest, longTask: longTasks.length ? Math.max(...longTasks) : 0 };
  }, files);

  const rowUpdate = await page.evaluate(([runs, list]) => {
    const { renderReviewList, flushReviewRows } = globalThis.__vl;
    const queue = document.getElementById('queue-list');
    renderReviewList();
    const layout = () => { void queue.scrollHeight; void queue.lastElementChild.getBoundingClientRect(); };
    const one = [];
    for (let i = 0; i < runs; i += 1) {
      const f = list[(i * 97) % list.length];
      const t0 = performance.now();
      window.__VL_BRIDGE__.__dispatch('engine-event', { file: f.file, stage: i % 2 ? 'cache-hit' : 'start' });
      flushReviewRows();
      layout();
      one.push(performance.now() - t0);
    }
    const whole = [];
    for (let i = 0; i < 5; i += 1) {
      const t0 = performance.now();
      renderReviewList();
      layout();
      whole.push(performance.now() - t0);
    }
    const median = (v) => v.sort((a, b) => a - b)[Math.floor(v.length / 2)];
    return { one: median(one), whole: median(whole), rows: globalThis.__vl.pageState.rows.size };
  }, [RUNS, files]);

  const machine = `cores=${os.cpus().length} load=${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`;
  console.log(`review list, ${rowUpdate.rows} rows: one row's update ${rowUpdate.one.toFixed(2)} ms (median of ${RUNS}; ` +
    `target <= 5 ms; a whole redraw ${rowUpdate.whole.toFixed(1)} ms) [${machine}]`);
  console.log(`review list, ${rowUpdate.rows} rows: longest frame during ${batch.events} batch events ${batch.longest.toFixed(1)} ms ` +
    `(longest task on the performance timeline ${batch.longTask.toFixed(1)} ms; target <= 50 ms) [${machine}]`);
  await close();
} finally {
  await browser.close();
}
