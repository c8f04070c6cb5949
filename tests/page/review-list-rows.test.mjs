// The review list's row-level redraws in Chromium: a batch event redraws the rows of its clip
// alone (every other row keeps its element and no whole redraw runs), the list then reads
// exactly as a whole redraw draws it, and a change that moves, hides or adds a row redraws the
// whole list.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launchBrowser } from './harness.mjs';
import { reviewUnits } from './review-units.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NAMES = ['pageState', 'pageSettings', 'renderReviewList', 'flushReviewRows'];
const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
const moment = (file, label, fields = {}) => ({
  file, moment: label, clip: file.split('/').pop(), in: 1, out: 4, srcFps: 25, width: 1920, height: 1080,
  srcDuration: 10, keepSrc: 3, outDur: 3, score: 0.8, confident: true, flag: 'ok', dest: '', ...fields,
});
const FILES = ['/f/Day1/a.mov', '/f/Day1/b.mov', '/f/Day2/c.mov', '/f/Day2/d.mov'];

// The list's markup and its elements, then the markup a whole redraw gives.
async function drawn(page) {
  return page.evaluate(() => {
    const list = document.getElementById('queue-list');
    return { html: list.innerHTML, caption: document.getElementById('queue-caption').textContent };
  });
}

test('a batch event redraws its rows alone, and the list reads as a whole redraw draws it', async () => {
  const { page, close } = await reviewUnits(browser, NAMES, {}, { clock: true });
  try {
    for (const file of FILES) {
      await dispatch(page, 'engine-event', moment(file, 'A'));
      await dispatch(page, 'engine-event', moment(file, 'B', { in: 5, out: 8 }));
    }
    await page.evaluate(() => globalThis.__vl.renderReviewList());
    await page.evaluate(() => {
      window.__before = new Map([...document.querySelectorAll('#queue-list article.queue-row')].map((el) => [el.dataset.key, el]));
      window.__redraws = globalThis.__vl.pageState.listRedraws;
    });

    // Cases: [event, what it must change in the row's text]
    const cases = [
      [['engine-event', { file: FILES[1], moment: 'A', stage: 'stabilized', skipped: true }], null],
      [['engine-event', { file: FILES[1], moment: 'B', error: 'Encoder failed.' }], /error/],
      [['prepared-preview-error', { file: FILES[1], kind: 'source', sourcePath: FILES[1], error: 'No proxy.' }], /preview error · No proxy\./],
    ];
    for (const [[name, payload], text] of cases) {
      await dispatch(page, name, payload);
      await page.clock.runFor(50);
      await page.evaluate(() => globalThis.__vl.flushReviewRows());
      const result = await page.evaluate((file) => {
        const now = [...document.querySelectorAll('#queue-list article.queue-row')];
        return {
          kept: now.filter((el) => !el.dataset.key.startsWith(`${file}::`)).every((el) => window.__before.get(el.dataset.key) === el),
          texts: now.filter((el) => el.dataset.key.startsWith(`${file}::`)).map((el) => el.textContent),
          whole: globalThis.__vl.pageState.listRedraws - window.__redraws,
        };
      }, FILES[1]);
      assert.equal(result.kept, true, `${name}: other rows keep their elements`);
      assert.equal(result.whole, 0, `${name}: no whole redraw`);
      assert.equal(result.texts.length, 2);
      if (text) assert.ok(result.texts.some((t) => text.test(t)), `${name}: ${result.texts.join(' | ')}`);
      const rows = await drawn(page);
      await page.evaluate(() => globalThis.__vl.renderReviewList());
      assert.deepEqual(await drawn(page), rows, `${name}: the same list as a whole redraw`);
      await page.evaluate(() => { window.__redraws = globalThis.__vl.pageState.listRedraws; });
    }

    // A row that hide low takes out, and a new row: the whole list is redrawn.
    await page.evaluate(() => { globalThis.__vl.pageSettings.hideLow = true; globalThis.__vl.renderReviewList(); });
    const before = await page.evaluate(() => globalThis.__vl.pageState.listRedraws);
    await dispatch(page, 'engine-event', moment(FILES[2], 'A', { confident: false, flag: 'low' }));
    await page.clock.runFor(50);
    await page.evaluate(() => globalThis.__vl.flushReviewRows());
    let keys = await page.$$eval('#queue-list article.queue-row', (els) => els.map((el) => el.dataset.key));
    assert.equal(keys.includes(`${FILES[2]}::A`), false, 'the low row left the list');
    await dispatch(page, 'engine-event', moment('/f/Day3/e.mov', 'A'));
    await page.clock.runFor(50);
    keys = await page.$$eval('#queue-list article.queue-row', (els) => els.map((el) => el.dataset.key));
    assert.equal(keys.includes('/f/Day3/e.mov::A'), true, 'the new row is drawn');
    assert.ok(await page.evaluate(() => globalThis.__vl.pageState.listRedraws) >= before + 2);
    const rows = await drawn(page);
    await page.evaluate(() => globalThis.__vl.renderReviewList());
    assert.deepEqual(await drawn(page), rows);
  } finally {
    await close();
  }
});

test('the inspector follows the selected moment\'s events and keeps it through other clips\' events', async () => {
  const { page, close } = await reviewUnits(browser, [...NAMES, 'selectMoment'], {}, { clock: true });
  try {
    for (const file of FILES) await dispatch(page, 'engine-event', moment(file, 'A'));
    await page.evaluate((file) => globalThis.__vl.selectMoment(`${file}::A`), FILES[0]);
    const inspector = () => page.evaluate(() => ['preview-name', 'preview-range', 'inspector-range', 'inspector-score']
      .map((id) => document.getElementById(id).textContent));
    const shown = await inspector();
    assert.match(shown[0], /^a\.mov \(A\)$/);

    // Cases: [event, whether the inspector must show something new]
    const cases = [
      [{ ...moment(FILES[1], 'A', { in: 2, out: 6, score: 0.3 }) }, false],
      [{ file: FILES[2], moment: 'A', stage: 'stabilized', skipped: true }, false],
      [{ ...moment(FILES[0], 'A', { in: 2.5, out: 7, score: 0.41 }) }, true],
      [{ file: FILES[3], moment: 'A', error: 'Encoder failed.' }, false],
    ];
    let before = shown;
    for (const [payload, changes] of cases) {
      await dispatch(page, 'engine-event', payload);
      const now = await inspector();
      if (changes) {
        assert.notDeepEqual(now, before, `${payload.file}: the selected moment's change shows`);
        assert.match(now[2], /00:02\.50.*00:07\.00|0:02\.5.*0:07/);
        assert.match(now[3], /score 0\.41/);
      } else {
        assert.deepEqual(now, before, `${payload.file}: another clip's event leaves the inspector as it was`);
      }
      before = now;
    }
  } finally {
    await close();
  }
});
