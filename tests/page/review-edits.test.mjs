// Review edits in Chromium against scripted core answers: approvals and notes, removing and
// duplicating, skipping and including, re-analysis with its rollback, in/out commits with undo,
// the priority re-render retries, ramp controls and the keyboard map. Every refusal of the core
// must leave the list as it was. Timers run on Playwright's clock.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser } from './harness.mjs';
import { calls, reviewUnits } from './review-units.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NAMES = ['pageState', 'pageSettings', 'ensureMomentRow', 'selectMoment', 'renderReviewList', 'matchApprovals',
  'carryApprovals', 'modeLabel', 'modeKey', 'needsModeRefresh', 'rewriteRampKeys', 'rowPace', 'keyMarkWindow',
  'normaliseWindow', 'commitInOut', 'undoEdit', 'redoEdit', 'toggleApproval', 'duplicateMoment', 'removeSelectedMoment',
  'toggleClipSkip', 'reanalyseClip', 'queueRamps', 'queueUserJob', 'pillState', 'saveWhyNote', 'toggleWhyNote',
  'noteFrameTimes', 'markAtPlayhead', 'openMomentMenu', 'setRampsPopover', 'rampsPopoverOpen', 'markEditorial', 'setPhase', 'setPreviewKind',
  'REVIEW_KEY_MAP', 'resetPageForJob'];

const ANSWERS = { record_ground_truth: null, record_note: null, capture_note_frame: '/out/data/note-frames/f.jpg',
  remove_moment_result: null, rerun_clip: { hold: true }, priority_rerun: null, log_ui_timing: null };

async function units(answers = {}) {
  const session = await reviewUnits(browser, NAMES, { ...ANSWERS, ...answers }, { clock: true });
  // Rows of a rendered job: done moments with an engine pick, in a loaded job folder.
  await session.page.evaluate(() => {
    const { pageState } = globalThis.__vl;
    pageState.outputDir = '/out';
    globalThis.addRow = (file, label, fields = {}) => {
      const row = globalThis.__vl.ensureMomentRow(file, label, { duration: 30, srcFps: 25, width: 1920, height: 1080 });
      Object.assign(row, { inS: 10, outS: 20, keepSrc: 10, originalInS: 10, originalOutS: 20, status: 'done', flag: 'ok',
        dest: `/out/${label || 'x'}.mov`, stagesDone: 1, stagesTotal: 1, score: 0.8 }, fields);
      return row.key;
    };
  });
  return session;
}

const toast = (page) => page.textContent('#toast');
const settle = (page) => page.clock.runFor(20);

describe('pure rules', () => {
  test('approval matching, mode labels and keys, ramp keys, key marks and the window rule', async () => {
    const { page, close } = await units();
    try {
      const result = await page.evaluate(() => {
        const v = globalThis.__vl;
        const w = (inS, outS) => ({ inS, outS });
        return {
          moved: v.matchApprovals([w(10, 20)], [w(5, 12), w(11, 20)]),
          // Both old windows fit the same new one best: the higher ratio keeps it, the other is lost.
          compete: v.matchApprovals([w(0, 10), w(1, 10)], [w(1, 10), w(20, 30)]),
          under: v.matchApprovals([w(0, 10)], [w(4, 14)]),
          labels: [
            v.modeLabel({ preset: 'handheld', moments: 'all' }),
            v.modeLabel({ preset: 'auto', moments: 'all', autoPresets: ['smooth', 'action'], shotKind: 'single' }),
            v.modeLabel({ preset: 'loose', moments: 'single' }),
          ],
          keys: [
            v.modeKey({ preset: 'custom', moments: 'single', wobble: 0.5, floor: 0.25, timeline: 'conform@25' }, true),
            v.modeKey({ preset: 'auto', moments: 'all', autoPresets: [], shotKind: 'multi' }, false),
          ],
          rewritten: v.rewriteRampKeys({ easein: '/r/clip_easein_medium_002.mov', easeout: '/r/clip_easeout.mov', 'middle|fast': '/r/m.mov' }),
          markOut: v.keyMarkWindow('out', 3.1, w(3.0, 8), 30),
          markIn: v.keyMarkWindow('in', 29.9, w(3.0, 29.95), 30),
          dragIn: v.normaliseWindow(w(7.9, 7.7), 30, 'in'),
          dragOut: v.normaliseWindow(w(5.3, 5.2), 30, 'out'),
        };
      });
      assert.deepEqual(result.moved, { matches: [[0, 1]], lost: 0 });
      assert.deepEqual(result.compete, { matches: [[1, 0]], lost: 1 });
      assert.deepEqual(result.under, { matches: [], lost: 1 });
      assert.deepEqual(result.labels, ['Moderate · All', 'Auto (Sm, Ac) · All · Single shot', 'Shaky · Best']);
      assert.deepEqual(result.keys, ['custom|single|tlconform@25|0.500|0.250', 'auto|all|smooth,moderate,action,shaky|multi']);
      assert.deepEqual(result.rewritten, { 'easein|medium': '/r/clip_easein_medium_002.mov', 'easeout|slow': '/r/clip_easeout.mov',
        'middle|fast': '/r/m.mov' });
      assert.deepEqual(result.markOut, { inS: 2.6, outS: 3.1 });
      assert.deepEqual(result.markIn, { inS: 29.9, outS: 30 });
      assert.deepEqual(result.dragIn, { inS: 7.5, outS: 7.7 });
      assert.equal(result.dragIn.outS - result.dragIn.inS <= 0.2 + 1e-9, true);
      assert.deepEqual(result.dragOut, { inS: 5.3, outS: 5.5 });
    } finally {
      await close();
    }
  });
});

describe('approvals and notes', () => {
  test('approve, approve again, blind marking, timeline rows and a refusal', async () => {
    const { page, close } = await units();
    try {
      await page.evaluate(() => {
        globalThis.addRow('/v/a.mp4', 'A');
        globalThis.addRow('/v/b.mp4', 'A');
        globalThis.__vl.selectMoment('/v/a.mp4::A');
      });
      await page.evaluate(() => globalThis.__vl.toggleApproval());
      let gt = await calls(page, 'record_ground_truth');
      assert.equal(gt.length, 1);
      assert.equal(gt[0].outputDir, '/out');
      assert.deepEqual({ state: gt[0].entry.state, userIn: gt[0].entry.userIn, userOut: gt[0].entry.userOut, engineIn: gt[0].entry.engineIn },
        { state: 'approved', userIn: 10, userOut: 20, engineIn: 10 });
      assert.equal(await toast(page), 'Approved a.mp4');
      // The next visible moment is selected; back on a, approving again removes the approval.
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.selectedKey), '/v/b.mp4::A');
      await page.evaluate(async () => {
        const v = globalThis.__vl;
        v.selectMoment('/v/a.mp4::A');
        Object.assign(v.pageState.rows.get('/v/a.mp4::A'), { inS: 11, outS: 19 });
        await v.toggleApproval();
      });
      gt = await calls(page, 'record_ground_truth');
      assert.deepEqual([gt[1].entry.state, gt[1].entry.userIn, gt[1].entry.userOut], ['unapproved', 11, 19]);
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.approvedKeys.size), 0);
      assert.equal(await toast(page), 'Approval removed — a.mp4');

      const cases = [
        { setup: { blindMarking: true }, text: 'Blind marking is on — approvals are disabled. Mark with I/O.' },
        { setup: { xml: true }, text: 'XML-imported windows have no detector pick to approve.' },
        { setup: { refuse: 'Output folder is not part of the current job.' }, text: 'Output folder is not part of the current job.' },
      ];
      for (const { setup, text } of cases) {
        const approved = await page.evaluate(async (s) => {
          const v = globalThis.__vl;
          v.pageSettings.blindMarking = s.blindMarking === true;
          v.pageState.rows.get('/v/a.mp4::A').source = s.xml ? 'xml' : undefined;
          window.__vlAnswers.record_ground_truth = s.refuse ? { error: s.refuse } : null;
          await v.toggleApproval();
          return v.pageState.approvedKeys.size;
        }, setup);
        assert.equal(approved, 0, text);
        assert.equal(await toast(page), text);
      }
    } finally {
      await close();
    }
  });

  test('a why-note grabs the in and out frames, an editorial mark adds its tag', async () => {
    const { page, close } = await units();
    try {
      const times = await page.evaluate(() => {
        const v = globalThis.__vl;
        const row = { inS: 10, outS: 20 };
        return [v.noteFrameTimes(row, 10.3).map((t) => t[0]), v.noteFrameTimes(row, 15).map((t) => t[0]),
          v.noteFrameTimes(row, null).length];
      });
      assert.deepEqual(times, [['frameIn', 'frameOut'], ['frameIn', 'frameOut', 'framePlayhead'], 2]);
      await page.evaluate(async () => {
        const v = globalThis.__vl;
        v.pageSettings.corpusTools = true;
        globalThis.addRow('/v/a.mp4', 'A');
        v.selectMoment('/v/a.mp4::A');
        v.toggleWhyNote();
        document.getElementById('why-input').value = 'horizon tilts';
        await v.saveWhyNote();
        await v.markEditorial();
      });
      const grabs = await calls(page, 'capture_note_frame');
      assert.deepEqual(grabs.map((g) => g.atSeconds), [10, 19.96]);
      const notes = await calls(page, 'record_note');
      assert.equal(notes[0].entry.note, 'horizon tilts');
      assert.equal(notes[0].entry.frameIn, '/out/data/note-frames/f.jpg');
      assert.equal(notes[0].entry.frameOutT, 19.96);
      assert.deepEqual([notes[1].entry.tag, notes[1].entry.note], ['editorial', '[editorial choice]']);
      assert.equal(await page.isVisible('#why-row'), false);
    } finally {
      await close();
    }
  });
  test('a why-note save shows which frame it is grabbing and takes no second save meanwhile', async () => {
    const { page, close } = await units({ capture_note_frame: { hold: true } });
    try {
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageSettings.corpusTools = true;
        globalThis.addRow('/v/a.mp4', 'A');
        v.selectMoment('/v/a.mp4::A');
        v.toggleWhyNote();
        document.getElementById('why-input').value = 'soft focus';
        globalThis.__saving = v.saveWhyNote();
        v.saveWhyNote();
      });
      const held = () => page.evaluate(() => (window.__vlHeld.capture_note_frame || []).length);
      for (const [frame, of] of [[1, 2], [2, 2]]) {
        await page.waitForFunction((n) => (window.__vlHeld.capture_note_frame || []).length === n, frame);
        assert.equal(await toast(page), `Saving why-note — frame ${frame} of ${of}…`);
        assert.equal(await page.evaluate(() => document.getElementById('why-input').readOnly), true);
        await page.evaluate(() => window.__vlHeld.capture_note_frame.at(-1).resolve('/out/data/note-frames/f.jpg'));
      }
      await page.evaluate(() => globalThis.__saving);
      assert.equal(await held(), 2, 'one save grabbed two frames');
      assert.equal((await calls(page, 'record_note')).length, 1);
      assert.equal(await toast(page), 'Why-note + frames saved.');
      assert.equal(await page.evaluate(() => document.getElementById('why-input').readOnly), false);
    } finally {
      await close();
    }
  });
});

describe('removing, duplicating, skipping', () => {
  test('duplicate letters, removal selection, the empty player and refusals', async () => {
    const { page, close } = await units();
    try {
      const dup = await page.evaluate(() => {
        const v = globalThis.__vl;
        globalThis.addRow('/v/a.mp4', '');
        globalThis.addRow('/v/a.mp4', 'B');
        v.duplicateMoment(v.pageState.rows.get('/v/a.mp4::'));
        const copy = v.pageState.rows.get('/v/a.mp4::C');
        return { selected: v.pageState.selectedKey, dest: copy.dest, status: copy.status, original: copy.originalInS,
          order: [...v.pageState.rows.keys()] };
      });
      assert.deepEqual(dup, { selected: '/v/a.mp4::C', dest: null, status: 'new', original: null,
        order: ['/v/a.mp4::', '/v/a.mp4::C', '/v/a.mp4::B'] });
      assert.equal(await toast(page), 'Duplicated as moment C — set your in/out, then Render.');
      await page.evaluate(() => {
        for (const letter of 'ABCDEFGHIJKLMNOPQRSTUVWXYZ') globalThis.addRow('/v/full.mp4', letter);
        globalThis.__vl.duplicateMoment(globalThis.__vl.pageState.rows.get('/v/full.mp4::A'));
      });
      assert.equal(await toast(page), 'This clip already uses every moment letter.');

      // Refusals first: the row stays.
      const refusals = [
        { phase: 'running', status: 'rendering', text: 'This clip is rendering — let it land (or stop the batch) before removing it.' },
        { creating: true, text: 'This moment has ramp work preparing — let it land before removing it.' },
        { core: 'Moment not found.', text: 'Moment not found.' },
      ];
      for (const c of refusals) {
        const kept = await page.evaluate(async (c) => {
          const v = globalThis.__vl;
          const key = globalThis.addRow('/v/r.mp4', 'A', { status: c.status || 'done', rampCreating: new Set(c.creating ? ['easein|slow'] : []) });
          v.pageState.phase = c.phase || 'idle';
          window.__vlAnswers.remove_moment_result = c.core ? { error: c.core } : null;
          v.selectMoment(key);
          await v.removeSelectedMoment();
          v.pageState.phase = 'idle';
          return v.pageState.rows.has(key);
        }, c);
        assert.equal(kept, true, c.text);
        assert.equal(await toast(page), c.text);
      }
      const removal = await page.evaluate(async () => {
        const v = globalThis.__vl;
        window.__vlAnswers.remove_moment_result = null;
        v.pageState.rows.clear();
        globalThis.addRow('/v/x.mp4', 'A');
        globalThis.addRow('/v/y.mp4', 'A');
        v.renderReviewList();
        v.selectMoment('/v/y.mp4::A');
        await v.removeSelectedMoment();
        const after = v.pageState.selectedKey;
        await v.removeSelectedMoment();
        return { after, last: v.pageState.selectedKey, rows: v.pageState.rows.size,
          name: document.getElementById('preview-name').textContent, src: document.getElementById('preview-video').hasAttribute('src'),
          empty: !document.getElementById('preview-empty').classList.contains('hidden') };
      });
      assert.deepEqual(removal, { after: '/v/x.mp4::A', last: null, rows: 0, name: 'No clip selected', src: false, empty: true });
      assert.equal(await toast(page), 'x.mp4 (A) removed from the working list.');
    } finally {
      await close();
    }
  });

  test('a refused skip puts the rows and the waiting render back; skip and include take the counters', async () => {
    const { page, close } = await units({ skip_batch_file: { error: 'This batch is no longer accepting queue changes.' },
      include_batch_file: { completed: 1, total: 3 }, priority_rerun: { hold: true } });
    try {
      const refused = await page.evaluate(async () => {
        const v = globalThis.__vl;
        v.pageState.phase = 'running';
        globalThis.addRow('/v/other.mp4', 'A');
        const key = globalThis.addRow('/v/q.mp4', '', { flag: 'pending', status: 'queued' });
        const row = v.pageState.rows.get(key);
        v.queueUserJob(v.pageState.rows.get('/v/other.mp4::A'), {});  // in flight (held)
        v.queueUserJob(v.pageState.rows.get('/v/other.mp4::A'), { deferDrain: true });
        const mine = v.queueUserJob(row, { deferDrain: true });
        v.queueUserJob(v.pageState.rows.get('/v/other.mp4::A'), { deferDrain: true });
        await v.toggleClipSkip(row);
        return { status: row.status, skipped: row.queueSkipped, at: v.pageState.pendingUserJobs.indexOf(mine),
          jobs: v.pageState.pendingUserJobs.length };
      });
      assert.deepEqual(refused, { status: 'queued', skipped: false, at: 2, jobs: 4 });
      assert.equal(await toast(page), 'This batch is no longer accepting queue changes.');
      const accepted = await page.evaluate(async () => {
        const v = globalThis.__vl;
        window.__vlAnswers.skip_batch_file = { completed: 1, total: 2 };
        const row = v.pageState.rows.get('/v/q.mp4::');
        await v.toggleClipSkip(row);
        const skipped = { status: row.status, skipped: row.queueSkipped, total: v.pageState.total,
          jobs: v.pageState.pendingUserJobs.filter((j) => j.file === '/v/q.mp4').length };
        await v.toggleClipSkip(row);
        return { skipped, included: { status: row.status, skipped: row.queueSkipped, total: v.pageState.total } };
      });
      assert.deepEqual(accepted, { skipped: { status: 'skipped', skipped: true, total: 2, jobs: 0 },
        included: { status: 'queued', skipped: false, total: 3 } });
      assert.equal(await toast(page), 'q.mp4 included — back in the queue.');
      assert.deepEqual(await calls(page, 'include_batch_file'), [{ file: '/v/q.mp4' }]);
    } finally {
      await close();
    }
  });
});

describe('re-analysis', () => {
  test('a busy batch refuses; a refused or failed re-analysis restores the clip exactly; approvals carry over', async () => {
    const { page, close } = await units({ reanalyze_clip: { error: 'Source is not part of the current working list.' } });
    try {
      const busy = await page.evaluate(async () => {
        const v = globalThis.__vl;
        const key = globalThis.addRow('/v/a.mp4', 'A');
        v.pageState.phase = 'running';
        const ok = await v.reanalyseClip(v.pageState.rows.get(key), 'smooth', 'all');
        v.pageState.phase = 'idle';
        return ok;
      });
      assert.equal(busy, false);
      assert.equal(await toast(page), 'Re-analysis needs an idle batch — pause or let the current run land first.');
      const restored = await page.evaluate(async () => {
        const v = globalThis.__vl;
        globalThis.addRow('/v/a.mp4', 'B', { inS: 3, outS: 6 });
        const s = v.pageState;
        s.approvedKeys.add('/v/a.mp4::A');
        s.edited.add('/v/a.mp4::B');
        s.clipModes.set('/v/a.mp4', { preset: 'handheld', moments: 'all' });
        s.seqOverrides.set('/v/a.mp4', 7);
        v.selectMoment('/v/a.mp4::B');
        const before = { rows: [...s.rows.values()], approved: [...s.approvedKeys], edited: [...s.edited],
          mode: s.clipModes.get('/v/a.mp4'), seq: s.seqOverrides.get('/v/a.mp4'), selected: s.selectedKey };
        const ok = await v.reanalyseClip(s.rows.get('/v/a.mp4::A'), 'smooth', 'all', { confirm: false });
        const sameRows = before.rows.every((row) => s.rows.get(row.key) === row) && s.rows.size === before.rows.length;
        return { ok, sameRows, approved: [...s.approvedKeys], edited: [...s.edited], mode: s.clipModes.get('/v/a.mp4') === before.mode,
          seq: s.seqOverrides.get('/v/a.mp4'), selected: s.selectedKey, reanalysing: s.reanalysing.size,
          timing: window.__vlCalls.filter((c) => c.cmd === 'log_ui_timing').map((c) => c.args.line) };
      });
      assert.equal(restored.ok, false);
      assert.equal(restored.sameRows, true);
      assert.deepEqual(restored.approved, ['/v/a.mp4::A']);
      assert.deepEqual(restored.edited, ['/v/a.mp4::B']);
      assert.equal(restored.mode, true);
      assert.equal(restored.seq, 7);
      assert.equal(restored.selected, '/v/a.mp4::B');
      assert.equal(restored.reanalysing, 0);
      assert.match(restored.timing.at(-1), /^\[refresh\] a\.mp4: .*stopped \d+ ms$/);
      const sent = await calls(page, 'reanalyze_clip');
      assert.equal(sent.at(-1).file, '/v/a.mp4');
      assert.equal(sent.at(-1).settings.preset, 'smooth');

      // A successful run: the new moments come from the engine; the approval moves to 11–20.
      const carried = await page.evaluate(async () => {
        const v = globalThis.__vl;
        const s = v.pageState;
        window.__vlAnswers.reanalyze_clip = { batchId: 5, fileCount: 1, files: [{ file: '/v/a.mp4' }] };
        s.approvedKeys = new Set(['/v/a.mp4::A', '/v/a.mp4::B']);
        const running = v.reanalyseClip(s.rows.get('/v/a.mp4::A'), 'smooth', 'all', { confirm: false });
        for (let i = 0; i < 50; i += 1) await null;
        globalThis.addRow('/v/a.mp4', 'A', { inS: 5, outS: 12 });
        globalThis.addRow('/v/a.mp4', 'B', { inS: 11, outS: 20 });
        window.__VL_BRIDGE__.__dispatch('batch-finished', { batchId: 5, stopped: false, results: 2 });
        const ok = await running;
        return { ok, approved: [...s.approvedKeys].sort(), edited: [...s.edited] };
      });
      assert.deepEqual(carried, { ok: true, approved: ['/v/a.mp4::B'], edited: [] });
    } finally {
      await close();
    }
  });
});

describe('in/out commits', () => {
  test('minimum, no-change, correction without and with the edited mark, and undo depth', async () => {
    const { page, close } = await units({ rerun_clip: { hold: true } });
    try {
      const table = [
        { win: [10, 10.15], committed: false, edited: false, text: 'The selection must be at least 0.2 seconds.' },
        { win: [10, 20.003], committed: false, edited: false },
        { win: [10, 20.03], committed: true, edited: false },
        { win: [10, 20.05], committed: true, edited: true },
      ];
      for (const c of table) {
        const r = await page.evaluate((c) => {
          const v = globalThis.__vl;
          v.pageState.rows.clear();
          v.pageState.edited.clear();
          v.pageState.pendingUserJobs.length = 0;
          const key = globalThis.addRow('/v/a.mp4', 'A');
          v.selectMoment(key);
          const before = window.__vlCalls.filter((x) => x.cmd === 'record_ground_truth').length;
          const row = v.pageState.rows.get(key);
          v.commitInOut(row, { inS: c.win[0], outS: c.win[1] });
          const gt = window.__vlCalls.filter((x) => x.cmd === 'record_ground_truth');
          return { committed: gt.length > before, edited: v.pageState.edited.has(key), outS: row.outS,
            state: gt.length > before ? gt.at(-1).args.entry.state : null };
        }, c);
        assert.equal(r.committed, c.committed, JSON.stringify(c));
        assert.equal(r.edited, c.edited, JSON.stringify(c));
        if (c.committed) assert.equal(r.state, 'corrected');
        if (c.text) assert.equal(await toast(page), c.text);
      }
      const history = await page.evaluate(() => {
        const v = globalThis.__vl;
        const row = [...v.pageState.rows.values()][0];
        v.pageState.undo = [];
        v.pageState.redo = [];
        const start = row.outS;
        // Each re-render lands before the next edit: the batch it started is over.
        const landed = () => { v.pageState.phase = 'idle'; row.status = 'done'; };
        for (let i = 1; i <= 6; i += 1) {
          landed();
          v.commitInOut(row, { inS: 10, outS: 21 + i });
        }
        const outs = [];
        for (let i = 0; i < 6; i += 1) {
          landed();
          v.undoEdit();
          outs.push(row.outS);
        }
        landed();
        v.redoEdit();
        const redone = row.outS;
        landed();
        v.commitInOut(row, { inS: 9, outS: 25 });
        return { start, outs, redone, redo: v.pageState.redo.length };
      });
      assert.deepEqual(history.outs, [26, 25, 24, 23, 22, 22]);
      assert.equal(history.redone, 23);
      assert.equal(history.redo, 0);
    } finally {
      await close();
    }
  });

  test('the header undo and redo are enabled exactly when their step would change a moment', async () => {
    const { page, close } = await units();
    try {
      const seen = await page.evaluate(async () => {
        const v = globalThis.__vl;
        const buttons = () => ['undo-button', 'redo-button'].map((id) => (document.getElementById(id).disabled ? 'off' : 'on')).join(' ');
        const landed = (row) => { v.pageState.phase = 'idle'; row.status = 'done'; };
        const steps = { fresh: buttons() };
        const a = v.pageState.rows.get(globalThis.addRow('/v/a.mp4', 'A'));
        const b = v.pageState.rows.get(globalThis.addRow('/v/b.mp4', 'A'));
        v.renderReviewList();
        steps.rows = buttons();
        v.selectMoment(a.key);
        v.commitInOut(a, { inS: 10, outS: 22 });
        landed(a);
        steps.edited = buttons();
        v.undoEdit();
        landed(a);
        steps.undone = [buttons(), a.outS];
        v.redoEdit();
        landed(a);
        steps.redone = [buttons(), a.outS];
        // The edited moment leaves the list: nothing is left to undo, though the entry was kept.
        v.selectMoment(b.key);
        v.pageState.rows.delete(a.key);
        v.renderReviewList();
        steps.removed = buttons();
        const before = b.outS;
        v.undoEdit();
        steps.removedUndo = [b.outS === before, v.pageState.undo.length];
        // An edit of b, then Clear all: no history survives into the next job.
        v.selectMoment(b.key);
        v.commitInOut(b, { inS: 10, outS: 23 });
        landed(b);
        steps.again = buttons();
        v.resetPageForJob('');
        steps.cleared = [buttons(), v.pageState.undo.length, v.pageState.redo.length];
        return steps;
      });
      assert.deepEqual(seen, {
        fresh: 'off off', rows: 'off off', edited: 'on off', undone: ['off on', 20], redone: ['on off', 22],
        removed: 'off off', removedUndo: [true, 0], again: 'on off', cleared: ['off off', 0, 0],
      });
    } finally {
      await close();
    }
  });

  test('during a batch: a correction jumps the queue, retried 50 ms apart until accepted; a rendering clip stages', async () => {
    const { page, close } = await units({ priority_rerun: { hold: true } });
    try {
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageState.phase = 'running';
        const key = globalThis.addRow('/v/a.mp4', 'A');
        v.selectMoment(key);
        v.commitInOut(v.pageState.rows.get(key), { inS: 10, outS: 18 });
      });
      const sends = async () => (await calls(page, 'priority_rerun')).length;
      for (let i = 0; i < 3; i += 1) {
        await page.evaluate(() => window.__vlHeld.priority_rerun.shift().reject('PRIORITY_RETRY: engine slot busy'));
        await settle(page);
        assert.equal(await sends(), i + 1, 'no resend before 50 ms');
        await page.clock.runFor(40);
        assert.equal(await sends(), i + 2);
      }
      await page.evaluate(() => window.__vlHeld.priority_rerun.shift().resolve(null));
      await page.clock.runFor(60);
      const sent = await calls(page, 'priority_rerun');
      assert.equal(sent.length, 4);
      assert.deepEqual([sent[3].file, sent[3].moment, sent[3].inS, sent[3].outS], ['/v/a.mp4', 'A', 10, 18]);
      assert.equal(await toast(page), 'Jumped the queue — this clip re-renders next.');
      assert.equal(await page.evaluate(() => globalThis.__vl.pageState.pendingUserJobs.length), 0);
      const staged = await page.evaluate(() => {
        const v = globalThis.__vl;
        const row = v.pageState.rows.get('/v/a.mp4::A');
        row.status = 'rendering';
        v.commitInOut(row, { inS: 11, outS: 18 });
        return { staged: row.stagedPick, inS: row.inS, jobs: v.pageState.pendingUserJobs.length };
      });
      assert.deepEqual(staged, { staged: { inS: 11, outS: 18 }, inS: 10, jobs: 0 });
      assert.equal(await toast(page), 'Correction staged — it applies the moment this render lands.');
    } finally {
      await close();
    }
  });

  test('the track locks and unlocks on a kind change too, not only on selection', async () => {
    const { page, close } = await units();
    try {
      const locked = () => page.evaluate(() => document.querySelector('.io-track, #io-track')?.classList.contains('locked'));
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.selectMoment(globalThis.addRow('/v/a.mp4', 'A'));
      });
      assert.equal(await locked(), false);
      // The project starts opening while the moment stays selected: the next kind change locks it.
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageState.jobLoading = true;
        v.setPreviewKind('source');
      });
      assert.equal(await locked(), true);
      assert.match(await page.textContent('#io-help'), /Project is still opening/);
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageState.jobLoading = false;
        v.setPreviewKind('result');
      });
      assert.equal(await locked(), false);
    } finally {
      await close();
    }
  });

  test('every edit path refuses a reversed preview with its own sentence', async () => {
    const { page, close } = await units();
    try {
      await page.evaluate(() => {
        const v = globalThis.__vl;
        const key = globalThis.addRow('/v/a.mp4', 'A');
        v.selectMoment(key);
        v.pageState.playbackIntent = { ...v.pageState.playbackIntent, reversed: true };
      });
      const paths = [
        ['commit', 'I/O edits need forward playback — toggle ⟲ Reverse off first.'],
        ['render', 'Rendering an edited window needs forward playback — toggle ⟲ Reverse off first.'],
        ['mark', 'I/O marks need forward playback — toggle ⟲ Reverse off first.'],
        ['reset', 'Resetting I/O needs forward playback — toggle ⟲ Reverse off first.'],
      ];
      for (const [path, text] of paths) {
        const outS = await page.evaluate((path) => {
          const v = globalThis.__vl;
          const row = v.pageState.rows.get('/v/a.mp4::A');
          if (path === 'commit') v.commitInOut(row, { inS: 10, outS: 15 });
          if (path === 'render') document.getElementById('apply-io').click();
          if (path === 'mark') v.markAtPlayhead('in');
          if (path === 'reset') document.getElementById('reset-pick').click();
          return row.outS;
        }, path);
        assert.equal(outS, 20, path);
        assert.equal(await toast(page), text, path);
      }
    } finally {
      await close();
    }
  });
});

describe('ramp controls', () => {
  test('master switch, merged requests, the unavailable pill and the row pace', async () => {
    const { page, close } = await units({ priority_rerun: { hold: true } });
    try {
      await page.evaluate(() => {
        const v = globalThis.__vl;
        globalThis.addRow('/v/a.mp4', 'A', { rampSkipped: { 'middle|slow': 'window not rampable' } });
        globalThis.addRow('/v/b.mp4', 'A');
        v.queueRamps(v.pageState.rows.get('/v/a.mp4::A'), ['easein']);
      });
      assert.equal(await toast(page), 'Ramps are switched off — click the Ramps button up top to arm them.');
      await page.click('#ramps-master');
      assert.equal(await toast(page), 'Ramps armed — per-clip pills and Reverse are live; batch selections bake again.');
      assert.equal(await page.isVisible('#ramps-button'), true);
      const na = await page.$eval('[data-key="/v/a.mp4::A"] .ramp-pill[data-shape="middle"]', (p) => ({ glyph: p.textContent, disabled: p.disabled }));
      assert.deepEqual(na, { glyph: '—Mid', disabled: true });
      // Another clip's render is in flight: Ease In then Ease Out wait and merge into one request.
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageState.phase = 'running';
        v.queueUserJob(v.pageState.rows.get('/v/b.mp4::A'), {});
        const row = v.pageState.rows.get('/v/a.mp4::A');
        row.rampPace = 'medium';
        v.queueRamps(row, ['easein']);
        v.queueRamps(row, ['easeout']);
      });
      await page.evaluate(() => window.__vlHeld.priority_rerun.shift().resolve(null));
      await page.clock.runFor(60);
      const sent = await calls(page, 'priority_rerun');
      assert.equal(sent.length, 2);
      assert.deepEqual([sent[1].ramps, sent[1].rampPace, sent[1].rampRequest], [['easein', 'easeout'], 'medium', true]);
      await page.evaluate(() => window.__vlHeld.priority_rerun.shift().resolve(null));
      await settle(page);
      assert.equal(await toast(page), 'Ease Out queued — rendering next.');
      // A longer window clears the unavailable mark.
      const after = await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageState.phase = 'idle';
        const row = v.pageState.rows.get('/v/a.mp4::A');
        row.rampPace = 'slow';
        const before = v.pillState(row, 'middle');
        v.commitInOut(row, { inS: 8, outS: 20 });
        return [before, v.pillState(row, 'middle'), v.rowPace({ rampPaths: { 'easeout|fast': '/r/x.mov' } })];
      });
      assert.deepEqual(after, ['na', 'create', 'fast']);
      // (the re-render started a batch; the controls come back once it is over)
      await page.evaluate(() => globalThis.__vl.setPhase('idle'));
      await page.click('#ramps-master');
      assert.match(await toast(page), /^Ramps off — new ramp controls hidden/);
    } finally {
      await close();
    }
  });
});

describe('keyboard map', () => {
  test('each key of the map and its edge cases', async () => {
    const { page, close } = await units({ rerun_clip: { hold: true } });
    try {
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageSettings.rampsUiOn = true;
        for (const name of ['a', 'b', 'c']) globalThis.addRow(`/v/${name}.mp4`, 'A');
        v.renderReviewList();
      });
      const state = () => page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        return { selected: s.selectedKey, approved: [...s.approvedKeys], outS: s.rows.get('/v/b.mp4::A')?.outS,
          jobs: s.pendingUserJobs.length, creating: [...(s.rows.get('/v/b.mp4::A')?.rampCreating || [])], menu: Boolean(document.querySelector('.row-context-menu')),
          popover: globalThis.__vl.rampsPopoverOpen() };
      });
      const select = (key) => page.evaluate((k) => { globalThis.__vl.selectMoment(k); document.activeElement?.blur(); }, key);
      const rows = [
        { start: '/v/b.mp4::A', press: ']', expect: { selected: '/v/c.mp4::A' } },
        { start: '/v/b.mp4::A', press: '[', expect: { selected: '/v/a.mp4::A' } },
        { start: '/v/a.mp4::A', press: '[', expect: { selected: '/v/c.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'x', expect: { selected: '/v/c.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'z', expect: { selected: '/v/a.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'Shift+Z', expect: { selected: '/v/b.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'ArrowRight', expect: { selected: '/v/c.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'ArrowLeft', expect: { selected: '/v/a.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'Escape', expect: { selected: null } },
        { start: '/v/b.mp4::A', press: 'a', expect: { approved: ['/v/b.mp4::A'], selected: '/v/c.mp4::A' } },
        { start: '/v/b.mp4::A', press: 'A', expect: { approved: [] } },
        { start: '/v/b.mp4::A', press: '1', expect: { creating: ['easein|slow'] } },
      ];
      for (const row of rows) {
        await select(row.start);
        await page.keyboard.press(row.press);
        await settle(page);
        const now = await state();
        for (const [name, value] of Object.entries(row.expect)) assert.deepEqual(now[name], value, `${row.press}: ${name}`);
      }
      assert.equal((await calls(page, 'rerun_clip')).at(-1).file, '/v/b.mp4');
      await page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        s.pendingUserJobs.length = 0;
        s.phase = 'idle';
        s.rows.get('/v/b.mp4::A').rampCreating.clear();
      });

      // Typing "a" in the search box filters and approves nothing.
      await select('/v/a.mp4::A');
      await page.click('#search-input');
      await page.keyboard.type('a');
      assert.deepEqual((await state()).approved, []);
      await page.fill('#search-input', '');
      await page.evaluate(() => globalThis.__vl.renderReviewList());

      // Escape order: the ramps popover first (the selection stays), then the selection.
      await select('/v/a.mp4::A');
      await page.evaluate(() => globalThis.__vl.setRampsPopover(true));
      await page.keyboard.press('Escape');
      assert.deepEqual([(await state()).popover, (await state()).selected], [false, '/v/a.mp4::A']);
      await page.keyboard.press('Escape');
      assert.equal((await state()).selected, null);
      // With the row menu open, Escape closes it and nothing else; other keys do nothing.
      await page.evaluate(() => globalThis.__vl.openMomentMenu(100, 100, globalThis.__vl.pageState.rows.get('/v/a.mp4::A')));
      await page.keyboard.press(']');
      assert.deepEqual([(await state()).menu, (await state()).selected], [true, '/v/a.mp4::A']);
      await page.keyboard.press('Escape');
      assert.deepEqual([(await state()).menu, (await state()).selected], [false, '/v/a.mp4::A']);

      // ArrowRight on the focused out handle nudges the out point (idle, source shown).
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageState.rows.get('/v/b.mp4::A').dest = '';
        v.selectMoment('/v/b.mp4::A');
      });
      await page.focus('#out-handle');
      await page.keyboard.press('ArrowRight');
      assert.deepEqual([(await state()).selected, (await state()).outS], ['/v/b.mp4::A', 20.04]);
      // Each re-render lands before the next key.
      const landed = () => page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        s.phase = 'idle';
        s.rows.get('/v/b.mp4::A').status = 'done';
      });
      await landed();
      await page.keyboard.press('Shift+ArrowLeft');
      assert.equal((await state()).outS, 19.84);
      // Cmd+Z undoes, Cmd+Shift+Z redoes.
      await page.evaluate(() => document.activeElement.blur());
      await landed();
      await page.keyboard.press('Meta+z');
      assert.equal((await state()).outS, 20.04);
      await landed();
      await page.keyboard.press('Meta+Shift+z');
      assert.equal((await state()).outS, 19.84);
      // Ctrl+2 while the batch is stopping queues nothing.
      await page.evaluate(() => { globalThis.__vl.pageState.pendingUserJobs.length = 0; globalThis.__vl.pageState.phase = 'stopping'; });
      await page.keyboard.press('Control+2');
      assert.equal((await state()).jobs, 0);
    } finally {
      await close();
    }
  });
});

describe('the primary modifier', () => {
  test('Ctrl takes the shortcuts a Mac gives to Command, and every label and title says Ctrl', async () => {
    const { page, close } = await units();
    try {
      await page.evaluate(() => {
        const v = globalThis.__vl;
        v.pageSettings.rampsUiOn = true;
        for (const name of ['a', 'b']) globalThis.addRow(`/v/${name}.mp4`, 'A');
        v.renderReviewList();
      });
      const jobs = () => page.evaluate(() => globalThis.__vl.pageState.pendingUserJobs.length);
      const reset = () => page.evaluate(() => {
        const s = globalThis.__vl.pageState;
        s.pendingUserJobs.length = 0;
        s.phase = 'idle';
        for (const row of s.rows.values()) row.rampCreating?.clear();
        document.activeElement?.blur();
      });
      // Chords that queue a shape for every visible moment, and chords that must not.
      const chords = [['Control+1', 1], ['Control+2', 1], ['Control+3', 1], ['Control+4', 1],
        ['Meta+1', 0], ['Control+Alt+1', 0], ['Control+Meta+1', 0], ['Control+5', 0]];
      for (const [chord, queued] of chords) {
        await reset();
        await page.keyboard.press(chord);
        await settle(page);
        assert.equal(await jobs() > 0 ? 1 : 0, queued, chord);
      }
      // Ctrl+Z undoes and Ctrl+Shift+Z redoes an in/out edit, as the Super key does.
      await page.evaluate(() => globalThis.__vl.selectMoment('/v/b.mp4::A'));
      await page.evaluate(() => globalThis.__vl.commitInOut(globalThis.__vl.pageState.rows.get('/v/b.mp4::A'), { inS: 11, outS: 20 }));
      await reset();
      const inS = () => page.evaluate(() => globalThis.__vl.pageState.rows.get('/v/b.mp4::A').inS);
      assert.equal(await inS(), 11);
      await page.keyboard.press('Control+z');
      assert.equal(await inS(), 10);
      await reset();
      await page.keyboard.press('Control+Shift+z');
      assert.equal(await inS(), 11);

      // What the user reads: the help's key tables and the ramp pills' titles.
      const labels = await page.evaluate(() => globalThis.__vl.REVIEW_KEY_MAP.map((row) => row.label).join(' '));
      assert.match(labels, /Ctrl\+Z Ctrl\+Shift\+Z/);
      assert.match(labels, /Ctrl\+1 – Ctrl\+4/);
      assert.doesNotMatch(labels, /⌘|Cmd|⇧/);
      assert.deepEqual(await page.evaluate(() => ['undo-button', 'redo-button'].map((id) => document.getElementById(id).title)),
        ['Undo the last in/out edit (Ctrl+Z)', 'Redo (Ctrl+Shift+Z)']);
      const titles = await page.$$eval('.ramp-pill', (pills) => pills.map((p) => p.title).filter(Boolean));
      assert.ok(titles.length > 0);
      for (const title of titles) assert.match(title, /Ctrl\+click: apply to all visible clips · Shift\+click:/);
    } finally {
      await close();
    }
  });
});

describe('the player track under the mouse', () => {
  test('a handle takes the pointer: a drag moves its edge and the release commits; reversed refuses', async () => {
    const { page, close } = await units();
    try {
      const key = await page.evaluate(() => {
        const k = globalThis.addRow('/v/h.mp4', 'A');
        globalThis.__vl.selectMoment(k);
        return k;
      });
      const row = () => page.evaluate((k) => {
        const r = globalThis.__vl.pageState.rows.get(k);
        return { inS: r.inS, outS: r.outS, edited: globalThis.__vl.pageState.edited.has(k) };
      }, key);
      const track = await page.locator('#io-track').boundingBox();
      const centre = async (id) => {
        const box = await page.locator(`#${id}`).boundingBox();
        return [box.x + box.width / 2, box.y + box.height / 2];
      };
      // What lies under each handle's centre is the handle, not one of the hidden inputs.
      for (const id of ['in-handle', 'out-handle']) {
        const [x, y] = await centre(id);
        assert.equal(await page.evaluate(([px, py]) => document.elementFromPoint(px, py).id, [x, y]), id);
      }
      const drag = async (id, fraction) => {
        const [x, y] = await centre(id);
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.move(track.x + track.width * fraction, y, { steps: 5 });
        const during = await page.evaluate(() => [Number(document.getElementById('in-range').value),
          Number(document.getElementById('out-range').value), document.getElementById('preview-range').textContent]);
        await page.mouse.up();
        await settle(page);
        return during;
      };

      // In from 10 s to 6 s (a fifth of the 30 s clip): the handle moves while dragged, Out stays.
      const during = await drag('in-handle', 0.2);
      assert.ok(Math.abs(during[0] - 6) < 0.2 && during[1] === 20, `during the drag: ${during}`);
      let now = await row();
      assert.ok(Math.abs(now.inS - 6) < 0.2 && now.outS === 20 && now.edited, JSON.stringify(now));
      const [rerun] = await calls(page, 'rerun_clip');
      assert.ok(rerun && Math.abs(rerun.pick.inS - 6) < 0.2 && rerun.pick.outS === 20, JSON.stringify(rerun && rerun.pick));
      assert.equal((await calls(page, 'record_ground_truth')).length, 1);
      assert.match(await toast(page), /Jumped the queue — this clip re-renders next\./);

      // Out to 24 s.
      await page.evaluate(() => { globalThis.__vl.pageState.rows.get('/v/h.mp4::A').status = 'done'; });
      await drag('out-handle', 0.8);
      now = await row();
      assert.ok(Math.abs(now.outS - 24) < 0.2 && Math.abs(now.inS - 6) < 0.2, JSON.stringify(now));

      // A reversed preview refuses the drag and keeps the window.
      const before = await row();
      await page.evaluate(() => { globalThis.__vl.pageState.playbackIntent.reversed = true; });
      await drag('in-handle', 0.5);
      assert.deepEqual(await row(), before);
      assert.match(await toast(page), /I\/O handles need forward playback — toggle ⟲ Reverse off first\./);
      await page.evaluate(() => { globalThis.__vl.pageState.playbackIntent.reversed = false; });

      // The hidden inputs still serve assistive technology: a value set on the In input moves and commits In.
      await page.evaluate(() => { globalThis.__vl.pageState.rows.get('/v/h.mp4::A').status = 'done'; });
      await page.locator('#in-range').fill('8');
      await settle(page);
      now = await row();
      assert.deepEqual([now.inS, Math.abs(now.outS - 24) < 0.2], [8, true]);
      assert.equal((await calls(page, 'record_ground_truth')).length, 3, 'each commit records its correction');
    } finally {
      await close();
    }
  });
});
