// Page figures in headless Chromium: the start-up settings step (engine capacity, migration and
// save of a version-7 object, as the start-up chain times it), the migration alone, and the
// sizing passes one list redraw costs in batch mode.
//   node bench/page_settings.mjs   (after a build; VL_UI_DIR as for the page tests)
import { launchBrowser, loadUnits, openPage } from '../tests/page/harness.mjs';

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const browser = await launchBrowser();
try {
  const loads = [];
  for (let i = 0; i < 10; i += 1) {
    const session = await openPage(browser, {
      mode: 'scripted',
      storage: { settingsVersion: 7, workerCeiling: 3, preset: 'auto', autoPresets: [] },
      answers: { engine_capacity: CAPACITY, ui_overrides: [] },
    });
    await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
    const timing = await session.page.evaluate(() => window.__vlCalls.find((c) => c.cmd === 'record_startup_timing').args);
    loads.push(timing.settingsMs);
    await session.close();
  }
  loads.sort((a, b) => a - b);
  console.log(`settings load at start-up: median ${loads[5]} ms, max ${loads.at(-1)} ms (10 loads)`);

  const units = await openPage(browser, { mode: 'units' });
  await loadUnits(units.page, ['migrateSettings', 'defaultSettings']);
  const perCall = await units.page.evaluate((capacity) => {
    const base = { ...globalThis.__vl.defaultSettings(), workerCeiling: 4 };
    const stored = { settingsVersion: 7, workerCeiling: 3, moments: 'x', provenance: { workers: 'user' } };
    const n = 20000;
    const t0 = performance.now();
    for (let i = 0; i < n; i += 1) globalThis.__vl.migrateSettings(stored, base, capacity);
    return ((performance.now() - t0) * 1000) / n;
  }, CAPACITY);
  console.log(`migration alone: ${perCall.toFixed(2)} µs per stored object`);
  await units.close();

  const session = await openPage(browser, { mode: 'scripted', answers: { engine_capacity: CAPACITY, ui_overrides: [] } });
  const { page } = session;
  await page.waitForTimeout(1500);
  const passes = await page.evaluate(async () => {
    const header = document.querySelector('.app-header');
    const measure = header.getBoundingClientRect.bind(header);
    let count = 0;
    header.getBoundingClientRect = () => {
      count += 1;
      return measure();
    };
    const before = window.__vlCalls.filter((c) => c.cmd === 'plugin:window|set_size').length;
    window.__VL_BRIDGE__.__dispatch('job-paused', { file: '/nothing' });  // redraws the list
    await new Promise((resolve) => setTimeout(resolve, 1000));
    return { passes: count, resizes: window.__vlCalls.filter((c) => c.cmd === 'plugin:window|set_size').length - before };
  });
  console.log(`one list redraw in batch mode: ${passes.passes} sizing pass(es), ${passes.resizes} resize(s)`);
  await session.close();
} finally {
  await browser.close();
}
