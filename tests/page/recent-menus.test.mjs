// The recent projects menus and the header popover group: ages and shortened paths, both lists
// drawn from a real registry file through the real core (empty, live, missing and hostile
// entries), opening an entry, the File / Recent / Output popovers as one group, and the browser
// preview without a core.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage, saveCoastProject, watchToasts } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const MINUTE = 60000;
const DAY = 24 * 60 * MINUTE;

describe('recent entry texts', () => {
  test('ages follow the clock; paths keep their last three parts', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'units', bridge: 'scripted', clock: true,
      answers: { engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [] } });
    try {
      await loadUnits(page, ['recentAgeText', 'shortManifestPath']);
      const saved = Date.parse('2025-11-20T09:30:00.123+00:00');
      const ages = [
        ['59 seconds', 59 * 1000, 'just now'],
        ['in the future', -3 * DAY, 'just now'],
        ['one minute', MINUTE, '1m ago'],
        ['59 minutes', 59 * MINUTE, '59m ago'],
        ['61 minutes', 61 * MINUTE, '1h ago'],
        ['23 hours 59', 24 * 60 * MINUTE - MINUTE, '23h ago'],
        ['29 days', 29 * DAY, '29d ago'],
      ];
      for (const [label, offset, expected] of ages) {
        await page.clock.setSystemTime(saved + offset);
        const text = await page.evaluate(() => globalThis.__vl.recentAgeText('2025-11-20T09:30:00.123456+00:00'));
        assert.equal(text, expected, label);
      }
      await page.clock.setSystemTime(saved + 31 * DAY);
      const [dated, local] = await page.evaluate(() => [globalThis.__vl.recentAgeText('2025-11-20T09:30:00+00:00'),
        new Date('2025-11-20T09:30:00+00:00').toLocaleDateString()]);
      assert.equal(dated, local);
      assert.match(dated, /2025/);
      assert.equal(await page.evaluate(() => globalThis.__vl.recentAgeText('yesterday')), '');

      const paths = [
        ['/Volumes/Shoot/2025/Coast/Coast.vlmoments', '…/2025/Coast/Coast.vlmoments'],
        ['/Coast/Coast.vlmoments', '/Coast/Coast.vlmoments'],
        ['/Shoot/Coast/Coast.vlmoments/', '/Shoot/Coast/Coast.vlmoments/'],
        ['D:\\Shoot\\2025\\Coast\\Coast.vlmoments', '…/2025/Coast/Coast.vlmoments'],
        ['\\\\nas\\Coast\\Coast.vlmoments', '\\\\nas\\Coast\\Coast.vlmoments'],
        ['//Volumes//Shoot//Coast//Coast.vlmoments//', '…/Shoot/Coast/Coast.vlmoments'],
      ];
      for (const [input, expected] of paths) {
        assert.equal(await page.evaluate((p) => globalThis.__vl.shortManifestPath(p), input), expected, input);
      }
      // Two jobs whose last three parts agree read apart by the part where they differ.
      const alike = [
        '/Volumes/A/Day1/Velloran Output/Velloran.vlmoments',
        '/Volumes/B/Day1/Velloran Output/Velloran.vlmoments',
        '/Day1/Velloran Output/Velloran.vlmoments',
        '/Volumes/C/Dunes/Dunes.vlmoments',
      ];
      assert.deepEqual(await page.evaluate((list) => list.map((p) => globalThis.__vl.shortManifestPath(p, list)), alike), [
        '…/A/Day1/Velloran Output/Velloran.vlmoments',
        '…/B/Day1/Velloran Output/Velloran.vlmoments',
        '/Day1/Velloran Output/Velloran.vlmoments',
        '…/C/Dunes/Dunes.vlmoments',
      ]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});

// The whole page on the real core in its own HOME; the registry is written into that HOME.
const SUPPORT = 'Library/Application Support/com.dorwen.velloran.standalone';

// `before` (driver) runs before the page starts, as a registry in place at launch.
async function corePage(before = null) {
  const session = await openPage(browser, { mode: 'units', bridge: 'driver' });
  if (before) await before(session.driver, session.page);
  await loadUnits(session.page, ['setPhase', 'startupChain', 'pageSettings']);
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  // Preview warm-up reports in the drop area; these tests read the reopen texts there.
  await session.page.evaluate(() => { globalThis.__vl.pageSettings.previewQuality = 'full'; });
  await watchToasts(session.page);
  return session;
}

function writeRegistry(driver, jobs) {
  const folder = path.join(driver.home, SUPPORT);
  mkdirSync(folder, { recursive: true });
  writeFileSync(path.join(folder, 'recent-jobs.json'), JSON.stringify({ version: 1, jobs }, null, 2));
}

const stamp = (msAgo) => new Date(Date.now() - msAgo).toISOString().replace('Z', '+00:00');
const entry = (manifestPath, extra = {}) => ({
  manifestPath, outputFolder: path.dirname(manifestPath), rampsFolder: '', jobLabel: '', projectName: '',
  footageFolders: [], updatedAt: stamp(150 * MINUTE), clipCount: 2, momentCount: 3, appVersion: '0.3.206',
  missing: false, ...extra,
});

const listTexts = (page, id) => page.evaluate((listId) => [...document.getElementById(listId).children].map((item) => ({
  name: item.querySelector('.recent-entry-name')?.textContent ?? null,
  detail: item.querySelector('.recent-entry-detail')?.textContent ?? null,
  text: item.textContent,
  disabled: item.getAttribute('aria-disabled'),
  missing: item.classList.contains('missing'),
})), id);
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).length, cmd);
const shown = (page, id) => page.evaluate((p) => !document.getElementById(p).classList.contains('hidden'), id);
const expanded = (page, id) => page.evaluate((b) => document.getElementById(b).getAttribute('aria-expanded'), id);

// The saved project "Coast" of three moments with its published manifest.
async function savedProject(driver, parent) {
  const { folder } = await saveCoastProject(driver, parent);
  const manifest = path.join(folder, 'Coast.vlmoments');
  writeFileSync(manifest, JSON.stringify({ format: 'vlmoments', moments: [] }));
  return { folder, manifest };
}

describe('recent lists against the real core', () => {
  test('an empty registry reads "No recent projects yet." in both lists', async () => {
    const { page, driver, problems, close } = await corePage();
    try {
      // The start-up listing wrote the empty registry, so the core answered it.
      const registry = path.join(driver.home, SUPPORT, 'recent-jobs.json');
      for (let i = 0; i < 400 && !existsSync(registry); i += 1) await page.waitForTimeout(25);
      assert.deepEqual(JSON.parse(readFileSync(registry, 'utf8')), { version: 1, jobs: [] });
      for (const id of ['file-recent-list', 'compact-recent-list']) {
        await page.waitForFunction((l) => document.getElementById(l).textContent === 'No recent projects yet.', id);
      }
      assert.equal(await page.evaluate(() => document.querySelectorAll('.recent-entry').length), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('live, missing and hostile entries; a missing one only warns, a live one reopens', async () => {
    const { page, driver, problems, close } = await corePage();
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-recent-')));
    try {
      const { folder, manifest } = await savedProject(driver, parent);
      const gone = '/Volumes/Gone/2025/Dunes/Dunes.vlmoments';
      const hostile = '<img src=x onerror="window.__pwned=1">';
      writeRegistry(driver, [
        entry(manifest, { projectName: 'Coast', footageFolders: [parent] }),
        entry(gone, { projectName: 'Dunes', updatedAt: stamp(5 * MINUTE) }),
        entry(path.join(parent, 'Other', 'Trip.vlmoments'), { jobLabel: 'Card', updatedAt: stamp(40 * DAY), missing: true }),
        entry(path.join(parent, 'x', 'Hostile.vlmoments'), { projectName: hostile, jobLabel: hostile }),
      ]);
      // Opening the Recent popover lists the registry afresh.
      await page.click('#recent-jobs-button');
      await page.waitForFunction(() => document.querySelectorAll('#compact-recent-list .recent-entry').length === 4);
      const compact = await listTexts(page, 'compact-recent-list');
      assert.deepEqual(compact, await listTexts(page, 'file-recent-list'));
      const short = `…/${path.basename(parent)}/Coast/Coast.vlmoments`;
      assert.deepEqual(compact[0], { name: 'Coast', detail: `2h ago · 3 moments · ${short}`,
        text: `Coast2h ago · 3 moments · ${short}`, disabled: null, missing: false });
      assert.deepEqual(compact[1], { name: 'Dunes', detail: 'drive not connected / file moved',
        text: 'Dunesdrive not connected / file moved', disabled: 'true', missing: true });
      assert.equal(compact[3].name, hostile);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#compact-recent-list img, #file-recent-list img').length), 0);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      const colours = await page.evaluate(() => {
        const [live, missing] = document.querySelectorAll('#compact-recent-list .recent-entry');
        const style = (el) => getComputedStyle(el);
        const probe = document.createElement('span');
        probe.style.color = 'var(--red)';
        document.body.append(probe);
        const error = style(probe).color;
        probe.remove();
        return { liveOpacity: style(live).opacity, missingOpacity: style(missing).opacity,
          missingDetail: style(missing.querySelector('.recent-entry-detail')).color, error,
          liveDetail: style(live.querySelector('.recent-entry-detail')).color };
      });
      assert.equal(colours.liveOpacity, '1');
      assert.ok(Number(colours.missingOpacity) < 1);
      assert.equal(colours.missingDetail, colours.error);
      assert.notEqual(colours.liveDetail, colours.error);

      // A missing entry: its reason as an error toast, no load.
      const reopensBefore = await calls(page, 'reopen_session');
      await page.click('#compact-recent-list .recent-entry.missing', { force: true });
      await page.waitForFunction(() => window.__toasts.includes('drive not connected / file moved'));
      assert.equal(await calls(page, 'reopen_session'), reopensBefore);
      assert.notEqual(await page.textContent('#drop-title'), 'Reopening Dunes…');
      assert.equal(await shown(page, 'recent-jobs-popover'), false);

      // A live entry reopens its project by its manifest.
      await page.click('#file-menu-button');
      await page.waitForFunction(() => document.querySelectorAll('#file-recent-list .recent-entry').length === 4);
      await page.click('#file-recent-list .recent-entry >> nth=0');
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Project reopened',
        null, { timeout: 60000 });
      assert.equal(await page.textContent('#drop-subtitle'), '3 moments · Coast');
      const reopened = await page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'reopen_session').map((c) => c.args.path));
      assert.deepEqual(reopened.slice(reopensBefore), [manifest]);
      assert.equal(await shown(page, 'file-menu-popover'), false);
      assert.ok(folder);
      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });

  test('the New project set-up offers the folder holding a listed project', async () => {
    const { page, driver, problems, close } = await corePage();
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-recent-')));
    try {
      const { manifest } = await savedProject(driver, parent);
      writeRegistry(driver, [entry(manifest, { projectName: 'Coast' }),
        entry('/Volumes/Gone/2025/Dunes/Dunes.vlmoments', { projectName: 'Dunes' })]);
      await page.click('#recent-jobs-button');
      await page.waitForFunction(() => document.querySelectorAll('#compact-recent-list .recent-entry').length === 2);
      await page.keyboard.press('Escape');
      await page.click('#file-menu-button');
      await page.click('#file-menu-popover [data-action="project-settings"]');
      await page.waitForFunction(() => document.getElementById('project-dialog').open);
      const locations = await page.evaluate(() => [...document.querySelectorAll('#project-output-choice optgroup option')]
        .map((option) => option.value));
      assert.deepEqual(locations, [parent]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });

  test('an entry that is no project ends the load with its own sentence', async () => {
    const { page, driver, problems, close } = await corePage();
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-recent-')));
    try {
      const stray = path.join(parent, 'notes.txt');
      writeFileSync(stray, 'not a manifest');
      writeRegistry(driver, [entry(stray, { projectName: 'Loose' })]);
      await page.click('#recent-jobs-button');
      await page.waitForFunction(() => document.querySelectorAll('#compact-recent-list .recent-entry').length === 1);
      await page.click('#compact-recent-list .recent-entry');
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Couldn’t reopen Loose',
        null, { timeout: 60000 });
      assert.equal(await page.textContent('#drop-subtitle'), 'That recent entry is not a saved Velloran project.');
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });
});

describe('missing last project', () => {
  test('its note removes the entry and both lists follow', async () => {
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-recent-')));
    const gone = path.join(parent, 'Gone Shoot');
    const { page, problems, close } = await corePage(async (driver, start) => {
      writeRegistry(driver, [entry(path.join(gone, 'Gone Shoot.vlmoments'), { outputFolder: gone, projectName: 'Gone Shoot' })]);
      await start.evaluate((folder) => localStorage.setItem('velloran.loadedJob', folder), gone);
    });
    try {
      await page.waitForFunction(() => document.getElementById('queue-list').textContent.includes('Last project’s folder is gone.'),
        null, { timeout: 60000 });
      await page.waitForFunction(() => document.querySelector('#compact-recent-list .recent-entry.missing'));
      assert.deepEqual((await listTexts(page, 'file-recent-list')).map((e) => [e.name, e.detail]),
        [['Gone Shoot', 'drive not connected / file moved']]);
      await page.evaluate(() => [...document.querySelectorAll('#queue-list button')]
        .find((b) => b.textContent === 'Remove from Recent').click());
      for (const id of ['file-recent-list', 'compact-recent-list']) {
        await page.waitForFunction((l) => document.getElementById(l).textContent === 'No recent projects yet.', id);
      }
      assert.equal(await page.evaluate(() => document.getElementById('queue-list').textContent.includes('folder is gone')), false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });
});

describe('header popovers as one group', () => {
  test('click, Down Arrow, Escape and an outside click; every opening lists again', async () => {
    const { page, problems, close } = await corePage();
    try {
      const menus = [['file-menu-button', 'file-menu-popover'], ['recent-jobs-button', 'recent-jobs-popover'],
        ['output-menu-button', 'output-menu-popover']];
      const state = async () => {
        const out = [];
        for (const [button, popover] of menus) out.push([await expanded(page, button), await shown(page, popover)]);
        return out;
      };
      const closed = ['false', false];
      const open = ['true', true];
      assert.deepEqual(await state(), [closed, closed, closed]);

      // Clicks: opening one closes the others; a second click closes it.
      const cases = [
        ['file-menu-button', [open, closed, closed]],
        ['recent-jobs-button', [closed, open, closed]],
        ['output-menu-button', [closed, closed, open]],
        ['output-menu-button', [closed, closed, closed]],
      ];
      for (const [button, expected] of cases) {
        const before = await calls(page, 'recent_manifests');
        await page.click(`#${button}`);
        assert.deepEqual(await state(), expected, button);
        if (expected.some(([, visible]) => visible)) {
          await page.waitForFunction((n) => window.__vlCalls.filter((c) => c.cmd === 'recent_manifests').length > n, before);
        }
      }

      // Down Arrow opens, lists again and focuses the first item; Escape closes and focuses the button.
      for (const [button, popover, first] of [['file-menu-button', 'file-menu-popover', 'Project settings…'],
        ['recent-jobs-button', 'recent-jobs-popover', 'Open project folder…'],
        ['output-menu-button', 'output-menu-popover', 'Change output folder…']]) {
        const before = await calls(page, 'recent_manifests');
        await page.focus(`#${button}`);
        await page.keyboard.press('ArrowDown');
        await page.waitForFunction((p) => document.getElementById(p).contains(document.activeElement), popover);
        assert.equal(await page.evaluate(() => document.activeElement.textContent), first);
        assert.equal(await expanded(page, button), 'true');
        assert.ok((await calls(page, 'recent_manifests')) > before);
        await page.keyboard.press('Escape');
        assert.equal(await shown(page, popover), false);
        assert.equal(await expanded(page, button), 'false');
        assert.equal(await page.evaluate(() => document.activeElement.id), button);
      }

      // A click elsewhere closes the open popover; a click inside it does not.
      await page.click('#recent-jobs-button');
      await page.click('#recent-jobs-popover .menu-heading, #compact-recent-list');
      assert.equal(await shown(page, 'recent-jobs-popover'), true);
      await page.click('#stat-clips');
      assert.deepEqual(await state(), [closed, closed, closed]);

      // Choosing an Output item closes it; File's own items close the File menu.
      // Each of them opens the project dialog (no job is loaded: its New project set-up).
      const dialogOpened = async () => {
        await page.waitForFunction(() => document.getElementById('project-dialog').open, null, { timeout: 10000 });
        await page.keyboard.press('Escape');
        await page.waitForFunction(() => !document.getElementById('project-dialog').open, null, { timeout: 10000 });
      };
      await page.click('#output-menu-button');
      await page.click('#output-menu-change');
      assert.equal(await shown(page, 'output-menu-popover'), false);
      await dialogOpened();
      for (const action of ['project-settings', 'new-project']) {
        await page.click('#file-menu-button');
        await page.click(`#file-menu-popover [data-action="${action}"]`);
        assert.equal(await shown(page, 'file-menu-popover'), false, action);
        await dialogOpened();
      }

      // The Recent popover floats over the panes: whole inside the window and on top at its centre.
      await page.click('#recent-jobs-button');
      const floating = await page.evaluate(() => {
        const box = document.getElementById('recent-jobs-popover').getBoundingClientRect();
        const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return { inside: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
          onTop: document.getElementById('recent-jobs-popover').contains(top), width: box.width };
      });
      assert.deepEqual(floating, { inside: true, onTop: true, width: 330 });
      await page.keyboard.press('Escape');

      // Popovers are 330 px wide and scroll past 360 px.
      await page.click('#file-menu-button');
      const box = await page.evaluate(() => {
        const style = getComputedStyle(document.getElementById('file-menu-popover'));
        return [style.width, style.maxHeight, style.overflowY];
      });
      assert.deepEqual(box, ['330px', '360px', 'auto']);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('during a batch the Recent menu stays usable and opens nothing', async () => {
    const { page, driver, problems, close } = await corePage();
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-recent-')));
    try {
      const { manifest } = await savedProject(driver, parent);
      writeRegistry(driver, [entry(manifest, { projectName: 'Coast' })]);
      await page.evaluate(() => globalThis.__vl.setPhase('running'));
      assert.equal(await page.evaluate(() => document.getElementById('output-menu-button').disabled), true);
      assert.equal(await page.evaluate(() => document.getElementById('recent-jobs-button').disabled), false);
      await page.click('#recent-jobs-button');
      await page.waitForFunction(() => document.querySelectorAll('#compact-recent-list .recent-entry').length === 1);
      await page.click('#compact-recent-list .recent-entry');
      await page.waitForFunction(() => window.__toasts.includes('Let the current batch finish before opening another project.'));
      assert.equal(await calls(page, 'reopen_session'), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });
});

describe('browser preview', () => {
  test('without a core both lists stay empty', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'preview' });
    try {
      await page.waitForFunction(() => document.getElementById('compact-recent-list').textContent === 'No recent projects yet.');
      await page.click('#recent-jobs-button');
      assert.equal(await shown(page, 'recent-jobs-popover'), true);
      assert.equal(await page.textContent('#file-recent-list'), 'No recent projects yet.');
      assert.equal(await page.evaluate(() => document.querySelectorAll('.recent-entry').length), 0);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
