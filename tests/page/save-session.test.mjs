// Saving from the page against the real core: the snapshot, the save numbers, what triggers a
// save, failures with their toasts and the 15-second retry (on the fake clock), the save-state
// mark and the XML files mark.
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createDriverProject, launchBrowser, loadUnits, openPage, pageUntil, watchToasts } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const UNITS = ['pageState', 'pageSettings', 'saveSession', 'saveRoutine', 'handleBatchFinished', 'setPhase', 'renderSaveState',
  'handleExportsState', 'startupChain', 'openJobAt', 'selectMoment'];

// A page whose functions are reachable, bridged to a driver holding a fresh project with two
// source clips in its working list.
async function openProject(overrides = {}, clock = false) {
  const session = await openPage(browser, { mode: 'units', bridge: 'driver', clock, overrides });
  await loadUnits(session.page, UNITS);
  // The page's own start-up sets the phase marks when it ends: let it end first (on real time; the
  // fake clock gives its animation frames only on demand).
  if (!clock) await session.page.evaluate(() => globalThis.__vl.startupChain);
  const { parent, folder, files } = await createDriverProject(session.driver, 'vl-page-save-');
  await session.page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, folder);
  const close = async () => {
    await session.close();
    rmSync(parent, { recursive: true, force: true });
  };
  return { ...session, close, folder, files };
}

const until = pageUntil;

const row = (file, moment, seq, extra = {}) => ({
  file, clip: path.basename(file), moment, seq, flag: 'ok', inS: 1, outS: 2, srcFps: 25, srcDuration: 10,
  score: 0.5, confident: true, ...extra,
});

// Sets the page's rows ({mapKey: row}) and marks.
async function setRows(page, rows, marks = {}) {
  await page.evaluate(([list, m]) => {
    const s = globalThis.__vl.pageState;
    s.rows = new Map(Object.entries(list));
    s.approvedKeys = new Set(m.approved || []);
    s.edited = new Set(m.edited || []);
    s.clipModes = new Map(m.clipModes || []);
  }, [rows, marks]);
}

const saveCalls = (page) => page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'save_session').map((c) => c.args));

// The toasts of saving and of the XML files (start-up notices left out).
async function toasts(page, pattern = /save this job|XML files/) {
  const all = await page.evaluate(() => window.__toasts || []);
  return all.filter((text) => pattern.test(text));
}


describe('save routine', () => {
  test('the snapshot keeps the highest seq, leaves pending rows out and grows saveSeq', async () => {
    const { page, close, folder, files } = await openProject({}, true);
    try {
      const [a, b] = files;
      await setRows(page, {
        one: row(a, 'A', 3, { inS: 1 }),
        two: row(a, 'A', 5, { inS: 4, outS: 6 }),
        pending: row(b, '', 7, { flag: 'pending' }),
      }, {
        approved: [`${a}::A`, `${b}::`],
        edited: [`${b}::`],
        clipModes: [[a, { preset: 'auto' }], [b, { preset: 'smooth' }]],
      });
      const now = await page.evaluate(() => Date.now());
      await page.evaluate(() => globalThis.__vl.saveSession());
      await page.evaluate(() => globalThis.__vl.saveSession());
      const calls = await saveCalls(page);
      assert.equal(calls.length, 2);
      const { snapshot, saveSeq, outputDir } = calls[0];
      assert.equal(outputDir, folder);
      assert.ok(saveSeq >= now * 1000, `${saveSeq} < ${now * 1000}`);
      assert.equal(calls[1].saveSeq, saveSeq + 1);  // same millisecond: the next number
      assert.deepEqual(snapshot.rows.map((r) => [r.file, r.seq, r.inS]), [[a, 5, 4]]);
      assert.deepEqual(snapshot.approvedKeys, [`${a}::A`]);
      assert.deepEqual(snapshot.editedKeys, []);
      assert.deepEqual(snapshot.clipModes, [[a, { preset: 'auto' }]]);
      assert.equal('sessionOnly' in snapshot, false);
      const stored = JSON.parse(readFileSync(path.join(folder, 'data', 'session.json'), 'utf8'));
      assert.deepEqual(stored.rows.map((r) => [r.file, r.seq]), [[a, 5]]);

      // A pending row that carries its earlier flag is saved with it; a safety save says so.
      await setRows(page, { p: row(b, '', 9, { flag: 'pending', flagBeforeRun: 'review' }) });
      await page.evaluate(() => globalThis.__vl.saveSession({ sessionOnly: true }));
      const last = (await saveCalls(page)).at(-1).snapshot;
      assert.deepEqual(last.rows.map((r) => r.flag), ['review']);
      assert.equal(last.sessionOnly, true);
      // Nothing loaded, or nothing to keep: no call.
      await setRows(page, {});
      await page.evaluate(() => globalThis.__vl.saveSession());
      assert.equal((await saveCalls(page)).length, 3);
    } finally {
      await close();
    }
  });

  // The core holds a new project with the default rate; the page's chosen rate is what its saves
  // carry, and what the job's manifest is written at (its timelines: the real window's test).
  test('a save carries the chosen timeline rate, and the job\'s files are written at it', { timeout: 180000 }, async () => {
    const { page, close, folder, files } = await openProject();
    try {
      await setRows(page, { one: row(files[0], 'A', 1, { width: 1920, height: 1080 }) });
      await page.evaluate(() => {
        Object.assign(globalThis.__vl.pageSettings, { conformFps: 24, mediaRate: 'conform' });
        globalThis.__vl.pageState.projectName = 'Shoot';
      });
      await page.evaluate(() => globalThis.__vl.saveSession());
      assert.deepEqual((await saveCalls(page)).at(-1).snapshot.timeline, { conformFps: '24', mediaRate: 'conform' });
      const manifest = path.join(folder, 'Shoot.vlmoments');
      const read = (file) => { try { return readFileSync(file, 'utf8'); } catch { return ''; } };
      for (let i = 0; i < 1200 && !read(manifest); i += 1) await new Promise((r) => setTimeout(r, 100));
      assert.equal(JSON.parse(read(manifest)).conformFps, 24);
      assert.deepEqual(JSON.parse(read(path.join(folder, 'data', 'session.json'))).timeline, { conformFps: '24', mediaRate: 'conform' });

      // A reopened job that never recorded its rate waits for the user's answer: no rate is sent.
      await page.evaluate(() => { globalThis.__vl.pageState.timelineUnconfirmed = true; });
      await page.evaluate(() => globalThis.__vl.saveSession());
      assert.equal('timeline' in (await saveCalls(page)).at(-1).snapshot, false);
    } finally {
      await close();
    }
  });

  test('trims-ready saves unless the batch is transactional; a finished batch always saves', async () => {
    const { page, driver, close, files } = await openProject();
    try {
      await setRows(page, { one: row(files[0], '', 1) });
      await page.evaluate(() => { globalThis.__vl.pageState.batchObserver = { transactional: true }; });
      await driver.request('fn', 'emit', { name: 'trims-ready', payload: { completed: 1, total: 1, results: 1 } });
      await page.waitForFunction(() => window.__vlCalls.length > 0 && document.querySelector('#toast .toast-message'));
      assert.equal((await saveCalls(page)).length, 0);
      await page.evaluate(() => { globalThis.__vl.pageState.batchObserver = null; });
      await driver.request('fn', 'emit', { name: 'trims-ready', payload: { completed: 1, total: 1, results: 1 } });
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'save_session'));
      // A finished batch saves, stopped or not (the handler of this page copy, whose rows these are).
      await page.evaluate(() => {
        for (const r of globalThis.__vl.pageState.rows.values()) Object.assign(r, { rampCreating: new Set(), previewPending: new Set() });
      });
      for (const [count, stopped] of [[2, false], [3, true]]) {
        await page.evaluate((p) => globalThis.__vl.handleBatchFinished(p), { batchId: 1, stopped, results: 1 });
        await page.waitForFunction((n) => window.__vlCalls.filter((c) => c.cmd === 'save_session').length === n, count);
      }
    } finally {
      await close();
    }
  });

  test('a permanent failure is shown once and not retried', async () => {
    const message = 'Session folder is not part of the current job.';
    const { page, close, files } = await openProject({ save_session: [{ error: message }, { error: message }] }, true);
    try {
      await watchToasts(page);
      await setRows(page, { one: row(files[0], '', 1) });
      await page.evaluate(() => globalThis.__vl.saveSession());
      await page.evaluate(() => globalThis.__vl.saveSession());
      await page.clock.runFor(20000);
      assert.equal((await saveCalls(page)).length, 2);
      assert.deepEqual(await toasts(page), [
        `Couldn't save this job: ${message} Reopen the job (File → Open Recent) to relink its footage.`]);
    } finally {
      await close();
    }
  });

  test('a transient failure is shown once and retried after 15 seconds', async () => {
    const { page, close, folder, files } = await openProject({ save_session: [{ error: 'disk busy' }, { error: 'disk busy' }] }, true);
    try {
      // The rows are not real media: the XML files leave them out and say so; only saving counts here.
      await watchToasts(page);
      await setRows(page, { one: row(files[0], '', 1) });
      await page.evaluate(() => globalThis.__vl.saveSession());
      assert.deepEqual(await toasts(page, /save this job/), ["Couldn't save this job: disk busy Retrying shortly."]);
      await page.clock.runFor(14999);
      assert.equal((await saveCalls(page)).length, 1);
      await page.clock.runFor(1);
      await until(page, () => window.__vlCalls.filter((c) => c.cmd === 'save_session').length === 2);
      await page.clock.runFor(15000);  // the second failure retried again: this one reaches the core
      await until(page, () => window.__vlCalls.filter((c) => c.cmd === 'save_session').length === 3);
      const calls = await saveCalls(page);
      assert.ok(calls[1].saveSeq > calls[0].saveSeq && calls[2].saveSeq > calls[1].saveSeq);
      await until(page, () => globalThis.__vl.saveRoutine.failed === false);  // the core's answer is in
      assert.deepEqual(await toasts(page, /save this job/), ["Couldn't save this job: disk busy Retrying shortly."]);
      const stored = JSON.parse(readFileSync(path.join(folder, 'data', 'session.json'), 'utf8'));
      assert.equal(stored.rows.length, 1);
      // After a success the next failure is announced again.
      await page.evaluate(() => window.__vlOverride('save_session', { error: 'disk busy' }));
      await page.evaluate(() => globalThis.__vl.saveSession());
      assert.equal((await toasts(page, /save this job/)).length, 2);
      // A failure after another job was loaded shows nothing and schedules nothing.
      await page.evaluate(() => window.__vlOverride('save_session', { error: 'late' }));
      const pending = page.evaluate(() => globalThis.__vl.saveSession());
      await page.evaluate(() => { globalThis.__vl.pageState.outputDir = '/another/job'; });
      await pending;
      await page.clock.runFor(20000);
      assert.equal((await toasts(page, /save this job/)).length, 2);
    } finally {
      await close();
    }
  });
});

describe('reopening a saved job', () => {
  // The engine's grade of a moment the user gave a window of their own comes back with the job,
  // and so does that window's mark; a row saved before the engine's grade was kept apart takes
  // its own grade as the engine's.
  test('a user\'s window and the engine\'s grade come back, and the reset gives the grade back', async () => {
    // The reset's render is answered by a refusal: only its grade counts here.
    const { page, close, folder, files } = await openProject({ rerun_clip: [{ error: 'Not rendered in this test.' }] });
    try {
      const [a, b] = files;
      const KEY = `${a}::A`;
      await setRows(page, {
        chosen: row(a, 'A', 1, { inS: 1.5, outS: 2.5, originalInS: 1, originalOutS: 2, score: 0.41, userWindow: true,
          originalFlag: 'low' }),
        older: row(b, 'A', 2, { flag: 'review', score: 0.62, confident: false }),
      }, { edited: [KEY] });
      await page.evaluate(() => globalThis.__vl.saveSession());
      const stored = JSON.parse(readFileSync(path.join(folder, 'data', 'session.json'), 'utf8'));
      assert.deepEqual(stored.rows.map((r) => [r.file, r.flag, r.originalFlag, r.userWindow]),
        [[a, 'ok', 'low', true], [b, 'review', undefined, undefined]]);

      await setRows(page, {});
      await page.evaluate((dir) => globalThis.__vl.openJobAt(dir, 'not a project'), folder);
      await until(page, () => globalThis.__vl.pageState.rows.size === 2 && !globalThis.__vl.pageState.jobLoading, undefined, 60000);
      const grade = (key) => page.evaluate((k) => {
        const v = globalThis.__vl;
        v.selectMoment(k);
        const r = v.pageState.rows.get(k);
        return { flag: r.flag, originalFlag: r.originalFlag, userWindow: r.userWindow === true,
          inspector: document.getElementById('inspector-score').textContent };
      }, key);
      assert.deepEqual(await grade(KEY), { flag: 'ok', originalFlag: 'low', userWindow: true, inspector: '● your in/out · high' });
      assert.deepEqual(await grade(`${b}::A`),
        { flag: 'review', originalFlag: 'review', userWindow: false, inspector: '● score 0.62 · medium' });

      // Back to the engine's pick: its grade, at once and after the render was refused.
      await page.evaluate((k) => {
        globalThis.__vl.selectMoment(k);
        document.getElementById('reset-pick').click();
      }, KEY);
      assert.deepEqual(await grade(KEY), { flag: 'low', originalFlag: 'low', userWindow: false, inspector: '● score 0.41 · low' });
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'rerun_clip' && c.settled));
      assert.deepEqual(await grade(KEY), { flag: 'low', originalFlag: 'low', userWindow: false, inspector: '● score 0.41 · low' });
      const saved = (await saveCalls(page)).at(-1).snapshot.rows;
      assert.deepEqual(saved.map((r) => [r.file, r.flag, r.originalFlag, r.userWindow, r.inS, r.outS]),
        [[a, 'low', 'low', undefined, 1, 2], [b, 'review', 'review', undefined, 1, 2]]);
    } finally {
      await close();
    }
  });
});

describe('marks', () => {
  test('save-state follows the batch phase', async () => {
    const { page, driver, close } = await openProject();
    try {
      for (const [phase, text] of [['running', '● Auto-save: On'], ['paused', '● Paused'], ['stopping', '● Ready'],
        ['idle', '● Ready']]) {
        await page.evaluate((p) => globalThis.__vl.setPhase(p, {}), phase);
        assert.equal(await page.textContent('#save-state'), text, phase);
      }
      await driver.request('fn', 'emit', { name: 'batch-state', payload: { phase: 'running' } });
      await page.waitForFunction(() => document.getElementById('save-state').textContent === '● Auto-save: On');
      assert.equal(await page.getAttribute('#save-state', 'title'), 'Watch-folder auto-save');
    } finally {
      await close();
    }
  });

  test('the XML files mark follows exports-state', async () => {
    const { page, driver, close } = await openProject();
    try {
      await watchToasts(page);
      const mark = async () => page.evaluate(() => {
        const m = document.getElementById('exports-mark');
        return { text: m.textContent, hidden: m.classList.contains('hidden'), failed: m.classList.contains('failed'), title: m.title };
      });
      const cases = [
        [{ state: 'writing', message: '', quitting: false, leftOut: [] }, { text: 'Saving XML files…', hidden: false, failed: false, title: '' }],
        [{ state: 'writing', message: '', quitting: true, leftOut: [] }, { text: 'Saving XML files before quitting…', hidden: false, failed: false, title: '' }],
        [{ state: 'saved', message: '', quitting: false, leftOut: ['a (A)'] }, { text: '1 moment not in the XML', hidden: false, failed: true, title: 'a (A)' }],
        [{ state: 'saved', message: '', quitting: false, leftOut: ['a (A)', 'b (A)', 'c (B)', 'd (A)'] },
          { text: '4 moments not in the XML', hidden: false, failed: true, title: 'a (A)\nb (A)\nc (B)\nd (A)' }],
        [{ state: 'saved', message: '', quitting: false, leftOut: ['a (A)', 'b (A)', 'c (B)', 'd (A)'] },
          { text: '4 moments not in the XML', hidden: false, failed: true, title: 'a (A)\nb (A)\nc (B)\nd (A)' }],
        [{ state: 'saved', message: '', quitting: false, leftOut: [] }, { text: '', hidden: true, failed: false, title: '' }],
        [{ state: 'failed', message: 'disk full', quitting: false, leftOut: [] }, { text: 'XML files not updated', hidden: false, failed: true, title: 'disk full' }],
      ];
      for (const [payload, want] of cases) {
        await driver.request('fn', 'emit', { name: 'exports-state', payload });
        await page.waitForFunction((w) => document.getElementById('exports-mark').textContent === w.text
          && document.getElementById('exports-mark').title === w.title, want);
        assert.deepEqual(await mark(), want, JSON.stringify(payload));
      }
      assert.deepEqual(await toasts(page), [
        "1 moment could not be written to the XML files: a (A). It stays in the list. The reason is in exports.log, in the project's data folder.",
        "4 moments could not be written to the XML files: a (A), b (A), c (B) and 1 more. They stay in the list. The reason is in exports.log, in the project's data folder.",
        'The XML files were not updated: disk full. They still hold the previous picks.',
      ]);
      await page.click('#toast button');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'retry_exports'));
    } finally {
      await close();
    }
  });
  test('the XML files mark follows a real export', async () => {
    const { page, driver, folder, files, close } = await openProject();
    try {
      await watchToasts(page);
      await page.evaluate(() => {
        window.__marks = [];
        const m = document.getElementById('exports-mark');
        new MutationObserver(() => window.__marks.push(m.classList.contains('hidden') ? '' : m.textContent))
          .observe(m, { attributes: true, childList: true, characterData: true, subtree: true });
      });
      const rows = [row(files[0], 'A', 1, { width: 1920, height: 1080 }), row(files[1], 'A', 2, { width: 1920, height: 1080 })];
      const settings = { outputMode: 'xml', projectName: 'Shoot', conformFps: '25', xmlLayout: 'selects', xmlTimelines: 'master' };
      assert.equal((await driver.request('fn', 'exports.queue', { outputDir: folder, rows, settings })).ok, true);
      // Real writes on a shared machine: allow them two minutes.
      await until(page, () => window.__marks.includes('Saving XML files…')
        && document.getElementById('exports-mark').classList.contains('hidden'), undefined, 120000);
      readFileSync(path.join(folder, 'XML', 'High + Medium + Low', 'Premiere Pro', 'Shoot_selects-only_high-medium-low.xml'));
    } finally {
      await close();
    }
  });
});
