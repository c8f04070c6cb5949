// The settings model: migration, start-up load, Turbo, presets, engine count, page overrides and
// the settings dialog.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { injectBoot, launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const PANEL_STATUS = { enabled: true, running: false, port: null, discoveryFile: null, outputDir: '/p', connected: false, error: null };
const START_BATCH_REFUSED = { error: 'A batch is already active. Pause or stop it before starting another.' };

function answers(extra = {}) {
  return {
    engine_capacity: CAPACITY,
    ui_overrides: [],
    configure_panel_service: PANEL_STATUS,
    panel_service_status: PANEL_STATUS,
    ...extra,
  };
}

// Every toast text shown, in order (a toast may hide again before a busy test looks).
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById('toast');
    new MutationObserver(() => {
      const text = toast.querySelector('.toast-message')?.textContent;
      if (text && !toast.classList.contains('hidden') && window.__toasts.at(-1) !== text) window.__toasts.push(text);
    }).observe(toast, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  });
}

async function scripted(options = {}) {
  const session = await openPage(browser, {
    mode: 'scripted',
    ...options,
    answers: answers(options.answers),
    beforeInject: async (page) => {
      await recordToasts(page);
      if (options.beforeInject) await options.beforeInject(page);
    },
  });
  await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
  return session;
}

const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')));
const storedText = (page) => page.evaluate(() => localStorage.getItem('velloran.settings'));
const callsOf = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name), cmd);
const toastText = (page) => page.evaluate(() => {
  const toast = document.getElementById('toast');
  return toast.classList.contains('hidden') ? null : toast.querySelector('.toast-message')?.textContent ?? null;
});
// The latest toast text recorded (waits for one).
async function lastToast(page) {
  await page.waitForFunction(() => window.__toasts.length > 0);
  return page.evaluate(() => window.__toasts.at(-1));
}
const isError = (page) => page.evaluate(() => document.getElementById('toast').style.borderColor === 'rgba(255, 77, 86, 0.5)');

describe('settings migration', () => {
  let session;
  before(async () => {
    session = await openPage(browser, { mode: 'units' });
    await loadUnits(session.page, ['migrateSettings', 'defaultSettings']);
  });
  after(async () => { await session?.close(); });

  // [name, stored, with capacity, expected keys, changed, resetToAuto]
  const D = { workers: 'default', workerCeiling: 'default', analysisWidth: 'default' };
  const CASES = [
    ['v0 empty', {}, true,
      { workers: 'auto', workerCeiling: 4, previewQuality: 'proxy', rampPace: 'slow', trimsFirst: true, panelService: true,
        settingsVersion: 12, provenance: D }, true, true],
    ['v1 resets the early keys', { settingsVersion: 1, previewQuality: 'full', rampPace: 'fast', trimsFirst: false,
      panelService: false, workers: 3 }, true,
    { previewQuality: 'proxy', rampPace: 'slow', trimsFirst: true, panelService: true, workers: 'auto', settingsVersion: 12,
      provenance: D }, true, true],
    ['v6 keeps later keys, takes a high ceiling', { settingsVersion: 6, workers: 2, workerCeiling: 6, previewQuality: 'half',
      rampPace: 'fast' }, true,
    { previewQuality: 'half', rampPace: 'fast', workers: 'auto', workerCeiling: 6,
      provenance: { workers: 'default', workerCeiling: 'user', analysisWidth: 'default' } }, true, true],
    ['v7 low ceiling becomes the default', { settingsVersion: 7, workerCeiling: 3 }, true,
      { workers: 'auto', workerCeiling: 4, settingsVersion: 12,
        provenance: { workers: 'default', workerCeiling: 'user', analysisWidth: 'default' } }, true, true],
    ['v8 stored provenance wins, ceiling capped', { settingsVersion: 8, workers: 5, workerCeiling: 12,
      provenance: { workers: 'user', workerCeiling: 'default' } }, true,
    { workers: 'auto', workerCeiling: 8, provenance: D }, true, true],
    ['v9 resets the count to Auto only', { settingsVersion: 9, workers: 3, workerCeiling: 2 }, true,
      { workers: 'auto', workerCeiling: 2, provenance: { workers: 'default', workerCeiling: 'user', analysisWidth: 'default' } },
      true, true],
    ['v10 keeps a manual count', { settingsVersion: 10, workers: 3, workerCeiling: 6, analysisWidth: 1280 }, true,
      { workers: 3, workerCeiling: 6, analysisWidth: 1920,
        provenance: { workers: 'user', workerCeiling: 'user', analysisWidth: 'default' } }, true, false],
    ['v11 keeps exactly three provenance keys', { settingsVersion: 11, workers: 3,
      provenance: { workers: 'bogus', extra: 'user', analysisWidth: 'user' } }, true,
    { workers: 3, workerCeiling: 4, settingsVersion: 12, provenance: D }, true, false],
    ['v12 clamps to the maximum', { settingsVersion: 12, workers: 12, workerCeiling: 20 }, true,
      { workers: 8, workerCeiling: 8, settingsVersion: 12 }, false, false],
    ['v12 unknown moments', { settingsVersion: 12, moments: 'x' }, true, { moments: 'single' }, true, false],
    ['v12 count that is no number', { settingsVersion: 12, workers: 'abc' }, true, { workers: 1 }, false, false],
    ['v13 stays 13', { settingsVersion: 13, workers: 'auto' }, true, { settingsVersion: 13, workerCeiling: 4 }, false, false],
    ['not an object', [1, 2], true, { workers: 'auto', settingsVersion: 12 }, true, true],
    ['v7 without capacity', { settingsVersion: 7, workerCeiling: 3 }, false,
      { workers: 'auto', workerCeiling: null, settingsVersion: 7, provenance: D }, false, false],
    ['v0 without capacity: one engine becomes Auto', { workers: 1 }, false,
      { workers: 'auto', settingsVersion: 0, previewQuality: 'proxy' }, false, false],
    ['v7 without capacity keeps a manual count', { settingsVersion: 7, workers: 4 }, false, { workers: 4 }, false, false],
    ['v12 without capacity: at least one', { settingsVersion: 12, workers: 0 }, false,
      { workers: 1, workerCeiling: null }, false, false],
    ['v12 without capacity, unknown moments', { settingsVersion: 12, moments: 3 }, false, { moments: 'single' }, true, false],
  ];

  test('table of stored objects', async () => {
    const got = await session.page.evaluate(([cases, capacity]) => cases.map(([, storedObject, withCapacity]) => {
      const base = { ...globalThis.__vl.defaultSettings(), workerCeiling: withCapacity ? capacity.defaultCeiling : null };
      return globalThis.__vl.migrateSettings(storedObject, base, withCapacity ? capacity : null);
    }), [CASES, CAPACITY]);
    CASES.forEach(([name, , , want, changed, reset], i) => {
      for (const [key, value] of Object.entries(want)) assert.deepEqual(got[i].settings[key], value, `${name}: ${key}`);
      assert.equal(got[i].settings.analysisWidth, 1920, `${name}: analysisWidth`);
      assert.deepEqual(Object.keys(got[i].settings.provenance), ['workers', 'workerCeiling', 'analysisWidth'], name);
      assert.equal(got[i].changed, changed, `${name}: changed`);
      assert.equal(got[i].resetToAuto, reset, `${name}: resetToAuto`);
    });
  });

  test('the stored object is left as it was', async () => {
    const same = await session.page.evaluate(() => {
      const storedObject = { settingsVersion: 7, workerCeiling: 3, provenance: { workers: 'user' } };
      const before = JSON.stringify(storedObject);
      globalThis.__vl.migrateSettings(storedObject, globalThis.__vl.defaultSettings(), { physicalCores: 2, defaultCeiling: 1, maxCeiling: 8 });
      return before === JSON.stringify(storedObject);
    });
    assert.equal(same, true);
  });
});

describe('settings load at start-up', () => {
  test('a version-7 object is migrated, saved, and the reset to Auto is announced', async () => {
    const { page, problems, close } = await scripted({ storage: { settingsVersion: 7, workerCeiling: 3 } });
    try {
      const saved = await stored(page);
      assert.equal(saved.workers, 'auto');
      assert.equal(saved.workerCeiling, 4);
      assert.deepEqual(saved.provenance, { workers: 'default', workerCeiling: 'user', analysisWidth: 'default' });
      assert.equal(saved.settingsVersion, 12);
      assert.equal(saved.analysisWidth, 1920);
      await page.waitForFunction(() => window.__toasts.length > 0);
      assert.deepEqual(await page.evaluate(() => window.__toasts),
        ['Engines set to Auto (up to 4). Change it any time in Settings.']);
      assert.equal(await page.textContent('#workers-auto-option'), 'Auto (up to 4)');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  // The start-up chain held before its timing record (where a reopen or a slow machine keeps
  // it): a path dropped meanwhile gets its toast after the notice, never before it.
  test('the reset to Auto is told before the toasts of a drop made while the start-up runs', async () => {
    const { page, close } = await scripted({
      storage: { settingsVersion: 7, workerCeiling: 3 },
      answers: { record_startup_timing: { hold: true }, flush_exports: null, reopen_session: { error: 'Session path no longer exists.' } },
    });
    try {
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      await page.evaluate(() => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: ['/gone/shoot'] }));
      await page.waitForFunction(() => window.__toasts.includes('Session path no longer exists.'));
      await page.evaluate(() => window.__vlHeld.record_startup_timing.shift().resolve(null));
      await page.waitForFunction(() => window.__toasts.length >= 2);
      assert.deepEqual(await page.evaluate(() => window.__toasts),
        ['Engines set to Auto (up to 4). Change it any time in Settings.', 'Session path no longer exists.']);
    } finally {
      await close();
    }
  });

  test('a version-12 object is clamped in memory and not saved again', async () => {
    const text = JSON.stringify({ settingsVersion: 12, workers: 12, corpusToolsOffOnceV1: true, moments: 'all' });
    const { page, close } = await scripted({ storage: text });
    try {
      assert.equal(await page.inputValue('#workers-select'), '8');
      assert.equal(await storedText(page), text);
      await page.waitForTimeout(100);
      assert.deepEqual(await page.evaluate(() => window.__toasts), []);
    } finally {
      await close();
    }
  });

  test('unknown moments become "single" and stored ramps are cleared, both saved', async () => {
    const { page, close } = await scripted({
      storage: { settingsVersion: 12, moments: 'x', ramps: ['easein'], corpusToolsOffOnceV1: true },
    });
    try {
      const saved = await stored(page);
      assert.equal(saved.moments, 'single');
      assert.deepEqual(saved.ramps, []);
    } finally {
      await close();
    }
  });

  test('without capacity Auto is unbounded and the schema version is not raised', async () => {
    for (const capacityAnswer of [{ error: 'Velloran could not finish engine_capacity: unknown error' },
      { physicalCores: 8, defaultCeiling: 9, maxCeiling: 8 }]) {
      const { page, console, close } = await scripted({
        storage: { settingsVersion: 7, workerCeiling: 3 },
        answers: { engine_capacity: capacityAnswer },
      });
      try {
        assert.equal(await page.textContent('#workers-auto-option'), 'Auto');
        assert.equal(await page.inputValue('#worker-ceiling-input'), '');
        assert.equal(await page.isVisible('#auto-ceiling-stepper'), false);
        assert.equal((await stored(page)).settingsVersion, 7);
        assert.ok(console.some((m) => m.type === 'error' && m.text.startsWith('Velloran engine capacity unavailable')));
      } finally {
        await close();
      }
    }
  });

  test('an empty list of Auto presets behaves as all four', async () => {
    const { page, close } = await scripted({ storage: { preset: 'auto', autoPresets: [] } });
    try {
      assert.equal(await page.textContent('#drop-preset-cue'), 'Top bar: AUTO (Sm Mo Ac Sh) — the right setting for each clip');
    } finally {
      await close();
    }
  });
});

describe('page overrides', () => {
  // The skeleton's why-note button and editorial mark, each exactly once.
  const visible = (page) => page.evaluate(() => ['why-note', 'editorial-mark'].map((id) => {
    if (document.querySelectorAll(`#${id}`).length !== 1) return `${id} missing`;
    return !document.getElementById(id).classList.contains('hidden');
  }));

  test('"classic" and "notes" select the classic look and show the note tools', async () => {
    const { page, close } = await scripted({ answers: { ui_overrides: ['classic', 'notes'] } });
    try {
      assert.equal(await page.getAttribute('html', 'data-appearance'), null);
      assert.deepEqual(await visible(page), [true, true]);
    } finally {
      await close();
    }
  });

  test('no words, a failure or a non-list answer keep the native look and hide the note tools', async () => {
    for (const overrides of [[], { error: 'boom' }, { reply: 'classic notes' }]) {
      const { page, close } = await scripted({ answers: { ui_overrides: overrides } });
      try {
        assert.equal(await page.getAttribute('html', 'data-appearance'), 'native');
        assert.deepEqual(await visible(page), [false, false]);
      } finally {
        await close();
      }
    }
  });

  test('a stored choice of note tools is cleared once', async () => {
    const { page, close } = await scripted({ storage: { settingsVersion: 12, corpusTools: true } });
    try {
      const saved = await stored(page);
      assert.equal(saved.corpusTools, false);
      assert.equal(saved.corpusToolsOffOnceV1, true);
    } finally {
      await close();
    }
  });
});

describe('Turbo', () => {
  test('on, then reload: the width is back to 1920 and storage always holds 1920', async () => {
    const { page, close } = await scripted({ answers: { start_batch: null } });
    try {
      await page.click('#turbo-button');
      await page.waitForFunction(() => document.getElementById('turbo-button').getAttribute('aria-pressed') === 'true');
      const [call] = await callsOf(page, 'start_batch');
      assert.deepEqual({ paths: call.args.paths, width: call.args.settings.analysisWidth, updateOnly: call.args.updateOnly },
        { paths: [], width: 1280, updateOnly: true });
      assert.equal(await page.getAttribute('#turbo-button', 'title'), 'Turbo on — analysing at 1280 (faster)');
      assert.equal(await page.textContent('#run-analysis-chip'), 'TURBO');
      assert.equal(await page.evaluate(() => document.getElementById('run-analysis-chip').classList.contains('high')), false);
      assert.equal(await page.textContent('#inspector-analysis-chip'), 'TURBO');
      assert.equal((await stored(page)).analysisWidth, 1920);

      await page.reload({ waitUntil: 'load' });
      await injectBoot(page);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      assert.equal(await page.getAttribute('#turbo-button', 'aria-pressed'), 'false');
      await page.click('#turbo-button');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      const [again] = await callsOf(page, 'start_batch');
      assert.equal(again.args.settings.analysisWidth, 1280, 'the page was back at 1920');
    } finally {
      await close();
    }
  });

  test('a refusal is an error toast and leaves the width', async () => {
    const { page, close } = await scripted({ answers: { start_batch: START_BATCH_REFUSED } });
    try {
      await page.click('#turbo-button');
      assert.equal(await lastToast(page), 'Could not switch Turbo: A batch is already active. Pause or stop it before starting another.');
      assert.equal(await isError(page), true);
      assert.equal(await page.getAttribute('#turbo-button', 'aria-pressed'), 'false');
      assert.equal(await page.isEnabled('#turbo-button'), true);
      assert.equal(await page.textContent('#run-analysis-chip'), '1080p');
    } finally {
      await close();
    }
  });
});

describe('engine count and custom preset controls', () => {
  test('the select and the ceiling store clamped values marked as the user\'s', async () => {
    const { page, close } = await scripted({ storage: { settingsVersion: 12, corpusToolsOffOnceV1: true } });
    try {
      await page.evaluate(() => document.getElementById('settings-dialog').showModal());
      await page.fill('#worker-ceiling-input', '20');
      await page.dispatchEvent('#worker-ceiling-input', 'change');
      let saved = await stored(page);
      assert.equal(saved.workerCeiling, 8);
      assert.equal(saved.provenance.workerCeiling, 'user');
      assert.equal(await page.textContent('#workers-auto-option'), 'Auto (up to 8)');
      assert.equal(await page.inputValue('#worker-ceiling-input'), '8');

      await page.selectOption('#workers-select', '3');
      saved = await stored(page);
      assert.equal(saved.workers, 3);
      assert.equal(saved.provenance.workers, 'user');
      assert.equal(await page.isDisabled('#worker-ceiling-input'), true);
      assert.equal(await page.isVisible('#auto-ceiling-stepper'), false);
    } finally {
      await close();
    }
  });

  test('custom preset sliders: shown for Custom only, hints follow the value', async () => {
    const { page, close } = await scripted({
      storage: { preset: 'custom', wobbleSensitivity: 0.1, directionSensitivity: 0.01 },
    });
    try {
      assert.equal(await page.isVisible('#custom-preset-controls'), true);
      assert.equal(await page.getAttribute('#custom-preset-controls', 'aria-hidden'), 'false');
      assert.equal(await page.textContent('#wobble-sensitivity-hint'), 'Very low');
      assert.equal(await page.textContent('#direction-sensitivity-hint'), 'Off');
      await page.$eval('#direction-sensitivity', (input) => {
        input.value = '0.7';
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      assert.equal(await page.textContent('#direction-sensitivity-hint'), 'High');
      assert.equal(await page.getAttribute('#direction-sensitivity', 'aria-valuetext'), 'High');
      assert.equal((await stored(page)).directionSensitivity, 0.7);
    } finally {
      await close();
    }
  });
});

describe('settings dialog', () => {
  test('opening fills the fields from the settings and asks for the panel status', async () => {
    const { page, close } = await scripted({
      storage: { settingsVersion: 12, outputDir: '/out', watchDir: '/watch', panelService: false, routeWatch: true,
        trimsFirst: false, blindMarking: true },
    });
    try {
      await page.click('#settings-button');
      assert.equal(await page.evaluate(() => document.getElementById('settings-dialog').open), true);
      assert.equal(await page.inputValue('#output-dir-input'), '/out');
      assert.equal(await page.inputValue('#watch-dir-input'), '/watch');
      const checks = await page.evaluate(() => ['panel-service-enabled', 'route-watch', 'trims-first', 'blind-marking']
        .map((id) => document.getElementById(id).checked));
      assert.deepEqual(checks, [false, true, false, true]);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'panel_service_status'));
    } finally {
      await close();
    }
  });

  test('start-up applies the panel switch once; the switch stores, saves and applies again', async () => {
    const { page, close } = await scripted({ storage: { settingsVersion: 12, panelService: false } });
    try {
      assert.deepEqual((await callsOf(page, 'configure_panel_service')).map((c) => c.args), [{ enabled: false, outputDir: null }]);
      await page.click('#settings-button');
      await page.check('#panel-service-enabled');
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'configure_panel_service').length === 2);
      assert.deepEqual((await callsOf(page, 'configure_panel_service'))[1].args, { enabled: true, outputDir: null });
      assert.equal((await stored(page)).panelService, true);
      await page.uncheck('#trims-first');
      await page.check('#route-watch');
      const saved = await stored(page);
      assert.deepEqual([saved.trimsFirst, saved.routeWatch], [false, true]);
    } finally {
      await close();
    }
  });

  test('watching: a watch folder is needed; start and stop follow the switch', async () => {
    const { page, close } = await scripted({
      answers: {
        'plugin:dialog|open': '/footage/watch',
        start_watch: null,
        stop_watch: null,
      },
    });
    try {
      await page.click('#settings-button');
      await page.click('#watch-toggle');
      assert.equal(await lastToast(page), 'Choose a watch folder first.');
      assert.equal(await isError(page), true);

      await page.click('#choose-watch');
      await page.waitForFunction(() => document.getElementById('watch-dir-input').value === '/footage/watch');
      const [dialog] = await callsOf(page, 'plugin:dialog|open');
      assert.equal(dialog.args.options.title, 'Choose watch folder');
      assert.equal(dialog.args.options.directory, true);
      assert.equal((await stored(page)).watchDir, '/footage/watch');

      await page.click('#watch-toggle');
      await page.waitForFunction(() => document.getElementById('watch-toggle').textContent === 'Stop watching');
      assert.deepEqual((await callsOf(page, 'start_watch'))[0].args, { folder: '/footage/watch', routeByFolder: false });
      await page.click('#watch-toggle');
      await page.waitForFunction(() => document.getElementById('watch-toggle').textContent === 'Start watching');
      assert.equal((await callsOf(page, 'stop_watch')).length, 1);
    } finally {
      await close();
    }
  });

  test('a refused watch start is an error toast and stays off', async () => {
    const { page, close } = await scripted({
      storage: { watchDir: '/gone' },
      answers: { start_watch: { error: 'Watch folder no longer exists.' } },
    });
    try {
      await page.click('#settings-button');
      await page.click('#watch-toggle');
      assert.equal(await lastToast(page), 'Watch folder no longer exists.');
      assert.equal(await page.textContent('#watch-toggle'), 'Start watching');
    } finally {
      await close();
    }
  });

  test('the output field mirrors the Output button: the loaded job\'s folder, else the next project\'s', async () => {
    const session = await openPage(browser, { mode: 'units', storage: { outputDir: '' } });
    try {
      const { page } = session;
      await loadUnits(page, ['pageState', 'startupChain', 'ensureMomentRow', 'setPageState', 'resetPageForJob']);
      await page.evaluate(() => globalThis.__vl.startupChain);
      const shown = () => page.evaluate(() => [document.getElementById('output-menu-button').textContent,
        document.getElementById('settings-dialog').open ? document.getElementById('output-dir-input').value : null]);
      // A plain drop's job: its folder beside the footage, the settings' output folder still empty.
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.ensureMomentRow('/shoot/a.mov', 'A', { duration: 4 });
        v.setPageState({ outputDir: '/shoot/Velloran Output' });
      });
      await page.click('#settings-button');
      const loaded = await shown();
      await page.evaluate(() => document.getElementById('settings-dialog').close());
      await page.evaluate(() => globalThis.__vl.resetPageForJob(''));
      await page.click('#settings-button');
      const none = await shown();
      assert.deepEqual([loaded, none], [['Output:Velloran Output', '/shoot/Velloran Output'], ['Output:Next to footage', '']]);
      assert.equal(await page.getAttribute('#output-dir-input', 'placeholder'), 'Next to footage');
    } finally {
      await session.close();
    }
  });

  test('"Default" keeps a loaded project\'s folder and clears it otherwise', async () => {
    const session = await openPage(browser, { mode: 'units', storage: { outputDir: '/projects/Job' } });
    try {
      const { page } = session;
      await loadUnits(page, ['pageState', 'startupChain']);
      await page.evaluate(() => globalThis.__vl.startupChain);
      await page.evaluate(() => {
        const state = globalThis.__vl.pageState;
        state.outputDir = '/projects/Job';
        state.rows.clear();
        state.projectNameExplicit = true;
        state.loadedSessionPath = '/projects/Job/data/session.json';
      });
      await page.click('#settings-button');
      await page.click('#clear-output');
      assert.equal(await toastText(page),
        'This project keeps its output folder. Use Change… in the Project pop-up for the guarded move choices.');
      assert.equal(await page.inputValue('#output-dir-input'), '/projects/Job');

      await page.evaluate(() => { globalThis.__vl.pageState.projectNameExplicit = false; });
      await page.click('#clear-output');
      assert.equal(await page.inputValue('#output-dir-input'), '');
      assert.equal((await stored(page)).outputDir, '');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.loadedSessionPath), '');
    } finally {
      await session.close();
    }
  });
});
