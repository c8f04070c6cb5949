// Batch events on a list of 1,000 rows in headless Chromium: 1,000 `job-complete` and 5,000
// `engine-event` replayed through the recording bridge, in slices of 50 events per task so that
// frames fall between them as they would between the core's deliveries. Prints the script time
// per event, the longest frame while replaying, and the list redraws against the frames, with
// the machine's core count and load.
//   node bench/page_batch_events.mjs   (after a build; VL_UI_DIR as for the page tests)
import os from 'node:os';
import { launchBrowser, loadUnits, openPage } from '../tests/page/harness.mjs';

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const FILES = 1000;
const files = Array.from({ length: FILES }, (_, i) => ({
  file: `/bench/Shoot/clip${String(i).padStart(4, '0')}.mov`, clip: `clip${i}.mov`, relativeDir: '', duration: 12,
  fps: 25, width: 1920, height: 1080, bytes: 80000000,
}));
const reply = { batchId: 1, fileCount: FILES, totalDuration: FILES * 12, totalBytes: 0, estimatedOutputBytes: 1e10,
  outputDir: '/bench/out', analysisWidth: 1920, files };

const browser = await launchBrowser();
try {
  const { page, close } = await openPage(browser, {
    mode: 'units', bridge: true, storage: { viewMode: 'full' },
    answers: { engine_capacity: CAPACITY, ui_overrides: [], reopen_session: null, start_batch: reply,
      working_list_membership: [], originals_review: null },
  });
  await loadUnits(page, ['requestBatch', 'pageState', 'startupChain']);
  await page.evaluate(() => globalThis.__vl.startupChain);
  await page.evaluate(() => globalThis.__vl.requestBatch(['/bench/Shoot']));
  await page.waitForFunction(() => globalThis.__vl.pageState.rows.size === 1000 && !globalThis.__vl.pageState.preparingBatch);

  // The same page with nothing to do, as the baseline of the frame figures on this machine.
  const idle = await page.evaluate(() => new Promise((resolve) => {
    let longest = 0;
    let last = performance.now();
    const until = last + 1500;
    const onFrame = (now) => {
      longest = Math.max(longest, now - last);
      last = now;
      if (now < until) requestAnimationFrame(onFrame);
      else resolve(longest);
    };
    requestAnimationFrame(onFrame);
  }));
  const result = await page.evaluate(async (list) => {
    // Per file: start, stabilized, moment result, then a completion; 5 engine events and 1
    // completion per file make 5,000 and 1,000.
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
    const state = globalThis.__vl.pageState;
    const redrawsBefore = state.listRedraws;
    let frames = 0;
    let longest = 0;
    let last = performance.now();
    let running = true;
    const onFrame = (now) => {
      frames += 1;
      longest = Math.max(longest, now - last);
      last = now;
      if (running) requestAnimationFrame(onFrame);
    };
    requestAnimationFrame(onFrame);
    let scriptMs = 0;
    for (let at = 0; at < events.length; at += 50) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      const t0 = performance.now();
      for (const [name, payload] of events.slice(at, at + 50)) window.__VL_BRIDGE__.__dispatch(name, payload);
      scriptMs += performance.now() - t0;
    }
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    running = false;
    return { events: events.length, scriptMs, frames, longest, redraws: state.listRedraws - redrawsBefore,
      rows: state.rows.size, completed: state.completed };
  }, files);
  const machine = `cores=${os.cpus().length} load=${os.loadavg().map((v) => v.toFixed(2)).join(' ')}`;
  console.log(`replayed ${result.events} events (5,000 engine-event, 1,000 job-complete) into ${result.rows} rows [${machine}]`);
  console.log(`script time: ${(result.scriptMs / result.events).toFixed(3)} ms per event (${result.scriptMs.toFixed(0)} ms in all)`);
  console.log(`longest frame while replaying: ${result.longest.toFixed(1)} ms (idle page: ${idle.toFixed(1)} ms)`);
  console.log(`list redraws: ${result.redraws} over ${result.frames} animation frames (at most one per frame: ${result.redraws <= result.frames})`);
  await close();
} finally {
  await browser.close();
}
