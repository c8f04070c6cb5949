// Camera RAW and proxies on the page, through the recording bridge: the core's two events and
// the originals review applied to the page state, the notices and the proxy-folder question,
// the originals dialog and its enabling rules, and the proxy check (a reopen never analyses a
// clip again that already has results).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, watchToasts } from './harness.mjs';
import { calls, reviewUnits } from './review-units.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const UNITS = ['pageState', 'pageSettings', 'requestBatch', 'handleOriginalsState', 'redrawList', 'waitingCounts', 'originalsDialogControls', 'applyMatchedRows',
  'chooseRowOriginal', 'matchRowOf', 'applyOpenedSession', 'openOriginalsDialog', 'helpState', 'proxiesToAnalyse',
  'createProject'];
const ANSWERS = { support_contact: 'help@velloran.test', answer_proxy_set: null, start_batch: { hold: true },
  inspect_output_session: null, reopen_job_summary: null, note_swept_sources: null };

async function originalsPage(answers = {}, options = {}) {
  const session = await reviewUnits(browser, UNITS, { ...ANSWERS, ...answers }, options);
  await session.page.waitForFunction(() => window.__vlListened.includes('needs-proxies'));
  await watchToasts(session.page);
  return session;
}

const dispatch = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]);
const answer = (page, cmd, value) => page.evaluate(([c, v]) => { window.__vlAnswers[c] = v; }, [cmd, value]);
const toasts = (page) => page.evaluate(() => window.__toasts);
const toastButtons = (page) => page.evaluate(() => [...document.querySelectorAll('#toast button')].map((b) => b.textContent));
const clickToast = (page, label) => page.evaluate((l) =>
  [...document.querySelectorAll('#toast button')].find((b) => b.textContent === l).click(), label);
const pageStore = (page, dir) => page.evaluate((d) => globalThis.__vl.pageState.originalsStores.get(d) || null, dir);
const needFiles = (page) => page.evaluate(() => [...globalThis.__vl.pageState.proxyNeeds.keys()]);
// The waiting view's own buttons, whether it explains unreadable files, and each file line with its button.
const waitingView = (page) => page.evaluate(() => {
  const box = document.querySelector('#queue-list .queue-waiting');
  return {
    buttons: [...box.children].filter((el) => el.tagName === 'BUTTON').map((b) => b.textContent),
    note: Boolean(box.querySelector('.queue-waiting-note')),
    files: [...box.querySelectorAll('.queue-waiting-file')].map((line) =>
      [line.firstChild.textContent, line.querySelector('button')?.textContent ?? null]),
  };
});

const JOB = '/jobs/Shoot';
const link = (originalPath, extra = {}) =>
  ({ originalPath, matchedBy: 'stem', confirmedAt: '2026-01-05T10:00:00+00:00', confidence: 'probable', ...extra });
const review = (analysedPath, originalPath, confidence, candidates = originalPath ? [originalPath] : [], extra = {}) =>
  ({ analysedPath, originalPath, matchedBy: originalPath ? 'stem' : 'unmatched', confidence, candidates,
    sidecarPresent: false, reviewed: false, searchScope: 'near', ...extra });
const original = (path, format = 'RED REDCODE RAW (.R3D)') =>
  ({ path, stem: path.split('/').pop().split('.')[0].toLowerCase(), folder: path.slice(0, path.lastIndexOf('/')), size: 9,
    sidecarPresent: false, sidecarPath: null, format, timecode: '', reel: '' });
const store = (members = {}) => ({ version: 2, originals: {}, links: {}, reviews: {}, proxySets: {}, searchNotes: [],
  manualFolders: [], ...members });

describe('originals state on the page', () => {
  test('originals-state keeps the keyed store per job, forgets what now has a proxy and shows the notices', async () => {
    const { page, close, problems } = await originalsPage();
    try {
      // A RAW file was waiting; the pass found its proxy and now lists it as an original.
      await dispatch(page, 'needs-proxies', [{ file: '/Shoot/RED/A001.R3D', folder: '/Shoot/RED', format: 'RED REDCODE RAW (.R3D)' }]);
      await clickToast(page, 'Dismiss');
      const cases = [
        {
          name: 'keyed store with a linked, an ambiguous and an unmatched proxy',
          payload: {
            outputDir: JOB,
            store: store({
              originals: { '/Shoot/RED/A001.R3D': original('/Shoot/RED/A001.R3D'), '/Shoot/RED/A002.R3D': original('/Shoot/RED/A002.R3D') },
              links: { '/Shoot/Proxy/A001.mov': link('/Shoot/RED/A001.R3D') },
              reviews: {
                '/Shoot/Proxy/A001.mov': review('/Shoot/Proxy/A001.mov', '/Shoot/RED/A001.R3D', 'probable'),
                '/Shoot/Proxy/A003.mov': review('/Shoot/Proxy/A003.mov', '/Shoot/RED/A002.R3D', 'ambiguous',
                  ['/Shoot/RED/A002.R3D', '/Other/A002.R3D']),
                '/Shoot/Proxy/B001.mov': review('/Shoot/Proxy/B001.mov', null, 'unmatched'),
              },
              searchNotes: ['Search limit reached near /Shoot — review suggested matches.'],
            }),
            needs: [{ file: '/Shoot/RED/A002.R3D', folder: '/Shoot/RED', format: 'RED REDCODE RAW (.R3D)' }],
            notices: ['Linked 1 proxies to their RED originals in /Shoot/RED.'],
          },
          needs: ['/Shoot/RED/A002.R3D'],
          counts: { proxies: 1, unreadable: 0, originals: 2 },
          toasts: ['Linked 1 proxies to their RED originals in /Shoot/RED.'],
        },
        {
          name: 'empty store',
          payload: { outputDir: JOB, store: store(), needs: [], notices: [] },
          needs: ['/Shoot/RED/A002.R3D'],
          counts: { proxies: 1, unreadable: 0, originals: 0 },
          toasts: [],
        },
      ];
      for (const c of cases) {
        await page.evaluate(() => { window.__toasts = []; });
        await dispatch(page, 'originals-state', c.payload);
        assert.deepEqual(await pageStore(page, JOB), c.payload.store, c.name);
        assert.deepEqual(await needFiles(page), c.needs, c.name);
        assert.deepEqual(await page.evaluate(() => globalThis.__vl.waitingCounts()), c.counts, c.name);
        assert.equal(await page.evaluate(() => globalThis.__vl.pageState.outputDir), JOB, c.name);
        assert.equal(await page.evaluate(() => localStorage.getItem('velloran.loadedJob')), JOB, c.name);
        if (c.toasts.length) {
          assert.deepEqual(await toasts(page), c.toasts, c.name);
          assert.deepEqual(await toastButtons(page), ['Review', 'Dismiss'], c.name);
          await clickToast(page, 'Dismiss');
        }
      }
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('the first case leaves the waiting view with its counts, the chips and the search note', async () => {
    const { page, close } = await originalsPage();
    try {
      await dispatch(page, 'originals-state', {
        outputDir: JOB,
        store: store({
          reviews: { '/Shoot/Proxy/A003.mov': review('/Shoot/Proxy/A003.mov', '/R/A.R3D', 'ambiguous', ['/R/A.R3D', '/S/A.R3D']) },
          searchNotes: ['Search limit reached near /Shoot — review suggested matches.'],
        }),
        needs: [{ file: '/Shoot/RED/A002.R3D', folder: '/Shoot/RED', format: 'RED REDCODE RAW (.R3D)' },
          { file: '/Shoot/empty.mov', folder: '/Shoot', format: 'Empty file' }],
        notices: [],
      });
      await page.waitForFunction(() => document.getElementById('queue-caption').textContent.includes('waiting'));
      assert.equal(await page.textContent('#queue-caption'), '1 waiting for proxies · 1 waiting for originals · 1 can\'t be read');
      const chips = await page.evaluate(() => [...document.querySelectorAll('#folder-chips .folder-chip')].map((c) => c.textContent));
      assert.deepEqual(chips, ['Review originals…', 'Needs proxies (1) · Can\'t read (1) · Originals to check (1)']);
      // Proxies and originals still wait: their actions stay; only the empty file is shown in its folder.
      assert.deepEqual(await waitingView(page), { buttons: ['Check for proxies', 'Link originals…'],
        note: true, files: [['A002.R3D · RED REDCODE RAW (.R3D)', null], ['empty.mov · Empty file', 'Reveal'],
          ['A003.mov · original to check', null]] });
      // The search note is a plain notice.
      assert.deepEqual(await toasts(page), ['Search limit reached near /Shoot — review suggested matches.']);
      assert.deepEqual(await toastButtons(page), []);
    } finally {
      await close();
    }
  });

  test('a folder of damaged files: "can\'t be read" with its own note and actions, no proxy actions', async () => {
    const { page, close } = await originalsPage({ reveal_path: null });
    try {
      await dispatch(page, 'needs-proxies', [
        { file: '/Bad/empty.mp4', folder: '/Bad', format: 'Empty file' },
        { file: '/Bad/cut.mov', folder: '/Bad', format: 'Unreadable video' },
      ]);
      await page.waitForFunction(() => document.getElementById('queue-caption').textContent.includes('read'));
      const chip = await page.evaluate(() => {
        const c = document.querySelector('#folder-chips .needs-proxies-chip');
        return [c.textContent, c.title];
      });
      assert.deepEqual(chip, ['Can\'t read (2)', 'Files that can\'t be read: damaged or empty']);
      assert.equal(await page.textContent('#queue-caption'), '2 can\'t be read');
      assert.deepEqual(await waitingView(page), { buttons: [], note: true,
        files: [['empty.mp4 · Empty file', 'Reveal'], ['cut.mov · Unreadable video', 'Reveal']] });
      await page.evaluate(() => [...document.querySelectorAll('#queue-list .queue-waiting-file button')][1].click());
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'reveal_path'));
      assert.deepEqual(await calls(page, 'reveal_path'), [{ path: '/Bad/cut.mov' }]);
      // The chip's menu would offer only linking and the proxy check, which cannot help these files.
      await page.click('#folder-chips .needs-proxies-chip', { button: 'right' });
      assert.equal(await page.evaluate(() => document.querySelector('.chip-menu')), null);
    } finally {
      await close();
    }
  });

  test('needs-proxies: one notice per format counting files and folders; How opens the camera RAW help', async () => {
    const { page, close } = await originalsPage();
    try {
      await dispatch(page, 'needs-proxies', [
        { file: '/A/RED/A001.R3D', folder: '/A/RED', format: 'RED REDCODE RAW (.R3D)' },
        { file: '/A/RED/A002.R3D', folder: '/A/RED', format: 'RED REDCODE RAW (.R3D)' },
        { file: '/B/RED/B001.R3D', folder: '/B/RED', format: 'RED REDCODE RAW (.R3D)' },
        { file: '/A/empty.mov', folder: '/A', format: 'Empty file' },
      ]);
      assert.deepEqual(await needFiles(page), ['/A/RED/A001.R3D', '/A/RED/A002.R3D', '/B/RED/B001.R3D', '/A/empty.mov']);
      // The first notice holds the second back until it is dismissed.
      assert.deepEqual(await toasts(page),
        ['3 RED REDCODE RAW (.R3D) files in 2 folders need proxies: drop full-length proxies to analyse them.']);
      assert.deepEqual(await toastButtons(page), ['How', 'Dismiss']);
      await clickToast(page, 'Dismiss');
      assert.equal((await toasts(page)).at(-1), '1 empty file in 1 folder was skipped: there is nothing to analyse.');
      await clickToast(page, 'How');
      await page.waitForFunction(() => document.getElementById('help-dialog').open);
      assert.equal(await page.evaluate(() => globalThis.__vl.helpState.current), 'licensed-raw');
      const help = await page.textContent('#help-content');
      assert.match(help, /Matches by metadata or timecode are confirmed; matches by file name or folder are probable/);
      assert.match(help, /nothing is linked until you choose/);
    } finally {
      await close();
    }
  });

  test('a drop of only RAW files: the start error counts the files that wait for proxies', async () => {
    const { page, close } = await originalsPage();
    try {
      await answer(page, 'start_batch', { error: 'Needs proxies — make full-length proxies at the same frame rate, then drop the proxy folder.' });
      // The core reports before it answers.
      await page.evaluate(() => {
        const invoke = window.__VL_BRIDGE__.invoke;
        window.__VL_BRIDGE__.invoke = (cmd, args) => {
          if (cmd === 'start_batch') {
            window.__VL_BRIDGE__.__dispatch('needs-proxies', [
              { file: '/RAW/A.braw', folder: '/RAW', format: 'Blackmagic RAW (.BRAW)' },
              { file: '/RAW/B.braw', folder: '/RAW', format: 'Blackmagic RAW (.BRAW)' }]);
          }
          return invoke(cmd, args);
        };
      });
      await page.evaluate(() => globalThis.__vl.requestBatch(['/RAW/A.braw', '/RAW/B.braw']));
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Needs proxies');
      assert.equal(await page.textContent('#drop-subtitle'), '2 clips need proxies — see Needs proxies below');
    } finally {
      await close();
    }
  });

  test('the review after a batch asks once about each unanswered proxy folder, with both answers', async () => {
    const { page, close } = await originalsPage({ originals_review: store({
      proxySets: {
        '/Shoot/Proxy': { folder: '/Shoot/Proxy', signal: 'folder', answer: '' },
        '/Shoot/Proxy2': { folder: '/Shoot/Proxy2', signal: 'suffix', answer: '' },
        '/Shoot/Done': { folder: '/Shoot/Done', signal: 'folder', answer: 'located' },
      },
      reviews: { '/Shoot/Proxy2/C.mov': review('/Shoot/Proxy2/C.mov', null, 'unmatched') },
    }) });
    try {
      await page.evaluate((dir) => globalThis.__vl.handleOriginalsState(window.__vlAnswers.originals_review, dir), JOB);
      await page.waitForFunction(() => window.__toasts.length > 0);
      assert.deepEqual(await calls(page, 'answer_proxy_set'), [
        { outputDir: JOB, folder: '/Shoot/Proxy', decision: 'asked', originalsFolders: [] },
        { outputDir: JOB, folder: '/Shoot/Proxy2', decision: 'asked', originalsFolders: [] }]);
      assert.deepEqual(await toasts(page), ['These look like proxies — where are the originals? /Shoot/Proxy']);
      assert.deepEqual(await toastButtons(page), ['Link originals…', 'They\'re the originals']);
      // A prompt stays until answered.
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(await page.evaluate(() => document.getElementById('toast').classList.contains('hidden')), false);
      await clickToast(page, 'They\'re the originals');
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'answer_proxy_set').length === 3);
      assert.deepEqual((await calls(page, 'answer_proxy_set'))[2],
        { outputDir: JOB, folder: '/Shoot/Proxy', decision: 'originals', originalsFolders: [] });
      // The second folder's question follows; its link action opens the dialog for that folder.
      await page.waitForFunction(() => window.__toasts.length === 2);
      assert.equal((await toasts(page))[1], 'These look like proxies — where are the originals? /Shoot/Proxy2');
      await clickToast(page, 'Link originals…');
      await page.waitForFunction(() => document.getElementById('originals-dialog').open &&
        document.querySelectorAll('#originals-rows .originals-row').length === 1);
      assert.match(await page.textContent('#originals-subtitle'), /proxies in \/Shoot\/Proxy2$/);
      const kept = await pageStore(page, JOB);
      assert.deepEqual(Object.values(kept.proxySets).map((s) => [s.folder, s.answer]),
        [['/Shoot/Proxy', 'originals'], ['/Shoot/Proxy2', 'asked'], ['/Shoot/Done', 'located']]);
    } finally {
      await close();
    }
  });
});

describe('the originals dialog', () => {
  test('enabling rules', async () => {
    const { page, close } = await originalsPage();
    try {
      const rules = await page.evaluate(() => {
        const { originalsDialogControls: controls, matchRowOf } = globalThis.__vl;
        const sure = matchRowOf({ analysedPath: '/p/a.mov', originalPath: '/o/a.R3D', confidence: 'probable' });
        const open = matchRowOf({ analysedPath: '/p/b.mov' });
        const several = matchRowOf({ analysedPath: '/p/c.mov', originalPath: '/o/c.R3D', confidence: 'ambiguous' });
        const state = (rows, folders, extra = {}) => ({ rows, folders, busy: false, loading: false, ...extra });
        return [
          ['no folder chosen', controls(state([open], []))],
          ['a folder and an unmatched row', controls(state([open], ['/o']))],
          ['a folder and an ambiguous row', controls(state([several], ['/o']))],
          ['a folder, only sure rows', controls(state([sure], ['/o']))],
          ['a reviewed row', controls(state([{ ...sure, reviewed: true }, open], ['/o']))],
          ['busy', controls(state([{ ...sure, reviewed: true }, open], ['/o'], { busy: true }))],
          ['loading', controls(state([], ['/o'], { loading: true }))],
        ];
      });
      assert.deepEqual(rules, [
        ['no folder chosen', { match: false, confirm: false, addFolder: true }],
        ['a folder and an unmatched row', { match: true, confirm: false, addFolder: true }],
        ['a folder and an ambiguous row', { match: true, confirm: false, addFolder: true }],
        ['a folder, only sure rows', { match: false, confirm: false, addFolder: true }],
        ['a reviewed row', { match: true, confirm: true, addFolder: true }],
        ['busy', { match: false, confirm: false, addFolder: false }],
        ['loading', { match: false, confirm: false, addFolder: false }],
      ]);
      const matched = await page.evaluate(() => {
        const { applyMatchedRows, chooseRowOriginal, matchRowOf } = globalThis.__vl;
        const rows = [matchRowOf({ analysedPath: '/p/a.mov' }), matchRowOf({ analysedPath: '/p/b.mov' }),
          matchRowOf({ analysedPath: '/p/c.mov' })];
        const next = applyMatchedRows(rows, [
          { analysedPath: '/p/a.mov', originalPath: '/o/a.R3D', matchedBy: 'stem', confidence: 'probable', candidates: ['/o/a.R3D'] },
          { analysedPath: '/p/b.mov', originalPath: '/o/b.R3D', matchedBy: 'folder', confidence: 'ambiguous',
            candidates: ['/o/b.R3D', '/o/b2.R3D'] }]);
        const manual = chooseRowOriginal(next[1], '/o/b2.R3D');
        return [next.map((r) => [r.analysedPath, r.originalPath, r.reviewed]), [manual.matchedBy, manual.reviewed, manual.originalPath]];
      });
      assert.deepEqual(matched, [
        [['/p/a.mov', '/o/a.R3D', true], ['/p/b.mov', '/o/b.R3D', false], ['/p/c.mov', null, false]],
        ['manual', true, '/o/b2.R3D']]);
    } finally {
      await close();
    }
  });

  test('choose a folder, match, choose by hand, confirm: the toast, the rows sent and the store read again', async () => {
    const stored = store({
      reviews: {
        '/Shoot/Proxy/A001.mov': review('/Shoot/Proxy/A001.mov', null, 'unmatched'),
        '/Shoot/Proxy/A002.mov': review('/Shoot/Proxy/A002.mov', null, 'unmatched'),
      },
      proxySets: { '/Shoot/Proxy': { folder: '/Shoot/Proxy', signal: 'folder', answer: 'asked' } },
    });
    const { page, close } = await originalsPage({
      originals_review: stored,
      'plugin:dialog|open': '/Shoot/Originals',
      match_originals: [
        review('/Shoot/Proxy/A001.mov', '/Shoot/Originals/A001.mov', 'probable', undefined, { searchScope: '' }),
        review('/Shoot/Proxy/A002.mov', '/Shoot/Originals/A002.mov', 'ambiguous',
          ['/Shoot/Originals/A002.mov', '/Shoot/Originals/old/A002.mov'], { searchScope: '' }),
      ],
      confirm_originals: 2,
    });
    try {
      await page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, JOB);
      await page.evaluate(() => globalThis.__vl.openOriginalsDialog({ folder: '/Shoot/Proxy' }));
      await page.waitForFunction(() => document.querySelectorAll('#originals-rows .originals-row').length === 2);
      const disabled = () => page.evaluate(() => ['originals-match', 'originals-confirm']
        .map((id) => document.getElementById(id).disabled));
      assert.deepEqual(await disabled(), [true, true]);
      await page.click('#originals-add-folder');
      await page.waitForFunction(() => document.querySelectorAll('#originals-folders li').length === 1);
      assert.deepEqual(await disabled(), [false, true]);
      await page.fill('#originals-suffix', '_LO');
      await page.click('#originals-match');
      await page.waitForFunction(() => document.querySelector('.originals-row input[type=checkbox]')?.checked);
      assert.deepEqual((await calls(page, 'answer_proxy_set')).at(-1),
        { outputDir: JOB, folder: '/Shoot/Proxy', decision: 'asked', originalsFolders: ['/Shoot/Originals'] });
      assert.deepEqual(await calls(page, 'match_originals'), [{ analysedPaths: ['/Shoot/Proxy/A001.mov', '/Shoot/Proxy/A002.mov'],
        folders: ['/Shoot/Originals'], proxySuffix: '_LO', outputDir: JOB }]);
      assert.deepEqual(await disabled(), [false, false]);
      const grades = await page.evaluate(() => [...document.querySelectorAll('.originals-row-grade')].map((g) => g.textContent));
      assert.deepEqual(grades, ['Probable · file name', 'Several candidates · file name']);
      // The ambiguous row: the user picks the other candidate.
      await page.selectOption('.originals-row[data-path="/Shoot/Proxy/A002.mov"] select', '/Shoot/Originals/old/A002.mov');
      await answer(page, 'originals_review', store({ links: { '/Shoot/Proxy/A001.mov': link('/Shoot/Originals/A001.mov',
        { confidence: 'confirmed' }), '/Shoot/Proxy/A002.mov': link('/Shoot/Originals/old/A002.mov',
        { matchedBy: 'manual', confidence: 'confirmed' }) } }));
      await page.click('#originals-confirm');
      await page.waitForFunction(() => !document.getElementById('originals-dialog').open);
      const [sent] = await calls(page, 'confirm_originals');
      assert.equal(sent.outputDir, JOB);
      assert.deepEqual(sent.rows.map((r) => [r.analysedPath, r.originalPath, r.matchedBy, r.reviewed]), [
        ['/Shoot/Proxy/A001.mov', '/Shoot/Originals/A001.mov', 'stem', true],
        ['/Shoot/Proxy/A002.mov', '/Shoot/Originals/old/A002.mov', 'manual', true]]);
      assert.equal(typeof sent.settings.preset, 'string');
      await page.waitForFunction(() => window.__vlCalls.filter((c) => c.cmd === 'originals_review').length === 2);
      assert.ok((await toasts(page)).includes('2 clips linked to originals — manifest and XML updated.'));
      await page.waitForFunction((dir) => Object.keys(globalThis.__vl.pageState.originalsStores.get(dir).links).length === 2, JOB);
    } finally {
      await close();
    }
  });

  test('a failed confirm keeps the dialog open with the sentence; Cancel and × close it', async () => {
    const { page, close } = await originalsPage({
      originals_review: store({ reviews: { '/P/a.mov': review('/P/a.mov', '/O/a.R3D', 'probable') } }),
      confirm_originals: { error: 'Let the current batch finish before linking originals.' },
    });
    try {
      await page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, JOB);
      for (const closer of ['#originals-cancel', '#originals-close']) {
        await page.evaluate(() => globalThis.__vl.openOriginalsDialog());
        await page.waitForFunction(() => document.querySelectorAll('#originals-rows .originals-row').length === 1);
        await page.click(closer);
        assert.equal(await page.evaluate(() => document.getElementById('originals-dialog').open), false, closer);
      }
      await page.evaluate(() => globalThis.__vl.openOriginalsDialog());
      await page.waitForFunction(() => document.querySelectorAll('#originals-rows .originals-row').length === 1);
      await page.check('.originals-row input[type=checkbox]');
      await page.click('#originals-confirm');
      await page.waitForFunction(() => document.getElementById('originals-error').textContent !== '');
      assert.equal(await page.textContent('#originals-error'), 'Let the current batch finish before linking originals.');
      assert.equal(await page.evaluate(() => document.getElementById('originals-dialog').open), true);
      assert.equal(await page.evaluate(() => document.getElementById('originals-confirm').disabled), false);
    } finally {
      await close();
    }
  });
});

describe('the proxy check', () => {
  const savedRow = (file, moment, seq) => ({ file, clip: file.split('/').pop(), moment, seq, flag: 'ok', inS: 1, outS: 2,
    srcFps: 25, srcDuration: 10, relativeDir: 'Proxy', dest: `${JOB}/${moment}.mov` });
  const reopened = (extra = {}) => ({ rows: [savedRow('/Shoot/Proxy/A001.mov', 'A', 0)], outputDir: JOB, projectName: 'Shoot',
    sessionPath: `${JOB}/data/session.json`, editedKeys: [], approvedKeys: [], clipModes: [], portablePaths: { enabled: true },
    ...extra });
  const report = (paths, members = {}) => ({ report: { outputDir: JOB, store: store(members), needs: [], notices: [] },
    paths, folders: 2 });

  test('a reopen checks by itself and never analyses a clip again that has results', async () => {
    const { page, close } = await originalsPage({
      check_original_proxies: report(['/Shoot/Proxy/A001.mov', '/Shoot/Proxy/A002.mov']),
    });
    try {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply), reopened({
        // The store of the job as the reply carries it: an ambiguous review waits.
        originalsStore: store({ reviews: { '/Shoot/Proxy/A001.mov': review('/Shoot/Proxy/A001.mov', '/R/A001.R3D', 'ambiguous',
          ['/R/A001.R3D', '/S/A001.R3D']) } }),
      }));
      assert.deepEqual(await calls(page, 'check_original_proxies'), [{ outputDir: JOB }]);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'start_batch'));
      const [started] = await calls(page, 'start_batch');
      assert.deepEqual([started.paths, started.recordedOriginals], [['/Shoot/Proxy/A002.mov'], true]);
      assert.ok((await toasts(page)).includes('Found 1 new proxy — analysing it for the originals.'));
      // The watch task's report of the same proxy near the job's originals starts nothing either.
      await page.evaluate(() => { window.__vlHeld.start_batch.shift().resolve({ batchId: 'b1', outputDir: '/jobs/Shoot',
        fileCount: 1, files: [{ file: '/Shoot/Proxy/A002.mov' }] }); });
      await page.waitForFunction(() => globalThis.__vl.pageState.phase === 'running');
      await page.evaluate(() => window.__VL_BRIDGE__.__dispatch('batch-finished', { outputDir: '/jobs/Shoot', results: 0 }));
      await page.waitForFunction(() => globalThis.__vl.pageState.phase === 'idle');
      await dispatch(page, 'watch-ready', [{ path: '/Shoot/Proxy/A001.mov', outputDir: JOB }]);
      await new Promise((r) => setTimeout(r, 400));
      assert.equal((await calls(page, 'start_batch')).length, 1);
    } finally {
      await close();
    }
  });

  test('the reopened store counts its waiting reviews (keyed objects)', async () => {
    const { page, close } = await originalsPage({ check_original_proxies: { hold: true } });
    try {
      await page.evaluate((reply) => globalThis.__vl.applyOpenedSession(reply), reopened({
        rows: [],
        needsProxies: [{ file: '/Shoot/RED/B.R3D', folder: '/Shoot/RED', format: 'RED REDCODE RAW (.R3D)' }],
        originalsStore: store({ reviews: { '/Shoot/Proxy/A001.mov': review('/Shoot/Proxy/A001.mov', '/R/A001.R3D', 'ambiguous',
          ['/R/A001.R3D', '/S/A001.R3D']) } }),
      }));
      await page.waitForFunction(() => document.getElementById('queue-caption').textContent.includes('waiting'));
      assert.equal(await page.textContent('#queue-caption'), '1 waiting for proxies · 1 waiting for originals');
      // The check runs: its button says so and waits.
      const button = () => page.evaluate(() => {
        const b = [...document.querySelectorAll('.queue-waiting button')].find((x) => /proxies/.test(x.textContent));
        return [b.textContent, b.disabled];
      });
      assert.deepEqual(await button(), ['Checking for proxies…', true]);
    } finally {
      await close();
    }
  });

  test('Check for proxies: the running notice, the summary, and a reply for another job is ignored', async () => {
    const { page, close } = await originalsPage({ check_original_proxies: { hold: true } });
    try {
      await page.evaluate((dir) => {
        const { pageState } = globalThis.__vl;
        pageState.outputDir = dir;
        pageState.proxyNeeds.set('/Shoot/RED/B.R3D', { file: '/Shoot/RED/B.R3D', folder: '/Shoot/RED', format: 'RED REDCODE RAW (.R3D)' });
        globalThis.__vl.redrawList();
      }, JOB);
      const checkButton = '.queue-waiting button:has-text("Check for proxies")';
      await page.click(checkButton);
      assert.equal((await toasts(page)).at(-1), 'Checking for proxies…');
      await page.evaluate((r) => window.__vlHeld.check_original_proxies.shift().resolve(r), report([]));
      await page.waitForFunction(() => window.__toasts.at(-1) === 'No new proxies in 2 folders searched.');
      // A second check whose reply comes after another job was loaded changes nothing.
      await page.click(checkButton);
      await page.evaluate(() => { globalThis.__vl.pageState.outputDir = '/jobs/Other'; });
      await page.evaluate((r) => window.__vlHeld.check_original_proxies.shift().resolve(r),
        report(['/Shoot/Proxy/N.mov'], { reviews: { '/x.mov': review('/x.mov', null, 'unmatched') } }));
      await page.waitForFunction(() => globalThis.__vl.pageState.checkingProxies === false);
      assert.deepEqual((await pageStore(page, JOB)).reviews, {});
      assert.deepEqual(await calls(page, 'start_batch'), []);
    } finally {
      await close();
    }
  });
});

// The three roads on which a job's notices outlived it: each notice goes with its job or with
// the news that ends it, and what happened afterwards shows in its order. Timers run on
// Playwright's clock.
describe('notices belong to their job', () => {
  const shown = (page) => page.evaluate(() => {
    const toast = document.getElementById('toast');
    return toast.classList.contains('hidden') ? null : toast.querySelector('.toast-message').textContent;
  });
  // The texts the toast showed, each once in a row.
  const seen = async (page) => (await toasts(page)).filter((text, i, all) => i === 0 || all[i - 1] !== text);
  const settle = async (page, ms = 50) => { for (let i = 0; i < 10; i += 1) await page.clock.runFor(ms / 10); };
  const clockPage = (answers) => originalsPage({ flush_exports: null, clear_working_list: null, ...answers }, { clock: true });

  test('the proxy question goes with Clear all, and the next job shows its own toasts at once', async () => {
    const { page, close } = await clockPage({ originals_review: store({
      proxySets: { '/lonely/Proxies': { folder: '/lonely/Proxies', signal: 'folder', answer: '' } },
    }) });
    try {
      await page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, '/lonely/Velloran Output');
      await dispatch(page, 'batch-finished', { outputDir: '/lonely/Velloran Output', results: 1 });
      const question = 'These look like proxies — where are the originals? /lonely/Proxies';
      for (let i = 0; i < 20 && await shown(page) !== question; i += 1) await settle(page);
      assert.equal(await shown(page), question);
      await page.evaluate(() => document.getElementById('clear-button').click());
      for (let i = 0; i < 20 && await shown(page) !== null; i += 1) await settle(page);
      assert.equal(await shown(page), null, 'the question left with its job');
      // The next job's batch: its toast shows at once, nothing of the old job comes back.
      await answer(page, 'originals_review', store());
      await dispatch(page, 'batch-finished', { outputDir: '/next/Velloran Output', results: 2 });
      assert.equal(await shown(page), 'Prepared 2 moments.');
      await page.clock.runFor(120000);
      assert.ok(!(await toasts(page)).slice((await toasts(page)).indexOf('Prepared 2 moments.')).includes(question));
    } finally {
      await close();
    }
  });

  test('a linked notice goes with a new project; that project\'s toasts follow at once', async () => {
    const { page, close } = await clockPage({ create_project: {
      outputFolder: '/jobs/Other', projectName: 'Other', rampsFolder: '/jobs/Other/Ramps' } });
    try {
      await page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, JOB);
      const linked = 'Linked 1 proxies to their RED originals in /Shoot/raw.';
      await dispatch(page, 'originals-state', { outputDir: JOB, store: store(), needs: [], notices: [linked] });
      assert.equal(await shown(page), linked);
      await page.evaluate(() => globalThis.__vl.createProject('/jobs', 'Other', null));
      await settle(page);
      assert.equal(await shown(page), 'Created Other with Ramps and data folders.');
      await dispatch(page, 'batch-finished', { outputDir: '/jobs/Other', results: 1 });
      assert.equal(await shown(page), 'Prepared 1 moment.');
      await page.clock.runFor(30000);
      assert.deepEqual((await seen(page)).slice(-3), [linked, 'Created Other with Ramps and data folders.', 'Prepared 1 moment.']);
    } finally {
      await close();
    }
  });

  test('Check for proxies: the met needs notice goes, the find shows at once and the batch\'s result follows', async () => {
    const braw = '/Shoot/raw/B001_C002.BRAW';
    const proxy = '/Shoot/raw/Proxies/B001_C002.mov';
    const found = 'Found 1 proxies for the BRAW folder — analysing them for the originals.';
    const { page, close } = await clockPage({ check_original_proxies: { hold: true } });
    try {
      await page.evaluate((dir) => { globalThis.__vl.pageState.outputDir = dir; }, JOB);
      await dispatch(page, 'needs-proxies', [{ file: braw, folder: '/Shoot/raw', format: 'Blackmagic RAW (.BRAW)' }]);
      const needs = '1 Blackmagic RAW (.BRAW) file in 1 folder needs proxies: drop full-length proxies to analyse it.';
      assert.equal(await shown(page), needs);
      await page.evaluate(() => globalThis.__vl.redrawList());
      await settle(page);
      // Playwright's own click waits for checks that do not settle on the paused clock.
      await page.evaluate(() => [...document.querySelectorAll('.queue-waiting button')]
        .find((b) => b.textContent === 'Check for proxies').click());
      await page.clock.runFor(3000);
      await page.evaluate((r) => window.__vlHeld.check_original_proxies.shift().resolve(r), {
        report: { outputDir: JOB, notices: [found], needs: [], store: store({
          originals: { [braw]: original(braw, 'Blackmagic RAW (.BRAW)') }, links: { [proxy]: link(braw) },
          reviews: { [proxy]: review(proxy, braw, 'probable') } }) },
        paths: [proxy], folders: 1,
      });
      for (let i = 0; i < 20 && !(await calls(page, 'start_batch')).length; i += 1) await settle(page);
      assert.equal(await shown(page), found, 'the find shows as soon as the check answers');
      await page.evaluate((p) => window.__vlHeld.start_batch.shift().resolve({ batchId: 'b1', outputDir: '/jobs/Shoot',
        fileCount: 1, files: [{ file: p }] }), proxy);
      await settle(page);
      await dispatch(page, 'batch-finished', { batchId: 'b1', outputDir: JOB, results: 3 });
      await page.clock.runFor(15000);
      assert.equal(await shown(page), 'Prepared 3 moments.');
      // The running line waited behind the notice and had no news left once the check answered.
      assert.deepEqual(await seen(page), [needs, found, 'Prepared 3 moments.']);
    } finally {
      await close();
    }
  });
});
