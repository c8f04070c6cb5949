// Page functions called directly: formatters, paths, the preview bridge, the preview chain.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
let session;
before(async () => {
  browser = await launchBrowser();
  session = await openPage(browser, { mode: 'units' });
  await loadUnits(session.page, [
    'formatClock', 'formatDuration', 'formatBytes', 'formatRemaining', 'engineCountLabel', 'engineCountShort',
    'engineModeLabel', 'flagLevel', 'escapeHtml', 'normalizePath', 'baseName', 'projectNameOfManifest',
    'parentPath', 'joinPath', 'rampsFolderOf', 'middleEllipsis', 'callCore', 'openPathDialog',
    'confirmWithDialog', 'mediaUrl', 'pageState', 'pageSettings', 'startupChain', 'startupTiming', 'els',
    'isModalOpen',
  ]);
});
after(async () => {
  await session?.close();
  await browser?.close();
});

// Calls page function `name` with each row's arguments; answers the results in order.
const callAll = (name, rows) => session.page.evaluate(([fn, list]) =>
  list.map((args) => globalThis.__vl[fn](...args)), [name, rows.map((r) => r[0])]);

async function checkTable(name, rows) {
  const got = await callAll(name, rows);
  rows.forEach(([args, want], i) => assert.equal(got[i], want, `${name}(${JSON.stringify(args)})`));
}

describe('formatters', () => {
  test('formatClock', () => checkTable('formatClock', [
    [[65], '01:05'], [[65, true], '01:05.00'], [[0], '00:00'], [[NaN], '00:00'], [[Infinity, true], '00:00.00'],
    [[3599], '59:59'], [[6000], '100:00'], [[7.256, true], '00:07.26'], [[125.5, true], '02:05.50'],
  ]));
  test('formatDuration', () => checkTable('formatDuration', [
    [[0], '0m 00s'], [[-4], '0m 00s'], [[59.6], '1m 00s'], [[61], '1m 01s'], [[3599], '59m 59s'],
    [[3600], '1h 0m'], [[5430], '1h 30m'], [[90061], '25h 1m'],
  ]));
  test('formatBytes', () => checkTable('formatBytes', [
    [[0], '0 B'], [[999], '999 B'], [[1000], '1 KB'], [[15000], '15 KB'], [[1500], '2 KB'],
    [[1500000], '1.5 MB'], [[9990000], '10.0 MB'], [[15000000], '15 MB'], [[1280000000], '1.3 GB'],
    [[2.5e12], '2.5 TB'], [[4.2e15], '4200 TB'],
  ]));
  test('formatRemaining', () => checkTable('formatRemaining', [
    [[59], '<1m'], [[NaN], '<1m'], [[Infinity], '<1m'], [[-5], '<1m'], [[60], '1m'], [[61], '2m'],
    [[3540], '59m'], [[3541], '1h'], [[3600], '1h'], [[3601], '1h 1m'], [[7200], '2h'], [[5400], '1h 30m'],
  ]));
  test('engine labels', async () => {
    await checkTable('engineCountLabel', [
      [['auto', 2, 4, 6], 'Engines 2 / 6 · Auto · target 4'],
      [['auto', 2, 4], 'Engines 2 / 4 · Auto · target 4'],
      [['auto', -1, 0, 0], 'Engines 0 / 1 · Auto · target 1'],
      [[3, 5, 3, 8], 'Engines 5 / 5 · Manual · target 3'],
      [[3, 1, 3, 8], 'Engines 1 / 3 · Manual · target 3'],
    ]);
    await checkTable('engineCountShort', [[['auto', 2, 4, 6], '2 / 6'], [[2, 0, 2, 8], '0 / 2']]);
    await checkTable('engineModeLabel', [[['auto', 4], 'Auto · target 4'], [[2, 2], 'Manual · target 2']]);
  });
  test('flagLevel and escapeHtml', async () => {
    await checkTable('flagLevel', [[['ok'], 'high'], [['review'], 'medium'], [['low'], 'low'], [['pending'], 'pending']]);
    await checkTable('escapeHtml', [
      [[`<img src=x onerror="a('b')">&`], '&lt;img src=x onerror=&quot;a(&#39;b&#39;)&quot;&gt;&amp;'],
      [[42], '42'], [['plain'], 'plain'],
    ]);
  });
});

describe('path functions', () => {
  test('normalise, split and join', async () => {
    await checkTable('normalizePath', [
      [['C:\\clips\\day1\\'], 'C:/clips/day1'], [['/a/b///'], '/a/b'], [['/'], ''], [['a'], 'a'],
    ]);
    await checkTable('baseName', [
      [['/a/b/clip.MP4'], 'clip.MP4'], [['/a/b/'], 'b'], [['clip.mov'], 'clip.mov'], [['x\\y\\z.mov'], 'z.mov'],
    ]);
    await checkTable('projectNameOfManifest', [
      [['/jobs/Trip.vlmoments'], 'Trip'], [['/jobs/Trip.VLMOMENTS'], 'Trip'], [['/jobs/Trip.xml'], ''],
      [['/jobs/.vlmoments'], ''],
    ]);
    await checkTable('parentPath', [
      [['/a/b/c'], '/a/b'], [['/a'], ''], [['a'], ''], [['/a/b/'], '/a'], [['a/b'], 'a'],
    ]);
    await checkTable('joinPath', [
      [['/a/b/', '//c'], '/a/b/c'], [['C:\\x', 'Ramps'], 'C:/x/Ramps'], [['/a', 'b/c'], '/a/b/c'],
    ]);
  });

  test('middleEllipsis keeps both ends', async () => {
    const fifty = 'abcdefghijklmnopqrstuvwxyABCDEFGHIJKLMNOPQRSTUVWXY';
    assert.equal(fifty.length, 50);
    await checkTable('middleEllipsis', [
      [[fifty], `${fifty.slice(0, 22)}…${fifty.slice(28)}`],
      [[fifty.slice(0, 46)], fifty.slice(0, 46)],
      [[fifty, 10], `${fifty.slice(0, 8)}…${fifty.slice(42)}`],
      [[fifty, 21], `${fifty.slice(0, 10)}…${fifty.slice(40)}`],
    ]);
  });

  test('rampsFolderOf prefers the given folder, then the page state, then the settings', async () => {
    const got = await session.page.evaluate(() => {
      const vl = globalThis.__vl;
      const out = [vl.rampsFolderOf('/given/out/')];
      vl.pageSettings.outputDir = '/settings/out';
      out.push(vl.rampsFolderOf());
      vl.pageState.outputDir = '/state/out';
      out.push(vl.rampsFolderOf());
      vl.pageState.outputDir = '';
      vl.pageSettings.outputDir = '';
      out.push(vl.rampsFolderOf());
      return out;
    });
    assert.deepEqual(got, ['/given/out/Ramps', '/settings/out/Ramps', '/state/out/Ramps', '']);
  });
});

describe('preview mode', () => {
  test('every command rejects with the preview sentence', async () => {
    const got = await session.page.evaluate(async () => {
      const out = [];
      for (const run of [() => globalThis.__vl.callCore('engine_capacity'),
        () => globalThis.__vl.callCore('reveal_path', { path: '/x' }),
        () => globalThis.__vl.openPathDialog({ directory: true })]) {
        try {
          await run();
          out.push('resolved');
        } catch (error) {
          out.push(error.message || String(error));
        }
      }
      return out;
    });
    assert.deepEqual(got, Array(3).fill('Desktop bridge unavailable in browser preview.'));
  });

  test('confirmations use the browser box', async () => {
    const answers = [];
    const handler = async (dialog) => {
      answers.push([dialog.type(), dialog.message()]);
      if (answers.length === 1) await dialog.accept();
      else await dialog.dismiss();
    };
    session.page.on('dialog', handler);
    try {
      const got = await session.page.evaluate(async () => [
        await globalThis.__vl.confirmWithDialog('Remove 3 clips?'),
        await globalThis.__vl.confirmWithDialog('Really?'),
      ]);
      assert.deepEqual(got, [true, false]);
      assert.deepEqual(answers, [['confirm', 'Remove 3 clips?'], ['confirm', 'Really?']]);
    } finally {
      session.page.off('dialog', handler);
    }
  });

  test('the chain completes and fills the page state with the demonstration rows', async () => {
    const state = await session.page.evaluate(async () => {
      await globalThis.__vl.startupChain;
      const { pageState, startupTiming } = globalThis.__vl;
      return {
        rows: [...pageState.rows.values()].map((r) => [r.clip, r.moment, r.status, r.flag, r.score, r.inS, r.outS,
          r.keptSourceSeconds, r.ramps.join('+'), `${r.stagesDone}/${r.stagesTotal}`, r.file]),
        first: [...pageState.rows.values()][0],
        total: pageState.total,
        completed: pageState.completed,
        summary: pageState.summary,
        timing: startupTiming,
      };
    });
    assert.deepEqual(state.rows, [
      ['STREET_001.MP4', '', 'done', 'ok', 0.22, 2.3, 6.9, 4.6, 'easein+middle', '3/3', '/demo/STREET_001.MP4'],
      ['STREET_004.MP4', 'A', 'done', 'review', 1.12, 12.8, 15.1, 2.3, 'easeout', '3/3', '/demo/STREET_004.MP4'],
      ['STREET_004.MP4', 'B', 'processing', 'pending', 0, 22.1, 26.7, 4.6, '', '1/3', '/demo/STREET_004.MP4'],
    ]);
    assert.equal(state.first.fps, 50);
    assert.equal(state.first.width, 3840);
    assert.equal(state.first.height, 2160);
    assert.equal(state.total, 3);
    assert.equal(state.completed, 2);
    assert.deepEqual(state.summary, { files: 2, footageSeconds: 53, estimatedOutputBytes: 1280000000 });
    for (const value of Object.values(state.timing)) assert.ok(Number.isInteger(value) && value >= 0);
  });

  test('mediaUrl without the bridge keeps the path and encodes apostrophes', async () => {
    assert.equal(await session.page.evaluate(() => globalThis.__vl.mediaUrl("/v/Tom's clip.mov")), '/v/Tom%27s clip.mov');
  });

  test('the element table resolves every id', async () => {
    const missing = await session.page.evaluate(() =>
      Object.entries(globalThis.__vl.els).filter(([, el]) => !el).map(([key]) => key));
    assert.deepEqual(missing, []);
  });

  test('isModalOpen follows dialogs, context menus and visible popovers', async () => {
    const got = await session.page.evaluate(() => {
      const vl = globalThis.__vl;
      const out = [vl.isModalOpen()];
      const dialog = document.getElementById('settings-dialog');
      dialog.showModal();
      out.push(vl.isModalOpen());
      dialog.close();
      const popover = document.getElementById('engine-diagnostic-popover');
      popover.classList.remove('hidden');
      out.push(vl.isModalOpen());
      popover.classList.add('hidden');
      const menu = document.createElement('div');
      menu.className = 'row-context-menu';
      document.body.append(menu);
      out.push(vl.isModalOpen());
      menu.remove();
      out.push(vl.isModalOpen());
      return out;
    });
    assert.deepEqual(got, [false, true, true, true, false]);
  });
});
