// The toast queue and the guided-hint bubble, on Playwright's fake clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function unitsPage(options = {}) {
  const session = await openPage(browser, { mode: 'units', clock: true, ...options });
  await loadUnits(session.page, ['showToast', 'pageSettings', 'refreshToasts', 'leaveJobToasts', 'toastEpoch']);
  return session;
}

// Clicks through the DOM: Playwright's own click waits for actionability checks that do not
// settle once the fake clock has been run forward.
async function clickAt(page, selector) {
  await page.$eval(selector, (el) => el.click());
}

const toastState = (page) => page.evaluate(() => {
  const toast = document.getElementById('toast');
  return {
    visible: !toast.classList.contains('hidden'),
    text: toast.querySelector('.toast-message')?.textContent ?? null,
    buttons: [...toast.querySelectorAll('button')].map((b) => b.textContent),
    border: toast.style.borderColor,
  };
});

describe('toast', () => {
  test('a second plain toast replaces the first and runs its own timer', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.evaluate(() => globalThis.__vl.showToast('First'));
      await page.clock.runFor(3000);
      await page.evaluate(() => globalThis.__vl.showToast('Second <b>bold</b>', true));
      let shown = await toastState(page);
      assert.deepEqual(shown, { visible: true, text: 'Second <b>bold</b>', buttons: [], border: 'rgba(255, 77, 86, 0.5)' });
      assert.equal(await page.locator('#toast b').count(), 0, 'text is never markup');
      // The first toast's 4.2 s would end at 4.2 s; the second must still show then.
      await page.clock.runFor(1500);
      assert.equal((await toastState(page)).visible, true);
      await page.clock.runFor(2600);
      assert.equal((await toastState(page)).visible, true, 'the second runs its own 4.2 s');
      await page.clock.runFor(200);
      shown = await toastState(page);
      assert.equal(shown.visible, false);
    } finally {
      await close();
    }
  });

  test('action toasts stay 12 s and their button runs the action and hides', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.evaluate(() => globalThis.__vl.showToast('Saved', false, {
        label: 'Undo', onClick: () => { window.__clicked = (window.__clicked || 0) + 1; },
        secondary: { label: 'Open', onClick: () => { window.__opened = true; } },
      }));
      let shown = await toastState(page);
      assert.deepEqual(shown.buttons, ['Undo', 'Open']);
      assert.equal(shown.border, 'rgba(249, 168, 36, 0.45)');
      await page.clock.runFor(11900);
      assert.equal((await toastState(page)).visible, true);
      await clickAt(page, '#toast button:text("Undo")');
      assert.equal(await page.evaluate(() => window.__clicked), 1);
      assert.equal((await toastState(page)).visible, false);
      await page.evaluate(() => globalThis.__vl.showToast('Again', false, { label: 'Undo', onClick: () => {} }));
      await page.clock.runFor(12001);
      shown = await toastState(page);
      assert.equal(shown.visible, false);
    } finally {
      await close();
    }
  });

  test('toasts wait behind a proxy notice until it is dismissed or times out', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.evaluate(() => {
        const { showToast } = globalThis.__vl;
        showToast('Camera RAW needs proxies', false, { label: 'How', onClick: () => {}, proxyNotice: true });
        showToast('Queued one');
        showToast('Queued two', true);
      });
      let shown = await toastState(page);
      assert.equal(shown.text, 'Camera RAW needs proxies');
      assert.deepEqual(shown.buttons, ['How', 'Dismiss']);
      await page.clock.runFor(14900);
      assert.equal((await toastState(page)).text, 'Camera RAW needs proxies');
      await page.clock.runFor(200);
      shown = await toastState(page);
      // The notice times out after 15 s; then the held toasts come in the order they were raised.
      assert.deepEqual([shown.visible, shown.text], [true, 'Queued one'], 'the notice times out after 15 s, then the queue moves');
      await page.clock.runFor(4300);
      shown = await toastState(page);
      assert.deepEqual([shown.visible, shown.text], [true, 'Queued two']);
      assert.equal(shown.border, 'rgba(255, 77, 86, 0.5)');
      // A plain toast does not hold the queue: the next one replaces it at once.
      await page.evaluate(() => globalThis.__vl.showToast('Replacing'));
      assert.equal((await toastState(page)).text, 'Replacing');
      await page.clock.runFor(4300);
      assert.equal((await toastState(page)).visible, false);

      await page.evaluate(() => {
        globalThis.__vl.showToast('Another notice', false, { proxyNotice: true });
        globalThis.__vl.showToast('After dismiss');
      });
      assert.equal((await toastState(page)).text, 'Another notice');
      await clickAt(page, '#toast button:text("Dismiss")');
      assert.equal((await toastState(page)).text, 'After dismiss');
    } finally {
      await close();
    }
  });

  test('a proxy prompt stays until an action hides it', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.evaluate(() => {
        globalThis.__vl.showToast('Link originals?', false, { label: 'Link', onClick: () => {}, proxyPrompt: true });
        globalThis.__vl.showToast('Behind the prompt');
      });
      await page.clock.runFor(60000);
      assert.equal((await toastState(page)).text, 'Link originals?');
      await page.evaluate(() => globalThis.__vl.showToast('Just now'));
      await clickAt(page, '#toast button:text("Link")');
      // The toast held for a minute gave way to the later plain one, which shows.
      assert.equal((await toastState(page)).text, 'Just now');
    } finally {
      await close();
    }
  });

  test('held plain toasts that a later one would have replaced are dropped; the last one still comes', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.evaluate(() => {
        globalThis.__vl.showToast('Camera RAW needs proxies', false, { proxyNotice: true });
        globalThis.__vl.showToast('No new proxies were found.');
      });
      await page.clock.runFor(5000);
      await page.evaluate(() => {
        globalThis.__vl.showToast('Linked 1 proxy.', false, { label: 'Review', onClick: () => {} });
        globalThis.__vl.showToast('Prepared 3 moments.');
        globalThis.__vl.showToast('A second notice', false, { proxyNotice: true });
        globalThis.__vl.showToast('Check the drive.', true);
      });
      await clickAt(page, '#toast button:text("Dismiss")');
      // The first two were replaced by later plain toasts; the last plain one comes, however long
      // it waited.
      assert.equal((await toastState(page)).text, 'Prepared 3 moments.');
      await page.clock.runFor(4300);
      // The notice and the error behind it always get their turn.
      assert.equal((await toastState(page)).text, 'A second notice');
      await clickAt(page, '#toast button:text("Dismiss")');
      assert.equal((await toastState(page)).text, 'Check the drive.');
      await page.clock.runFor(4300);
      assert.equal((await toastState(page)).visible, false);
    } finally {
      await close();
    }
  });

  test('a toast whose news no longer holds goes, whether it shows or waits', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.evaluate(() => {
        window.__waiting = new Set(['a.braw', 'b.braw']);
        const { showToast } = globalThis.__vl;
        showToast('2 BRAW files need proxies', false, { proxyNotice: true, stillDue: () => window.__waiting.size > 0 });
        showToast('Checking for proxies…', false, { stillDue: () => window.__checking === true });
        showToast('The ARRI file needs proxies', false, { proxyNotice: true, stillDue: () => window.__waiting.has('c.ari') });
        showToast('Found 2 proxies', false, { proxyNotice: true });
      });
      // One file found: the notice still holds.
      await page.evaluate(() => { window.__waiting.delete('a.braw'); globalThis.__vl.refreshToasts(); });
      assert.equal((await toastState(page)).text, '2 BRAW files need proxies');
      // Both found: it goes at once, and the held toasts that no longer hold are dropped.
      await page.evaluate(() => { window.__waiting.delete('b.braw'); globalThis.__vl.refreshToasts(); });
      assert.equal((await toastState(page)).text, 'Found 2 proxies');
      // A toast raised about news that no longer holds never shows.
      await clickAt(page, '#toast button:text("Dismiss")');
      await page.evaluate(() => globalThis.__vl.showToast('Stale', false, { stillDue: () => false }));
      assert.equal((await toastState(page)).visible, false);
    } finally {
      await close();
    }
  });

  test('leaving the job takes its notices, prompts and waiting toasts along', async () => {
    const { page, close } = await unitsPage();
    try {
      const epoch = await page.evaluate(() => {
        const { showToast, toastEpoch } = globalThis.__vl;
        showToast('Where are the originals?', false, { proxyPrompt: true, label: 'Link', onClick: () => {} });
        showToast('Prepared 2 moments.');
        showToast('Check the drive.', true);
        return toastEpoch();
      });
      await page.evaluate(() => globalThis.__vl.leaveJobToasts());
      assert.equal((await toastState(page)).visible, false, 'the prompt went with its job');
      await page.clock.runFor(20000);
      assert.equal((await toastState(page)).visible, false, 'nothing that waited behind it comes');
      // A toast of work begun under the old job is not shown; one of the new job is, at once.
      await page.evaluate((e) => globalThis.__vl.showToast('Old question', false, { proxyPrompt: true, epoch: e }), epoch);
      assert.equal((await toastState(page)).visible, false);
      await page.evaluate(() => globalThis.__vl.showToast('Created Other.'));
      assert.equal((await toastState(page)).text, 'Created Other.');
      // A plain toast showing when the job is left runs out on its own.
      await page.evaluate(() => globalThis.__vl.leaveJobToasts());
      assert.equal((await toastState(page)).text, 'Created Other.');
      await page.clock.runFor(4300);
      assert.equal((await toastState(page)).visible, false);
    } finally {
      await close();
    }
  });
});

// Places a titled probe element at a given spot of the window.
const addProbe = (page, id, style, html, title) => page.evaluate(([i, s, h, t]) => {
  const el = document.createElement('button');
  el.id = i;
  el.setAttribute('style', `position:fixed;z-index:50;${s}`);
  el.innerHTML = h;
  if (t !== null) el.title = t;
  document.body.append(el);
}, [id, style, html, title]);

const bubble = (page) => page.evaluate(() => {
  const el = document.getElementById('hint-bubble');
  const r = el.getBoundingClientRect();
  return {
    visible: !el.classList.contains('hidden'),
    name: el.querySelector('b')?.textContent ?? null,
    text: el.querySelector('span')?.textContent ?? null,
    left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height,
  };
});

describe('guided hints', () => {
  test('arming saves the setting, and a hover of 600 ms shows the bubble above or below', async () => {
    const { page, close } = await unitsPage();
    try {
      await page.click('#hint-toggle');
      assert.equal(await page.textContent('#toast .toast-message'),
        'Guided hints on — hover any control for a moment and it explains itself.');
      assert.equal(await page.getAttribute('#hint-toggle', 'aria-pressed'), 'true');
      assert.equal(await page.evaluate(() => document.getElementById('hint-toggle').classList.contains('hint-armed')), true);
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')).guidedHints), true);

      await addProbe(page, 'probe-low', 'left:600px;top:700px;width:120px;height:30px',
        'Export <b>Timeline</b>', '  Writes the XML <now>.  ');
      await page.hover('#probe-low');
      await page.clock.runFor(590);
      assert.equal((await bubble(page)).visible, false);
      await page.clock.runFor(20);
      let shown = await bubble(page);
      assert.equal(shown.visible, true);
      assert.deepEqual([shown.name, shown.text], ['Timeline', 'Writes the XML <now>.']);
      assert.equal(await page.getAttribute('#probe-low', 'title'), '', 'the system tooltip is suppressed');
      assert.ok(Math.abs(shown.bottom - 692) <= 1, `above with an 8 px gap: ${shown.bottom}`);
      assert.ok(Math.abs((shown.left + shown.right) / 2 - 660) <= 1, 'centred on the control');

      // Leaving hides it and gives the title back.
      await page.mouse.move(5, 895);
      shown = await bubble(page);
      assert.equal(shown.visible, false);
      assert.equal(await page.getAttribute('#probe-low', 'title'), '  Writes the XML <now>.  ');

      // Near the top there is no room above: below, 8 px under; near the right edge: clamped 8 px in.
      await addProbe(page, 'probe-top', 'right:0;top:4px;width:40px;height:20px', 'Go', 'Runs everything now');
      await page.hover('#probe-top');
      await page.clock.runFor(600);
      shown = await bubble(page);
      assert.equal(shown.visible, true);
      assert.equal(shown.name, 'Go');
      assert.ok(Math.abs(shown.top - 32) <= 1, `below: ${shown.top}`);
      assert.ok(Math.abs(shown.right - 1432) <= 1, `clamped: ${shown.right}`);

      // Disarming hides the bubble at once and restores the title.
      await page.evaluate(() => document.getElementById('hint-toggle').click());
      assert.equal((await bubble(page)).visible, false);
      assert.equal(await page.getAttribute('#probe-top', 'title'), 'Runs everything now');
      assert.equal(await page.textContent('#toast .toast-message'), 'Guided hints off.');
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')).guidedHints), false);
    } finally {
      await close();
    }
  });

  test('hint names: bold text, else aria-label, else own text; none while disarmed', async () => {
    const { page, close } = await unitsPage({ storage: { guidedHints: true } });
    try {
      assert.equal(await page.getAttribute('#hint-toggle', 'aria-pressed'), 'true');
      const cases = [
        ['n1', '<i>x</i><strong>Strong name</strong>', null, 'Strong name'],
        ['n2', '<i>icon</i>', 'Labelled control', 'Labelled control'],
        ['n3', 'A plain control whose own text is much longer than forty characters', null,
          'A plain control whose own text is much l'],
        ['n4', '<i>icon</i>', null, null],
      ];
      for (const [id, html, label, want] of cases) {
        await addProbe(page, id, 'left:400px;top:400px;width:200px;height:30px', html, `Explains ${id}`);
        if (label) await page.evaluate(([i, l]) => document.getElementById(i).setAttribute('aria-label', l), [id, label]);
        await page.hover(`#${id}`);
        await page.clock.runFor(600);
        const shown = await bubble(page);
        assert.equal(shown.visible, true, id);
        assert.equal(shown.name, want, id);
        assert.equal(shown.text, `Explains ${id}`, id);
        await page.mouse.move(5, 895);
        await page.evaluate((i) => document.getElementById(i).remove(), id);
      }
      // An element without a title shows nothing.
      await addProbe(page, 'untitled', 'left:400px;top:400px;width:200px;height:30px', 'Nothing', null);
      await page.hover('#untitled');
      await page.clock.runFor(1000);
      assert.equal((await bubble(page)).visible, false);
      await page.evaluate(() => document.getElementById('hint-toggle').click());
      await addProbe(page, 'disarmed', 'left:400px;top:300px;width:200px;height:30px', 'Off', 'Not explained');
      await page.hover('#disarmed');
      await page.clock.runFor(1000);
      assert.equal((await bubble(page)).visible, false);
    } finally {
      await close();
    }
  });
});
