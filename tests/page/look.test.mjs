// What a new user reads on the page: the labels beside the project name and the watch switch, the
// native choosers' titles, the guided hint of every control, and the Help Center held against the
// page as built (the controls, menus, keys and numbers it names) with its mock-ups laid out as
// pictures, not run-together text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';
import { reviewUnits } from './review-units.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ANSWERS = { engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [],
  reopen_session: null, 'plugin:dialog|open': null, ladybug_status: { enabled: false } };

async function booted(answers = {}) {
  const session = await openPage(browser, { mode: 'scripted', answers: { ...ANSWERS, ...answers } });
  await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
  return session;
}

describe('labels and choosers', () => {
  test('the project name has its label, the ramp-folder switch its explanation, every chooser its title', async () => {
    const { page, close } = await booted();
    try {
      const label = await page.evaluate(() => {
        const name = document.getElementById('project-name-display');
        const before = name.previousElementSibling;
        return { text: before?.textContent, left: before?.getBoundingClientRect().right <= name.getBoundingClientRect().left };
      });
      assert.deepEqual(label, { text: 'Project', left: true });
      const note = await page.evaluate(() => document.getElementById('route-watch').closest('.switch-row').querySelector('.switch-note')?.textContent);
      assert.equal(note, 'Create Ease In, Ease Out, Ease In and Out, and Middle folders, each with Slow, Medium and Fast folders inside ' +
        '(for example Ease In - Fast). Clips left in a ramp folder use your Pace setting.');

      // Each opener and the title of the chooser it opens (openers inside closed dialogs are clicked by script).
      const openers = [
        ['choose-files', 'Choose footage or Premiere XML'],
        ['choose-folder', 'Choose a footage folder'],
        ['choose-watch', 'Choose watch folder'],
        ['choose-output', 'Choose Velloran output folder'],
      ];
      for (const [id, title] of openers) {
        await page.evaluate(() => { window.__vlCalls.length = 0; });
        await page.evaluate((i) => document.getElementById(i).click(), id);
        await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'plugin:dialog|open'));
        const [call] = await page.evaluate(() => window.__vlCalls.filter((c) => c.cmd === 'plugin:dialog|open').map((c) => c.args.options));
        assert.equal(call.title, title, id);
      }
    } finally {
      await close();
    }
  });
});

describe('guided hints', () => {
  // Marks every control the pointer can reach now (its centre is not under another element) and
  // answers their names; `scope` limits the search to one popover.
  const markControls = (page, scope) => page.evaluate((within) => {
    for (const marked of document.querySelectorAll('[data-hint-probe]')) marked.removeAttribute('data-hint-probe');
    const root = within ? document.querySelector(within) : document;
    const controls = [...root.querySelectorAll('button, input, select, summary, a[href], [role=slider], .row-handle, .io-ghost, ' +
      '.row-track-ghost, .playhead')];
    const names = [];
    for (const el of controls) {
      // The toast's buttons come and go with their message: not controls of the window.
      if (!el.getClientRects().length || el.closest('dialog:not([open]), #toast')) continue;
      const r = el.getBoundingClientRect();
      const x = r.left + r.width / 2;
      const y = r.top + r.height / 2;
      if (r.width < 2 || r.height < 2 || x < 0 || y < 0 || x > innerWidth || y > innerHeight) continue;
      const top = document.elementFromPoint(x, y);
      if (!top || !(top === el || el.contains(top))) continue;
      el.dataset.hintProbe = String(names.length);
      names.push(el.id || `${el.className || el.tagName.toLowerCase()} “${(el.textContent || el.placeholder || '').trim().slice(0, 24)}”`);
    }
    return names;
  }, scope);

  // Rests the pointer on each marked control until the hint is due, and answers those whose
  // bubble stays empty.
  async function silentControls(page, names) {
    const silent = [];
    for (let i = 0; i < names.length; i += 1) {
      await page.hover(`[data-hint-probe="${i}"]`, { force: true });
      await page.clock.runFor(650);
      const said = await page.evaluate(() => {
        const bubble = document.getElementById('hint-bubble');
        return bubble.classList.contains('hidden') ? '' : bubble.querySelector('span')?.textContent.trim() || '';
      });
      if (!said) silent.push(names[i]);
    }
    return silent;
  }

  for (const viewMode of ['full', 'batch']) {
    test(`armed, every control of the ${viewMode} window explains itself, in the menus and popovers too`, async () => {
      const { page, close } = await reviewUnits(browser, ['pageState', 'ensureMomentRow', 'selectMoment', 'renderReviewList'],
        { 'plugin:dialog|open': null }, { clock: true, storage: { viewMode, guidedHints: true, rampsUiOn: true } });
      try {
        // A rendered moment, selected: its row and the player show their controls.
        await page.evaluate(() => {
          const v = globalThis.__vl;
          const row = v.ensureMomentRow('/v/a.mp4', 'A', { duration: 30, srcFps: 25, width: 1920, height: 1080 });
          Object.assign(row, { inS: 10, outS: 20, keepSrc: 10, originalInS: 9, originalOutS: 21, status: 'done', flag: 'ok',
            dest: '/out/A.mov', stagesDone: 1, stagesTotal: 1, score: 0.8 });
          v.pageState.outputDir = '/out';
          v.selectMoment(row.key);
          v.renderReviewList();
        });
        await page.clock.runFor(300);
        const names = await markControls(page);
        assert.ok(names.length >= (viewMode === 'full' ? 60 : 30), `controls found: ${names.length}`);
        const silent = await silentControls(page, names);
        for (const [opener, popover] of [['#file-menu-button', '#file-menu-popover'], ['#output-menu-button', '#output-menu-popover'],
          ['#recent-jobs-button', '#recent-jobs-popover'], ['#ramps-button', '#ramps-popover']]) {
          await page.click(opener);
          await page.clock.runFor(100);
          const inside = await markControls(page, popover);
          assert.ok(inside.length > 0, `${popover} shows no control`);
          silent.push(...await silentControls(page, inside));
          await page.keyboard.press('Escape');
          await page.mouse.click(2, 2);
          await page.clock.runFor(100);
        }
        assert.deepEqual(silent, []);
      } finally {
        await close();
      }
    });
  }
});

describe('the Help Center against the page', () => {
  test('every control, menu item, key and number the help names is the page as built', async () => {
    const { page, close } = await booted();
    try {
      await loadUnits(page, ['HELP_SECTIONS', 'helpText', 'REVIEW_KEY_MAP', 'ANALYSIS_WIDTH_TURBO', 'currentAnalysisMode']);
      const help = await page.evaluate(() => {
        const v = globalThis.__vl;
        const texts = (entry) => [entry.title, ...(entry.steps || []), ...(entry.body || []), ...(entry.bullets || []), entry.note || '']
          .map((t) => v.helpText(t));
        return v.HELP_SECTIONS.map((s) => ({ id: s.id, entries: s.entries.map((e) => ({ title: e.title, texts: texts(e) })) }));
      });
      const all = help.flatMap((s) => s.entries.flatMap((e) => e.texts)).join('\n');
      const entry = (section, title) => help.find((s) => s.id === section).entries.find((e) => e.title === title).texts.join('\n');

      // Claims that were wrong once: batches start on drop, the name is changed in Project settings,
      // shortcuts are written with Ctrl.
      for (const wrong of [/Press Start/, /Click the name/, /⌘|\bCmd\b/, /more engines/]) assert.doesNotMatch(all, wrong);
      assert.match(entry('getting-started', 'Start a batch'), /starts as soon as the footage arrives/);
      assert.match(entry('getting-started', 'Name your project'), /File → Project settings…/);

      // Every control the help names by its label is on the page with that label.
      const controls = await page.evaluate(() => [...document.querySelectorAll('button, label, .stat-label, [role=menuitem]')]
        .map((el) => el.textContent.replace(/\s+/g, ' ').trim()));
      const named = ['Choose files', 'Choose folder', 'Project settings', 'Pause', 'Stop', 'Change output folder…', 'Reset',
        'Ramps', 'Source', 'Start watching', 'Route by ramp folder', 'Free up space', 'Forget relink choices',
        'Recover Premiere panel', 'Premiere panel service', 'Clear caches…'];
      for (const name of named) {
        assert.ok(all.includes(name), `the help names ${name}`);
        assert.ok(controls.some((text) => text === name || text.endsWith(` ${name}`) || text.startsWith(`${name} `) ||
          text.includes(name)), `the page has a control labelled ${name}`);
      }
      // The File menu items the help sends the user to.
      const menu = await page.evaluate(() => [...document.querySelectorAll('#file-menu-popover [role=menuitem], #file-menu-popover *')]
        .map((el) => el.textContent.trim()));
      for (const [, item] of all.matchAll(/File → ([^.,;)]+?…|Open Recent)/g)) assert.ok(menu.includes(item), `File → ${item}`);

      // The status tiles, output modes and presets as the page labels them.
      const tiles = entry('getting-started', 'Read the status tiles').split('\n').slice(1).filter(Boolean).map((t) => t.split(':')[0]);
      const statLabels = await page.$$eval('.stats-grid .stat-label', (l) => l.map((x) => x.textContent.trim()));
      assert.equal(tiles.length, statLabels.length);
      for (const tile of tiles.filter((t) => t !== 'Engines')) assert.ok(statLabels.includes(tile), tile);
      assert.ok(await page.$eval('#stat-engines', (el) => el.closest('.stat') !== null));
      const modes = await page.$$eval('#output-mode-segments button', (b) => b.map((x) => x.textContent.trim()));
      const deliver = entry('outputs', 'Choose what to deliver');
      for (const mode of modes) assert.match(deliver, new RegExp(`\\b${mode}\\b`), mode);
      const presets = await page.$$eval('#preset-segments button', (b) => b.map((x) => x.textContent.trim()));
      const presetTitles = help.find((s) => s.id === 'presets').entries.map((e) => e.title);
      for (const preset of presets) assert.ok(presetTitles.includes(preset), preset);

      // Numbers: Turbo's analysis width and the shortest moment.
      const facts = await page.evaluate(() => ({ turbo: globalThis.__vl.ANALYSIS_WIDTH_TURBO,
        shortest: globalThis.__vl.currentAnalysisMode().minMoment }));
      assert.match(entry('getting-started', 'Turbo, hints and help'), new RegExp(`Turbo: analyses at ${facts.turbo} pixels`));
      assert.match(entry('presets', 'Shortest moment'), new RegExp(`shorter than ${facts.shortest} seconds`));

      // Keys: the key tables are the key map; a key named in prose is one the map answers.
      const labels = await page.evaluate(() => globalThis.__vl.REVIEW_KEY_MAP.map((row) => row.label));
      for (const [, key] of all.matchAll(/\((A|Delete)\)/g)) assert.ok(labels.includes(key), key);
      await page.click('#help-button');
      const shown = [];
      for (const section of ['reviewing', 'adjusting', 'ramps']) {
        await page.click(`#help-nav [data-help-section="${section}"]`);
        shown.push(...await page.$$eval('#help-content .shortcut-table kbd', (k) => k.map((x) => x.textContent)));
      }
      assert.deepEqual(shown.sort(), [...labels].sort());
    } finally {
      await close();
    }
  });

  test('the mock-ups are laid-out pictures: no two pieces of text run together', async () => {
    const { page, close } = await booted();
    try {
      await page.click('#help-button');
      const sections = await page.$$eval('#help-nav [data-help-section]', (b) => b.map((x) => x.dataset.helpSection));
      const seen = [];
      for (const section of sections) {
        await page.click(`#help-nav [data-help-section="${section}"]`);
        const mocks = await page.$$eval('#help-content .help-mock', (boxes) => boxes.map((box) => {
          const leaves = [];
          const walk = document.createTreeWalker(box, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) if (n.textContent.trim()) leaves.push(n.textContent.trim());
          const text = box.innerText;
          const joined = leaves.slice(1).map((leaf, i) => leaves[i] + leaf).filter((pair) => text.includes(pair));
          // A styled piece: some element inside is a drawing, or draws a border or a background of its own.
          const drawn = [...box.querySelectorAll('*')].some((el) => {
            if (el instanceof SVGElement) return true;
            return [getComputedStyle(el), getComputedStyle(el, '::before')].some((style) =>
              ['Top', 'Left'].some((side) => style[`border${side}Style`] !== 'none') ||
              style.backgroundImage !== 'none' || style.backgroundColor !== 'rgba(0, 0, 0, 0)');
          });
          return { name: box.className, joined, drawn };
        }));
        seen.push(...mocks);
      }
      assert.ok(seen.length >= 10, `mocks seen: ${seen.length}`);
      for (const mock of seen) {
        assert.deepEqual(mock.joined, [], `${mock.name} runs text together`);
        assert.ok(mock.drawn, `${mock.name} draws nothing of the interface`);
      }
    } finally {
      await close();
    }
  });
});

describe('layout of the compact window during a batch', () => {
  // The header's pieces cut by its edges, and what of the run status the toast covers.
  const layout = (page) => page.evaluate(() => {
    const rect = (el) => el.getBoundingClientRect();
    const header = document.querySelector('.app-header');
    const h = rect(header);
    const cut = [...header.querySelectorAll('button, .brand-mark, .version-chip, .save-state')]
      .filter((el) => el.getClientRects().length > 0)
      .filter((el) => { const r = rect(el); return r.top < h.top - 1 || r.bottom > h.bottom + 1; })
      .map((el) => el.id || el.className);
    const toast = rect(document.getElementById('toast'));
    const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    const covered = ['.render-status', '.progress-line', '.engine-row'].filter((css) => overlaps(toast, rect(document.querySelector(css))));
    const progress = rect(document.querySelector('.progress-line'));
    return { cut, covered, wrapped: h.height > 40, toast: { right: innerWidth - toast.right, bottom: toast.bottom, top: toast.top },
      headerBottom: h.bottom, progress: { top: progress.top, bottom: progress.bottom }, height: innerHeight };
  });

  for (const appearance of ['native', 'classic']) {
    test(`${appearance} look at 880 × 462: the wrapped header is whole and the toast clears the run status`, async () => {
      const { page, close } = await openPage(browser, { mode: 'scripted', answers: ANSWERS, viewport: { width: 880, height: 462 },
        storage: { viewMode: 'batch' } });
      try {
        await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'));
        await page.evaluate((look) => {
          if (look === 'classic') document.documentElement.removeAttribute('data-appearance');
          // A running batch shows Pause and Stop in the header.
          for (const id of ['pause-button', 'stop-button']) document.getElementById(id).classList.remove('hidden');
        }, appearance);
        await page.click('#hint-toggle');
        await page.waitForFunction(() => !document.getElementById('toast').classList.contains('hidden'));
        // Resize observers have run once two frames have been drawn.
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
        const seen = await layout(page);
        assert.deepEqual(seen.cut, [], 'header pieces cut');
        assert.deepEqual(seen.covered, [], 'run status covered by the toast');
        // Bottom right: 22 px from the right edge, just above the progress bar.
        assert.equal(Math.round(seen.toast.right), 22);
        assert.ok(seen.toast.bottom <= seen.progress.top && seen.toast.bottom >= seen.progress.top - 12,
          `the toast (bottom ${seen.toast.bottom}) sits just above the progress bar (${seen.progress.top})`);
        assert.ok(seen.progress.bottom <= seen.height, `the progress bar (${seen.progress.bottom}) is in the window (${seen.height})`);
      } finally {
        await close();
      }
    });
  }
});
