// Review edits against the real core (vl-test-driver with real engines): during a running batch
// a waiting clip is skipped and included again through the batch commands, and an in/out edit
// of a rendered moment jumps the queue through priority_rerun, lands, and updates the row.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeShoot } from './footage.mjs';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

const RUN_MS = 240000;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NAMES = ['pageState', 'pageSettings', 'commitInOut', 'toggleClipSkip', 'selectMoment'];

describe('review edits against the real core', () => {
  test('skip and include a waiting clip, and a priority re-render of an edited moment', { timeout: RUN_MS + 60000 }, async () => {
    const footage = makeShoot('edits-core');
    const session = await openPage(browser, { mode: 'units', bridge: 'driver',
      storage: { viewMode: 'full', workers: 1, settingsVersion: 12 } });
    const { page, problems, close } = session;
    try {
      await loadUnits(page, NAMES);
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'), null, { timeout: RUN_MS });
      await page.evaluate(() => {
        window.__toasts = [];
        const toastElement = document.getElementById('toast');
        new MutationObserver(() => window.__toasts.push(toastElement.textContent))
          .observe(toastElement, { subtree: true, childList: true, characterData: true });
      });
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      await page.evaluate((p) => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: [p] }), footage.shoot);

      // The first rendered moment while the batch still runs; the last clip waits its turn.
      const [, , third] = footage.clips;
      const first = await page.waitForFunction((last) => {
        const s = globalThis.__vl.pageState;
        if (s.phase !== 'running') return null;
        const done = [...s.rows.values()].find((r) => r.status === 'done' && r.file !== last);
        const waiting = [...s.rows.values()].find((r) => r.file === last && r.flag === 'pending');
        return done && waiting ? done.key : null;
      }, third, { timeout: RUN_MS, polling: 50 }).then((handle) => handle.jsonValue());

      const skip = await page.evaluate(async (last) => {
        const v = globalThis.__vl;
        const row = [...v.pageState.rows.values()].find((r) => r.file === last);
        await v.toggleClipSkip(row);
        const skipped = { status: row.status, skipped: row.queueSkipped };
        await v.toggleClipSkip(row);
        return { skipped, included: { status: row.status, skipped: row.queueSkipped },
          commands: window.__vlCalls.filter((c) => c.cmd === 'skip_batch_file' || c.cmd === 'include_batch_file').map((c) => c.cmd) };
      }, third);
      assert.deepEqual(skip, { skipped: { status: 'skipped', skipped: true }, included: { status: 'queued', skipped: false },
        commands: ['skip_batch_file', 'include_batch_file'] });

      const edit = await page.evaluate((key) => {
        const v = globalThis.__vl;
        const row = v.pageState.rows.get(key);
        v.selectMoment(key);
        const next = { inS: row.inS, outS: Math.max(row.inS + 0.5, row.outS - 0.3) };
        return { applied: v.commitInOut(row, next), next };
      }, first);
      assert.equal(edit.applied, true);
      await page.waitForFunction(() => window.__toasts.includes('Jumped the queue — this clip re-renders next.'), null,
        { timeout: RUN_MS });
      await page.waitForFunction(() => globalThis.__vl.pageState.phase === 'idle', null, { timeout: RUN_MS });
      const landed = await page.evaluate((key) => {
        const s = globalThis.__vl.pageState;
        const row = s.rows.get(key);
        return { status: row.status, inS: row.inS, outS: row.outS, jobs: s.pendingUserJobs.length,
          sent: window.__vlCalls.filter((c) => c.cmd === 'priority_rerun').length };
      }, first);
      assert.equal(landed.sent >= 1, true);
      assert.equal(landed.jobs, 0);
      assert.equal(landed.status, 'done');
      assert.ok(Math.abs(landed.outS - edit.next.outS) < 0.05, JSON.stringify({ landed, edit }));
      assert.ok(Math.abs(landed.inS - edit.next.inS) < 0.05, JSON.stringify({ landed, edit }));
      const errors = await page.evaluate(() => window.__toasts.filter((t) => /refused|failed|no longer/i.test(t)));
      assert.deepEqual(errors, []);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });
});

describe('approvals against the real core', () => {
  test("approving and un-approving write the job's ground truth with one engine anchor", async () => {
    const session = await openPage(browser, { mode: 'units', bridge: 'driver' });
    const { page, driver, problems, close } = session;
    const parent = realpathSync(mkdtempSync(path.join(tmpdir(), 'vl-page-approve-')));
    try {
      await loadUnits(page, ['pageState', 'selectMoment', 'toggleApproval']);
      const file = path.join(parent, 'A001.mov');
      writeFileSync(file, 'x');
      const created = await driver.request('cmd', 'create_project', { parentFolder: parent, projectName: 'Shoot' });
      assert.equal(created.ok, true, JSON.stringify(created));
      assert.equal((await driver.request('fn', 'runtime_set', { working_list: [file] })).ok, true);
      const folder = created.value.outputFolder;
      await page.evaluate(([dir, f]) => {
        const s = globalThis.__vl.pageState;
        s.outputDir = dir;
        const row = { key: `${f}::A`, file: f, clip: 'A001.mov', moment: 'A', seq: 1, flag: 'ok', status: 'done',
          inS: 2.5, outS: 6, originalInS: 2, originalOutS: 6, srcFps: 25, duration: 10, score: 0.7 };
        s.rows = new Map([[row.key, row]]);
        s.approvedKeys = new Set();
        globalThis.__vl.selectMoment(row.key);
      }, [folder, file]);
      await page.evaluate(() => globalThis.__vl.toggleApproval());
      assert.equal(await page.evaluate((k) => globalThis.__vl.pageState.approvedKeys.has(k), `${file}::A`), true);
      await page.evaluate(() => globalThis.__vl.toggleApproval());
      assert.equal(await page.evaluate((k) => globalThis.__vl.pageState.approvedKeys.has(k), `${file}::A`), false);

      const lines = (name) => readFileSync(path.join(folder, 'data', name), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
      const truth = lines('ground-truth.jsonl');
      assert.deepEqual(truth.map((e) => e.state), ['approved', 'unapproved']);
      assert.deepEqual(truth.map((e) => [e.engineIn, e.engineOut, e.anchorIn, e.anchorOut]), [[2, 6, 2, 6], [2, 6, 2, 6]]);
      assert.deepEqual(truth.map((e) => [e.userIn, e.userOut]), [[2, 6], [2.5, 6]]);
      assert.equal(truth[0].file, file);
      const anchors = lines('engine-anchors.jsonl');
      assert.equal(anchors.length, 1);
      assert.deepEqual([anchors[0].moment, anchors[0].in, anchors[0].out], ['A', 2, 6]);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(parent, { recursive: true, force: true });
    }
  });
});
