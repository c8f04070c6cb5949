// Changing the output folder from the page: the row remap after a move, the Output popover's
// folder line, and the "Change output folder?" choices against the real core with real job
// folders on disk (the folder dialog answered from the driver's script).
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createDriverProject, launchBrowser, loadUnits, openPage, pageUntil, watchToasts } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const UNITS = ['pageState', 'pageSettings', 'chooseOutputFolder', 'refreshOutputDisplay', 'saveSession', 'remapMovedPath', 'remapRowPathsAfterMove',
  'startupChain'];
const PWN_NAME = '<img src=x onerror="window.__pwned=1">';
const NO_FOLDER_TIP = 'Outputs land beside the source footage. Opens Project settings to choose where the project folder goes.';

async function openUnits(options) {
  const session = await openPage(browser, { mode: 'units', ...options });
  await loadUnits(session.page, UNITS);
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  await watchToasts(session.page);
  return session;
}

// The toasts of this flow; the rows are not real media, so the XML files' notices are left out.
const toasts = async (page) => (await page.evaluate(() => window.__toasts)).filter((t) => !/XML files/.test(t));
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const outputLine = (page) => page.evaluate(() => ({
  text: document.getElementById('output-menu-folder').textContent,
  tip: document.getElementById('output-menu-change').title,
}));

const until = pageUntil;

const row = (file, moment, seq, extra = {}) => ({
  key: `${file}::${moment}`, file, clip: path.basename(file), moment, seq, flag: 'ok', inS: 1, outS: 2, srcFps: 25,
  srcDuration: 10, score: 0.5, confident: true, ...extra,
});

// A page bridged to a driver holding a fresh project "Shoot" made by the core in a scratch
// parent, with two source clips in its working list; the page has the project loaded.
async function openProject() {
  const session = await openUnits({ bridge: 'driver' });
  const { parent, folder, rampsFolder, files } = await createDriverProject(session.driver, 'vl-page-outchange-');
  await session.page.evaluate(([dir, ramps]) => {
    const s = globalThis.__vl.pageState;
    s.outputDir = dir;
    s.rampsFolder = ramps;
    s.projectName = 'Shoot';
    s.projectNameExplicit = true;
    s.loadedSessionPath = `${dir}/data/session.json`;
  }, [folder, rampsFolder]);
  const close = async () => {
    await session.close();
    rmSync(parent, { recursive: true, force: true });
  };
  return { ...session, close, parent, folder, files };
}

const answerDialog = (driver, answer) => driver.request('fn', 'dialog_answers', { answers: [answer] });

describe('remapping the rows after a move', () => {
  test('only paths under the old folder followed by a separator move, "\\" read as "/"', async () => {
    const { page, close } = await openUnits({});
    try {
      const cases = [
        ['old/job/trims/a.mov', 'old/job', 'new/job', 'new/job/trims/a.mov'],
        ['old/jobX/a.mov', 'old/job', 'new/job', 'old/jobX/a.mov'],
        ['old/job', 'old/job', 'new/job', 'old/job'],
        ['old\\job\\trims\\a.mov', 'old/job', '/new', '/new/trims/a.mov'],
        ['old/job/Ramps/r.mov', 'old\\job\\', '/new/', '/new/Ramps/r.mov'],
        ['/elsewhere/old/job/a.mov', 'old/job', '/new', '/elsewhere/old/job/a.mov'],
        ['', 'old/job', '/new', ''],
        ['/a/b.mov', '', '/new', '/a/b.mov'],
      ];
      const got = await page.evaluate((list) => list.map(([p, from, to]) => globalThis.__vl.remapMovedPath(p, from, to)), cases);
      assert.deepEqual(got, cases.map((c) => c[3]));

      const moved = await page.evaluate(() => {
        const r = {
          dest: '/old/job/trims/a.mov', previewPath: '/old/job/data/cache/p.mp4', sourcePreviewPath: '/old/jobX/s.mp4',
          thumbPath: null, rampPaths: { 'easein:slow': '/old/job/Ramps/r.mov', 'easeout:slow': '/ramps/elsewhere.mov' },
          rampProxyPaths: { 'easein:slow': '/old/job/data/cache/rp.mp4' },
        };
        globalThis.__vl.remapRowPathsAfterMove([r], '/old/job', '/new/place');
        return r;
      });
      assert.deepEqual(moved, {
        dest: '/new/place/trims/a.mov', previewPath: '/new/place/data/cache/p.mp4', sourcePreviewPath: '/old/jobX/s.mp4',
        thumbPath: null, rampPaths: { 'easein:slow': '/new/place/Ramps/r.mov', 'easeout:slow': '/ramps/elsewhere.mov' },
        rampProxyPaths: { 'easein:slow': '/new/place/data/cache/rp.mp4' },
      });
      // Without the desktop core the chooser only says so.
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      assert.deepEqual(await toasts(page), ['Folder browsing is available in the desktop build.']);
    } finally {
      await close();
    }
  });

  test('the Output line names the next batch folder and its item explains it', async () => {
    const { page, close } = await openUnits({});
    try {
      const cases = [
        [{ settings: '', outputDir: '' }, 'Next to footage', NO_FOLDER_TIP],
        [{ settings: '/out/Shoots', outputDir: '' }, 'Shoots', 'Output folder: /out/Shoots\nOpens Project settings.'],
        // A job folder without rows or a name is not an active job: the setting decides.
        [{ settings: '/out/Next', outputDir: '/jobs/Coast' }, 'Next', 'Output folder: /out/Next\nOpens Project settings.'],
        [{ settings: '/out/Next', outputDir: '/jobs/Coast', explicit: true }, 'Coast',
          'Output folder: /jobs/Coast\nOpens Project settings.'],
        [{ settings: '', outputDir: '/jobs/Coast', rows: true }, 'Coast', 'Output folder: /jobs/Coast\nOpens Project settings.'],
        [{ settings: `/out/${PWN_NAME}`, outputDir: '' }, PWN_NAME, `Output folder: /out/${PWN_NAME}\nOpens Project settings.`],
      ];
      for (const [given, text, tip] of cases) {
        await page.evaluate((g) => {
          const { pageState, pageSettings } = globalThis.__vl;
          pageSettings.outputDir = g.settings;
          pageState.outputDir = g.outputDir;
          pageState.projectNameExplicit = g.explicit === true;
          pageState.rows = new Map(g.rows ? [['k', { key: 'k', file: '/f/a.mov', moment: '' }]] : []);
          globalThis.__vl.refreshOutputDisplay();
        }, given);
        assert.deepEqual(await outputLine(page), { text, tip }, JSON.stringify(given));
      }
      assert.equal(await page.evaluate(() => document.querySelector('#output-menu-folder img')), null);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    } finally {
      await close();
    }
  });
});

describe('changing the output folder with the real core', () => {
  test('moving the project moves its files, rewrites its records and remaps the rows', async () => {
    const { page, driver, close, parent, folder, files } = await openProject();
    try {
      const [a, b] = files;
      mkdirSync(path.join(folder, 'trims'));
      writeFileSync(path.join(folder, 'trims', 'a.mov'), 'render');
      const sibling = `${folder}X/p.mp4`;
      await page.evaluate((list) => {
        globalThis.__vl.pageState.rows = new Map(list.map((r) => [r.key, r]));
      }, [
        row(a, 'A', 1, { dest: `${folder}/trims/a.mov`, previewPath: sibling, rampPaths: { 'easein:slow': `${folder}/Ramps/a.mov` } }),
        row(b, 'A', 2, { dest: '' }),
      ]);
      await page.evaluate(() => globalThis.__vl.saveSession());
      assert.ok(existsSync(path.join(folder, 'data', 'session.json')));

      // A folder that is not empty is refused by the core and nothing changes on the page.
      const full = path.join(parent, 'Full');
      mkdirSync(full);
      writeFileSync(path.join(full, 'x.txt'), 'x');
      await answerDialog(driver, full);
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      await until(page, () => document.getElementById('output-change-dialog').open);
      await page.click('#output-change-move');
      await until(page, () => window.__toasts.some((t) => /Nothing was moved/.test(t)));
      assert.deepEqual(await toasts(page), ['Choose an empty folder for the move. Nothing was moved.']);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.outputDir), folder);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.pendingOutputFolder), '');
      assert.equal(await page.evaluate(() => document.getElementById('output-change-move').disabled), false);
      await page.click('#output-change-cancel');

      const destination = path.join(parent, 'Moved');
      mkdirSync(destination);
      await answerDialog(driver, destination);
      await page.evaluate(() => { window.__toasts = []; window.__vlCalls.length = 0; });
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      await until(page, () => document.getElementById('output-change-dialog').open);
      const dialog = (await calls(page, 'plugin:dialog|open'))[0].options;
      assert.equal(dialog.title, 'Choose the project’s new output folder');
      assert.equal(dialog.directory, true);
      assert.equal(await page.textContent('#output-change-chosen'), `Chosen folder: ${destination}`);
      await page.click('#output-change-move');
      await until(page, () => window.__toasts.some((t) => /^Project moved/.test(t)));
      assert.deepEqual(await toasts(page), [`Project moved to ${destination}.`]);
      assert.equal(await page.evaluate(() => document.getElementById('output-change-dialog').open), false);

      const sent = await page.evaluate(() => window.__vlCalls.map((c) => c.cmd));
      assert.ok(sent.indexOf('flush_exports') < sent.indexOf('change_project_output'), sent.join(', '));
      assert.deepEqual((await calls(page, 'change_project_output'))[0],
        { outputDir: folder, destination, rampsFolder: path.join(folder, 'Ramps') });
      // On disk: the project is at the new path, whole, and its session names the new folder.
      assert.equal(existsSync(folder), false);
      assert.equal(readFileSync(path.join(destination, 'trims', 'a.mov'), 'utf8'), 'render');
      const stored = JSON.parse(readFileSync(path.join(destination, 'data', 'session.json'), 'utf8'));
      assert.equal(stored.outputDir, destination);
      // The page follows: rows, state, settings, the loaded-job key and the Output line.
      const state = await page.evaluate(() => {
        const { pageState, pageSettings } = globalThis.__vl;
        return {
          rows: [...pageState.rows.values()].map((r) => [r.dest, r.previewPath || '', r.rampPaths]),
          outputDir: pageState.outputDir, rampsFolder: pageState.rampsFolder, session: pageState.loadedSessionPath,
          pending: pageState.pendingOutputFolder, setting: pageSettings.outputDir, parent: pageSettings.lastProjectParent,
          key: localStorage.getItem('velloran.loadedJob'),
          stored: JSON.parse(localStorage.getItem('velloran.settings')).outputDir,
          line: document.getElementById('output-menu-folder').textContent,
          field: document.getElementById('output-dir-input').value,
        };
      });
      assert.deepEqual(state, {
        rows: [[`${destination}/trims/a.mov`, sibling, { 'easein:slow': `${destination}/Ramps/a.mov` }], ['', '', undefined]],
        outputDir: destination, rampsFolder: path.join(destination, 'Ramps'), session: `${destination}/data/session.json`,
        pending: '', setting: destination, parent, key: destination, stored: destination, line: 'Moved', field: destination,
      });
    } finally {
      await close();
    }
  });

  test('new output only keeps the project; Cancel and Default change nothing of it', async () => {
    const { page, driver, close, parent, folder } = await openProject();
    try {
      const chosen = path.join(parent, PWN_NAME);
      mkdirSync(chosen);
      await answerDialog(driver, chosen);
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      await until(page, () => document.getElementById('output-change-dialog').open);
      assert.equal(await page.textContent('#output-change-chosen'), `Chosen folder: ${chosen}`);
      await page.click('#output-change-new-only');
      assert.deepEqual(await toasts(page), [`Next project output → ${PWN_NAME}. This project stays in Shoot.`]);
      const after = await page.evaluate(() => ({
        setting: globalThis.__vl.pageSettings.outputDir, parent: globalThis.__vl.pageSettings.lastProjectParent,
        outputDir: globalThis.__vl.pageState.outputDir, pending: globalThis.__vl.pageState.pendingOutputFolder,
        open: document.getElementById('output-change-dialog').open,
        line: document.getElementById('output-menu-folder').textContent,
      }));
      assert.deepEqual(after, { setting: chosen, parent, outputDir: folder, pending: '', open: false, line: 'Shoot' });
      assert.ok(existsSync(path.join(folder, 'data')));
      assert.equal(await page.evaluate(() => document.querySelector('#toast img, #output-change-chosen img')), null);

      // Cancel forgets the choice; the settings stay as they were.
      await answerDialog(driver, path.join(parent, 'Other'));
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      await until(page, () => document.getElementById('output-change-dialog').open);
      await page.click('#output-change-cancel');
      assert.deepEqual(await page.evaluate(() => [globalThis.__vl.pageState.pendingOutputFolder,
        globalThis.__vl.pageSettings.outputDir, document.getElementById('output-change-dialog').open]), ['', chosen, false]);

      // Default keeps the active project's folder and says where to change it.
      await page.evaluate(() => { window.__toasts = []; });
      await page.evaluate(() => document.getElementById('clear-output').click());
      assert.deepEqual(await toasts(page),
        ['This project keeps its output folder. Use Change… in the Project pop-up for the guarded move choices.']);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageSettings.outputDir), chosen);
      assert.deepEqual(await calls(page, 'change_project_output'), []);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    } finally {
      await close();
    }
  });

  test('with no active job the choice becomes the output setting and Default clears it', async () => {
    const { page, driver, close } = await openUnits({ bridge: 'driver' });
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-outchange-')));
    try {
      await page.evaluate(() => { globalThis.__vl.pageState.loadedSessionPath = '/old/data/session.json'; });
      const chosen = path.join(parent, 'Deliveries');
      mkdirSync(chosen);
      // A cancelled dialog changes nothing.
      await answerDialog(driver, null);
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      assert.equal(await page.evaluate(() => globalThis.__vl.pageSettings.outputDir || ''), '');

      await answerDialog(driver, chosen);
      await page.evaluate(() => globalThis.__vl.chooseOutputFolder());
      const titles = (await calls(page, 'plugin:dialog|open')).map((c) => c.options.title);
      assert.deepEqual(titles, ['Choose Velloran output folder', 'Choose Velloran output folder']);
      assert.deepEqual(await toasts(page), ['Output → Deliveries']);
      const state = await page.evaluate(() => ({
        setting: globalThis.__vl.pageSettings.outputDir,
        stored: JSON.parse(localStorage.getItem('velloran.settings')).outputDir,
        session: globalThis.__vl.pageState.loadedSessionPath,
        field: document.getElementById('output-dir-input').value,
        dialog: document.getElementById('output-change-dialog').open,
      }));
      assert.deepEqual(state, { setting: chosen, stored: chosen, session: '', field: chosen, dialog: false });
      assert.deepEqual(await outputLine(page), { text: 'Deliveries', tip: `Output folder: ${chosen}\nOpens Project settings.` });

      await page.evaluate(() => document.getElementById('clear-output').click());
      assert.equal(await page.evaluate(() => globalThis.__vl.pageSettings.outputDir), '');
      assert.deepEqual(await outputLine(page), { text: 'Next to footage', tip: NO_FOLDER_TIP });
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });
});
