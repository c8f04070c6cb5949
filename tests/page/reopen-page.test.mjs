// Reopening saved jobs on the page through the recording bridge: the loading record and its
// texts, the 120-second limit on the fake clock (a late reply changes nothing), the relink
// prompt, the start-up reopen of a folder that is gone, applying a reply (renumbering, names,
// the timeline-rate question) and the sweep of leftover rows with its Undo.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage, saveCoastProject, watchToasts } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const BASE_ANSWERS = {
  engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [], flush_exports: null,
  reopen_session: null, reopen_job_summary: null, working_list_membership: [], save_session: null,
  check_original_proxies: null, prefetch_proxies: null, note_swept_sources: null, inspect_output_session: null,
  recent_jobs: [], recent_jobs_labels: [],
};
const UNITS = ['pageState', 'pageSettings', 'openSession', 'applyOpenedSession', 'requestBatch', 'startupChain',
  'sanitizeProjectName'];

// The page's functions against scripted answers on the fake clock; `stored` goes into local
// storage before the page's start-up runs.
async function units(answers = {}, stored = {}) {
  const session = await openPage(browser, { mode: 'units', bridge: 'scripted', clock: true,
    answers: { ...BASE_ANSWERS, ...answers } });
  await session.page.evaluate((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, stored);
  await loadUnits(session.page, UNITS);
  for (let i = 0; i < 100; i += 1) {
    if (await session.page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'))) break;
    await session.page.clock.runFor(300);
  }
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  // Preview warm-up reports in the drop area; these tests read the reopen texts there.
  await session.page.evaluate(() => { globalThis.__vl.pageSettings.previewQuality = 'full'; });
  await watchToasts(session.page);
  return session;
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const dropMessage = (page) => page.evaluate(() =>
  [document.getElementById('drop-title').textContent, document.getElementById('drop-subtitle').textContent]);
const answer = (page, cmd, value) => page.evaluate(([c, v]) => { window.__vlAnswers[c] = v; }, [cmd, value]);
const settle = async (page, ms = 50) => { for (let i = 0; i < 5; i += 1) await page.clock.runFor(ms / 5); };
async function until(page, fn, arg) {
  for (let i = 0; i < 200; i += 1) {
    if (await page.evaluate(fn, arg)) return;
    await page.clock.runFor(20);
  }
  throw new Error(`page never satisfied ${fn}`);
}

const savedRow = (file, moment, seq, extra = {}) => ({
  file, clip: file.split('/').pop(), moment, seq, flag: 'ok', inS: 1, outS: 2, srcFps: 25, srcDuration: 10,
  relativeDir: '', dest: `/jobs/Coast/${moment}.mov`, ...extra,
});
const jobReply = (rows, extra = {}) => ({
  rows, outputDir: '/jobs/Coast', projectName: 'Coast', sessionPath: '/jobs/Coast/data/session.json',
  editedKeys: [], approvedKeys: [], clipModes: [], portablePaths: { enabled: true }, ...extra,
});
const rowsOf = (page) => page.evaluate(() => [...globalThis.__vl.pageState.rows.values()]
  .map((r) => ({ file: r.file, moment: r.moment, seq: r.seq, status: r.status, offline: r.offline })));

describe('reopen flow', () => {
  test('Open project folder reopens a saved job, and a folder that is not a job fails the load', async () => {
    const { page, close, problems } = await units({ 'plugin:dialog|open': '/jobs/Coast' });
    try {
      await answer(page, 'reopen_session', jobReply([
        savedRow('/f/a.mov', 'A', 0), savedRow('/f/a.mov', 'B', 0), savedRow('/f/b.mov', 'A', 1)]));
      await page.evaluate(() => globalThis.__vl.openSession(null));
      await until(page, () => globalThis.__vl.pageState.rows.size === 3);
      assert.deepEqual(await dropMessage(page), ['Project reopened', '3 moments · Coast']);
      assert.ok((await toasts(page)).includes('Reopened 3 moments — review and adjust as usual.'));
      assert.equal(await page.evaluate(() => localStorage.getItem('velloran.loadedJob')), '/jobs/Coast');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.jobLoading), null);
      assert.deepEqual((await calls(page, 'reopen_session'))[0], { path: '/jobs/Coast', merge: false });
      assert.deepEqual(await calls(page, 'reopen_job_summary'), [{ path: '/jobs/Coast' }]);

      await answer(page, 'reopen_session', null);
      await page.evaluate(() => globalThis.__vl.openSession(null));
      const notAJob = 'That folder is not a saved Velloran project. Choose the project’s own folder (the one with data/ and Ramps/ inside).';
      await until(page, (t) => globalThis.__vl.pageState.jobLoading?.error === t, notAJob);
      assert.deepEqual(await dropMessage(page), ['Couldn’t reopen Coast', notAJob]);
      await until(page, () => /Project could not be reopened/.test(document.getElementById('queue-list').textContent));
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('a reopen withheld past 120 s fails with the limit text and its late reply changes nothing', async () => {
    for (const [summary, size] of [
      [null, 'saved size unavailable'],
      [{ clipCount: 12, sourceBytes: 3.4e9 }, '12 clips · 3.4 GB'],
    ]) {
      const { page, close } = await units({ 'plugin:dialog|open': '/jobs/Slow', reopen_session: { hold: true },
        reopen_job_summary: summary });
      try {
        await page.evaluate(() => { globalThis.__vl.openSession(null); });
        await until(page, () => (window.__vlHeld.reopen_session || []).length === 1);
        await page.clock.fastForward(10001);
        const step = await page.evaluate(() => globalThis.__vl.pageState.jobLoading.step);
        assert.equal(step, summary ? 'verifying 12 clips…' : 'verifying saved clips…');
        await page.clock.fastForward(110000);
        const limit = `The Slow job (${size}) did not finish loading within 120 seconds. Check the drive, then open another project or start fresh.`;
        await until(page, (t) => globalThis.__vl.pageState.jobLoading?.error === t, limit);
        await page.evaluate((reply) => window.__vlHeld.reopen_session.shift().resolve(reply),
          jobReply([savedRow('/f/a.mov', 'A', 0)]));
        await settle(page, 200);
        assert.equal(await page.evaluate(() => globalThis.__vl.pageState.rows.size), 0);
        assert.equal(await page.evaluate(() => globalThis.__vl.pageState.jobLoading.error), limit);
        assert.deepEqual(await dropMessage(page), ['Couldn’t reopen Slow', limit]);
      } finally {
        await close();
      }
    }
  });

  test('six missing sources ask for their parent folder; cancelling opens the rows offline, a choice relinks', async () => {
    const missing = ['a.mov', 'b.mov', 'c.mov', 'd.mov', 'e.mov', 'f.mov'];
    const rows = missing.map((name, at) => savedRow(`/gone/${name}`, 'A', at, { offline: true }));
    const first = jobReply(rows, { relinkRequired: true,
      portablePaths: { enabled: true, unresolvedSources: missing.map((name) => `/gone/${name}`), totalSources: 6 } });
    const { page, close } = await units({ reopen_session: first, 'plugin:dialog|open': { hold: true } });
    try {
      await page.evaluate((reply) => { globalThis.__vl.openSession(reply, '/jobs/Coast'); }, first);
      await until(page, () => (window.__vlHeld['plugin:dialog|open'] || []).length === 1);
      assert.deepEqual(await dropMessage(page), ['6 of 6 sources not found',
        "Choose the footage's new parent folder · a.mov, b.mov, c.mov, d.mov, +2 more"]);
      const dialog = (await calls(page, 'plugin:dialog|open'))[0].options;
      assert.equal(dialog.title, "6 sources missing — choose the footage's new parent folder");
      assert.equal(dialog.directory, true);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.jobLoading.step), 'relinking 6 clips');
      await page.evaluate(() => window.__vlHeld['plugin:dialog|open'].shift().resolve(null));
      await until(page, () => globalThis.__vl.pageState.rows.size === 6);
      assert.ok((await rowsOf(page)).every((r) => r.offline === true && r.status === 'offline'));
      assert.deepEqual(await calls(page, 'relink_session'), []);
      assert.deepEqual(await dropMessage(page), ['Project reopened',
        '6 moments · Coast · 6 could not be relinked (a.mov, b.mov, c.mov, +3 more)']);

      await page.evaluate(() => { window.__vlAnswers['plugin:dialog|open'] = '/new/footage'; });
      await answer(page, 'relink_session', jobReply(missing.map((name, at) => savedRow(`/new/footage/${name}`, 'A', at))));
      await page.evaluate((reply) => { globalThis.__vl.openSession(reply, '/jobs/Coast'); }, first);
      await until(page, () => [...globalThis.__vl.pageState.rows.values()].every((r) => !r.offline));
      assert.deepEqual(await calls(page, 'relink_session'), [{ path: '/jobs/Coast', searchRoot: '/new/footage', merge: false }]);
    } finally {
      await close();
    }
  });

  test('damaged job files that the core set aside are told in one toast', async () => {
    const notes = ['data/session.json was damaged (it is not valid JSON); it was kept as session.json.damaged-20260101-101010 and replaced by its backup data/session-20260101-101010-000.bak.json.',
      'Shoot.vlmoments was damaged (it is not UTF-8 text); it was kept as Shoot.vlmoments.damaged-20260101-101010 and the job opened without it.'];
    const reply = jobReply([savedRow('/clips/a.mov', 'A', 1)], { damagedFiles: notes });
    const { page, close } = await units({ reopen_session: reply });
    try {
      await page.evaluate((r) => { globalThis.__vl.openSession(r, '/jobs/Coast'); }, reply);
      await until(page, () => globalThis.__vl.pageState.rows.size === 1);
      const shown = new Set((await toasts(page)).filter((t) => t.includes('was damaged')));
      assert.deepEqual([...shown], [notes.join(' ')]);
    } finally {
      await close();
    }
  });

  test('at start-up a deleted last project leaves no error and the missing-project note', async () => {
    const { page, close } = await units({ reopen_session: { error: 'Job folder no longer exists: /jobs/Gone' } },
      { 'velloran.loadedJob': '/jobs/Gone', 'velloran.settings': JSON.stringify({ outputDir: '/jobs/Gone' }) });
    try {
      assert.deepEqual((await calls(page, 'reopen_session'))[0], { path: '/jobs/Gone', merge: false });
      const state = await page.evaluate(() => ({ loading: globalThis.__vl.pageState.jobLoading,
        missing: globalThis.__vl.pageState.missingLastProject, key: localStorage.getItem('velloran.loadedJob'),
        outputDir: globalThis.__vl.pageSettings.outputDir }));
      assert.deepEqual(state, { loading: null, missing: { path: '/jobs/Gone' }, key: null, outputDir: '' });
      assert.deepEqual(await dropMessage(page), ['Drop footage or Premiere XML', 'Ready for a new project']);
      const timing = (await calls(page, 'record_startup_timing'))[0];
      assert.equal(typeof timing.reopenMs, 'number');
    } finally {
      await close();
    }
  });

  test('a single dropped folder that is not a job goes on as footage; a job opens', async () => {
    const { page, close } = await units({ reopen_session: null, start_batch: { hold: true } });
    try {
      await page.evaluate(() => { globalThis.__vl.requestBatch(['/footage/day1']); });
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.jobLoading), null);
      assert.equal((await calls(page, 'reopen_session')).length, 1);
    } finally {
      await close();
    }
  });
});

describe('applying an opened job', () => {
  test('a row without seq renumbers every row by folder, clip and moment', async () => {
    const { page, close } = await units();
    try {
      await page.evaluate((reply) => { globalThis.__vl.applyOpenedSession(reply, { announce: false }); }, jobReply([
        savedRow('/f/z.mov', 'B', 7, { relativeDir: 'day1' }),
        savedRow('/f/z.mov', 'A', 7, { relativeDir: 'day1' }),
        savedRow('/f/y.mov', 'A', 3, { relativeDir: 'day2' }),
        savedRow('/f/b.mov', 'AA', undefined, { relativeDir: 'day1', analysisWidth: 1280 }),
        savedRow('/f/b.mov', 'B', 2, { relativeDir: 'day1' }),
      ]));
      const rows = (await rowsOf(page)).map((r) => `${r.file}:${r.moment}=${r.seq}`).sort();
      assert.deepEqual(rows, ['/f/b.mov:AA=0', '/f/b.mov:B=0', '/f/y.mov:A=2', '/f/z.mov:A=1', '/f/z.mov:B=1']);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.rowSeq), 3);
      const widths = await page.evaluate(() => [...globalThis.__vl.pageState.rows.values()].map((r) => r.analysisWidth).sort());
      assert.deepEqual(widths, [1280, 1920, 1920, 1920, 1920]);
    } finally {
      await close();
    }
  });

  test('names, marks, the unrecorded timeline notice and a merge', async () => {
    const { page, close } = await units();
    try {
      const before = await page.evaluate(() => ({ ...globalThis.__vl.pageSettings }));
      await page.evaluate((reply) => { globalThis.__vl.applyOpenedSession(reply); }, jobReply(
        [savedRow('/f/a.mov', 'A', 0), savedRow('/f/b.mov', 'A', 1)],
        { projectName: undefined, manifestPath: '/jobs/Coast/Coast Shoot.VLMOMENTS', approvedKeys: ['/f/a.mov::A', '/x.mov::A'],
          editedKeys: ['/f/b.mov::A'], timeline: { unrecorded: true } }));
      await settle(page);
      const state = await page.evaluate(() => ({ name: globalThis.__vl.pageState.projectName,
        explicit: globalThis.__vl.pageState.projectNameExplicit, approved: [...globalThis.__vl.pageState.approvedKeys],
        edited: [...globalThis.__vl.pageState.edited], unconfirmed: globalThis.__vl.pageState.timelineUnconfirmed,
        display: document.getElementById('project-name-display')?.textContent }));
      assert.deepEqual(state, { name: 'Coast Shoot', explicit: false, approved: ['/f/a.mov::A'], edited: ['/f/b.mov::A'],
        unconfirmed: true, display: 'Coast Shoot' });
      const after = await page.evaluate(() => ({ ...globalThis.__vl.pageSettings }));
      assert.equal(after.mediaRate, before.mediaRate);
      assert.equal(after.conformFps, before.conformFps);
      const rate = before.mediaRate === 'original' ? 'Original' : `→${before.conformFps}p`;
      assert.ok((await toasts(page)).includes(
        `This project was saved without its timeline rate. Is it ${rate}? Use that, or change the rate or Conform/Original.`));

      await page.evaluate((reply) => { globalThis.__vl.applyOpenedSession(reply, { merge: true }); }, jobReply(
        [savedRow('/f/a.mov', 'A', 0, { inS: 5 }), savedRow('/f/c.mov', 'A', 4)],
        { outputDir: '/jobs/Other', approvedKeys: ['/f/c.mov::A'] }));
      const merged = await page.evaluate(() => ({ inS: globalThis.__vl.pageState.rows.get('/f/a.mov::A').inS,
        size: globalThis.__vl.pageState.rows.size, outputDir: globalThis.__vl.pageState.outputDir,
        approved: [...globalThis.__vl.pageState.approvedKeys].sort() }));
      assert.deepEqual(merged, { inS: 1, size: 3, outputDir: '/jobs/Coast', approved: ['/f/a.mov::A', '/f/c.mov::A'] });
      assert.equal((await dropMessage(page))[0], 'Existing session merged');
      assert.ok((await toasts(page)).includes('Merged 3 moments — review and adjust as usual.'));
    } finally {
      await close();
    }
  });

  test('the Output menu offers to save relinked paths only after a relink the job can keep', async () => {
    const { page, close } = await units({ save_relinked_paths: { rewrittenFiles: ['a.xml', 'b.xml', 'c.fcpxml'] } });
    try {
      const item = () => page.evaluate(() => {
        const el = document.getElementById('save-relinked-paths');
        return { inMenu: Boolean(el.closest('#output-menu-popover')), hidden: el.classList.contains('hidden'),
          text: el.textContent };
      });
      const apply = (report) => page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply),
        jobReply([savedRow('/f/a.mov', 'A', 0)], { portablePaths: report }));
      for (const [report, shown] of [
        [{ enabled: true, resolvedSources: 2, cacheUpdated: false, cloudJob: false }, false],
        [{ enabled: true, resolvedSources: 0, cacheUpdated: true, cloudJob: false }, false],
        [{ enabled: true, resolvedSources: 2, cacheUpdated: true, cloudJob: false }, true],
        [{ enabled: true, resolvedSources: 1, cacheUpdated: false, cloudJob: true }, true],
      ]) {
        await apply(report);
        await settle(page);
        assert.deepEqual(await item(), { inMenu: true, hidden: !shown, text: 'Save relinked paths into this job…' },
          JSON.stringify(report));
      }
      await page.evaluate(() => document.getElementById('save-relinked-paths').click());
      await until(page, () => window.__vlCalls.some((c) => c.cmd === 'save_relinked_paths'));
      await settle(page);
      assert.deepEqual(await calls(page, 'save_relinked_paths'), [{ path: '/jobs/Coast' }]);
      assert.ok((await toasts(page)).includes('Saved relinked paths into this job (3 artifacts).'));
      assert.equal((await item()).hidden, true);
    } finally {
      await close();
    }
  });

  test('names from disk show as text', async () => {
    const { page, close } = await units();
    try {
      const evil = '<img src=x onerror="window.__pwned=1">';
      await page.evaluate((reply) => { globalThis.__vl.applyOpenedSession(reply); },
        jobReply([savedRow('/f/<img src=x onerror="window.__pwned=1">.mov', 'A', 0, { offline: true })], { projectName: evil }));
      await settle(page, 300);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.projectName), 'img src=x onerror=window.__pwned=1');
      assert.match((await dropMessage(page))[1], /could not be relinked \(<img src=x onerror="window.__pwned=1">\.mov\)/);
    } finally {
      await close();
    }
  });
});

describe('sweep of leftover rows', () => {
  const files = (n, prefix) => Array.from({ length: n }, (_, i) => `/f/${prefix}${i}.mov`);
  for (const [label, inside, outside, removed] of [
    ['5 in, 2 out removes the 2', 5, 2, 2],
    ['3 in, 3 out keeps everything', 3, 3, 0],
  ]) {
    test(label, async () => {
      const own = files(inside, 'in');
      const other = files(outside, 'out');
      const membership = [...own.map(() => 'in'), ...other.map(() => 'out')];
      const { page, close } = await units({ working_list_membership: membership, readmit_job_sources: outside });
      try {
        await page.evaluate((reply) => { globalThis.__vl.applyOpenedSession(reply, { announce: false }); },
          jobReply([...own, ...other].map((file, at) => savedRow(file, 'A', at))));
        await settle(page, 200);
        assert.equal(await page.evaluate(() => globalThis.__vl.pageState.rows.size), inside + outside - removed);
        const swept = await calls(page, 'note_swept_sources');
        if (removed === 0) {
          assert.deepEqual(swept, []);
          return;
        }
        assert.deepEqual(swept, [{ files: other }]);
        assert.ok((await toasts(page)).includes('Removed 2 leftover rows from another project (out0.mov, out1.mov).'));
        // Undo after another project was opened refuses.
        await page.evaluate(() => { globalThis.__vl.pageState.outputDir = '/jobs/Elsewhere'; });
        await page.evaluate(() => document.querySelector('#toast button').click());
        await settle(page);
        assert.ok((await toasts(page)).includes('That project is no longer open, so the rows cannot be put back.'));
        assert.equal(await page.evaluate(() => globalThis.__vl.pageState.rows.size), inside);
      } finally {
        await close();
      }
    });
  }
});

describe('reopen against the real core', () => {
  // The page's units over the real core, after start-up, with a scratch parent folder.
  async function corePage(prefix) {
    const session = await openPage(browser, { mode: 'units', bridge: 'driver' });
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), prefix)));
    await loadUnits(session.page, ['pageState', 'openJobAt']);
    await session.page.evaluate(() => globalThis.__vl.startupChain);
    await watchToasts(session.page);
    return { ...session, parent };
  }

  test('a saved project reopens with its moments; a plain folder is not a project', async () => {
    const { page, driver, problems, close, parent } = await corePage('vl-page-reopen-');
    try {
      const { folder } = await saveCoastProject(driver, parent);

      const notAJob = 'That folder is not a saved Velloran project.';
      await page.evaluate(([dir, text]) => globalThis.__vl.openJobAt(dir, text), [folder, notAJob]);
      await page.waitForFunction(() => globalThis.__vl.pageState.rows.size === 3, null, { timeout: 60000 });
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Project reopened');
      assert.equal(await page.textContent('#drop-subtitle'), '3 moments · Coast');
      await page.waitForFunction(() => window.__toasts.includes('Reopened 3 moments — review and adjust as usual.'));
      const keys = await page.evaluate(() => [...globalThis.__vl.pageState.rows.values()].map((r) => `${r.clip}:${r.moment}`).sort());
      assert.deepEqual(keys, ['a.mov:A', 'a.mov:B', 'b.mov:A']);

      const plain = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-plain-')));
      await page.evaluate(([dir, text]) => globalThis.__vl.openJobAt(dir, text), [plain, notAJob]);
      await page.waitForFunction((t) => globalThis.__vl.pageState.jobLoading?.error === t, notAJob, { timeout: 60000 });
      rmSync(plain, { recursive: true, force: true });
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });

  test('moved footage: the prompt names the missing clips and the chosen folder relinks them', async () => {
    const { page, driver, problems, close, parent } = await corePage('vl-page-relink-');
    try {
      const created = await driver.request('cmd', 'create_project', { parentFolder: parent, projectName: 'Coast' });
      assert.equal(created.ok, true, JSON.stringify(created));
      const folder = created.value.outputFolder;
      const oldFootage = path.join(parent, 'card-old');
      mkdirSync(oldFootage);
      const files = ['a.mov', 'b.mov'].map((name, at) => {
        const file = path.join(oldFootage, name);
        writeFileSync(file, `footage ${name} `.repeat(20 + at));
        return file;
      });
      assert.equal((await driver.request('fn', 'runtime_set', { working_list: files })).ok, true);
      const row = (file, moment, seq) => ({ file, clip: path.basename(file), moment, seq, flag: 'ok', inS: 0.5, outS: 2.5,
        srcFps: 25, srcDuration: 4, score: 0.7, confident: true });
      const saved = await driver.request('cmd', 'save_session', { outputDir: folder,
        snapshot: { projectName: 'Coast', rows: [row(files[0], 'A', 1), row(files[1], 'A', 2)] } });
      assert.equal(saved.ok, true, JSON.stringify(saved));
      assert.equal((await driver.request('fn', 'runtime_set', { working_list: [] })).ok, true);

      // The card moved deep into an archive, beyond the automatic search near the job; the user
      // points at the archive.
      const archive = path.join(parent, 'archive');
      const moved = path.join(archive, '2025', 'cards', 'card-new');
      mkdirSync(path.dirname(moved), { recursive: true });
      renameSync(oldFootage, moved);
      assert.equal((await driver.request('fn', 'dialog_answers', { answers: [archive] })).ok, true);

      await page.evaluate((dir) => globalThis.__vl.openJobAt(dir, 'not a job'), folder);
      await page.waitForFunction(() => globalThis.__vl.pageState.rows.size === 2, null, { timeout: 60000 });
      const acts = JSON.stringify(driver.platformActs);
      assert.ok(acts.includes("2 sources missing — choose the footage's new parent folder"), acts);
      const rows = await page.evaluate(() => [...globalThis.__vl.pageState.rows.values()]
        .map((r) => ({ file: r.file, offline: Boolean(r.offline) })).sort((a, b) => a.file.localeCompare(b.file)));
      assert.deepEqual(rows, [{ file: path.join(moved, 'a.mov'), offline: false },
        { file: path.join(moved, 'b.mov'), offline: false }]);
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Project reopened');
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });
});
