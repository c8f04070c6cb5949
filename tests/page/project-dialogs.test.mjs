// The project dialogs: the page's name rules (sanitiser, name from footage, middle shortening,
// recent locations) in Node, then the project dialog and the New project dialog in Chromium
// against the real core: creating, renaming, the ramps folder, the caches, the lock while a batch
// runs, the browser preview's refusals, and names from outside shown as text.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { launchBrowser, loadUnits, openPage, watchToasts } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = (name) => readFileSync(path.join(here, '../../ui/js', name), 'utf8');

// ---- name rules, in Node ----

const context = vm.createContext({ pageState: {} });
vm.runInContext([ui('shell/paths.js'), ui('batch/batch-math.js'), ui('projects/names.js'),
  ui('projects/project_dialog.js'),
  'this.fns = { sanitizeProjectName, projectNameForPaths, middleEllipsis, recentLocations, recentLocationLabel };']
  .join('\n'), context);
const fns = context.fns;

function table(name, rows) {
  for (const [args, want] of rows) {
    assert.deepEqual(JSON.parse(JSON.stringify(fns[name](...args))), want, `${name}(${JSON.stringify(args)})`);
  }
}

describe('name rules', () => {
  test('the page sanitiser', () => table('sanitizeProjectName', [
    [['  ..My: Shoot  '], 'My Shoot'],
    [['...'], 'Velloran'],
    [['/:\\*?"<>|'], 'Velloran'],
    [['. .x'], '.x'],
    [['a \t\n  b'], 'a b'],
    [['a\u0000b\u001fc\u007fd'], 'abcd'],
    [['a\u0080b\u0085c\u009fd'], 'a\u0080b\u0085c\u009fd'],
    [['x'.repeat(85)], 'x'.repeat(80)],
    [['😀'.repeat(81)], '😀'.repeat(80)],
    [[`${'a'.repeat(79)} b`], 'a'.repeat(79)],
    [[''], 'Velloran'],
    [[null], 'Velloran'],
  ]));

  test('the name from footage', () => table('projectNameForPaths', [
    [[['/f/A/1.mov', '/f/B/2.mov']], 'A +1'],
    [[['/f/A/1.mov', '/f/A/2.mov', '/f/A']], 'A'],
    [[['/f/A/1.mov', '/g/B', '/h/C/3.MXF', '/g/B']], 'A +2'],
    [[['/f/Day: 1?/a.mov']], 'Day 1'],
    [[['/a.mov']], 'Velloran'],
  ]));

  test('middle shortening', () => table('middleEllipsis', [
    [['x'.repeat(44), 44], 'x'.repeat(44)],
    [[`${'a'.repeat(30)}${'b'.repeat(30)}`, 44], `${'a'.repeat(21)}…${'b'.repeat(21)}`],
    [[`${'a'.repeat(25)}${'b'.repeat(25)}`], `${'a'.repeat(22)}…${'b'.repeat(22)}`],
    [['short'], 'short'],
  ]));

  test('recent locations: five at most, no Library or hidden folders, no repeats, in order', () => {
    const job = (manifest, missing = false) => ({ manifestPath: manifest, missing });
    table('recentLocations', [
      [['/p/Setup', '/p/Last', [job('/p/Jobs/Coast/Coast.vlmoments')]], ['/p/Setup', '/p/Last', '/p/Jobs']],
      [['', '/p/Last/', [job('/p/Last/Coast/Coast.vlmoments'), job('C:\\p\\Win\\J\\J.vlmoments')]], ['/p/Last', 'C:/p/Win']],
      [['/Users/me/Library/Caches', '/Users/me/.hidden/x', [job('/Users/me/Library/J/J.vlmoments'),
        job('/Users/me/.Trash/J/J.vlmoments'), job('/Users/me/Library/Caches/J.vlmoments')]], []],
      [['', '', [job('/a/1/J/J.vlmoments'), job('/gone/J/J.vlmoments', true), job('/a/2/J/J.vlmoments'),
        job('/a/3/J/J.vlmoments'), job('/a/4/J/J.vlmoments'), job('/a/5/J/J.vlmoments'), job('/a/6/J/J.vlmoments')]],
      ['/a/1', '/a/2', '/a/3', '/a/4', '/a/5']],
      [['', '', [null, { missing: false }, job('/a/1/J/J.vlmoments')]], ['/a/1']],
    ]);
    table('recentLocationLabel', [
      [['/Volumes/Media/Shoots'], 'Shoots — /Volumes/Media'],
      [[`/${'p'.repeat(60)}/Shoots`], `Shoots — /${'p'.repeat(20)}…${'p'.repeat(21)}`],
    ]);
  });
});

// ---- the dialogs, in Chromium against the real core ----

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const UNITS = ['pageState', 'pageSettings', 'openProjectDialog', 'refreshProjectDialog', 'startNewProject', 'startupChain', 'resetPageForJob'];
const LOCKED_IDS = ['drop-new-project', 'project-new-project', 'project-dialog-name', 'project-name-save',
  'project-output-change', 'project-ramps-change', 'project-ramps-reset', 'project-output-choice'];
const scratch = [];

function scratchDir(prefix) {
  const dir = realpathSync(mkdtempSync(path.join(tmpdir(), prefix)));
  scratch.push(dir);
  return dir;
}
after(() => { for (const dir of scratch) rmSync(dir, { recursive: true, force: true }); });

// A page whose functions are reachable; `bridge` "driver" is the real core, "none" the browser
// preview.
async function openDialogsPage(bridge = 'driver', overrides = {}) {
  const session = await openPage(browser, bridge === 'none' ? { mode: 'units' } : { mode: 'units', bridge, overrides });
  await loadUnits(session.page, UNITS);
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  await watchToasts(session.page);
  return session;
}

// A real project made by the core and loaded on the page (as a reopen leaves it), with `rows`.
async function loadProject(session, name = 'Shoot', rows = 0) {
  const parent = scratchDir('vl-page-dialogs-');
  const created = await session.driver.request('cmd', 'create_project', { parentFolder: parent, projectName: name });
  assert.equal(created.ok, true, JSON.stringify(created));
  const folder = created.value.outputFolder;
  const files = [];
  for (let i = 0; i < rows; i += 1) {
    const file = path.join(parent, `clip${i}.mov`);
    writeFileSync(file, 'x');
    files.push(file);
  }
  if (files.length > 0) assert.equal((await session.driver.request('fn', 'runtime_set', { working_list: files })).ok, true);
  await session.page.evaluate(([dir, projectName, list]) => {
    const s = globalThis.__vl.pageState;
    s.outputDir = dir;
    s.projectName = projectName;
    s.projectNameExplicit = true;
    s.rampsFolder = `${dir}/Ramps`;
    s.rows = new Map(list.map((file, i) => [`${file}::A`, {
      file, clip: file.split('/').pop(), moment: 'A', seq: i, flag: 'ok', inS: 1, outS: 2, srcFps: 25, srcDuration: 10,
      score: 0.5, confident: true, previewPath: `${dir}/data/cache/p${i}.mp4`, thumbPath: `${dir}/data/cache/t${i}.jpg`,
    }]));
  }, [folder, name, files]);
  return { parent, folder, files };
}

const toasts = (page) => page.evaluate(() => window.__toasts);
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const visible = (page, id) => page.evaluate((i) => !document.getElementById(i).closest('.hidden'), id);
const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).open, id);
// Waits for fn() to hold; a throw counts as not yet, and the last one is told on the timeout.
async function until(fn, timeoutMs = 120000) {
  const end = Date.now() + timeoutMs;
  let last = 'false';
  for (;;) {
    try {
      if (fn()) return;
      last = 'false';
    } catch (error) {
      last = String(error);
    }
    if (Date.now() > end) throw new Error(`never satisfied: ${fn} (last: ${last})`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function waitToast(page, want, timeout = 30000) {
  try {
    await page.waitForFunction((w) => window.__toasts.includes(w), want, { timeout });
  } catch (error) {
    throw new Error(`no toast "${want}"; shown: ${JSON.stringify(await toasts(page))}`);
  }
}

describe('creating a project', () => {
  test('setup mode: the note follows the name and parent; Create project makes the folder and loads it', async () => {
    const session = await openDialogsPage();
    const { page, driver } = session;
    try {
      const parent = scratchDir('vl-page-parent-');
      assert.equal((await driver.request('fn', 'dialog_answers', { answers: [parent] })).ok, true);
      await page.click('#drop-project-settings');
      assert.equal(await text(page, 'project-dialog-title'), 'New project');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'project-dialog-name');
      assert.equal(await visible(page, 'project-ramps-row'), false);
      assert.equal(await visible(page, 'project-cache-section'), false);
      assert.equal(await text(page, 'project-dialog-note'), 'Velloran makes the project folder next to the first footage you drop.');
      assert.equal(await text(page, 'project-dialog-main'), 'Done');

      await page.selectOption('#project-output-choice', { label: 'Choose folder…' });
      await page.waitForFunction(() => document.getElementById('project-dialog-main').textContent === 'Create project');
      const [dialogCall] = await calls(page, 'plugin:dialog|open');
      assert.equal(dialogCall.options.title, 'Where should the project folder go?');
      assert.equal(await text(page, 'project-dialog-note'), 'Type a name to create the project folder here.');
      assert.equal(await page.isDisabled('#project-dialog-main'), true);
      assert.equal(await page.inputValue('#project-output-choice'), parent);

      await page.fill('#project-dialog-name', '  ..My: Shoot  ');
      assert.equal(await text(page, 'project-dialog-note'), `Creates ${parent}/My Shoot/ with Ramps/ and data/.`);
      await page.click('#project-dialog-main');
      await waitToast(page, 'Created My Shoot with Ramps and data folders.');

      const folder = path.join(parent, 'My Shoot');
      assert.deepEqual((await calls(page, 'create_project'))[0], { parentFolder: parent, projectName: 'My Shoot' });
      for (const inner of ['', 'Ramps', 'data']) assert.ok(statSync(path.join(folder, inner)).isDirectory(), inner);
      assert.equal(await isOpen(page, 'project-dialog'), false);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'drop-project-settings');
      assert.deepEqual([await text(page, 'drop-title'), await text(page, 'drop-subtitle')],
        ['Project ready', 'Drop footage or Premiere XML to begin']);
      assert.equal(await text(page, 'project-name-display'), 'My Shoot');
      const state = await page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        const settings = globalThis.__vl.pageSettings;
        return { outputDir: s.outputDir, explicit: s.projectNameExplicit, session: s.loadedSessionPath, setup: s.setupParent,
          approved: [...s.approvedOutputDirs], settingsOut: settings.outputDir, lastParent: settings.lastProjectParent,
          loaded: localStorage.getItem('velloran.loadedJob'), field: document.getElementById('output-dir-input').value };
      });
      assert.deepEqual(state, { outputDir: folder, explicit: true, session: `${folder}/data/session.json`, setup: '',
        approved: [folder], settingsOut: folder, lastParent: parent, loaded: folder, field: folder });
      assert.deepEqual(session.problems, []);
    } finally {
      await session.close();
    }
  });

  test('New project with a job loaded: parent from the last project parent, the list cleared, a failure keeps it open', async () => {
    const session = await openDialogsPage();
    const { page } = session;
    try {
      const { folder } = await loadProject(session, 'Shoot', 2);
      const parent = scratchDir('vl-page-next-');
      await page.evaluate((p) => { globalThis.__vl.pageSettings.lastProjectParent = p; }, parent);
      await page.click('#drop-new-project');
      assert.equal(await isOpen(page, 'new-project-dialog'), true);
      assert.equal(await text(page, 'new-project-parent'), parent);
      assert.equal(await page.getAttribute('#new-project-parent', 'title'), parent);
      assert.equal(await text(page, 'new-project-preview'), 'Type a name for the new project.');
      assert.equal(await page.isDisabled('#new-project-create'), true);
      await page.fill('#new-project-name', 'Coast');
      assert.equal(await text(page, 'new-project-preview'),
        `Creates ${parent}/Coast/ with Ramps/ and data/. The current working list will be cleared.`);

      // The core refuses an existing folder: the dialog stays with its answer.
      mkdirSync(path.join(parent, 'Coast'));
      writeFileSync(path.join(parent, 'Coast', 'keep.txt'), 'x');
      await page.click('#new-project-create');
      await waitToast(page, `${path.join(parent, 'Coast')} already exists. Choose another name or parent folder.`);
      assert.equal(await isOpen(page, 'new-project-dialog'), true);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.outputDir), folder);
      assert.equal(await page.isDisabled('#new-project-create'), false);

      await page.fill('#new-project-name', 'Coast 2');
      await page.press('#new-project-name', 'Enter');
      await waitToast(page, 'Created Coast 2 with Ramps and data folders.');
      assert.equal(await isOpen(page, 'new-project-dialog'), false);
      assert.ok(existsSync(path.join(parent, 'Coast 2', 'data')));
      const after = await page.evaluate(() => ({ rows: globalThis.__vl.pageState.rows.size, out: globalThis.__vl.pageState.outputDir }));
      assert.deepEqual(after, { rows: 0, out: path.join(parent, 'Coast 2') });
    } finally {
      await session.close();
    }
  });
});

describe('the project name', () => {
  test('a same-name save sends no rename and saves; a failed rename restores the old name; a rename succeeds', async () => {
    const session = await openDialogsPage();
    const { page } = session;
    try {
      const { folder } = await loadProject(session, 'Velloran', 1);
      await page.evaluate(() => { globalThis.__vl.pageState.projectNameExplicit = false; });
      await page.click('#drop-project-settings');
      assert.equal(await text(page, 'project-dialog-title'), 'Project settings');
      assert.equal(await page.inputValue('#project-dialog-name'), '');
      assert.equal(await visible(page, 'project-name-save'), false);
      await page.fill('#project-dialog-name', ' Velloran ');
      assert.equal(await visible(page, 'project-name-save'), true);
      await page.click('#project-name-save');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'save_session'));
      assert.deepEqual(await calls(page, 'rename_project'), []);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.projectNameExplicit), true);
      await until(() => JSON.parse(readFileSync(path.join(folder, 'data', 'session.json'), 'utf8')).rows.length === 1);

      // A scripted refusal: the old name comes back in the display, the state and the field.
      await page.evaluate(() => window.__vlOverride('rename_project', { error: 'The project folder is busy.' }));
      await page.fill('#project-dialog-name', 'Coast');
      await page.press('#project-dialog-name', 'Enter');
      await waitToast(page, 'The project folder is busy.');
      assert.equal(await text(page, 'project-name-display'), 'Velloran');
      assert.equal(await page.inputValue('#project-dialog-name'), 'Velloran');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.projectName), 'Velloran');

      // The real rename.
      await page.fill('#project-dialog-name', 'Coast: Day 1');
      await page.click('#project-name-save');
      // The rename rewrites the timeline files too: on a loaded machine its answer takes a while.
      await waitToast(page, 'Project renamed to Coast Day 1.', 180000);
      assert.deepEqual((await calls(page, 'rename_project')).at(-1), { outputDir: folder, projectName: 'Coast Day 1' });
      assert.equal(await text(page, 'project-name-display'), 'Coast Day 1');
      assert.equal(await page.getAttribute('#project-name-display', 'title'), 'Coast Day 1');
      assert.equal(await visible(page, 'project-name-save'), false);
    } finally {
      await session.close();
    }
  });

  test('without a job: Untitled, Escape restores the field, closing saves the pending name', async () => {
    const session = await openDialogsPage();
    const { page } = session;
    try {
      assert.equal(await text(page, 'project-name-display'), 'Untitled');
      assert.equal(await page.evaluate(() => document.getElementById('project-name-display').classList.contains('untitled')), true);
      await page.click('#drop-project-settings');
      await page.fill('#project-dialog-name', 'Coast');
      await page.press('#project-dialog-name', 'Escape');
      assert.equal(await isOpen(page, 'project-dialog'), true);
      assert.equal(await page.inputValue('#project-dialog-name'), '');
      await page.fill('#project-dialog-name', 'Coast');
      await page.click('#project-dialog-close');
      assert.equal(await isOpen(page, 'project-dialog'), false);
      assert.equal(await text(page, 'project-name-display'), 'Coast');
      assert.equal(await page.evaluate(() => document.getElementById('project-name-display').classList.contains('untitled')), false);
      assert.deepEqual(await calls(page, 'rename_project'), []);
      assert.deepEqual(await calls(page, 'save_session'), []);
      // Escape with nothing unsaved closes.
      await page.click('#drop-project-settings');
      assert.equal(await page.inputValue('#project-dialog-name'), 'Coast');
      await page.keyboard.press('Escape');
      assert.equal(await isOpen(page, 'project-dialog'), false);
    } finally {
      await session.close();
    }
  });
});

describe('folders and caches', () => {
  test('"Reset to project" is hidden for {output}/Ramps, shown for another folder, and resets through the core', async () => {
    const session = await openDialogsPage();
    const { page } = session;
    try {
      const { folder } = await loadProject(session);
      await page.click('#drop-project-settings');
      assert.equal(await visible(page, 'project-ramps-reset'), false);
      assert.equal(await text(page, 'project-ramps-value'), `${folder}/Ramps`);
      const elsewhere = scratchDir('vl-page-ramps-');
      assert.equal((await session.driver.request('fn', 'dialog_answers', { answers: [elsewhere] })).ok, true);
      await page.click('#project-ramps-change');
      await waitToast(page, `Ramps → ${path.basename(elsewhere)}`);
      assert.equal(await visible(page, 'project-ramps-reset'), true);
      assert.equal((await calls(page, 'set_project_folders')).at(-1).rampsFolder, elsewhere);
      await page.click('#project-ramps-reset');
      await waitToast(page, 'Ramps folder reset inside the project.');
      assert.deepEqual((await calls(page, 'set_project_folders')).at(-1),
        { outputDir: folder, projectName: 'Shoot', rampsFolder: `${folder}/Ramps` });
      assert.equal(await visible(page, 'project-ramps-reset'), false);

      // Reveal waits while the XML files are being written.
      await session.driver.request('fn', 'emit', { name: 'exports-state', payload: { state: 'writing' } });
      await page.waitForFunction(() => globalThis.__vl.pageState.exportsState === 'writing');
      await page.click('#project-output-reveal');
      await waitToast(page, 'The XML files are being saved — reveal it in a moment.');
      assert.deepEqual(await calls(page, 'reveal_path'), []);
      await session.driver.request('fn', 'emit', { name: 'exports-state', payload: { state: 'saved', leftOut: [] } });
      await page.waitForFunction(() => globalThis.__vl.pageState.exportsState === 'saved');
      await page.click('#project-output-reveal');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'reveal_path'));
      assert.deepEqual(await calls(page, 'reveal_path'), [{ path: folder }]);
    } finally {
      await session.close();
    }
  });

  test('cache sizes from the core, "Free up space" frees them and forgets the previews', async () => {
    const session = await openDialogsPage();
    const { page } = session;
    try {
      const { folder } = await loadProject(session, 'Shoot', 1);
      mkdirSync(path.join(folder, 'data', 'cache'), { recursive: true });
      mkdirSync(path.join(folder, 'data', 'analysis-cache'), { recursive: true });
      writeFileSync(path.join(folder, 'data', 'cache', 'p0.mp4'), Buffer.alloc(2000));
      writeFileSync(path.join(folder, 'data', 'analysis-cache', 'a.bin'), Buffer.alloc(1000));
      await page.evaluate(() => globalThis.__vl.openProjectDialog({ focus: 'caches' }));
      assert.equal(await page.evaluate(() => document.activeElement.id), 'project-forget-relink');
      await page.waitForFunction(() => /^Project data/.test(document.getElementById('project-cache-sizes').textContent));
      assert.match(await text(page, 'project-cache-sizes'), /^Project data \d+ KB · analysis 1 KB · previews 2 KB · old app caches \d+ (B|KB|MB)$/);

      await page.click('#project-free-space');
      await waitToast(page, 'Freed 3 KB.');
      await page.waitForFunction(() => /analysis 0 B · previews 0 B/.test(document.getElementById('project-cache-sizes').textContent));
      assert.equal(existsSync(path.join(folder, 'data', 'cache')), false);
      const row = await page.evaluate(() => {
        const r = [...globalThis.__vl.pageState.rows.values()][0];
        return { preview: r.previewPath, thumb: r.thumbPath };
      });
      assert.deepEqual(row, { preview: '', thumb: null });
      assert.equal(await page.isDisabled('#project-free-space'), false);

      await page.click('#project-forget-relink');
      await waitToast(page, 'Relink choices forgotten.');
      assert.deepEqual((await calls(page, 'clear_project_cache')).map((c) => c.kind), ['project', 'remembered']);
    } finally {
      await session.close();
    }
  });

  test('"Clear caches…" without a project says so instead of opening', async () => {
    const session = await openDialogsPage();
    const { page } = session;
    try {
      await page.evaluate(() => document.getElementById('settings-clear-caches').click());
      await waitToast(page, 'Open or create a project to clear its caches.');
      assert.equal(await isOpen(page, 'project-dialog'), false);
    } finally {
      await session.close();
    }
  });
});

describe('work in progress', () => {
  test('during a batch every project control is locked and creating waits', async () => {
    const session = await openDialogsPage();
    const { page, driver } = session;
    try {
      await loadProject(session);
      await page.click('#drop-project-settings');
      await page.fill('#project-dialog-name', 'Pending');
      await page.evaluate(() => { globalThis.__vl.pageState.rampsFolder = '/elsewhere/Ramps'; globalThis.__vl.refreshProjectDialog(); });
      const disabled = () => page.evaluate((ids) => ids.map((id) => document.getElementById(id).disabled), LOCKED_IDS);
      assert.deepEqual(await disabled(), LOCKED_IDS.map(() => false));
      assert.equal((await driver.request('fn', 'emit', { name: 'batch-state', payload: { phase: 'running' } })).ok, true);
      await page.waitForFunction(() => globalThis.__vl.pageState.phase === 'running');
      assert.deepEqual(await disabled(), LOCKED_IDS.map(() => true));
      await page.evaluate(() => globalThis.__vl.startNewProject());
      await waitToast(page, 'Wait for the current operation to finish.');
      assert.equal(await isOpen(page, 'new-project-dialog'), false);
      await driver.request('fn', 'emit', { name: 'batch-state', payload: { phase: 'idle' } });
      await page.waitForFunction(() => globalThis.__vl.pageState.phase === 'idle');
      assert.deepEqual(await disabled(), LOCKED_IDS.map(() => false));
    } finally {
      await session.close();
    }
  });
});

describe('browser preview', () => {
  test('no folder browsing and no cache sizes', async () => {
    const session = await openDialogsPage('none');
    const { page } = session;
    try {
      await page.click('#drop-project-settings');
      await page.selectOption('#project-output-choice', { label: 'Choose folder…' });
      await waitToast(page, 'Folder browsing is available in the desktop build.');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.setupParent), '');
      assert.equal(await page.inputValue('#project-output-choice'), '');
      await page.click('#project-dialog-close');
      await page.evaluate(() => { globalThis.__vl.pageState.outputDir = '/jobs/Coast'; });
      await page.click('#drop-project-settings');
      assert.equal(await text(page, 'project-cache-sizes'), 'Cache sizes are available in the desktop app.');
    } finally {
      await session.close();
    }
  });
});

describe('names from outside', () => {
  test('a project and folder named like markup show as text in the dialog, the display and the toast', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const session = await openDialogsPage();
    const { page } = session;
    try {
      await page.evaluate((name) => {
        window.__vlOverride('rename_project', { projectName: name, manifestPath: '/jobs/x/x.vlmoments' });
        const s = globalThis.__vl.pageState;
        s.outputDir = '/jobs/x';
        s.projectName = name;
        s.projectNameExplicit = true;
        globalThis.__vl.pageSettings.lastProjectParent = '/jobs/<img src=x onerror=window.__pwned=1>';
        globalThis.__vl.openProjectDialog();
      }, hostile);
      assert.equal(await page.inputValue('#project-dialog-name'), hostile);
      await page.fill('#project-dialog-name', 'Other');
      await page.click('#project-name-save');
      await waitToast(page, `Project renamed to ${hostile}.`);
      assert.equal(await text(page, 'project-name-display'), hostile);
      // The setup mode lists the hostile parent folder as text.
      await page.evaluate(() => { globalThis.__vl.resetPageForJob(''); globalThis.__vl.refreshProjectDialog(); });
      assert.equal(await page.evaluate(() => document.querySelector('#project-output-choice optgroup option').textContent),
        '<img src=x onerror=window.__pwned=1> — /jobs');
      assert.equal(await page.evaluate(() => document.querySelectorAll('img[src="x"]').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
    } finally {
      await session.close();
    }
  });
});
