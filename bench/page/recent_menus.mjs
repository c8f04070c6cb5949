// The recent projects lists in headless Chromium: the time of one redraw of both lists (the File
// menu's and the Recent popover's) with 30 registry entries, with the layout it causes, both
// popovers open. Three runs of 50 redraws each; ms per redraw as min / median / max of the runs.
//   node bench/page/recent_menus.mjs   (after a build; VL_UI_DIR as for the page tests)
import { launchBrowser, loadUnits, openPage } from '../../tests/page/harness.mjs';

const ENTRIES = 30;
const REDRAWS = 50;
const RUNS = 3;

const now = Date.now();
const jobs = Array.from({ length: ENTRIES }, (_, i) => ({
  manifestPath: `/Volumes/Shoot${i % 4}/2025/Day${i}/Coast ${i}/Coast ${i}.vlmoments`,
  outputFolder: `/Volumes/Shoot${i % 4}/2025/Day${i}/Coast ${i}`,
  rampsFolder: '', jobLabel: `Day${i} / CARD`, projectName: `Coast ${i}`, footageFolders: [],
  updatedAt: new Date(now - i * 7 * 3600 * 1000).toISOString().replace('Z', '+00:00'),
  clipCount: 12, momentCount: 40 + i, appVersion: '0.3.206', missing: i % 7 === 3,
  ...(i % 7 === 3 ? { missingReason: 'drive not connected / file moved' } : {}),
}));

const browser = await launchBrowser();
try {
  const { page, close } = await openPage(browser, {
    mode: 'units', bridge: true,
    answers: { engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [],
      reopen_session: null, recent_manifests: { version: 1, jobs } },
  });
  await loadUnits(page, ['startupChain', 'refreshRecentJobs', 'drawRecentLists']);
  await page.evaluate(() => globalThis.__vl.startupChain);
  await page.evaluate(() => globalThis.__vl.refreshRecentJobs());
  await page.evaluate(() => {
    for (const id of ['file-menu-popover', 'recent-jobs-popover']) document.getElementById(id).classList.remove('hidden');
  });
  const drawn = await page.evaluate(() => document.querySelectorAll('.recent-entry').length);
  if (drawn !== 2 * ENTRIES) throw new Error(`expected ${2 * ENTRIES} entries drawn, found ${drawn}`);
  const perRedraw = [];
  for (let run = 0; run < RUNS + 1; run += 1) {
    const ms = await page.evaluate((n) => {
      const lists = [document.getElementById('file-recent-list'), document.getElementById('compact-recent-list')];
      const t0 = performance.now();
      for (let i = 0; i < n; i += 1) {
        globalThis.__vl.drawRecentLists();
        for (const list of lists) void list.lastElementChild.getBoundingClientRect();
      }
      return (performance.now() - t0) / n;
    }, REDRAWS);
    if (run > 0) perRedraw.push(ms); // the first run warms up
  }
  perRedraw.sort((a, b) => a - b);
  const [min, median, max] = [perRedraw[0], perRedraw[Math.floor(RUNS / 2)], perRedraw[RUNS - 1]];
  console.log(`drawRecentLists, both lists, ${ENTRIES} entries: ${median.toFixed(3)} ms per redraw ` +
    `(min ${min.toFixed(3)}, median ${median.toFixed(3)}, max ${max.toFixed(3)}; ${RUNS} runs of ${REDRAWS})`);
  await close();
} finally {
  await browser.close();
}
