// The style sheet's hooks, measured on the real skeleton in Chromium.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const styleOf = (page, selector, props) => page.evaluate(([sel, list]) => {
  const cs = getComputedStyle(document.querySelector(sel));
  return Object.fromEntries(list.map((p) => [p, cs.getPropertyValue(p).trim()]));
}, [selector, props]);

describe('appearance layers', () => {
  test('native is the default and removing the attribute switches to classic without reload', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'preview' });
    try {
      const looks = {
        native: { '--bg': '#1a1a1a', '--text': '#d4d4d4', '--line': '#262626', '--orange': '#f0f0f0',
          '--teal': '#9c9c9c', '--red': '#e8806e', '--green': '#5f9e72', '--panel-top': '#1a1a1a' },
        classic: { '--bg': '#0d0d11', '--text': '#f7f6f8', '--line': '#ffffff17', '--orange': '#f9a825',
          '--teal': '#4cc8d0', '--red': '#ff4d56', '--green': '#43d16f', '--panel-top': '#ffffff0f' },
      };
      const check = async (look, panelRadius, rows, fontSize) => {
        const vars = await page.evaluate((names) => {
          const cs = getComputedStyle(document.documentElement);
          // Resolve var() chains to the final colour through a probe element.
          const probe = document.createElement('div');
          document.body.append(probe);
          const out = {};
          for (const n of names) {
            probe.style.color = `var(${n})`;
            out[n] = getComputedStyle(probe).color;
          }
          probe.remove();
          return { out, font: cs.fontSize };
        }, Object.keys(looks[look]));
        const expected = await page.evaluate((colors) => {
          const probe = document.createElement('div');
          document.body.append(probe);
          const out = {};
          for (const [n, c] of Object.entries(colors)) {
            probe.style.color = c;
            out[n] = getComputedStyle(probe).color;
          }
          probe.remove();
          return out;
        }, looks[look]);
        assert.deepEqual(vars.out, expected, look);
        assert.equal(vars.font, fontSize);
        assert.deepEqual(await styleOf(page, '.quality-panel', ['border-top-left-radius']),
          { 'border-top-left-radius': panelRadius });
        assert.equal((await styleOf(page, '#app-shell', ['grid-template-rows']))['grid-template-rows'].split(' ')[0], rows);
      };
      assert.equal(await page.getAttribute('html', 'data-appearance'), 'native');
      await check('native', '0px', '40px', '12.5px');
      assert.equal((await styleOf(page, '.brand-mark', ['display'])).display, 'flex');
      assert.equal((await styleOf(page, '.brand-name', ['display'])).display, 'none');
      await page.evaluate(() => document.documentElement.removeAttribute('data-appearance'));
      await check('classic', '12px', '82px', '13px');
      assert.equal((await styleOf(page, '.brand-mark', ['display'])).display, 'none');
      await page.evaluate(() => document.documentElement.setAttribute('data-appearance', 'native'));
      await check('native', '0px', '40px', '12.5px');
      // The brand font is served and used by the brand mark only.
      await page.evaluate(() => document.fonts.ready);
      assert.equal(await page.evaluate(() => document.fonts.check('700 13px "VL Archivo"')), true);
      assert.match((await styleOf(page, '.brand-mark', ['font-family'])) ['font-family'], /^"VL Archivo"/);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('state hooks: hidden, batch mode, blind marking, turbo, hint-armed, startup error', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', storage: { viewMode: 'full' } });
    try {
      // Every element that starts hidden is hidden, whatever display its own rules give it.
      for (const id of ['toast', 'hint-bubble', 'drop-overlay', 'file-menu-popover', 'pause-button', 'stop-button',
        'ladybug-button', 'engine-diagnostic-popover', 'ramps-popover', 'custom-preset-controls']) {
        assert.equal(await page.isVisible(`#${id}`), false, id);
      }
      await page.evaluate(() => {
        const style = document.createElement('style');
        style.textContent = 'html body #app-shell .workspace .right-column .top-summary .drop-status#drop-status { display: grid; }';
        document.head.append(style);
        document.getElementById('drop-status').classList.add('hidden');
      });
      assert.equal((await styleOf(page, '#drop-status', ['display'])).display, 'none');
      await page.evaluate(() => document.getElementById('drop-status').classList.remove('hidden'));
      assert.equal((await styleOf(page, '#drop-status', ['display'])).display, 'grid');

      const hiddenInBatch = ['.preview-panel', '.quality-panel', '.inspector-panel', '.queue-panel', '#search-input'];
      for (const sel of hiddenInBatch) assert.equal(await page.isVisible(sel), true, sel);
      await page.evaluate(() => document.body.classList.add('batch-mode'));
      for (const sel of hiddenInBatch) assert.equal(await page.isVisible(sel), false, sel);
      for (const sel of ['.top-summary', '.render-panel', '.preset-row']) assert.equal(await page.isVisible(sel), true, sel);
      const tops = await page.evaluate(() => ['.right-column', '.left-column']
        .map((s) => document.querySelector(s).getBoundingClientRect().top));
      assert.ok(tops[0] < tops[1], `right column first: ${tops}`);
      assert.equal((await styleOf(page, '.app-header', ['flex-wrap']))['flex-wrap'], 'wrap');

      assert.equal((await styleOf(page, '#global-in-ghost', ['visibility'])).visibility, 'visible');
      await page.evaluate(() => document.body.classList.add('blind-marking'));
      for (const id of ['global-in-ghost', 'global-out-ghost', 'in-handle', 'out-handle']) {
        assert.equal((await styleOf(page, `#${id}`, ['visibility'])).visibility, 'hidden', id);
      }

      const pressed = 'rgb(222, 222, 222)';
      assert.notEqual((await styleOf(page, '#turbo-button', ['background-color']))['background-color'], pressed);
      await page.evaluate(() => document.getElementById('turbo-button').setAttribute('aria-pressed', 'true'));
      assert.equal((await styleOf(page, '#turbo-button', ['background-color']))['background-color'], pressed);
      await page.evaluate(() => document.getElementById('hint-toggle').classList.add('hint-armed'));
      assert.equal((await styleOf(page, '#hint-toggle', ['background-color']))['background-color'], pressed);

      const before = (await styleOf(page, '#app-version', ['background-color']))['background-color'];
      await page.evaluate(() => document.getElementById('app-version').classList.add('startup-error'));
      const after = (await styleOf(page, '#app-version', ['background-color']))['background-color'];
      assert.notEqual(after, before);
      assert.equal(after, 'rgb(255, 77, 86)');
    } finally {
      await close();
    }
  });

  test('an indeterminate row bar moves, and stands still at 60% when motion is reduced', async () => {
    const addBar = (page) => page.evaluate(() => {
      const row = document.createElement('div');
      row.className = 'row-progress indeterminate';
      row.style.width = '200px';
      row.innerHTML = '<div class="row-progress-bar"></div>';
      document.getElementById('queue-list').append(row);
      const cs = getComputedStyle(row.firstChild);
      return { name: cs.animationName, duration: cs.animationDuration, width: cs.width, opacity: cs.opacity };
    });
    for (const [motion, want] of [
      ['no-preference', { name: 'vlIndeterminate', duration: '1.1s', width: '70px', opacity: '1' }],
      ['reduce', { name: 'none', duration: '1.1s', width: '200px', opacity: '0.6' }],
    ]) {
      const { page, close } = await openPage(browser, { mode: 'preview', reducedMotion: motion, storage: { viewMode: 'full' } });
      try {
        const got = await addBar(page);
        assert.equal(got.name, want.name, motion);
        assert.equal(got.width, want.width, motion);
        assert.equal(got.opacity, want.opacity, motion);
      } finally {
        await close();
      }
    }
  });

  test('narrow windows narrow the columns', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview', viewport: { width: 1200, height: 760 }, storage: { viewMode: 'full' } });
    try {
      const left = await page.evaluate(() => document.querySelector('.left-column').getBoundingClientRect().width);
      assert.ok(left >= 360 && left <= 390, `left column ${left}`);
    } finally {
      await close();
    }
  });
});
