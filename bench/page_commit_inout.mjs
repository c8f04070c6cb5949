// One in/out commit in headless Chromium at 500 and 2,000 rows: `commitInOut` on a rendered
// moment while idle (the row update, the list redraw with the layout it causes, the session
// snapshot handed to save_session, the correction record and the queued re-render), median of
// several runs.
//   node bench/page_commit_inout.mjs   (after a build; VL_UI_DIR as for the page tests)
import { launchBrowser, loadUnits, openPage } from '../tests/page/harness.mjs';

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const RUNS = 15;

const browser = await launchBrowser();
try {
  const { page, close } = await openPage(browser, {
    mode: 'units', bridge: true, storage: { viewMode: 'full' },
    answers: { engine_capacity: CAPACITY, ui_overrides: [], reopen_session: null, working_list_membership: [],
      get_thumbnail: { hold: true }, get_proxy: { hold: true }, save_session: null, record_ground_truth: null,
      rerun_clip: { hold: true }, authorize_playback: null, set_preview_playing: null, prefetch_proxies: null },
  });
  await loadUnits(page, ['pageState', 'ensureMomentRow', 'renderReviewList', 'commitInOut', 'startupChain', 'selectMoment']);
  await page.evaluate(() => globalThis.__vl.startupChain);

  const fill = (count) => page.evaluate((n) => {
    const { pageState, ensureMomentRow } = globalThis.__vl;
    pageState.rows.clear();
    pageState.outputDir = '/bench/out';
    let made = 0;
    for (let clip = 0; made < n; clip += 1) {
      const file = `/bench/Day${clip % 4}/C${String(clip).padStart(5, '0')}.MP4`;
      for (let m = 0; m < 1 + (clip % 3) && made < n; m += 1, made += 1) {
        const row = ensureMomentRow(file, String.fromCharCode(65 + m), {
          relativeDir: `Day${clip % 4}`, duration: 60, fps: 29.97, width: 3840, height: 2160, analysisWidth: 1920 });
        Object.assign(row, { inS: 5 + m * 10, outS: 12 + m * 10, keepSrc: 7, score: 0.7, flag: 'ok', status: 'done',
          dest: `/bench/out/C${clip}_${m}.mov`, stagesDone: 1, stagesTotal: 1, originalInS: 5 + m * 10, originalOutS: 12 + m * 10 });
      }
    }
    globalThis.__vl.renderReviewList();
    return pageState.rows.size;
  }, count);

  const timeCommits = () => page.evaluate((runs) => {
    const { pageState, commitInOut } = globalThis.__vl;
    const list = document.getElementById('queue-list');
    const row = [...pageState.rows.values()][Math.floor(pageState.rows.size / 2)];
    globalThis.__vl.selectMoment(row.key);
    const times = [];
    for (let i = 0; i < runs; i += 1) {
      // The previous re-render has landed: idle batch, rendered row, empty queue.
      pageState.phase = 'idle';
      row.status = 'done';
      pageState.pendingUserJobs.length = 0;
      const t0 = performance.now();
      commitInOut(row, { inS: row.inS, outS: row.outS + (i % 2 ? -0.1 : 0.1) });
      void list.scrollHeight;
      void list.lastElementChild.getBoundingClientRect();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }, RUNS);

  for (const count of [500, 2000]) {
    const rows = await fill(count);
    await timeCommits();
    const ms = await timeCommits();
    console.log(`commitInOut, ${rows} rows: ${ms.toFixed(1)} ms per commit (median of ${RUNS}; row update, list redraw, session save call)`);
  }
  await close();
} finally {
  await browser.close();
}
