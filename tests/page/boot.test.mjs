// Boot wrapper and start-up chain of the page, in preview and scripted mode.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { readPageContract } from './contract.mjs';
import { APP_VERSION, bootScript, injectBoot, launchBrowser, openPage, pageScript } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const badge = (page) => page.evaluate(() => {
  const el = document.getElementById('app-version');
  return { text: el.textContent, title: el.title, error: el.classList.contains('startup-error') };
});

describe('boot wrapper', () => {
  test('preview boot marks the page ready without a policy violation or page error', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'preview' });
    try {
      assert.equal(await page.getAttribute('html', 'data-velloran-ready'), 'true');
      assert.deepEqual(await badge(page), {
        text: `v${APP_VERSION}`, title: `Velloran v${APP_VERSION} — interface ready`, error: false,
      });
      assert.equal(await page.title(), `Velloran v${APP_VERSION}`);
      assert.equal(await page.evaluate(() => globalThis.__VELLORAN_BOOTED__), true);
      assert.equal(await page.evaluate(() => globalThis.__VELLORAN_NATIVE_PAGE_MS__), 42);
      // Give the asynchronous chain time to finish, then check nothing failed on the way.
      await page.waitForTimeout(400);
      assert.deepEqual(problems, []);
      assert.equal((await badge(page)).error, false);
    } finally {
      await close();
    }
  });

  test('a second evaluation in the same page does nothing', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', nativeMs: 10 });
    try {
      await page.evaluate(() => {
        document.getElementById('app-version').title = 'marker';
        document.documentElement.removeAttribute('data-velloran-ready');
      });
      const result = await injectBoot(page, 99);
      assert.equal(result, undefined);
      assert.equal(await page.evaluate(() => globalThis.__VELLORAN_NATIVE_PAGE_MS__), 99);
      assert.equal((await badge(page)).title, 'marker');
      assert.equal(await page.getAttribute('html', 'data-velloran-ready'), null);
    } finally {
      await close();
    }
  });

  test('reloading injects again and the page starts completely', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', nativeMs: 10 });
    try {
      await page.reload({ waitUntil: 'load' });
      assert.equal(await page.evaluate(() => globalThis.__VELLORAN_BOOTED__), undefined);
      await injectBoot(page, 20);
      assert.equal(await page.getAttribute('html', 'data-velloran-ready'), 'true');
    } finally {
      await close();
    }
  });

  test('a throwing page script marks the badge and keeps the page unready', async () => {
    const { page, console, close } = await openPage(browser, { mode: 'preview', inject: false });
    try {
      const boot = bootScript();
      const script = pageScript();
      const at = boot.indexOf(script);
      assert.ok(at > 0, 'boot.js holds page.js unchanged');
      const broken = `${boot.slice(0, at)}${script}\nthrow new TypeError("boom at start");${boot.slice(at + script.length)}`;
      await injectBoot(page, 5, broken);
      const shown = await badge(page);
      assert.equal(shown.text, `v${APP_VERSION} · startup error`);
      assert.equal(shown.error, true);
      assert.match(shown.title, /TypeError: boom at start/);
      const stored = await page.evaluate(() => globalThis.__VELLORAN_STARTUP_ERROR__);
      assert.equal(stored, shown.title);
      assert.match(stored, /\n\s+at /, 'the stack text is kept');
      assert.equal(await page.getAttribute('html', 'data-velloran-ready'), null);
      assert.ok(console.some((m) => m.type === 'error' && m.text.startsWith('Velloran startup failed')));
    } finally {
      await close();
    }
  });

  test('a thrown value without a stack is stored as its text', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', inject: false });
    try {
      const boot = bootScript();
      const script = pageScript();
      const at = boot.indexOf(script);
      const broken = `${boot.slice(0, at)}throw "plain failure";${boot.slice(at + script.length)}`;
      await injectBoot(page, 5, broken);
      assert.equal(await page.evaluate(() => globalThis.__VELLORAN_STARTUP_ERROR__), 'plain failure');
      assert.equal((await badge(page)).title, 'plain failure');
    } finally {
      await close();
    }
  });
});

// The page's own subscriptions, read from its sources: the shell's event table in its order, then
// the desktop's drag and drop (the contract test checks them against the core's events).
const SUBSCRIPTION_ORDER = readPageContract().listens
  .filter((listen) => listen.where.startsWith('ui/js/shell/events.js:')).map((listen) => listen.name);

describe('start-up chain with the desktop bridge', () => {
  test('subscribes in order, then records four whole-millisecond timings', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'scripted', nativeMs: 1500 });
    try {
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      assert.deepEqual(await page.evaluate(() => window.__vlListened), SUBSCRIPTION_ORDER);
      const calls = await page.evaluate(() => window.__vlCalls);
      const timing = calls.find((c) => c.cmd === 'record_startup_timing').args;
      assert.deepEqual(Object.keys(timing), ['shellMs', 'settingsMs', 'reopenMs', 'firstRowsMs']);
      for (const value of Object.values(timing)) assert.ok(Number.isInteger(value) && value >= 0, `${value}`);
      // Shell and first rows count from the process start, which the native offset places 1.5 s back.
      assert.ok(timing.shellMs >= 1500 && timing.firstRowsMs >= timing.shellMs, JSON.stringify(timing));
      assert.deepEqual(problems, []);
      assert.equal(await page.getAttribute('html', 'data-velloran-ready'), 'true');
    } finally {
      await close();
    }
  });

  test('a failed subscription stops the chain and only marks the badge', async () => {
    const { page, console, close } = await openPage(browser, { mode: 'scripted', failListen: 'trims-ready' });
    try {
      await page.waitForFunction(() => document.getElementById('app-version').classList.contains('startup-error'));
      const shown = await badge(page);
      assert.equal(shown.title, `Velloran v${APP_VERSION} — interface ready`);
      assert.equal(shown.text, `v${APP_VERSION}`);
      const listened = await page.evaluate(() => window.__vlListened);
      assert.equal(listened.at(-1), 'trims-ready');
      await page.waitForTimeout(300);
      const calls = await page.evaluate(() => window.__vlCalls.map((c) => c.cmd));
      assert.ok(!calls.includes('record_startup_timing'));
      assert.ok(console.some((m) => m.type === 'error' && m.text.startsWith('Velloran startup failed')));
    } finally {
      await close();
    }
  });

  test('events reach the shell handlers through __dispatch', async () => {
    // The first watch item starts a batch; the later ones wait behind it.
    const started = { batchId: 1, fileCount: 1, files: [], outputDir: '/o', estimatedOutputBytes: 0 };
    const { page, close } = await openPage(browser, { mode: 'scripted', answers: { start_batch: started } });
    try {
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
      const dispatch = (name, payload) =>
        page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
      await dispatch('vl://drag-drop', { type: 'over', paths: [] });
      assert.equal(await page.isVisible('#drop-overlay'), true);
      assert.equal(await page.evaluate(() => document.getElementById('drop-status').classList.contains('dragging')), true);
      await dispatch('vl://drag-drop', { type: 'leave', paths: [] });
      assert.equal(await page.isVisible('#drop-overlay'), false);
      assert.equal(await page.evaluate(() => document.getElementById('drop-status').classList.contains('dragging')), false);

      await dispatch('watch-ready', [{ path: '/w/a.mp4', ramp: 'easein', pace: 'slow', outputDir: '/o' }]);
      assert.equal(await page.textContent('#toast .toast-message'),
        'Ramps are switched off, so 1 clip from a ramp watch folder is analysed without a ramp. Turn Ramps on to render them.');
      await dispatch('watch-ready', [
        { path: '/w/a.mp4', ramp: 'easein', pace: 'slow', outputDir: '/o' },
        { path: '/w/b.mp4', ramp: '', pace: 'slow', outputDir: '/o' },
        { path: '/w/c.mp4', ramp: 'middle', pace: 'fast', outputDir: '/o' },
      ]);
      assert.equal(await page.textContent('#toast .toast-message'),
        'Ramps are switched off, so 2 clips from a ramp watch folder are analysed without a ramp. Turn Ramps on to render them.');

      await dispatch('trims-ready', { completed: 4, total: 9, results: 12 });
      assert.equal(await page.textContent('#toast .toast-message'),
        'Trims ready — you can start editing (12 moments). Ramps are rendering in the background.');
    } finally {
      await close();
    }
  });
});
