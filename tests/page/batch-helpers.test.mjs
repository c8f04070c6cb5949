// The batch page's pure helpers, run in Node without a browser: counted nouns, project names,
// the cost model and the estimate, the pace word, the progress line, the subtitle's size text
// and watch items.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const ui = (name) => readFileSync(join(here, '../../ui/js', name), 'utf8');
const context = vm.createContext({});
vm.runInContext([ui('shell/paths.js'), ui('shell/format.js'), ui('batch/batch-math.js'),
  ui('projects/names.js'), ui('mediatools/watch-items.js'),
  'this.fns = { countNoun, hasFileExtension, projectNameForPaths, sanitizeProjectName, fileCost, ' +
  'nextEstimateAverage, remainingSeconds, paceOfFileName, ' +
  'progressCountText, formatBytes, formatDuration, watchItemRequest, folderInWatchFolder };'].join('\n'), context);
const fns = context.fns;
const plain = (value) => JSON.parse(JSON.stringify(value));

function table(name, rows) {
  for (const [args, want] of rows) {
    assert.deepEqual(plain(fns[name](...args)), want, `${name}(${JSON.stringify(args)})`);
  }
}

describe('texts', () => {
  test('a counted noun loses its "s" for one', () => table('countNoun', [
    [[0, 'clip'], '0 clips'], [[1, 'clip'], '1 clip'], [[2, 'moment'], '2 moments'],
    [[1, 'approved or corrected moment'], '1 approved or corrected moment'],
  ]));

  test('the subtitle size is decimal, one decimal below 10 from MB on', () => table('formatBytes', [
    [[10000000], '10 MB'], [[9400000], '9.4 MB'], [[999999], '1000 KB'], [[9500], '10 KB'], [[0], '0 B'],
  ]));

  test('the progress line', () => {
    const base = { trimsReady: false, idle: false, trimsFirst: true, rampsRequested: false, done: 1, total: 1, previewsQueued: 0 };
    table('progressCountText', [
      [[base], '1 of 1 clip'],
      [[{ ...base, done: 0, total: 0, idle: true }], '0 of 0 clips'],
      [[{ ...base, rampsRequested: true, done: 2, total: 5 }], 'Trims 2 of 5 · ramps follow in background'],
      [[{ ...base, rampsRequested: true, idle: true, done: 2, total: 5 }], '2 of 5 clips'],
      [[{ ...base, trimsFirst: false, rampsRequested: true, done: 2, total: 5 }], '2 of 5 clips'],
      [[{ ...base, trimsReady: true, done: 3, total: 7 }], 'Trims ready — editable now · ramps 3 of 7'],
      [[{ ...base, done: 2, total: 3, previewsQueued: 4 }], '2 of 3 clips · preparing previews (4 queued)'],
    ]);
  });
});

describe('project names from footage', () => {
  test('file extensions of 2 to 8 letters or digits', () => table('hasFileExtension', [
    [['/s/a.mp4'], true], [['/s/a.MTS'], true], [['/s/clip.m2ts'], true], [['/s/Shoot'], false],
    [['/s/v.1'], false], [['/s/a.abcdefghi'], false], [['/s/Day.2024'], true], [['C:\\s\\a.mov'], true],
  ]));

  test('a name from the first folder, " +n" for more folders, cleaned', () => table('projectNameForPaths', [
    [[['/f/Shoot']], 'Shoot'],
    [[['/f/Shoot/a.mov', '/f/Shoot/b.mov']], 'Shoot'],
    [[['/f/Shoot/a.mov', '/g/Other', '/h/Third/c.mp4', '/g/Other']], 'Shoot +2'],
    [[['/f/Day: 1?/a.mov']], 'Day 1'],
    [[['/a.mov']], 'Velloran'],
    [[['/f/...']], 'Velloran'],
    [[['C:\\Footage\\Reel 2\\x.mxf']], 'Reel 2'],
  ]));

  test('cleaning', () => table('sanitizeProjectName', [
    [['  a\tb   c  '], 'ab c'], [['a  \n b'], 'a b'], [['..hidden'], 'hidden'], [['a<b>c|d*e"f'], 'abcdef'], [[''], 'Velloran'],
    [['x'.repeat(90)], 'x'.repeat(80)], [['\u0001\u0002'], 'Velloran'],
  ]));
});

describe('cost and estimate', () => {
  test('the cost of a file', () => table('fileCost', [
    [[50000000, true, 2], 50 * 2.5],
    [[50000000, false, 0], 50],
    [[0, false, 0], 0.1],
    [[20000, true, 0], 0.1 * 1.7],
  ]));

  test('the average: first sample, then 0.72 / 0.28; no sample without a positive elapsed', () => table('nextEstimateAverage', [
    [[null, 250, 125], 2],
    [[2, 100, 25], 0.72 * 2 + 0.28 * 4],
    [[2, 0, 25], 2],
    [[null, -1, 25], null],
    [[null, null, 25], null],
    [[null, 5, 0], 50],
  ]));

  test('remaining seconds', () => {
    table('remainingSeconds', [
      // 2 of 8 clips after 60 s, no average: ~3 minutes.
      [[{ average: null, units: 0, engines: 1, elapsed: 60, done: 2, total: 8 }], 180],
      // An average of 2 s per unit, 300 units left, 3 engines: 200 s.
      [[{ average: 2, units: 300, engines: 3, elapsed: 0, done: 1, total: 8 }], 200],
      [[{ average: null, units: 0, engines: 1, elapsed: 60, done: 0, total: 8 }], 0],
      [[{ average: 2, units: 10, engines: 0, elapsed: 0, done: 0, total: 8 }], 20],
      // 50 s after the units were counted the same clips have 150 s left; never less than 0.
      [[{ average: 2, units: 300, engines: 3, elapsed: 0, done: 1, total: 8, sinceCount: 50 }], 150],
      [[{ average: 2, units: 300, engines: 3, elapsed: 0, done: 1, total: 8, sinceCount: 500 }], 0],
    ]);
    assert.equal(fns.formatDuration(180), '3m 00s');
    assert.equal(fns.formatDuration(200), '3m 20s');
  });
});

describe('names', () => {
  test('the pace word of a ramp file name', () => table('paceOfFileName', [
    [['/r/clip_easein_slow_002.mov'], 'slow'], [['/r/clip_easein_fast.mov'], 'fast'],
    [['/r/clip_easein.mov'], ''], [['/r/clip_easein_Slow.mov'], ''], [['/r/medium.mov'], ''],
    [['/r/clip_medium_12.mov'], ''], [['C:\\r\\a_b_medium_001.mp4'], 'medium'],
  ]));
});

describe('watch items', () => {
  test('the request of one item', () => table('watchItemRequest', [
    [[{ path: '/w/a.mov' }], { paths: ['/w/a.mov'], overrides: {}, options: {} }],
    [[{ path: '/w/Ease In/a.mov', ramp: 'easein' }],
      { paths: ['/w/Ease In/a.mov'], overrides: { ramps: ['easein'], rampAsIs: true }, options: {} }],
    [[{ path: '/w/a.mov', ramp: 'easein', pace: 'fast', outputDir: '/o' }], {
      paths: ['/w/a.mov'],
      overrides: { ramps: ['easein'], rampAsIs: true, rampPace: 'fast', outputDir: '/o' },
      options: { autoOriginals: true, outputGuardChecked: true, reopenChecked: true },
    }],
    [[{ path: '/w/a.mov', ramp: '', pace: 'slow', outputDir: '' }], { paths: ['/w/a.mov'], overrides: {}, options: {} }],
  ]));

  test('inside the watch folder', () => table('folderInWatchFolder', [
    [['/w', '/w'], true], [['/w/a/b', '/w/'], true], [['\\w\\a', '/w'], true], [['/wx', '/w'], false],
    [['/w/a', ''], false], [['/v/a', '/w'], false],
  ]));
});
