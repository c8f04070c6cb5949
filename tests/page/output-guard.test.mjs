// The output-folder check on drop: the name rules, the proposal split and the question's texts
// as tables; the dialog's keys, Browse and queues against scripted answers on the fake clock; and
// the whole check against the real core: a folder holding another job's session asks, Cancel and
// "Add to this session" do what they say, the loaded session's own folder starts at once.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Driver, launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const UNITS = ['pageState', 'pageSettings', 'startBatchRequest', 'setPhase', 'openSession', 'requestBatch', 'queueUserJob', 'startupChain',
  'guardFolderNameError', 'splitGuardPath', 'joinGuardPath', 'guardBodyText', 'chooseGuardNewFolder'];
const BASE_ANSWERS = {
  engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [], reopen_session: null,
  working_list_membership: [], save_session: null, flush_exports: null, reopen_job_summary: null,
  inspect_output_session: null, record_ladybug_action: null,
};
const RESERVED = 'Use a folder name without path separators or reserved characters.';
const MIX = 'Starting this batch will mix new files into it.';
const startReply = (outputDir, files) => ({
  batchId: 1, fileCount: files.length, totalDuration: 4, totalBytes: 0, estimatedOutputBytes: 1000000, outputDir,
  analysisWidth: 1920, files: files.map((file) => ({ file, clip: path.basename(file), relativeDir: '', duration: 4,
    fps: 25, width: 640, height: 360, bytes: 1000 })),
});

const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const dropMessage = (page) => page.evaluate(() =>
  [document.getElementById('drop-title').textContent, document.getElementById('drop-subtitle').textContent]);
const guardOpen = (page) => page.evaluate(() => document.getElementById('output-guard-dialog').open);
const toastText = (page) => page.textContent('#toast .toast-message');

// Polls the page on real time in this process, so it works whether or not the page's clock runs.
async function until(page, fn, arg, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`page never satisfied ${fn}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The page's functions with the start-up chain finished, bridged to scripted answers or the core;
// the output folder is chosen afterwards (a stored one would be reopened at start-up).
async function units({ outputDir, ...options }) {
  const session = await openPage(browser, { mode: 'units', ...options });
  await loadUnits(session.page, UNITS);
  if (options.clock) {
    // The start-up chain waits for animation frames, which the paused clock gives only on demand.
    for (let i = 0; i < 100; i += 1) {
      if (await session.page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'))) break;
      await session.page.clock.runFor(300);
    }
  }
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  await session.page.evaluate((dir) => { globalThis.__vl.pageSettings.outputDir = dir; }, outputDir);
  return session;
}

const scripted = (answers = {}) =>
  units({ bridge: 'scripted', clock: true, answers: { ...BASE_ANSWERS, ...answers }, outputDir: '/out/Old' });

const SUMMARY = {
  sessionPath: '/out/Old/data/session.json', folderName: 'Old', savedAt: null, momentCount: 5, clipCount: 4,
  clipNames: ['A', 'B', 'C'], proposedOutputPath: '/s/Shoot — Velloran 2026-01-05 1000',
};

describe('texts and names', () => {
  test('name rules, the proposal split, joining and the question texts', async () => {
    const { page, close, problems } = await scripted();
    try {
      const table = (name, rows) => page.evaluate(([fn, list]) =>
        list.map(([args]) => globalThis.__vl[fn](...args)), [name, rows]).then((got) =>
        assert.deepEqual(got, rows.map(([, want]) => want), name));

      await table('guardFolderNameError', [
        [['2026-01-05 1000'], ''], [['  Beach  '], ''], [['…dots.'], ''], [['Ça\u0080va'], ''],
        [[''], 'Enter a folder name.'], [['   '], 'Enter a folder name.'],
        ...['.', '..', ' .. ', 'a/b', 'a\\b', 'a:b', 'a?', 'a*', 'a|b', '<a>', 'a"b', 'a\u0007', 'a\u001f', '\u0000']
          .map((name) => [[name], RESERVED]),
      ]);
      await table('splitGuardPath', [
        [['/Volumes/CardA/Velloran Output — 2025-03-14 0932'],
          { parent: '/Volumes/CardA', name: 'Velloran Output — 2025-03-14 0932' }],
        [['/Users/ana/Shoots/Beach — Velloran 2025-03-14 0932/'],
          { parent: '/Users/ana/Shoots', name: 'Beach — Velloran 2025-03-14 0932' }],
        [['C:\\Shoots\\New\\\\'], { parent: 'C:\\Shoots', name: 'New' }],
        [['C:\\Velloran Output'], { parent: 'C:\\', name: 'Velloran Output' }],
        [['C:/Velloran Output'], { parent: 'C:/', name: 'Velloran Output' }],
        [['/Velloran Output'], { parent: '/', name: 'Velloran Output' }],
        [['\\Velloran Output'], { parent: '\\', name: 'Velloran Output' }],
        [['Velloran Output — 2025-03-14 0932'], { parent: '', name: 'Velloran Output — 2025-03-14 0932' }],
        [['./Velloran Output'], { parent: '.', name: 'Velloran Output' }],
        [['/a\\b/c'], { parent: '/a\\b', name: 'c' }],
        [[''], { parent: '', name: '' }],
      ]);
      await table('joinGuardPath', [
        [['/out', 'New'], '/out/New'], [['/out/', ' New '], '/out/New'], [['/', 'New'], '/New'],
        [['C:\\out', 'New'], 'C:\\out\\New'], [['C:\\out\\', 'New'], 'C:\\out\\New'], [['C:\\', 'New'], 'C:\\New'],
        [['C:/out\\x', 'New'], 'C:/out\\x/New'],
      ]);

      // The date is local and in the page's locale; the space before AM may be a narrow one.
      const body = (summary) => page.evaluate((s) => globalThis.__vl.guardBodyText(s), summary)
        .then((t) => t.replace(/\s/g, ' '));
      const rows = [
        [SUMMARY, `Old contains a session: 5 moments from 4 clips (A, B, C…). ${MIX}`],
        [{ ...SUMMARY, savedAt: '2025-03-14T09:32:00' },
          `Old contains a session from Mar 14, 2025, 9:32 AM: 5 moments from 4 clips (A, B, C…). ${MIX}`],
        [{ ...SUMMARY, savedAt: 'yesterday' }, `Old contains a session: 5 moments from 4 clips (A, B, C…). ${MIX}`],
        [{ ...SUMMARY, momentCount: 1, clipCount: 1, clipNames: ['A'] }, `Old contains a session: 1 moment from 1 clip (A). ${MIX}`],
        [{ ...SUMMARY, clipCount: 3 }, `Old contains a session: 5 moments from 3 clips (A, B, C). ${MIX}`],
        [{ ...SUMMARY, momentCount: 0, clipCount: 0, clipNames: [] }, `Old contains a session: 0 moments from 0 clips. ${MIX}`],
        [{ ...SUMMARY, folderName: '' }, `This output folder contains a session: 5 moments from 4 clips (A, B, C…). ${MIX}`],
        [{ ...SUMMARY, momentCount: null, clipCount: null, clipNames: [] }, `Old contains a previous Velloran session. ${MIX}`],
        [{ ...SUMMARY, clipCount: null }, `Old contains a previous Velloran session. ${MIX}`],
        [{ ...SUMMARY, folderName: '', momentCount: null }, `This output folder contains a previous Velloran session. ${MIX}`],
      ];
      for (const [summary, want] of rows) assert.equal(await body(summary), want, JSON.stringify(summary));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

describe('the question on the page', () => {
  test('keystrokes hide the error line; New output folder shows it only when pressed; Enter starts the new folder', async () => {
    const { page, close } = await scripted({ inspect_output_session: { ...SUMMARY, proposedOutputPath: 'Loose name' },
      start_batch: startReply('/picked/Fresh', ['/s/Shoot/a.mov']), 'plugin:dialog|open': { hold: true } });
    try {
      await page.evaluate(() => globalThis.__vl.requestBatch(['/s/Shoot/a.mov', '/s/Shoot/b.mov']));
      await until(page, () => document.getElementById('output-guard-dialog').open);
      assert.equal(await page.textContent('#output-guard-body'), `Old contains a session: 5 moments from 4 clips (A, B, C…). ${MIX}`);
      assert.equal(await page.textContent('label[for=output-guard-folder-name]'), 'New output folder');
      // The proposal has no parent: the name is focused and selected, the button waits for Browse.
      assert.equal(await page.inputValue('#output-guard-folder-name'), 'Loose name');
      assert.equal(await page.evaluate(() => {
        const input = document.activeElement;
        return input.id === 'output-guard-folder-name' && input.selectionStart === 0 && input.selectionEnd === input.value.length;
      }), true);
      assert.equal(await page.textContent('#output-guard-parent-path'), 'Choose a parent folder with Browse…');
      assert.equal(await page.isDisabled('#output-guard-new'), true);
      assert.equal(await page.isHidden('#output-guard-folder-error'), true);
      await page.evaluate(() => globalThis.__vl.chooseGuardNewFolder());
      assert.equal(await page.textContent('#output-guard-folder-error'), 'Choose a parent folder with Browse…');
      assert.equal(await page.isVisible('#output-guard-folder-error'), true);
      await page.press('#output-guard-folder-name', 'End');
      await page.keyboard.type('/x');
      assert.equal(await page.isHidden('#output-guard-folder-error'), true);

      // Browse: disabled while its folder dialog is open; the choice is split into parent and name.
      await page.click('#output-guard-browse');
      await until(page, () => (window.__vlHeld['plugin:dialog|open'] || []).length === 1);
      assert.equal(await page.isDisabled('#output-guard-browse'), true);
      const [{ options }] = await calls(page, 'plugin:dialog|open');
      assert.deepEqual([options.title, options.directory, options.multiple, options.canCreateDirectories],
        ['Choose a new Velloran output folder', true, false, true]);
      await page.evaluate(() => window.__vlHeld['plugin:dialog|open'].shift().resolve('/picked/Fresh/'));
      await until(page, () => !document.getElementById('output-guard-browse').disabled);
      assert.equal(await page.inputValue('#output-guard-folder-name'), 'Fresh');
      assert.equal(await page.textContent('#output-guard-parent-path'), '/picked');
      assert.equal(await page.isDisabled('#output-guard-new'), false);

      // A bad name pressed anyway: the text shows and the dialog stays; typing hides it again.
      await page.fill('#output-guard-folder-name', 'a/b');
      assert.equal(await page.isDisabled('#output-guard-new'), true);
      await page.press('#output-guard-folder-name', 'Enter');
      assert.equal(await page.isHidden('#output-guard-folder-error'), true);
      await page.evaluate(() => globalThis.__vl.chooseGuardNewFolder());
      assert.equal(await page.textContent('#output-guard-folder-error'), RESERVED);
      assert.equal(await guardOpen(page), true);
      await page.fill('#output-guard-folder-name', ' Fresh ');
      assert.equal(await page.isHidden('#output-guard-folder-error'), true);
      assert.equal((await calls(page, 'start_batch')).length, 0);

      await page.press('#output-guard-folder-name', 'Enter');
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      assert.equal(await guardOpen(page), false);
      const [start] = await calls(page, 'start_batch');
      assert.deepEqual(start.paths, ['/s/Shoot/a.mov', '/s/Shoot/b.mov']);
      assert.deepEqual([start.settings.outputDir, start.settings.outputLayout], ['/picked/Fresh', 'mirror']);
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')).outputDir), '/picked/Fresh');
      assert.equal(await page.inputValue('#output-dir-input'), '/picked/Fresh');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.loadedSessionPath), '/picked/Fresh/data/session.json');
      await until(page, () => document.querySelector('#toast .toast-message')?.textContent === 'Output → Fresh');
      assert.equal((await calls(page, 'inspect_output_session')).length, 1);
    } finally {
      await close();
    }
  });

  test('Escape cancels: a queued drop goes back to the head of its queue, a waiting re-render fails', async () => {
    const { page, close } = await scripted({ inspect_output_session: SUMMARY, 'plugin:dialog|open': { error: 'The folder dialog failed.' } });
    try {
      await page.evaluate(() => {
        globalThis.__vl.pageState.pendingDrops.push({ paths: ['/s/One/a.mov'], overrides: {}, options: {} },
          { paths: ['/s/Two/b.mov'], overrides: {}, options: {} });
        globalThis.__vl.startBatchRequest({ ...globalThis.__vl.pageState.pendingDrops.shift(),
          options: { queuedFrom: 'pendingDrops', reopenChecked: true } });
      });
      await until(page, () => document.getElementById('output-guard-dialog').open);
      await page.click('#output-guard-browse');
      await until(page, () => document.querySelector('#toast .toast-message')?.textContent === 'The folder dialog failed.');
      assert.equal(await page.isDisabled('#output-guard-browse'), false);
      await page.keyboard.press('Escape');
      assert.equal(await guardOpen(page), false);
      assert.deepEqual(await dropMessage(page), ['Batch cancelled', 'No files were sent to processing']);
      const queued = await page.evaluate(() => globalThis.__vl.pageState.pendingDrops.map((r) => [r.paths[0], r.options.queuedFrom]));
      assert.deepEqual(queued, [['/s/One/a.mov', undefined], ['/s/Two/b.mov', undefined]]);

      // A re-render of a timeline-imported moment with no job folder passes the check too; Cancel
      // settles it as failed, and one without `guardOutput` is never checked.
      await page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        s.rows.set('/x/c.mov::', { key: '/x/c.mov::', file: '/x/c.mov', moment: '', source: 'xml', inS: 1, outS: 2 });
        window.__failed = [];
        globalThis.__vl.queueUserJob(s.rows.get('/x/c.mov::'), { onError: (e) => window.__failed.push(e) });
      });
      await page.clock.runFor(200);
      await until(page, () => document.getElementById('output-guard-dialog').open);
      assert.deepEqual((await calls(page, 'inspect_output_session')).at(-1), { outputPath: '/out/Old', incomingPaths: ['/x/c.mov'] });
      await page.click('#output-guard-cancel');
      assert.deepEqual(await page.evaluate(() => window.__failed), ['']);
      assert.equal((await calls(page, 'rerun_clip')).length, 0);
      await page.evaluate(() => window.__vlAnswers.rerun_clip = { batchId: 2, fileCount: 1, outputDir: '/out/Old', files: [] });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/x/d.mov'], { outputDir: '/out/Old' }, { rerun: true }));
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'rerun_clip'));
      assert.equal((await calls(page, 'inspect_output_session')).length, 2);
    } finally {
      await close();
    }
  });

  test('one check at a time: later drops wait, a replaced probe\'s answer is ignored, the loaded session and approved folders start', async () => {
    const { page, close } = await scripted({ inspect_output_session: { hold: true }, start_batch: startReply('/out/Old', ['/s/b.mov']) });
    try {
      const held = () => page.evaluate(() => (window.__vlHeld.inspect_output_session || []).length);
      const answerHeld = (value, fail = false) => page.evaluate(([v, f]) => {
        const next = window.__vlHeld.inspect_output_session.shift();
        if (f) next.reject(v); else next.resolve(v);
      }, [value, fail]);
      await page.evaluate(() => globalThis.__vl.requestBatch(['/s/a.mov'], {}, { reopenChecked: true }));
      await until(page, () => (window.__vlHeld.inspect_output_session || []).length === 1);
      await page.evaluate(() => globalThis.__vl.requestBatch(['/s/late.mov'], {}, { reopenChecked: true }));
      assert.deepEqual(await page.evaluate(() => globalThis.__vl.pageState.pendingDrops.map((r) => r.paths)), [['/s/late.mov']]);
      assert.equal((await calls(page, 'inspect_output_session')).length, 1);

      // The first probe loses its place (as when the page is reset); its answers then change nothing.
      await page.evaluate(() => { globalThis.__vl.pageState.outputGuardProbe = null; });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/s/b.mov'], {}, { reopenChecked: true }));
      await until(page, () => (window.__vlHeld.inspect_output_session || []).length === 2);
      await answerHeld('Could not read the folder.', true);
      await page.clock.runFor(50);
      assert.notEqual((await dropMessage(page))[0], 'Not started');
      assert.equal(await held(), 1);
      // The loaded session, written with backslashes and a trailing separator, is the same file.
      await page.evaluate(() => { globalThis.__vl.pageState.loadedSessionPath = '\\out\\Old\\data\\session.json\\'; });
      await answerHeld(SUMMARY);
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      assert.equal(await guardOpen(page), false);
      assert.deepEqual((await calls(page, 'start_batch')).map((c) => c.paths), [['/s/b.mov']]);

      // A folder approved while its check was out starts without a question.
      await page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        s.rows.clear();
        s.projectNameExplicit = false;
        s.loadedSessionPath = '';
        globalThis.__vl.setPhase('idle');
        window.__vlAnswers.start_batch = { batchId: 3, fileCount: 1, outputDir: '/out/Old', files: [] };
        globalThis.__vl.requestBatch(['/s/c.mov'], {}, { reopenChecked: true });
      });
      await until(page, () => (window.__vlHeld.inspect_output_session || []).length === 1);
      await page.evaluate(() => globalThis.__vl.pageState.approvedOutputDirs.add('/out/Old'));
      await answerHeld(SUMMARY);
      await until(page, () => window.__vlCalls.filter((c) => c.cmd === 'start_batch').length === 2);
      assert.equal(await guardOpen(page), false);
    } finally {
      await close();
    }
  });
});

// ---- against the real core ----

const row = (file, clip, moment, seq) => ({ file, clip, moment, seq, flag: 'ok', inS: 1, outS: 2, srcFps: 25,
  srcDuration: 10, score: 0.5, confident: true });

// A root folder with footage and "Old Job", a project another core saved with 5 rows of the
// clips A, B, A, C, D (4 clips) at 09:32 local time on 14 March 2025.
async function otherJob(label) {
  const root = realpathSync(mkdtempSync(path.join(tmpdir(), `vl-guard-${label}-`)));
  mkdirSync(path.join(root, 'footage'));
  mkdirSync(path.join(root, 'new'));
  const file = (name) => {
    const at = path.join(root, name);
    writeFileSync(at, 'x');
    return at;
  };
  const [a, b, c, d] = ['a', 'b', 'c', 'd'].map((n) => file(`footage/${n}.mov`));
  const incoming = [file('new/e.mov'), file('new/f.mov')];
  const driver = new Driver();
  try {
    const created = await driver.request('cmd', 'create_project', { parentFolder: root, projectName: 'Old Job' });
    assert.equal(created.ok, true, JSON.stringify(created));
    const job = created.value.outputFolder;
    assert.equal((await driver.request('fn', 'runtime_set', { working_list: [a, b, c, d] })).ok, true);
    const rows = [row(a, 'A', 'A', 1), row(b, 'B', 'A', 2), row(a, 'A', 'B', 3), row(c, 'C', 'A', 4), row(d, 'D', 'A', 5)];
    const saved = await driver.request('cmd', 'save_session', { outputDir: job,
      snapshot: { rows, savedAt: '2025-03-14T09:32:00', projectName: 'Old Job' }, saveSeq: 1 });
    assert.equal(saved.ok, true, JSON.stringify(saved));
  } finally {
    await driver.close();
  }
  return { root, job: path.join(root, 'Old Job'), incoming };
}

const realPage = (job, overrides = {}) => units({ bridge: 'driver', outputDir: job, overrides });

describe('with the real core', () => {
  test('another job\'s session asks; Cancel asks again next time; Add merges and later drops start without asking', async () => {
    const { root, job, incoming } = await otherJob('add');
    const { page, close, problems } = await realPage(job,
      { start_batch: [startReply(job, [incoming[0]]), startReply(job, [incoming[1]])] });
    try {
      await page.evaluate((p) => globalThis.__vl.requestBatch(p), [incoming[0]]);
      await until(page, () => document.getElementById('output-guard-dialog').open);
      assert.deepEqual(await calls(page, 'inspect_output_session'), [{ outputPath: job, incomingPaths: [incoming[0]] }]);
      assert.equal((await page.textContent('#output-guard-body')).replace(/\s/g, ' '),
        `Old Job contains a session from Mar 14, 2025, 9:32 AM: 5 moments from 4 clips (A, B, C…). ${MIX}`);
      assert.match(await page.inputValue('#output-guard-folder-name'), /^new — Velloran \d{4}-\d\d-\d\d \d{4}$/);
      assert.equal(await page.textContent('#output-guard-parent-path'), root);
      await page.fill('#output-guard-folder-name', 'a/b');
      assert.equal(await page.isDisabled('#output-guard-new'), true);

      await page.click('#output-guard-cancel');
      assert.deepEqual(await dropMessage(page), ['Batch cancelled', 'No files were sent to processing']);
      assert.equal((await calls(page, 'start_batch')).length, 0);

      await page.evaluate((p) => globalThis.__vl.requestBatch(p), [incoming[0]]);
      await until(page, () => document.getElementById('output-guard-dialog').open);
      assert.equal((await calls(page, 'inspect_output_session')).length, 2);
      await page.click('#output-guard-add');
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      assert.deepEqual(await calls(page, 'reopen_session').then((list) => list.at(-1)), { path: job, merge: true });
      const merged = await page.evaluate(() => [...globalThis.__vl.pageState.rows.values()]
        .filter((r) => r.flag !== 'pending').map((r) => `${r.clip}:${r.moment}`).sort());
      assert.deepEqual(merged, ['A:A', 'A:B', 'B:A', 'C:A', 'D:A']);
      // The untitled page takes the added job's name, and its save keeps it.
      const saves = await calls(page, 'save_session');
      assert.ok(saves.length >= 1);
      assert.deepEqual(saves.map((save) => save.snapshot.projectName), saves.map(() => 'Old Job'));
      assert.equal(await page.textContent('#project-name-display'), 'Old Job');
      const [start] = await calls(page, 'start_batch');
      assert.deepEqual([start.paths, start.settings.outputDir], [[incoming[0]], job]);

      await page.evaluate(() => globalThis.__vl.setPhase('idle'));
      await page.evaluate((p) => globalThis.__vl.requestBatch(p), [incoming[1]]);
      await until(page, () => window.__vlCalls.filter((c) => c.cmd === 'start_batch').length === 2);
      assert.equal(await guardOpen(page), false);
      assert.equal((await calls(page, 'inspect_output_session')).length, 2);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(root, { recursive: true, force: true });
    }
  });

  test('a drop into the loaded session\'s own folder starts at once', async () => {
    const { root, job, incoming } = await otherJob('own');
    const { page, driver, close } = await realPage(job, { start_batch: [startReply(job, [incoming[0]])] });
    try {
      assert.equal((await driver.request('fn', 'dialog_answers', { answers: [job] })).ok, true);
      await page.evaluate(() => globalThis.__vl.openSession(null));
      await until(page, () => globalThis.__vl.pageState.rows.size === 5 && !globalThis.__vl.pageState.jobLoading);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.loadedSessionPath), `${job}/data/session.json`);
      await page.evaluate((p) => globalThis.__vl.requestBatch(p), incoming);
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      assert.equal(await guardOpen(page), false);
      assert.deepEqual((await calls(page, 'start_batch'))[0].paths, incoming);
    } finally {
      await close();
      rmSync(root, { recursive: true, force: true });
    }
  });

  test('a failed inspection does not start; a hostile folder name shows as text', async () => {
    const root = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-guard-names-')));
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const job = path.join(root, hostile);
    mkdirSync(path.join(job, 'data'), { recursive: true });
    writeFileSync(path.join(job, 'data', 'session.json'), JSON.stringify({ rows: [{ file: '/f/a.mov', clip: '<b>A</b>' }] }));
    writeFileSync(path.join(root, 'e.mov'), 'x');
    const { page, close, problems } = await realPage(job,
      { inspect_output_session: [{ error: 'Cannot read the output folder.' }] });
    try {
      await page.evaluate((p) => globalThis.__vl.requestBatch(p), [path.join(root, 'e.mov')]);
      await until(page, () => document.getElementById('drop-title').textContent === 'Not started');
      assert.deepEqual(await dropMessage(page), ['Not started', 'Could not inspect the output folder safely']);
      assert.equal(await toastText(page), 'Cannot read the output folder.');
      assert.equal(await guardOpen(page), false);

      await page.evaluate((p) => globalThis.__vl.requestBatch(p), [path.join(root, 'e.mov')]);
      await until(page, () => document.getElementById('output-guard-dialog').open);
      assert.equal(await page.textContent('#output-guard-body'),
        `${hostile} contains a session: 1 moment from 1 clip (<b>A</b>). ${MIX}`);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#output-guard-dialog img, #output-guard-dialog b').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal((await calls(page, 'start_batch')).length, 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(root, { recursive: true, force: true });
    }
  });
});
