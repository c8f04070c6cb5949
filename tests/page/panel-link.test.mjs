// The Premiere panel link on the page: the service line, the switch and the recover buttons.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const CAPACITY = { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 };
const status = (extra) => ({ enabled: true, running: false, port: null, discoveryFile: null, outputDir: '/p',
  connected: false, error: null, ...extra });

async function scripted(panelStatus, extra = {}) {
  const session = await openPage(browser, {
    mode: 'scripted',
    storage: { settingsVersion: 12, ...(extra.storage || {}) },
    answers: {
      engine_capacity: CAPACITY,
      ui_overrides: [],
      // Wrapped: an answer object with an "error" member would stand for a refusal.
      configure_panel_service: { reply: panelStatus },
      panel_service_status: { reply: panelStatus },
      ...(extra.answers || {}),
    },
    beforeInject: async (page) => {
      await page.evaluate(() => {
        window.__toasts = [];
        const probe = document.createElement('div');
        probe.style.borderColor = 'rgba(255,77,86,.5)';
        window.__errorBorder = probe.style.borderColor;
        const toast = document.getElementById('toast');
        new MutationObserver(() => {
          const text = toast.querySelector('.toast-message')?.textContent;
          const error = toast.style.borderColor === window.__errorBorder;
          if (text && !toast.classList.contains('hidden') && window.__toasts.at(-1)?.text !== text) {
            window.__toasts.push({ text, error });
          }
        }).observe(toast, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
      });
    },
  });
  await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'panel_service_status'));
  return session;
}

const line = (page) => page.evaluate(() => {
  const el = document.getElementById('panel-service-status');
  return { text: el.textContent, error: el.classList.contains('service-error') };
});
const buttons = (page) => page.evaluate(() => {
  const s = document.getElementById('settings-recover-panel');
  const r = document.getElementById('run-recover-panel');
  return { settingsDisabled: s.disabled, settingsTitle: s.title, settingsText: s.textContent,
    runDisabled: r.disabled, runHidden: r.classList.contains('hidden'), runText: r.textContent };
});

describe('panel link', () => {
  test('a running service shows its port and notice; the buttons follow the connection', async () => {
    const { page, problems, close } = await scripted(status({ running: true, port: 51234, notice: 'N', connected: true }));
    try {
      await page.waitForFunction(() => document.getElementById('panel-service-status').textContent.startsWith('On'));
      assert.deepEqual(await line(page), { text: 'On · localhost port 51234 · N', error: false });
      const b = await buttons(page);
      assert.equal(b.settingsDisabled, false);
      assert.equal(b.settingsTitle, 'Ask the connected Premiere panel to reload');
      assert.equal(b.runDisabled, false);
      assert.equal(b.runHidden, false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('without a connected panel the recover buttons cannot be used', async () => {
    const { page, close } = await scripted(status({ running: true, port: 4000 }));
    try {
      await page.waitForFunction(() => document.getElementById('panel-service-status').textContent.startsWith('On'));
      const b = await buttons(page);
      assert.equal(b.settingsDisabled, true);
      assert.equal(b.settingsTitle, 'Open Velloran Link in Premiere first');
      assert.equal(b.runHidden, true);
      assert.equal(b.runDisabled, true);
    } finally {
      await close();
    }
  });

  test('an error replaces the whole line and colours it; a stopped service reads Off and unchecks the box', async () => {
    const failed = await scripted(status({ running: true, port: 1, notice: 'N', error: 'Panel service could not bind: x' }));
    try {
      await failed.page.waitForFunction(() => document.getElementById('panel-service-status').classList.contains('service-error'));
      assert.deepEqual(await line(failed.page), { text: 'Panel service could not bind: x', error: true });
    } finally {
      await failed.close();
    }
    const off = await scripted(status({ enabled: false }), { storage: { panelService: true } });
    try {
      await off.page.waitForFunction(() => document.getElementById('panel-service-status').textContent === 'Off');
      assert.equal(await off.page.evaluate(() => document.getElementById('panel-service-enabled').checked), false);
    } finally {
      await off.close();
    }
  });

  test('a recover that gets no answer shows the error toast and gives the buttons their text back', async () => {
    const { page, close } = await scripted(status({ running: true, port: 4000, connected: true }),
      { answers: { recover_panel: false } });
    try {
      await page.waitForFunction(() => !document.getElementById('run-recover-panel').classList.contains('hidden'));
      await page.click('#run-recover-panel');
      await page.waitForFunction(() => window.__toasts.length > 0);
      const toast = await page.evaluate(() => window.__toasts.at(-1));
      assert.equal(toast.text, 'Panel did not answer — close and reopen it from Window > Extensions');
      assert.equal(toast.error, true);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'recover_panel').length === 1);
      const b = await buttons(page);
      assert.equal(b.settingsText, 'Recover Premiere panel');
      assert.equal(b.runText, 'Recover Premiere panel');
    } finally {
      await close();
    }
  });

  test('a status reading while a recover waits leaves both buttons waiting until the answer', async () => {
    const { page, close } = await scripted(status({ running: true, port: 4000, connected: true }),
      { answers: { recover_panel: { hold: true } } });
    try {
      await page.waitForFunction(() => !document.getElementById('run-recover-panel').classList.contains('hidden'));
      await page.click('#run-recover-panel');
      await page.waitForFunction(() => (window.__vlHeld.recover_panel || []).length === 1);
      // The page reads the panel's status every few seconds: one reading lands during the recover.
      const before = await page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'panel_service_status').length);
      await page.waitForFunction((n) => window.__vlCalls.filter((c) => c.cmd === 'panel_service_status' && c.settled).length > n,
        before, { timeout: 20000 });
      const waiting = await buttons(page);
      assert.deepEqual([waiting.settingsDisabled, waiting.runDisabled, waiting.settingsText, waiting.runText],
        [true, true, 'Reloading panel…', 'Reloading panel…']);
      await page.evaluate(() => window.__vlHeld.recover_panel.shift().resolve(true));
      await page.waitForFunction(() => window.__toasts.some((t) => t.text === 'Panel reloaded'));
      await page.waitForFunction(() => !document.getElementById('run-recover-panel').disabled);
      const after = await buttons(page);
      assert.deepEqual([after.settingsDisabled, after.settingsText, after.runText],
        [false, 'Recover Premiere panel', 'Recover Premiere panel']);
    } finally {
      await close();
    }
  });

  test('a recover answered true says so', async () => {
    const { page, close } = await scripted(status({ running: true, port: 4000, connected: true }),
      { answers: { recover_panel: true } });
    try {
      await page.waitForFunction(() => !document.getElementById('settings-recover-panel').disabled);
      await page.click('#settings-button');
      await page.click('#settings-recover-panel');
      await page.waitForFunction(() => window.__toasts.some((t) => t.text === 'Panel reloaded'));
    } finally {
      await close();
    }
  });

  test('in a browser preview nothing is called and the line follows the setting', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', storage: { settingsVersion: 12, panelService: false } });
    try {
      await page.waitForFunction(() => document.getElementById('panel-service-status').textContent === 'Off');
      const on = await openPage(browser, { mode: 'preview', storage: { settingsVersion: 12 } });
      try {
        assert.equal(await on.page.evaluate(() => document.getElementById('panel-service-status').textContent), 'Starting on localhost…');
      } finally {
        await on.close();
      }
    } finally {
      await close();
    }
  });
});
