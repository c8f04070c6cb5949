// The sweep of leftover rows (`sweepForeignRows`) over 5,000 rows, with the core's membership
// answer scripted so that only the page's own work is timed: one file in five is "out". The
// time runs from the call to the end of the sweep (rows removed, the save's snapshot sent, the
// Undo toast shown), per 1,000 rows. Each run is a fresh page.
//   node bench/page/sweep.mjs   (after a build; VL_UI_DIR as for the page tests)
import { launchBrowser } from '../../tests/page/harness.mjs';
import { benchPage, heapMb, savedJobReply, spread } from './support.mjs';

const ROWS = 5000;
const RUNS = 3;

const browser = await launchBrowser();
try {
  const total = [];
  const heap = [];
  let removed = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const { page, cdp, close } = await benchPage(browser, ['applyOpenedSession', 'sweepForeignRows']);
    try {
      await page.evaluate(`globalThis.__reply = (${savedJobReply})(${ROWS});`);
      const [ms, left] = await page.evaluate(async () => {
        const { applyOpenedSession, sweepForeignRows, pageState } = globalThis.__vl;
        await applyOpenedSession(globalThis.__reply, { announce: false });
        delete globalThis.__reply;
        // The core's answer, ready before the clock starts: the files in the order the sweep asks.
        const files = [...new Set([...pageState.rows.values()].map((row) => row.file))];
        window.__vlAnswers.working_list_membership = files.map((_, at) => (at % 5 === 0 ? 'out' : 'in'));
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const t0 = performance.now();
        await sweepForeignRows();
        return [performance.now() - t0, pageState.rows.size];
      });
      removed = ROWS - left;
      if (removed === 0) throw new Error('the sweep removed nothing');
      total.push((ms / ROWS) * 1000);
      heap.push(await heapMb(cdp));
    } finally {
      await close();
    }
  }
  console.log(`sweepForeignRows over ${ROWS} rows (${removed} removed), core answer scripted, ${RUNS} runs (min / median / max):`);
  console.log(`  ${spread(total, 2)} ms per 1,000 rows`);
  console.log(`  JS heap after it: ${spread(heap)} MB`);
} finally {
  await browser.close();
}
