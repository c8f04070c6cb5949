// The review list in Chromium: the row model (keys, families, labels, folders, filters), the
// drawn rows, captions, selection, thumbnails and markup safety. Rows come the way the product
// makes them: engine events through the bridge, or the model's own row operation as a session
// restore uses it. Timers run on Playwright's clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './harness.mjs';
import { calls, reviewUnits } from './review-units.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NAMES = ['pageState', 'pageSettings', 'ensureMomentRow', 'momentKey', 'newMomentsOnly', 'visibleMoments',
  'compareMomentLabels', 'inFolder', 'folderGroups', 'folderLabel', 'renderReviewList', 'scheduleReviewListRender',
  'selectMoment', 'stepSelection', 'toggleHideLow', 'keepText', 'restoreSessionRows', 'sessionRowOf'];

async function units(answers = {}, options = {}) {
  return reviewUnits(browser, NAMES, answers, { clock: true, ...options });
}

const dispatch = (page, name, payload) => page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);

// One engine moment result, as the relay hands it to the page.
const moment = (file, label, fields = {}) => ({
  file, moment: label, clip: file.split('/').pop(), in: 1, out: 4, srcFps: 25, width: 1920, height: 1080,
  srcDuration: 10, keepSrc: 3, outDur: 3, score: 0.8, confident: true, flag: 'ok', dest: '', ...fields,
});

async function addMoments(page, events) {
  for (const event of events) await dispatch(page, 'engine-event', event);
  await page.evaluate(() => globalThis.__vl.renderReviewList());
}

const rowClasses = (page) => page.$$eval('#queue-list article.queue-row', (rows) => rows.map((r) => ({ key: r.dataset.key, cls: r.className })));
const caption = (page) => page.textContent('#queue-caption');

describe('row model', () => {
  test('labels, family numbers, placeholder promotion and new moments of a restore', async () => {
    const { page, close } = await units();
    try {
      const order = await page.evaluate(() => {
        const labels = ['AA', 'B', '', 'Z', 'A', 'AB'];
        return labels.sort(globalThis.__vl.compareMomentLabels);
      });
      assert.deepEqual(order, ['', 'A', 'B', 'Z', 'AA', 'AB']);

      const seqs = await page.evaluate(() => {
        const { ensureMomentRow, visibleMoments } = globalThis.__vl;
        ensureMomentRow('/v/other.mp4', 'A', { seq: 3 });
        ensureMomentRow('/v/a.mp4', 'A', { seq: 4 });
        ensureMomentRow('/v/a.mp4', 'B', { seq: 2 });
        const third = ensureMomentRow('/v/a.mp4', 'C', {});
        delete third.seq;
        return visibleMoments().map((r) => `${r.clip}:${r.moment}:${r.seq}`);
      });
      assert.deepEqual(seqs, ['a.mp4:A:2', 'a.mp4:B:2', 'a.mp4:C:2', 'other.mp4:A:3']);

      // A pending placeholder becomes the first moment in place; selection follows the key.
      const promoted = await page.evaluate(() => {
        const { ensureMomentRow, pageState, momentKey } = globalThis.__vl;
        const placeholder = ensureMomentRow('/v/p.mov', '', { relativeDir: '' });
        pageState.selectedKey = placeholder.key;
        pageState.loadedRowKey = placeholder.key;
        const row = ensureMomentRow('/v/p.mov', 'A', { relativeDir: 'Day1' });
        return { same: row === placeholder, key: row.key, selected: pageState.selectedKey, loaded: pageState.loadedRowKey,
          oldGone: !pageState.rows.has(momentKey('/v/p.mov', '')), dir: row.relativeDir,
          second: ensureMomentRow('/v/p.mov', 'B', {}).seq === row.seq };
      });
      assert.deepEqual(promoted, { same: true, key: '/v/p.mov::A', selected: '/v/p.mov::A', loaded: '/v/p.mov::A',
        oldGone: true, dir: 'Day1', second: true });

      const fresh = await page.evaluate(() => {
        const { newMomentsOnly, pageState } = globalThis.__vl;
        return newMomentsOnly(pageState.rows, [{ file: '/v/a.mp4', moment: 'A' }, { file: '/v/a.mp4', moment: 'D' },
          { file: '/v/new.mp4', moment: '' }]).map((r) => `${r.file}::${r.moment}`);
      });
      assert.deepEqual(fresh, ['/v/a.mp4::D', '/v/new.mp4::']);
    } finally {
      await close();
    }
  });

  test('a reopened session comes back through the row operation; a merge adds only new moments', async () => {
    const { page, close } = await units();
    try {
      await addMoments(page, [moment('/v/a.mp4', 'A', { in: 2, out: 5 }), moment('/v/a.mp4', 'B', { in: 6, out: 8 })]);
      const result = await page.evaluate(() => {
        const { pageState, sessionRowOf, restoreSessionRows } = globalThis.__vl;
        // The session as a save writes it, then reopened into an empty list.
        const rows = [...pageState.rows.values()].map((row) => sessionRowOf(row, row.flag));
        pageState.approvedKeys.add('/v/a.mp4::B');
        const session = { rows, approvedKeys: ['/v/a.mp4::B'], editedKeys: ['/v/a.mp4::A', '/v/gone.mp4::A'] };
        restoreSessionRows(session);
        const back = [...pageState.rows.values()].map((r) => [r.key, r.inS, r.outS, r.duration, r.srcFps, r.flag, r.status, r.seq]);
        // A merge keeps what the list holds and adds the new moment only.
        pageState.rows.get('/v/a.mp4::A').inS = 3;
        restoreSessionRows({ rows: [...rows, { ...rows[0], moment: 'C', inS: 9, outS: 9.5 }], approvedKeys: [] }, true);
        return { back, approved: [...pageState.approvedKeys], edited: [...pageState.edited],
          merged: [...pageState.rows.values()].map((r) => [r.key, r.inS, r.seq]) };
      });
      assert.deepEqual(result.back, [['/v/a.mp4::A', 2, 5, 10, 25, 'ok', 'done', 1], ['/v/a.mp4::B', 6, 8, 10, 25, 'ok', 'done', 1]]);
      assert.deepEqual(result.approved, ['/v/a.mp4::B']);
      assert.deepEqual(result.edited, ['/v/a.mp4::A']);
      assert.deepEqual(result.merged, [['/v/a.mp4::A', 3, 1], ['/v/a.mp4::B', 6, 1], ['/v/a.mp4::C', 9, 1]]);
      // Restoring rows asks for no preview warm-up: applying a reopened job does that, once.
      assert.equal((await calls(page, 'prefetch_proxies')).length, 0);
    } finally {
      await close();
    }
  });

  test('folder groups, folder filter and search', async () => {
    const { page, close } = await units();
    try {
      const groups = await page.evaluate(() => {
        const { folderGroups, folderLabel } = globalThis.__vl;
        const show = (dirs) => folderGroups(dirs).map((g) => `${folderLabel(g.dir)}${g.parent ? '*' : ''}=${g.count}`);
        return [
          show(['Day1/CamA', 'Day1/CamA', 'Day1/CamB', 'Day2']),
          show(['Day1/CamA', 'Day1/CamB']),
          show(['Day1/CamA', 'Day2']),
          show(['', 'Day1\\CamA', 'Day1\\CamB', 'Day3']),
        ];
      });
      assert.deepEqual(groups, [
        ['Day1*=3', 'CamA=2', 'CamB=1', 'Day2=1'],
        ['CamA=1', 'CamB=1'],
        ['CamA=1', 'Day2=1'],
        ['ungrouped=1', 'Day1*=2', 'CamA=1', 'CamB=1', 'Day3=1'],
      ]);
      const filter = await page.evaluate(() => {
        const { inFolder } = globalThis.__vl;
        const cases = [['Day1', 'Day1'], ['Day1/CamA', 'Day1'], ['Day1\\CamB', 'Day1'], ['Day10', 'Day1'],
          ['', ''], ['Day1', ''], ['Day10', null], ['', null]];
        return cases.map(([dir, f]) => inFolder(dir, f));
      });
      assert.deepEqual(filter, [true, true, true, false, true, false, true, true]);

      await addMoments(page, [
        moment('/v/CAM_0001.MP4', 'A'), moment('/v/x/b.mp4', 'A', { relativeDir: 'Cameras' }),
        moment('/v/c.mp4', 'A', { relativeDir: 'Day2' }),
      ]);
      const search = async (text) => {
        await page.fill('#search-input', text);
        return page.evaluate(() => globalThis.__vl.visibleMoments().map((r) => r.clip));
      };
      assert.deepEqual(await search('cam'), ['CAM_0001.MP4', 'b.mp4']);
      assert.deepEqual(await search('  DAY2 '), ['c.mp4']);
      assert.deepEqual(await search(''), ['CAM_0001.MP4', 'b.mp4', 'c.mp4']);
    } finally {
      await close();
    }
  });
});

describe('drawn list', () => {
  test('chips in folder order, the parent only where it groups, a click filters and the caption follows', async () => {
    const { page, close } = await units();
    try {
      await addMoments(page, [
        moment('/s/Day1/CamA/a.mp4', 'A', { relativeDir: 'Day1/CamA' }),
        moment('/s/Day1/CamB/b.mp4', 'A', { relativeDir: 'Day1/CamB' }),
        moment('/s/Day2/c.mp4', 'A', { relativeDir: 'Day2' }),
      ]);
      const chips = () => page.$$eval('#folder-chips .folder-chip', (list) => list.map((c) => [c.textContent, c.className, c.title]));
      assert.deepEqual((await chips()).map(([t, c]) => [t, c]), [
        ['Day12', 'folder-chip parent'], ['CamA1', 'folder-chip'], ['CamB1', 'folder-chip'], ['Day21', 'folder-chip']]);
      assert.equal((await chips())[0][2], 'Day1 · 2 moments · click to show this folder and its subfolders');
      assert.equal(await caption(page), '3 moments in the working list');
      await page.click('#folder-chips .folder-chip.parent');
      assert.equal(await caption(page), '2 of 3 moments · Day1');
      assert.equal((await chips())[0][2], 'Day1 · 2 moments · click to show every folder again');
      await page.click('#folder-chips .folder-chip.parent');
      assert.equal(await caption(page), '3 moments in the working list');

      // Files waiting for proxies add their chip; its menu runs the proxy check.
      await page.evaluate(() => {
        const { pageState, renderReviewList } = globalThis.__vl;
        pageState.proxyNeeds = new Map([['/s/r.R3D', { file: '/s/r.R3D', format: 'R3D' }],
          ['/s/e.mov', { file: '/s/e.mov', format: 'Empty file' }]]);
        pageState.outputDir = '/out/Job';
        renderReviewList();
      });
      assert.equal(await page.textContent('#folder-chips .needs-proxies-chip'), "Needs proxies (1) · Can't read (1)");
      await page.click('#folder-chips .folder-chip >> text=CamA', { button: 'right' });
      assert.deepEqual(await page.$$eval('.chip-menu button', (b) => b.map((x) => x.textContent)), ['Link originals…']);
      await page.keyboard.press('Escape');
      assert.equal(await page.$('.chip-menu'), null);
      await page.click('#folder-chips .needs-proxies-chip', { button: 'right' });
      await page.click('.chip-menu >> text=Check for proxies');
      assert.deepEqual(await calls(page, 'check_original_proxies'), [{ outputDir: '/out/Job' }]);
      await page.click('#folder-chips .needs-proxies-chip');
      assert.equal(await caption(page), '1 waiting for proxies · 0 waiting for originals · 1 can\'t be read');
    } finally {
      await close();
    }
  });

  test('captions, hide low with its anchor, and the empty states', async () => {
    const { page, close } = await units({}, { viewport: { width: 1440, height: 700 } });
    try {
      assert.equal(await caption(page), 'Drop footage to begin');
      const events = [];
      for (let i = 0; i < 13; i += 1) {
        events.push(moment(`/v/clip${String(i).padStart(2, '0')}.mp4`, 'A', { flag: [2, 5, 8].includes(i) ? 'low' : 'ok' }));
      }
      await addMoments(page, events);
      assert.equal(await caption(page), '13 moments in the working list');
      // A list shorter than its rows, so that it scrolls whatever the window's layout.
      await page.addStyleTag({ content: '#queue-list { flex: none; height: 200px; }' });
      // Select clip05 and scroll so that it sits somewhere inside the list.
      await page.evaluate(() => globalThis.__vl.selectMoment('/v/clip05.mp4::A'));
      const place = () => page.evaluate(() => {
        const list = document.getElementById('queue-list');
        const row = list.querySelector('[data-key="/v/clip05.mp4::A"]') || list.querySelector('[data-key="/v/clip06.mp4::A"]');
        return { key: row.dataset.key, offset: Math.round(row.getBoundingClientRect().top - list.getBoundingClientRect().top) };
      });
      await page.evaluate(() => {
        const list = document.getElementById('queue-list');
        const row = list.querySelector('[data-key="/v/clip05.mp4::A"]');
        list.scrollTop = row.offsetTop - list.offsetTop - 40;
      });
      const before = await place();
      await page.click('#hide-low');
      assert.equal(await caption(page), '10 moments in the working list · 3 low hidden');
      // clip05 is low: the selection moves to the next staying row, which takes its place on screen.
      const after = await page.evaluate(() => globalThis.__vl.pageState.selectedKey);
      assert.equal(after, '/v/clip06.mp4::A');
      assert.ok(before.offset > 20, `clip05 sits ${before.offset} px down the list`);
      // The list is drawn again and its anchor scrolled back in the frames after the click.
      await page.waitForFunction((offset) => {
        const list = document.getElementById('queue-list');
        const row = list.querySelector('[data-key="/v/clip06.mp4::A"]');
        return row && Math.round(row.getBoundingClientRect().top - list.getBoundingClientRect().top) === offset;
      }, before.offset, { timeout: 10000 }).catch(() => {});
      assert.deepEqual(await place(), { key: '/v/clip06.mp4::A', offset: before.offset });
      assert.equal(await page.evaluate(() => globalThis.__vl.pageSettings.hideLow), true);
      assert.equal(await page.getAttribute('#hide-low', 'aria-pressed'), 'true');

      // Only low rows left: the hidden-low state with its Show low button.
      await page.evaluate(() => {
        const { pageState, renderReviewList } = globalThis.__vl;
        for (const [key, row] of [...pageState.rows]) if (row.flag !== 'low') pageState.rows.delete(key);
        renderReviewList();
      });
      assert.equal(await caption(page), '0 moments in the working list · 3 low hidden');
      assert.match(await page.textContent('#queue-list'), /3 low results are hiddenHide low is on\.Show low/);
      await page.click('#queue-list .queue-empty button');
      assert.equal(await caption(page), '3 moments in the working list');
      await page.evaluate(() => {
        const { pageState, renderReviewList } = globalThis.__vl;
        pageState.rows.clear();
        renderReviewList();
      });
      assert.equal(await caption(page), 'Drop footage to begin');
      assert.match(await page.textContent('#queue-list'), /No footage yetVelloran will place each usable moment here\./);
    } finally {
      await close();
    }
  });

  test('families, stepping with wrap-around, the keep text and blind marking', async () => {
    const { page, close } = await units();
    try {
      await addMoments(page, [
        moment('/v/a.mp4', 'A'), moment('/v/a.mp4', 'B', { in: 5, out: 7 }), moment('/v/a.mp4', 'C', { in: 8, out: 9 }),
        moment('/v/b.mp4', 'A', { srcFps: 29.97, keepSrc: 10, in: 0, out: 10, srcDuration: 30 }),
      ]);
      const rows = await rowClasses(page);
      const seq = await page.evaluate(() => globalThis.__vl.pageState.rows.get('/v/a.mp4::A').seq % 5);
      const family = (cls) => cls.split(' ').filter((c) => c.startsWith('family')).join(' ');
      assert.deepEqual(rows.map((r) => family(r.cls)), [
        `family family-c${seq} family-start`, `family family-c${seq}`, `family family-c${seq} family-end`, '']);
      // The family's first row carries its colour on the left and top edges.
      const colours = ['rgb(77, 208, 225)', 'rgb(179, 136, 255)', 'rgb(100, 181, 246)', 'rgb(240, 98, 146)', 'rgb(47, 214, 165)'];
      const edges = await page.$eval('#queue-list article.family-start', (r) => [getComputedStyle(r).borderLeftColor, getComputedStyle(r).borderTopColor]);
      assert.deepEqual(edges, [colours[seq], colours[seq]]);

      await page.evaluate(() => { globalThis.__vl.pageSettings.conformFps = 25; globalThis.__vl.pageSettings.mediaRate = 'conform'; });
      const keep = await page.evaluate(() => {
        const { keepText, pageState, pageSettings } = globalThis.__vl;
        const row = pageState.rows.get('/v/b.mp4::A');
        const texts = [keepText(row)];
        pageSettings.mediaRate = 'original';
        texts.push(keepText(row));
        pageSettings.mediaRate = 'conform';
        pageSettings.conformFps = '29.97';
        texts.push(keepText(row));
        pageSettings.conformFps = 25;
        // A clip imported from a 25p sequence is labelled at that rate whatever the output rate.
        pageSettings.conformFps = 24;
        texts.push(keepText({ ...row, timelineFps: 25 }));
        pageSettings.conformFps = 25;
        return texts;
      });
      assert.deepEqual(keep, ['keep 10.0s (12.0s @25p)', 'keep 10.0s', 'keep 10.0s', 'keep 10.0s (12.0s @25p)']);

      await page.evaluate(() => globalThis.__vl.selectMoment('/v/b.mp4::A'));
      assert.equal(await page.textContent('#preview-name'), 'b.mp4 (A)');
      assert.match(await page.textContent('[data-key="/v/b.mp4::A"] .row-keep'), /^keep 10\.0s \(12\.0s @25p\)$/);
      await page.evaluate(() => globalThis.__vl.stepSelection(1));
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.selectedKey), '/v/a.mp4::A');
      await page.evaluate(() => globalThis.__vl.stepSelection(-1));
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.selectedKey), '/v/b.mp4::A');
      assert.equal(await page.isVisible('#preview-next'), true);

      // Blind marking: an untouched moment shows the whole clip; an approved one its window.
      const track = async (key) => {
        await page.evaluate((k) => globalThis.__vl.selectMoment(k), key);
        return page.evaluate(() => [document.getElementById('track-selection').style.left, document.getElementById('track-selection').style.width]);
      };
      await page.evaluate(() => { globalThis.__vl.pageSettings.blindMarking = true; });
      assert.deepEqual(await track('/v/a.mp4::B'), ['0%', '100%']);
      await page.evaluate(() => globalThis.__vl.pageState.approvedKeys.add('/v/a.mp4::B'));
      assert.deepEqual(await track('/v/a.mp4::B'), ['50%', '20%']);
      assert.equal(await page.evaluate(() => document.body.classList.contains('blind-marking')), true);
    } finally {
      await close();
    }
  });

  test('posters one at a time; a failure is not asked again until the in point moves', async () => {
    const { page, close } = await units();
    try {
      await addMoments(page, [moment('/v/a.mp4', 'A', { in: 2 }), moment('/v/b.mp4', 'A', { in: 3 })]);
      await page.clock.runFor(60);
      const asked = () => calls(page, 'get_thumbnail');
      assert.deepEqual(await asked(), [{ sourcePath: '/v/a.mp4', atSeconds: 2 }]);
      await page.evaluate(() => window.__vlHeld.get_thumbnail.shift().reject('Thumbnail grab failed.'));
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'get_thumbnail').length === 2);
      assert.deepEqual((await asked())[1], { sourcePath: '/v/b.mp4', atSeconds: 3 });
      await page.evaluate(() => window.__vlHeld.get_thumbnail.shift().resolve('/cache/thumbnails/b.jpg'));
      await page.waitForFunction(() => document.querySelector('[data-key="/v/b.mp4::A"] .thumb.has-poster'));
      const poster = await page.$eval('[data-key="/v/b.mp4::A"] .thumb', (t) => [t.style.backgroundImage, t.textContent]);
      assert.match(poster[0], /%2Fcache%2Fthumbnails%2Fb\.jpg/);
      assert.equal(poster[1], '');
      assert.equal(await page.textContent('[data-key="/v/a.mp4::A"] .thumb'), '▶');
      // Redraws do not ask the failed poster again.
      await page.evaluate(() => globalThis.__vl.renderReviewList());
      await page.clock.runFor(60);
      assert.equal((await asked()).length, 2);
      // A new engine pick with another in point asks again at the new time.
      await addMoments(page, [moment('/v/a.mp4', 'A', { in: 6 })]);
      await page.clock.runFor(60);
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'get_thumbnail').length === 3);
      assert.deepEqual((await asked())[2], { sourcePath: '/v/a.mp4', atSeconds: 6 });
    } finally {
      await close();
    }
  });

  test('markup in clip names, folders, labels and the core\'s sentences stays text', async () => {
    const evil = '<img src=x onerror=window.__pwned=1>';
    const { page, problems, close } = await units({ get_proxy: { error: `Preview source ${evil}.mp4 no longer exists.` } });
    try {
      const file = `/v/${evil}.mp4`;
      await addMoments(page, [
        moment(file, '<svg onload=window.__pwned=3>', { clip: `${evil}.mp4`, relativeDir: '<img src=y onerror=window.__pwned=2>' }),
        moment('/v/b.mp4', 'A', { clip: 'b.mp4' }),
      ]);
      await dispatch(page, 'prepared-preview-error', { file: '/v/b.mp4', moment: 'A', kind: 'result', sourcePath: '/v/b.mp4',
        error: '<img src=z onerror=window.__pwned=4>' });
      await dispatch(page, 'engine-event', { file: '/v/b.mp4', moment: 'A', stage: 'start' });
      await page.evaluate(() => globalThis.__vl.renderReviewList());
      await page.evaluate((k) => globalThis.__vl.selectMoment(k), `${file}::<svg onload=window.__pwned=3>`);
      await page.clock.runFor(500);
      const texts = await page.evaluate(() => ({
        row: document.querySelector('#queue-list article.queue-row').textContent,
        name: document.getElementById('preview-name').textContent,
        chips: document.getElementById('folder-chips').textContent,
        error: document.getElementById('preview-error-message').textContent,
        toast: document.querySelector('#toast .toast-message')?.textContent,
        injected: document.querySelectorAll('#app-shell img, #app-shell svg:not(.brand-logo):not(.brand-mark-logo), #toast img').length,
        pwned: window.__pwned,
      }));
      assert.equal(texts.pwned, undefined);
      assert.equal(texts.injected, 0);
      assert.ok(texts.row.includes(`${evil}.mp4`));
      assert.ok(texts.row.includes('<svg onload=window.__pwned=3>'));
      assert.ok(texts.row.includes('<img src=y onerror=window.__pwned=2>'));
      assert.equal(texts.name, `${evil}.mp4 (<svg onload=window.__pwned=3>)`);
      assert.ok(texts.chips.includes('<img src=y onerror=window.__pwned=2>'));
      assert.equal(texts.error, `Preview source ${evil}.mp4 no longer exists.`);
      assert.equal(texts.toast, `Preview source ${evil}.mp4 no longer exists.`);
      await page.evaluate(() => globalThis.__vl.selectMoment('/v/b.mp4::A'));
      // The row of b shows its preview error sentence literally too.
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
