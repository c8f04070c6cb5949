// Imported timelines against the real core: a generated FCP7 sequence dropped on the page
// becomes timeline rows with their source rate and length, which are saved, taken whole by the
// job's XML export and kept as timeline rows when the job is reopened; and a job reopened right
// after its batch reads the relink cache it wrote itself without a warning.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeClip, makeShoot } from './footage.mjs';
import { launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const drop = (page, paths) => page.evaluate((p) => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: p }), paths);
// The rows of the page's last session save.
const lastSave = (page) => page.evaluate(() => {
  const saves = window.__vlCalls.filter((c) => c.cmd === 'save_session');
  return saves.length > 0 ? saves[saves.length - 1].args : null;
});

// One 25 fps sequence using the clip twice: frames 25–75 and 100–150 of a 200-frame file.
function sequenceXml(clip) {
  const item = (id, start, inF, outF) => `<clipitem id="${id}"><name>${id}</name><duration>200</duration>` +
    `<start>${start}</start><end>${start + outF - inF}</end><in>${inF}</in><out>${outF}</out>` +
    `<file id="f1"><name>clip.mp4</name><pathurl>file://${clip}</pathurl><duration>200</duration></file></clipitem>`;
  return '<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE xmeml>\n<xmeml version="4"><sequence><name>Edit</name>' +
    '<rate><timebase>25</timebase><ntsc>FALSE</ntsc></rate><media><video><track>' +
    item('one', 0, 25, 75) + item('two', 50, 100, 150) + '</track></video></media></sequence></xmeml>\n';
}

describe('timeline import with the real core', () => {
  test('imported rows keep rate and length, are exported and reopen as timeline rows',
    { timeout: 240000 }, async () => {
      const folder = realpathSync(mkdtempSync(path.join(path.dirname(makeClip('import-8s.mp4', 8)), 'import-')));
      const clip = path.join(folder, 'clip.mp4');
      writeFileSync(clip, readFileSync(makeClip('import-8s.mp4', 8)));
      const xml = path.join(folder, 'Edit.xml');
      writeFileSync(xml, sequenceXml(clip));
      const { page, problems, close } = await openPage(browser, { mode: 'driver' });
      try {
        await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
        await drop(page, [xml]);
        await page.waitForFunction(() => ['XML ramp mode ready', 'No XML clips loaded']
          .includes(document.getElementById('drop-title').textContent), null, { timeout: 60000 });
        assert.deepEqual(await page.evaluate(() => [document.getElementById('drop-title').textContent,
          document.getElementById('drop-subtitle').textContent, document.getElementById('toast').textContent]),
        ['XML ramp mode ready', '2 clips loaded · 0 skipped', '2 clips loaded · 0 skipped']);
        await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'save_session'));
        const save = await lastSave(page);
        assert.deepEqual(save.snapshot.rows.map((r) => [r.moment, r.inS, r.outS, r.srcFps, r.srcDuration, r.flag, r.xmlImported]),
          [['A', 1, 3, 25, 8, 'xml', true], ['B', 4, 6, 25, 8, 'xml', true]]);

        // The save writes the job's XML files with both moments and nothing left out.
        const { outputDir } = save;
        // The save's export takes both moments, leaving none out.
        const log = () => { try { return readFileSync(path.join(outputDir, 'data', 'exports.log'), 'utf8'); } catch { return ''; } };
        for (let i = 0; i < 300 && !/XML written/.test(log()); i += 1) await new Promise((r) => setTimeout(r, 100));
        assert.match(log(), /XML written: 2 of 2 moments in the list/);
        await page.waitForFunction(() => !/Saving/.test(document.getElementById('exports-mark').textContent), null, { timeout: 60000 });
        assert.equal(await page.evaluate(() => document.getElementById('exports-mark').textContent), '');

        // Reopened, they are timeline rows still.
        const reopened = await page.evaluate((p) => window.__VL_BRIDGE__.invoke('reopen_session', { path: p }), outputDir);
        const saved = reopened.rows.map((r) => [r.moment, r.srcFps, r.flag, r.xmlImported]);
        assert.deepEqual(saved, [['A', 25, 'xml', true], ['B', 25, 'xml', true]]);

        assert.deepEqual(problems, []);
      } finally {
        await close();
        rmSync(folder, { recursive: true, force: true });
      }
    });

  test('a job reopened right after its batch reads its own relink cache without a warning', { timeout: 600000 }, async () => {
    const footage = makeShoot('relink-cache');
    const { page, problems, close } = await openPage(browser, { mode: 'driver' });
    try {
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      await drop(page, [footage.clips[0]]);
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Batch complete', null,
        { timeout: 540000 });
      const outputDir = await page.evaluate(() => localStorage.getItem('velloran.loadedJob'));
      // No reopen warns of its own cache. The first reopen still changes the job after the cache
      // was written, so the second one writes the cache once more; from then on it is current.
      for (const round of [1, 2, 3]) {
        const reply = await page.evaluate((p) => window.__VL_BRIDGE__.invoke('reopen_session', { path: p }), outputDir);
        assert.deepEqual(reply.portablePaths.artifactWarnings, [], `reopen ${round}`);
        if (round === 3) assert.equal(reply.portablePaths.cacheUpdated, false, 'the third reopen found the cache current');
      }
      assert.match(readFileSync(path.join(outputDir, 'data', 'resolution-cache.json'), 'utf8'), /"jobIdentity"/);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });
});
