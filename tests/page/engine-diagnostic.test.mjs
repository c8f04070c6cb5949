// The "Why this engine count?" popover on a page with engine-diagnostic anchors, and the engine
// capacity as the real core answers it.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const PANEL_STATUS = { enabled: true, running: false, port: null, discoveryFile: null, outputDir: '/p', connected: false, error: null };
const DIAGNOSTIC = {
  lastChange: 'Reduced 4 → 3 at 10:00: memory pressure warning; swap flat; CPU idle 40 %.',
  processes: [
    { name: 'Velloran', gigabytes: 2.5 },
    { name: 'Google Chrome Helper (Renderer)', gigabytes: 1.2 },
    { name: 'google chrome', gigabytes: 0.9 },
    { name: '<b>x</b>', gigabytes: 0.1 },
  ],
};

// Anchors as the run panel will carry them: [id, left, top] in a fixed layout, 80 × 20 px; a
// negative left or top counts from the window's right or bottom edge.
function addAnchors(anchors) {
  return (page) => page.evaluate((list) => {
    for (const [id, left, top] of list) {
      const button = document.createElement('button');
      button.id = id;
      button.dataset.engineDiagnosticAnchor = '';
      button.textContent = 'Engines';
      const x = left < 0 ? window.innerWidth + left : left;
      const y = top < 0 ? window.innerHeight + top : top;
      button.style.cssText = `position:fixed;left:${x}px;top:${y}px;width:80px;height:20px;z-index:50`;
      document.body.appendChild(button);
    }
  }, anchors);
}

async function scripted(extra = {}, anchors = [['anchor', 5, 100]]) {
  const session = await openPage(browser, {
    mode: 'scripted',
    answers: { engine_capacity: CAPACITY, ui_overrides: [], configure_panel_service: PANEL_STATUS,
      panel_service_status: PANEL_STATUS, engine_diagnostic: DIAGNOSTIC, ...extra },
    beforeInject: addAnchors(anchors),
  });
  await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
  return session;
}

const popoverState = (page) => page.evaluate(() => {
  const popover = document.getElementById('engine-diagnostic-popover');
  const rect = popover.getBoundingClientRect();
  const texts = (selector) => [...popover.querySelectorAll(selector)].map((n) => n.textContent);
  return {
    open: !popover.classList.contains('hidden'),
    left: rect.left, top: rect.top, right: rect.right, bottom: rect.bottom, width: rect.width,
    title: texts('h3')[0] ?? null,
    change: texts('.engine-diagnostic-change')[0] ?? null,
    headings: [...popover.querySelectorAll('h4')].map((n) => [n.textContent, getComputedStyle(n).textTransform]),
    processes: texts('.engine-diagnostic-processes li'),
    empty: texts('.engine-diagnostic-empty')[0] ?? null,
    advice: texts('.engine-diagnostic-advice li'),
    markup: popover.querySelectorAll('b').length,
    // The test's own anchors (buttons); the run panel's engine line and tile are anchors too.
    expanded: [...document.querySelectorAll('button[data-engine-diagnostic-anchor]')].map((a) => a.getAttribute('aria-expanded')),
  };
});

const waitForAnswer = (page) => page.waitForFunction(() =>
  document.querySelector('#engine-diagnostic-popover .engine-diagnostic-change') !== null);

describe('engine diagnostic popover', () => {
  test('opens on pointer entry below the anchor with the answer, closes on leaving', async () => {
    const { page, problems, close } = await scripted({}, [['anchor', 5, 100], ['second', 300, 100]]);
    try {
      assert.deepEqual((await popoverState(page)).expanded, ['false', 'false']);
      await page.hover('#anchor');
      await waitForAnswer(page);
      const state = await popoverState(page);
      assert.equal(state.open, true);
      assert.equal(state.left, 12);  // the anchor's left edge, kept 12 px inside the window
      assert.equal(state.top, 127);  // 7 px below the anchor
      assert.ok(state.width <= 360);
      assert.equal(state.title, 'Why this engine count?');
      assert.equal(state.change, DIAGNOSTIC.lastChange);
      assert.deepEqual(state.headings, [['Using memory now', 'uppercase'], ['What you can do', 'uppercase']]);
      assert.deepEqual(state.processes, ['Velloran · 2.5 GB', 'Google Chrome Helper (Renderer) · 1.2 GB',
        'google chrome · 0.9 GB', '<b>x</b> · 0.1 GB']);
      assert.equal(state.markup, 0);
      assert.deepEqual(state.advice, ['Quit Chrome or close heavy tabs to free ~2 GB', 'Pin engines at 4',
        'Turn on Turbo for faster analysis']);
      assert.deepEqual(state.expanded, ['true', 'true']);

      await page.mouse.move(700, 600);
      await page.waitForFunction(() => document.getElementById('engine-diagnostic-popover').classList.contains('hidden'));
      assert.deepEqual((await popoverState(page)).expanded, ['false', 'false']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('kept inside the window at the right and bottom edges', async () => {
    const { page, close } = await scripted({}, []);
    try {
      // The compact batch mode sizes the window after start-up, in passes that follow the
      // content, so the anchor is placed at the corner of the window as it is once every resize
      // asked for so far has been answered; should a later pass still change the window, the
      // corner has moved and the popover is opened again at the new corner.
      const sizesSettled = () => page.waitForFunction(() => {
        const sizing = window.__vlCalls.filter((c) => c.cmd === 'plugin:window|set_size');
        return sizing.length > 0 && sizing.every((c) => c.settled);
      });
      const windowSize = () => page.evaluate(() => [window.innerWidth, window.innerHeight]);
      let placed = null;
      for (let attempt = 0; attempt < 5 && !placed; attempt += 1) {
        await sizesSettled();
        const before = await windowSize();
        await addAnchors([['corner', -90, -30]])(page);
        await page.focus('#corner');
        await waitForAnswer(page);
        const state = await popoverState(page);
        const after = await windowSize();
        if (before[0] === after[0] && before[1] === after[1]) {
          placed = { state, size: after };
        } else {
          await page.evaluate(() => { document.getElementById('corner').blur(); document.getElementById('corner').remove(); });
        }
      }
      assert.ok(placed, 'the window kept changing size');
      assert.equal(Math.round(placed.state.right), placed.size[0] - 12);
      assert.equal(Math.round(placed.state.bottom), placed.size[1] - 12);
    } finally {
      await close();
    }
  });

  test('focus opens, losing focus closes, a click toggles; errors and empty lists have their texts', async () => {
    const { page, close } = await scripted({ engine_diagnostic: { error: 'The process list is busy.' } });
    try {
      await page.focus('#anchor');
      await waitForAnswer(page);
      let state = await popoverState(page);
      assert.equal(state.change, 'The process list is busy.');
      assert.equal(state.empty, 'Memory use is unavailable.');
      assert.deepEqual(state.processes, []);
      assert.deepEqual(state.advice, ['Pin engines at 4', 'Turn on Turbo for faster analysis']);

      await page.evaluate(() => document.getElementById('anchor').blur());
      assert.equal((await popoverState(page)).open, false);

      await page.evaluate(() => document.getElementById('anchor').click());
      assert.equal((await popoverState(page)).open, true);
      await page.evaluate(() => document.getElementById('anchor').click());
      assert.equal((await popoverState(page)).open, false);
    } finally {
      await close();
    }
  });

  test('an answer that arrives after closing is dropped', async () => {
    const { page, close } = await scripted();
    try {
      await page.evaluate(() => {
        const bridge = window.__VL_BRIDGE__;
        const original = bridge.invoke;
        window.__pending = [];
        bridge.invoke = (cmd, args) => (cmd === 'engine_diagnostic'
          ? new Promise((resolve) => window.__pending.push(resolve))
          : original(cmd, args));
      });
      const anchorClick = () => page.evaluate(() => document.getElementById('anchor').click());
      const answer = (i, lastChange) => page.evaluate(([index, text]) => {
        window.__pending[index]({ lastChange: text, processes: [] });
        return new Promise((resolve) => setTimeout(resolve, 50));  // let the page take the answer
      }, [i, lastChange]);
      await anchorClick();  // open: request 0
      await anchorClick();  // close
      await anchorClick();  // open again: request 1
      await answer(0, 'late');
      let state = await popoverState(page);
      assert.equal(state.open, true);
      assert.equal(state.change, null);
      await answer(1, '');
      await page.waitForFunction(() => document.querySelector('#engine-diagnostic-popover .engine-diagnostic-change')
        ?.textContent === 'No engine changes this run.');

      await anchorClick();  // close
      await anchorClick();  // open: request 2
      await anchorClick();  // close
      await answer(2, 'late');
      state = await popoverState(page);
      assert.equal(state.open, false);
      assert.notEqual(state.change, 'late');
    } finally {
      await close();
    }
  });

  test('the pin offered is the ceiling the engine line shows, in a manual count and in Auto', async () => {
    const session = await openPage(browser, {
      mode: 'scripted',
      answers: { engine_capacity: CAPACITY, ui_overrides: [], configure_panel_service: PANEL_STATUS,
        panel_service_status: PANEL_STATUS, engine_diagnostic: DIAGNOSTIC },
      storage: { settingsVersion: 12, workers: 3, workerCeiling: 7, provenance: { workers: 'user', workerCeiling: 'user' } },
      beforeInject: addAnchors([['anchor', 5, 100]]),
    });
    const { page, close } = session;
    try {
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      const seen = [];
      // Idle with a manual count of 3 (Auto's stored ceiling is 7); then engine-count reports of a batch.
      const states = [null, { mode: 'manual', running: 4, target: 3, ceiling: 7 }, { mode: 'auto', running: 2, target: 3, ceiling: 5 }];
      for (const payload of states) {
        if (payload) {
          await page.evaluate((p) => {
            window.__VL_BRIDGE__.__dispatch('batch-state', { phase: 'running' });
            window.__VL_BRIDGE__.__dispatch('engine-count', p);
          }, payload);
        }
        await page.hover('#anchor');
        await waitForAnswer(page);
        const { advice } = await popoverState(page);
        seen.push([await page.textContent('#engine-line'), advice.find((a) => a.startsWith('Pin engines at'))]);
        await page.mouse.move(700, 600);
        await page.waitForFunction(() => document.getElementById('engine-diagnostic-popover').classList.contains('hidden'));
      }
      assert.deepEqual(seen, [
        ['Engines 0 / 3 · Manual · target 3', 'Pin engines at 3'],
        ['Engines 4 / 4 · Manual · target 3', 'Pin engines at 4'],
        ['Engines 2 / 5 · Auto · target 3', 'Pin engines at 5'],
      ]);
    } finally {
      await close();
    }
  });

  test('in preview mode it shows no changes and no processes', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', beforeInject: addAnchors([['anchor', 5, 100]]) });
    try {
      await page.waitForFunction(() => document.documentElement.getAttribute('data-velloran-ready') !== null);
      await page.hover('#anchor');
      await waitForAnswer(page);
      const state = await popoverState(page);
      assert.equal(state.change, 'No engine changes this run.');
      assert.equal(state.empty, 'Memory use is unavailable.');
      assert.deepEqual(state.advice, ['Pin engines at 1', 'Turn on Turbo for faster analysis']);
    } finally {
      await close();
    }
  });
});

describe('engine capacity from the core', () => {
  test('bounds the Engines setting with the capacity the core reports', async () => {
    const { page, driver, console, close } = await openPage(browser, { mode: 'driver' });
    try {
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      const capacity = await driver.request('cmd', 'engine_capacity', {});
      assert.equal(capacity.ok, true);
      const { defaultCeiling, maxCeiling } = capacity.value;
      assert.equal(await page.textContent('#workers-auto-option'), `Auto (up to ${defaultCeiling})`);
      assert.equal(await page.getAttribute('#worker-ceiling-input', 'max'), String(maxCeiling));
      assert.equal(console.some((m) => m.text.startsWith('Velloran engine capacity unavailable')), false);
    } finally {
      await close();
    }
  });
});
