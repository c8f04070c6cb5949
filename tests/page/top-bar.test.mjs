// The top bar: every control sets and saves its key, shows the stored settings at start-up and
// after a restart, stabilise is inactive under XML only, a drop carries the choices, each clip
// keeps the mode it was started with in the one map the list and the session read, and the
// ramps popover's pace row can be clicked in the compact window.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { injectBoot, launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const PANEL_STATUS = { enabled: true, running: false, port: null, discoveryFile: null, outputDir: '/p', connected: false, error: null };
const ANSWERS = { engine_capacity: CAPACITY, ui_overrides: [], configure_panel_service: PANEL_STATUS,
  panel_service_status: PANEL_STATUS, reopen_session: null, inspect_output_session: null, save_session: null,
  stop_batch: null, record_ladybug_action: null, working_list_membership: [], originals_review: null };
const INACTIVE_TITLE = 'Stabilize applies to rendered clips. Choose Trimmed renders, or turn on Ramps.';

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')));
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const active = (page, id) => page.evaluate((container) =>
  [...document.querySelectorAll(`#${container} button.active`)].map((b) => b.dataset.value), id);

async function scripted(options = {}) {
  const session = await openPage(browser, { mode: 'scripted', ...options, answers: { ...ANSWERS, ...options.answers } });
  await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
  return session;
}

describe('top-bar controls', () => {
  // [what, setup clicks, the click, settings key, stored value, container whose active mark moves, cue or null]
  const CUE = {
    smooth: 'Top bar: SMOOTH mode — strictest bar',
    handheld: 'Top bar: MODERATE mode — intentional movement with energy',
    runAndGun: 'Top bar: ACTION mode — loose acceptance',
    loose: 'Top bar: SHAKY mode — near-everything acceptance',
    custom: 'Top bar: CUSTOM mode — custom thresholds',
    auto: 'Top bar: AUTO (Sm Mo Ac Sh) — the right setting for each clip',
  };
  const CASES = [
    ...['auto', 'smooth', 'runAndGun', 'loose', 'custom'].map((preset) =>
      [`preset ${preset}`, [], `#preset-segments [data-value=${preset}]`, 'preset', preset, 'preset-segments', CUE[preset]]),
    ['moments Best', [], '#moments-segments [data-value=single]', 'moments', 'single', 'moments-segments', null],
    ['shot kind under Auto', ['#preset-segments [data-value=auto]'], '#shot-kind-segments [data-value=single]',
      'shotKind', 'single', 'shot-kind-segments', CUE.auto],
    ['stabilise Auto', ['#output-mode-segments [data-value=renders]'], '#stabilize-segments [data-value=auto]',
      'stabilization', 'auto', 'stabilize-segments', null],
    ['stabilise On', ['#output-mode-segments [data-value=both]'], '#stabilize-segments [data-value=all]',
      'stabilization', 'all', 'stabilize-segments', null],
    ['codec ProRes', [], '#codec-segments [data-value=prores]', 'codec', 'prores', 'codec-segments', null],
    ['media Original', [], '#media-rate-segments [data-value=original]', 'mediaRate', 'original', 'media-rate-segments', null],
    ['output Renders', [], '#output-mode-segments [data-value=renders]', 'outputMode', 'renders', 'output-mode-segments', null],
    ['output Both', [], '#output-mode-segments [data-value=both]', 'outputMode', 'both', 'output-mode-segments', null],
    ['XML layout', [], '#xml-layout-segments [data-value=fullClips]', 'xmlLayout', 'fullClips', 'xml-layout-segments', null],
    ['XML timelines master', [], '#xml-timelines-segments [data-value=master]', 'xmlTimelines', 'master', 'xml-timelines-segments', null],
    ['XML timelines folders', [], '#xml-timelines-segments [data-value=folders]', 'xmlTimelines', 'folders', 'xml-timelines-segments', null],
    ['pace Fast', ['#ramps-master', '#ramps-button'], '#pace-segments [data-value=fast]', 'rampPace', 'fast', 'pace-segments', null],
  ];

  test('a click sets the key, saves it, moves the active mark and the cue follows the preset', async () => {
    const { page, problems, close } = await scripted();
    try {
      for (const [what, setup, click, key, value, container, cue] of CASES) {
        await page.evaluate(() => localStorage.removeItem('velloran.settings'));
        for (const selector of setup) await page.click(selector);
        await page.click(click);
        assert.equal((await stored(page))[key], value, what);
        assert.deepEqual(await active(page, container), [value], what);
        if (cue) assert.equal(await page.textContent('#drop-preset-cue'), cue, what);
        // Back to a plain state for the next case.
        await page.keyboard.press('Escape');
        for (const selector of ['#preset-segments [data-value=handheld]', '#output-mode-segments [data-value=xml]']) {
          await page.click(selector);
        }
        if (await page.evaluate(() => document.getElementById('ramps-master').classList.contains('on'))) await page.click('#ramps-master');
      }
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('Auto shows its choices and shot kind; a chip leaves the list, the cue follows, the last one stays', async () => {
    const { page, close } = await scripted();
    try {
      assert.equal(await page.isVisible('#auto-presets'), false);
      assert.equal(await page.isVisible('#shot-kind'), false);
      await page.click('#preset-segments [data-value=auto]');
      assert.equal(await page.isVisible('#auto-presets'), true);
      assert.equal(await page.textContent('#shot-kind .panel-label'), 'Each clip is');
      await page.click('#auto-presets [data-value=action]');
      assert.deepEqual((await stored(page)).autoPresets, ['smooth', 'moderate', 'shaky']);
      assert.equal(await page.textContent('#drop-preset-cue'), 'Top bar: AUTO (Sm Mo Sh) — the right setting for each clip');
      assert.equal(await page.getAttribute('#auto-presets [data-value=action]', 'aria-pressed'), 'false');
      for (const key of ['smooth', 'moderate']) await page.click(`#auto-presets [data-value=${key}]`);
      await page.click('#auto-presets [data-value=shaky]');
      assert.deepEqual((await stored(page)).autoPresets, ['shaky'], 'the last choice stays');
      assert.equal(await page.textContent('#toast .toast-message'), 'Auto needs at least one setting to choose from.');
      await page.click('#auto-presets [data-value=smooth]');
      assert.equal(await page.textContent('#drop-preset-cue'), 'Top bar: AUTO (Sm Sh) — the right setting for each clip');
      await page.click('#preset-segments [data-value=custom]');
      assert.equal(await page.isVisible('#auto-presets'), false);
      assert.equal(await page.isVisible('#custom-preset-controls'), true);
      await page.selectOption('#conform-fps-select', '30000/1001');
      assert.equal((await stored(page)).conformFps, '30000/1001');
    } finally {
      await close();
    }
  });

  test('stored settings are shown at start-up and again after a restart', async () => {
    const storage = { settingsVersion: 12, preset: 'auto', autoPresets: ['shaky', 'smooth'], shotKind: 'single',
      moments: 'single', stabilization: 'all', codec: 'prores', conformFps: '25', mediaRate: 'original',
      outputMode: 'both', xmlLayout: 'fullClips', xmlTimelines: 'folders', rampsUiOn: true, rampPace: 'medium',
      guidedHints: true, previewQuality: 'half' };
    const { page, close } = await scripted({ storage });
    const want = {
      'preset-segments': ['auto'], 'moments-segments': ['single'], 'shot-kind-segments': ['single'],
      'stabilize-segments': ['all'], 'codec-segments': ['prores'], 'media-rate-segments': ['original'],
      'output-mode-segments': ['both'], 'xml-layout-segments': ['fullClips'], 'xml-timelines-segments': ['folders'],
      'pace-segments': ['medium'], 'quality-segments': ['half'], 'auto-presets': ['smooth', 'shaky'],
    };
    try {
      for (let run = 0; run < 2; run += 1) {
        for (const [container, values] of Object.entries(want)) assert.deepEqual(await active(page, container), values, container);
        assert.equal(await page.inputValue('#conform-fps-select'), '25');
        assert.equal(await page.textContent('#drop-preset-cue'), 'Top bar: AUTO (Sm Sh) — the right setting for each clip');
        assert.equal(await page.isVisible('#shot-kind'), true);
        assert.equal(await page.getAttribute('#hint-toggle', 'aria-pressed'), 'true');
        assert.equal(await page.textContent('#ramps-button'), 'Off · pills: Med');
        assert.equal(await page.getAttribute('#turbo-button', 'aria-pressed'), 'false');
        assert.equal(await page.textContent('#run-analysis-chip'), '1080p');
        assert.equal(await page.isDisabled('#stabilize-segments [data-value=all]'), false);
        // A restart: the page is loaded again and reads what it stored.
        await page.reload({ waitUntil: 'load' });
        await injectBoot(page);
        await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      }
    } finally {
      await close();
    }
  });

  test('stabilise is inactive with its title while the output is XML only and no ramps are baked', async () => {
    const { page, close } = await scripted({ storage: { settingsVersion: 12, outputMode: 'xml', stabilization: 'auto' } });
    const state = () => page.evaluate(() => {
      const c = document.getElementById('stabilize-segments');
      return { inactive: c.classList.contains('inactive'), title: c.title,
        disabled: [...c.querySelectorAll('button')].map((b) => b.disabled) };
    });
    try {
      assert.deepEqual(await state(), { inactive: true, title: INACTIVE_TITLE, disabled: [true, true, true] });
      assert.deepEqual(await active(page, 'stabilize-segments'), ['auto']);
      await page.click('#output-mode-segments [data-value=renders]');
      const on = await state();
      assert.equal(on.inactive, false);
      assert.notEqual(on.title, INACTIVE_TITLE);
      assert.deepEqual(on.disabled, [false, false, false]);
      await page.click('#output-mode-segments [data-value=xml]');
      assert.equal((await state()).inactive, true);
      // Ramps baked by the batch make renders, so stabilising applies again.
      await page.click('#ramps-master');
      await page.click('#ramps-button');
      await page.click('#ramp-chips [data-shape=easein]');
      assert.equal((await state()).inactive, false);
      await page.click('#ramp-chips [data-shape=easein]');
      assert.equal((await state()).inactive, true);
    } finally {
      await close();
    }
  });

  test('a drop carries the top bar choices', async () => {
    const { page, close } = await scripted({ answers: { start_batch: { hold: true } } });
    try {
      for (const selector of ['#preset-segments [data-value=runAndGun]', '#moments-segments [data-value=single]',
        '#output-mode-segments [data-value=both]', '#stabilize-segments [data-value=auto]', '#codec-segments [data-value=prores]',
        '#media-rate-segments [data-value=original]', '#xml-layout-segments [data-value=fullClips]',
        '#xml-timelines-segments [data-value=master]']) await page.click(selector);
      await page.selectOption('#conform-fps-select', '25');
      await page.evaluate(() => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: ['/f/Shoot'] }));
      await page.waitForFunction(() => (window.__vlHeld.start_batch || []).length === 1);
      const [{ settings }] = await calls(page, 'start_batch');
      const want = { preset: 'runAndGun', moments: 'single', outputMode: 'both', stabilization: 'auto', codec: 'prores',
        conformFps: '25', mediaOriginal: true, xmlLayout: 'fullClips', xmlTimelines: 'master', analysisWidth: 1920 };
      for (const [key, value] of Object.entries(want)) assert.deepEqual(settings[key], value, key);
    } finally {
      await close();
    }
  });

  test('the pace row of the ramps popover is on top and clickable in the compact window', async () => {
    const { page, close } = await scripted({ storage: { settingsVersion: 12, viewMode: 'batch', rampsUiOn: true } });
    try {
      assert.equal(await page.evaluate(() => document.body.classList.contains('batch-mode')), true);
      await page.click('#ramps-button');
      const hits = await page.evaluate(() => [...document.querySelectorAll('#pace-segments button, #ramp-chips button')]
        .map((b) => {
          const r = b.getBoundingClientRect();
          const inside = r.bottom <= window.innerHeight && r.right <= window.innerWidth && r.top >= 0 && r.left >= 0;
          return inside && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === b;
        }));
      assert.deepEqual(hits, [true, true, true, true, true, true, true]);
      await page.click('#pace-segments [data-value=medium]');
      assert.equal((await stored(page)).rampPace, 'medium');
      assert.equal(await page.textContent('#ramps-button'), 'Off · pills: Med');
      // A press outside closes it; one inside does not.
      await page.click('#pace-segments [data-value=slow]');
      assert.equal(await page.isVisible('#ramps-popover'), true);
      await page.mouse.click(5, 5);
      assert.equal(await page.isVisible('#ramps-popover'), false);
    } finally {
      await close();
    }
  });
});

describe('a reopened job', () => {
  test('its Auto choices, shot kind, rate and media rate are shown on the controls', async () => {
    const { page, close } = await openPage(browser, { mode: 'units', bridge: 'scripted', answers: ANSWERS });
    try {
      await loadUnits(page, ['applyOpenedSession']);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      await page.click('#preset-segments [data-value=auto]');
      await page.evaluate(() => globalThis.__vl.applyOpenedSession({
        outputDir: '/jobs/Trip', projectName: 'Trip', autoPresets: ['action', 'smooth'], shotKind: 'single',
        timeline: { mediaRate: 'original', conformFps: '50' },
        rows: [{ file: '/f/a.mov', clip: 'a.mov', moment: 'A', seq: 1, flag: 'ok', inS: 0, outS: 2, duration: 4 }],
      }, { announce: false }));
      assert.deepEqual(await active(page, 'auto-presets'), ['smooth', 'action']);
      assert.deepEqual(await active(page, 'shot-kind-segments'), ['single']);
      assert.deepEqual(await active(page, 'media-rate-segments'), ['original']);
      assert.equal(await page.inputValue('#conform-fps-select'), '50');
      assert.equal(await page.textContent('#drop-preset-cue'), 'Top bar: AUTO (Sm Ac) — the right setting for each clip');
    } finally {
      await close();
    }
  });
});

describe('the timeline rate of a loaded job', () => {
  test('a rate or media rate chosen in the top bar is saved into the job', async () => {
    const { page, close } = await openPage(browser, { mode: 'units', bridge: 'scripted', answers: ANSWERS });
    try {
      await loadUnits(page, ['applyOpenedSession']);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      await page.evaluate(() => globalThis.__vl.applyOpenedSession({
        outputDir: '/jobs/Trip', projectName: 'Trip', timeline: { mediaRate: 'conform', conformFps: '24' },
        rows: [{ file: '/f/a.mov', clip: 'a.mov', moment: 'A', seq: 1, flag: 'ok', inS: 0, outS: 2, duration: 4 }],
      }, { announce: false }));
      const timelines = async () => (await calls(page, 'save_session')).map((args) => args.snapshot.timeline);
      const before = (await timelines()).length;
      await page.selectOption('#conform-fps-select', '30000/1001');
      await page.waitForFunction((n) => window.__vlCalls.filter((c) => c.cmd === 'save_session').length > n, before);
      assert.deepEqual((await timelines()).at(-1), { conformFps: '30000/1001', mediaRate: 'conform' });
      await page.click('#media-rate-segments [data-value=original]');
      await page.waitForFunction((n) => window.__vlCalls.filter((c) => c.cmd === 'save_session').length > n, before + 1);
      assert.deepEqual((await timelines()).at(-1), { conformFps: '30000/1001', mediaRate: 'original' });
    } finally {
      await close();
    }
  });
});

describe('the mode each clip was analysed with', () => {
  const FILE = '/s/Shoot/a.mov';
  const reply = { batchId: 7, fileCount: 1, totalDuration: 4, estimatedOutputBytes: 0, outputDir: '/out/Job',
    analysisWidth: 1920, files: [{ file: FILE, clip: 'a.mov', relativeDir: '', duration: 4, fps: 25, width: 640, height: 360, bytes: 1 }] };

  test('a start after the map was replaced records into the map the list and the session read', async () => {
    const session = await openPage(browser, { mode: 'units', bridge: 'scripted', answers: { ...ANSWERS, start_batch: reply } });
    const { page, close } = session;
    try {
      await loadUnits(page, ['requestBatch', 'pageState', 'rowKey', 'renderReviewList', 'setPhase', 'saveSession', 'startupChain']);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      // Clear all, New project and every reopen give the page a fresh map.
      await page.evaluate(() => { globalThis.__vl.pageState.clipModes = new Map(); });
      await page.evaluate((file) => globalThis.__vl.requestBatch([file]), FILE);
      await page.waitForFunction(() => globalThis.__vl.pageState.preparingBatch === false);
      await page.evaluate(() => globalThis.__vl.setPhase('idle'));
      const mode = await page.evaluate((file) => globalThis.__vl.pageState.clipModes.get(file), FILE);
      assert.deepEqual(mode, { preset: 'handheld', moments: 'all', minMoment: 2, timeline: 'conform@24', autoPresets: null,
        shotKind: null, wobble: 0.682, floor: 0.5 });

      const drawDone = () => page.evaluate((file) => {
        const { pageState, rowKey, renderReviewList } = globalThis.__vl;
        const row = pageState.rows.get(rowKey(file, ''));
        Object.assign(row, { status: 'done', flag: 'ok', inS: 0, outS: 3 });
        renderReviewList();
        const article = document.querySelector('#queue-list article.queue-row');
        const badge = article.querySelector('.badge.mode');
        return { refresh: Boolean(article.querySelector('.row-refresh')), badge: badge && [badge.textContent, badge.title] };
      }, FILE);
      assert.deepEqual(await drawDone(), { refresh: false, badge: null });
      await page.evaluate(() => globalThis.__vl.saveSession());
      const [{ snapshot }] = await calls(page, 'save_session');
      assert.deepEqual(snapshot.clipModes, [[FILE, mode]]);

      await page.click('#preset-segments [data-value=smooth]');
      await page.click('#moments-segments [data-value=single]');
      assert.deepEqual(await drawDone(), { refresh: true,
        badge: ['Moderate · All', 'Analysed on Moderate · All (the top bar is Smooth · Best). Click the refresh to match.'] });
      // A new timeline rate alone marks the clip for a refresh, without the mode badge.
      await page.click('#preset-segments [data-value=handheld]');
      await page.click('#moments-segments [data-value=all]');
      await page.selectOption('#conform-fps-select', '25');
      assert.deepEqual(await drawDone(), { refresh: true, badge: null });
    } finally {
      await close();
    }
  });
});
