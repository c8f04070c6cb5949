// Applying a reopen reply of 5,000 rows to the page (`applyOpenedSession`): the apply itself,
// the apply with the review-list draw it causes, per 1,000 rows, and the JS heap after it. Each
// run is a fresh page, as a reopen at start-up meets it.
//   node bench/page/apply_session.mjs   (after a build; VL_UI_DIR as for the page tests)
import { launchBrowser } from '../../tests/page/harness.mjs';
import { benchPage, heapMb, savedJobReply, spread } from './support.mjs';

const ROWS = 5000;
const RUNS = 3;

const browser = await launchBrowser();
try {
  const apply = [];
  const applyAndDraw = [];
  const heap = [];
  for (let run = 0; run < RUNS; run += 1) {
    const { page, cdp, close } = await benchPage(browser, ['applyOpenedSession', 'renderReviewList']);
    try {
      await page.evaluate(`globalThis.__reply = (${savedJobReply})(${ROWS});`);
      const [applyMs, drawMs, rows] = await page.evaluate(async () => {
        const { applyOpenedSession, renderReviewList, pageState } = globalThis.__vl;
        const t0 = performance.now();
        const swept = applyOpenedSession(globalThis.__reply, { announce: true });
        const t1 = performance.now();
        renderReviewList();
        const list = document.getElementById('queue-list');
        void list.scrollHeight;
        void list.lastElementChild?.getBoundingClientRect();
        const t2 = performance.now();
        await swept;
        return [t1 - t0, t2 - t0, pageState.rows.size];
      });
      if (rows !== ROWS) throw new Error(`the page holds ${rows} rows, not ${ROWS}`);
      await page.evaluate(() => { delete globalThis.__reply; });
      apply.push((applyMs / ROWS) * 1000);
      applyAndDraw.push((drawMs / ROWS) * 1000);
      heap.push(await heapMb(cdp));
    } finally {
      await close();
    }
  }
  console.log(`applyOpenedSession, ${ROWS} rows, ${RUNS} runs (min / median / max):`);
  console.log(`  apply: ${spread(apply)} ms per 1,000 rows`);
  console.log(`  apply and the list draw it causes: ${spread(applyAndDraw)} ms per 1,000 rows`);
  console.log(`  JS heap after it: ${spread(heap)} MB`);
} finally {
  await browser.close();
}
