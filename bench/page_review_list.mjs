// The review list in headless Chromium: the time of one whole redraw (`renderReviewList`,
// with the layout it causes) at 500 and 2,000 rows, every row drawn afresh and after one row
// changed, the redraws that 100 scheduled redraws in
// one frame cause, and the page's JS heap holding 2,000 rows.
//   node bench/page_review_list.mjs   (after a build; VL_UI_DIR as for the page tests)
import { launchBrowser, loadUnits, openPage } from '../tests/page/harness.mjs';

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const RUNS = 9;

const browser = await launchBrowser();
try {
  const { page, close } = await openPage(browser, {
    mode: 'units', bridge: true, storage: { viewMode: 'full' },
    answers: { engine_capacity: CAPACITY, ui_overrides: [], reopen_session: null, working_list_membership: [],
      get_thumbnail: { hold: true } },
  });
  await loadUnits(page, ['pageState', 'ensureMomentRow', 'renderReviewList', 'scheduleReviewListRender', 'startupChain', 'pageSettings']);
  await page.evaluate(() => globalThis.__vl.startupChain);
  const cdp = await page.context().newCDPSession(page);

  // Rows as a batch leaves them: clips of one to three moments in a few folders, mixed grades.
  const fill = (count) => page.evaluate((n) => {
    const { pageState, ensureMomentRow } = globalThis.__vl;
    pageState.rows.clear();
    let made = 0;
    for (let clip = 0; made < n; clip += 1) {
      const file = `/bench/Day${clip % 4}/Cam${clip % 3}/C${String(clip).padStart(5, '0')}.MP4`;
      for (let m = 0; m < 1 + (clip % 3) && made < n; m += 1, made += 1) {
        const row = ensureMomentRow(file, String.fromCharCode(65 + m), {
          relativeDir: `Day${clip % 4}/Cam${clip % 3}`, duration: 60, fps: 29.97, width: 3840, height: 2160, analysisWidth: 1920 });
        Object.assign(row, { inS: 5 + m * 10, outS: 12 + m * 10, keepSrc: 7, score: 0.5 + (clip % 5) / 10,
          flag: ['ok', 'review', 'low', 'ok'][clip % 4], status: 'done', dest: `/bench/out/C${clip}_${m}.mov`,
          originalInS: 5 + m * 10, originalOutS: 11 + m * 10 });
      }
    }
    return pageState.rows.size;
  }, count);

  // full: every row drawn afresh (a setting every row reads flips between runs); one: one row's
  // status changed, as after one engine event.
  const timeRenders = (mode) => page.evaluate(([runs, how]) => {
    const list = document.getElementById('queue-list');
    const { pageState } = globalThis.__vl;
    const rows = [...pageState.rows.values()];
    const times = [];
    for (let i = 0; i < runs; i += 1) {
      if (how === 'full') globalThis.__vl.pageSettings.conformFps = i % 2 ? 24 : 25;
      else rows[(i * 37) % rows.length].stagesDone = i + 1;
      const t0 = performance.now();
      globalThis.__vl.renderReviewList();
      void list.scrollHeight;
      void list.lastElementChild.getBoundingClientRect();
      times.push(performance.now() - t0);
    }
    times.sort((a, b) => a - b);
    return times[Math.floor(times.length / 2)];
  }, [RUNS, mode]);

  for (const count of [500, 2000]) {
    const rows = await fill(count);
    await timeRenders('full');
    const full = await timeRenders('full');
    const one = await timeRenders('one');
    console.log(`renderReviewList, ${rows} rows, every row drawn afresh: ${full.toFixed(1)} ms per redraw ` +
      `(median of ${RUNS}), ${(full / rows).toFixed(3)} ms per row`);
    console.log(`renderReviewList, ${rows} rows, one row changed: ${one.toFixed(1)} ms per redraw, ${(one / rows).toFixed(3)} ms per row`);
  }

  const coalesced = await page.evaluate(() => new Promise((resolve) => {
    const state = globalThis.__vl.pageState;
    requestAnimationFrame(() => {
      const before = state.listRedraws;
      for (let i = 0; i < 100; i += 1) globalThis.__vl.scheduleReviewListRender();
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(state.listRedraws - before)));
    });
  }));
  console.log(`100 scheduled redraws in one frame: ${coalesced} render(s)`);

  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  console.log(`JS heap with ${await page.evaluate(() => globalThis.__vl.pageState.rows.size)} rows drawn: ` +
    `${(heap.usedSize / 1e6).toFixed(1)} MB used of ${(heap.totalSize / 1e6).toFixed(1)} MB`);
  await close();
} finally {
  await browser.close();
}
