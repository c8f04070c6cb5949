// Imported timelines against the real core: a generated FCP7 sequence dropped on the page
// becomes timeline rows with their source rate and length, which are saved, taken whole by the
// job's XML export (in a project, the editor timelines hold both moments, before and after a
// reopen) and kept as timeline rows when the job is reopened; and a job reopened right
// after each of its batches reads the relink cache it wrote itself without a warning.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, realpathSync, renameSync, rmSync, writeFileSync } from 'node:fs';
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

// Every timeline file (xmeml .xml, FCPXML .fcpxml) under the job's XML folder, with its text.
function timelineFiles(outputDir) {
  const out = [];
  const walk = (dir) => {
    let entries = [];
    try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (/\.(xml|fcpxml)$/i.test(entry.name)) {
        out.push({ file: path.relative(outputDir, full), text: readFileSync(full, 'utf8') });
      }
    }
  };
  walk(path.join(outputDir, 'XML'));
  return out.sort((a, b) => a.file.localeCompare(b.file));
}

// What one timeline file says of its clips: the media URLs it names, and each clip of the
// sequence's video track as [name, in, out] in frames (xmeml) or [name, start, duration] (FCPXML).
function timelineClips({ file, text }) {
  const all = (re) => [...text.matchAll(re)];
  if (file.endsWith('.fcpxml')) {
    return {
      media: [...new Set(all(/<asset [^>]*src="([^"]*)"/g).map((m) => m[1]))],
      clips: all(/<asset-clip [^>]*name="([^"]*)" start="([^"]*)" duration="([^"]*)"/g).map((m) => m.slice(1)),
    };
  }
  return {
    media: [...new Set(all(/<pathurl>([^<]*)<\/pathurl>/g).map((m) => m[1]))],
    clips: all(/<clipitem id="sequence-clip-\d+">[\s\S]*?<name>([^<]*)<\/name>[\s\S]*?<in>(\d+)<\/in><out>(\d+)<\/out>/g)
      .map((m) => m.slice(1)),
  };
}

// The editor files of the two tiers the imported moments belong to; the third tier ("High
// only") takes only moments graded "ok" and gets no timeline.
const projectTimelines = ['High + Medium (recommended)', 'High + Medium + Low'].flatMap((tier) => {
  const suffix = tier === 'High + Medium + Low' ? 'high-medium-low' : 'high-medium';
  return [`DaVinci Resolve/Edit Project_selects-only_${suffix}.xml`, `Final Cut Pro/Edit Project_selects-only_${suffix}.fcpxml`,
    `Premiere Pro/Edit Project_selects-only_${suffix}.xml`].map((file) => `XML/${tier}/${file}`);
});

// Both imported moments, A (1–3 s) and B (4–6 s) of `clip`, as every timeline file must hold them.
function expectImported(files, clip) {
  assert.deepEqual(files.map((f) => f.file), projectTimelines);
  for (const f of files) {
    const fcp = f.file.endsWith('.fcpxml');
    assert.deepEqual(timelineClips(f), {
      media: [fcp ? `file://${clip}` : `file://localhost${clip}`],
      clips: fcp
        ? [['clip.mp4 (A) [XML]', '25/25s', '50/25s'], ['clip.mp4 (B) [XML]', '100/25s', '50/25s']]
        : [['clip.mp4 (A) [XML]', '25', '75'], ['clip.mp4 (B) [XML]', '100', '150']],
    }, f.file);
  }
}

// Makes the project "Edit Project" in `parent` through the page's project dialog, as an editor
// does before dropping a sequence; its folder.
async function createProjectOnPage(page, driver, parent) {
  assert.equal((await driver.request('fn', 'dialog_answers', { answers: [parent] })).ok, true);
  await page.click('#drop-project-settings');
  await page.selectOption('#project-output-choice', { label: 'Choose folder…' });
  await page.waitForFunction(() => document.getElementById('project-dialog-main').textContent === 'Create project');
  await page.fill('#project-dialog-name', 'Edit Project');
  await page.click('#project-dialog-main');
  await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Project ready');
  return path.join(parent, 'Edit Project');
}

describe('timeline import with the real core', () => {
  // A sequence dropped on its own makes a job without timeline files of its own, whose export is
  // the moments manifest alone; dropped into a project, the export writes the editor timelines,
  // and every one of them holds both imported moments, after the import and after a reopen.
  const roads = [
    { label: 'dropped on its own', project: false },
    { label: 'dropped into a project', project: true },
  ];
  for (const road of roads) {
    test(`imported rows keep rate and length, are exported and reopen as timeline rows (${road.label})`,
      { timeout: 240000 }, async () => {
        const folder = realpathSync(mkdtempSync(path.join(path.dirname(makeClip('import-8s.mp4', 8)), 'import-')));
        const clip = path.join(folder, 'clip.mp4');
        writeFileSync(clip, readFileSync(makeClip('import-8s.mp4', 8)));
        const xml = path.join(folder, 'Edit.xml');
        writeFileSync(xml, sequenceXml(clip));
        const { page, driver, problems, close } = await openPage(browser, { mode: 'driver' });
        try {
          await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
          // The project's timelines at 25p, the sequence's own rate, as the top bar sets it.
          await page.selectOption('#conform-fps-select', '25');
          const project = road.project ? await createProjectOnPage(page, driver, folder) : null;
          await drop(page, [xml]);
          await page.waitForFunction(() => ['XML ramp mode ready', 'No XML clips loaded']
            .includes(document.getElementById('drop-title').textContent), null, { timeout: 60000 });
          assert.deepEqual(await page.evaluate(() => [document.getElementById('drop-title').textContent,
            document.getElementById('drop-subtitle').textContent, document.getElementById('toast').textContent]),
          ['XML ramp mode ready', '2 clips loaded · 0 skipped', '2 clips loaded · 0 skipped']);
          await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'save_session' && c.args.snapshot.rows?.length));
          const save = await lastSave(page);
          assert.deepEqual(save.snapshot.rows.map((r) => [r.moment, r.inS, r.outS, r.srcFps, r.srcDuration, r.flag, r.xmlImported]),
            [['A', 1, 3, 25, 8, 'xml', true], ['B', 4, 6, 25, 8, 'xml', true]]);

          const { outputDir } = save;
          if (project) assert.equal(outputDir, project);
          // The save's export takes both moments, leaving none out.
          const log = () => { try { return readFileSync(path.join(outputDir, 'data', 'exports.log'), 'utf8'); } catch { return ''; } };
          for (let i = 0; i < 300 && !/XML written/.test(log()); i += 1) await new Promise((r) => setTimeout(r, 100));
          assert.match(log(), /XML written: 2 of 2 moments in the list/);
          await page.waitForFunction(() => !/Saving/.test(document.getElementById('exports-mark').textContent), null, { timeout: 60000 });
          assert.equal(await page.evaluate(() => document.getElementById('exports-mark').textContent), '');
          const first = timelineFiles(outputDir);
          for (const { file } of first.filter((f) => f.file.startsWith('XML/High + Medium + Low/'))) rmSync(path.join(outputDir, file));

          // Reopened, they are timeline rows still.
          const reopened = await page.evaluate((p) => window.__VL_BRIDGE__.invoke('reopen_session', { path: p }), outputDir);
          const saved = reopened.rows.map((r) => [r.moment, r.srcFps, r.flag, r.xmlImported]);
          assert.deepEqual(saved, [['A', 25, 'xml', true], ['B', 25, 'xml', true]]);

          // The reopened rows saved again are exported again, whole.
          await page.evaluate(([dir, snapshot]) => window.__VL_BRIDGE__.invoke('save_session',
            { outputDir: dir, saveSeq: Date.now() * 1000, snapshot }), [outputDir, { ...save.snapshot, rows: reopened.rows }]);
          const written = () => log().match(/XML written/g)?.length ?? 0;
          for (let i = 0; i < 300 && written() < 2; i += 1) await new Promise((r) => setTimeout(r, 100));
          assert.match(log().split('\n').filter(Boolean).at(-1), /XML written: 2 of 2 moments in the list$/);
          const again = timelineFiles(outputDir);

          if (!project) {
            // A job without timelines of its own writes the moments manifest alone; both moments
            // are in it as imported.
            assert.deepEqual([first, again], [[], []]);
            // The job is named after its footage's folder, as a first drop of footage names it,
            // on the page and on disk.
            const name = path.basename(folder);
            assert.equal(await page.evaluate(() => document.getElementById('project-name-display').textContent), name);
            assert.deepEqual(readdirSync(outputDir).filter((f) => f.endsWith('.vlmoments')), [`${name}.vlmoments`]);
            const manifest = JSON.parse(readFileSync(path.join(outputDir, `${name}.vlmoments`), 'utf8'));
            assert.equal(manifest.projectName, name);
            assert.deepEqual(manifest.moments.map((m) => [m.moment, m.source, m.inSeconds, m.outSeconds, m.srcFps, m.flag]),
              [['A', clip, 1, 3, 25, 'xml'], ['B', clip, 4, 6, 25, 'xml']]);
          } else {
            // A project's export writes the editor timelines, each holding both moments; the
            // export after the reopen writes them again (the files of one tier, removed before
            // it, are back).
            expectImported(first, clip);
            expectImported(again, clip);
          }
          assert.deepEqual(problems, []);
        } finally {
          await close();
          rmSync(folder, { recursive: true, force: true });
        }
      });
  }

  test('a job reopened right after each batch reads the relink cache it wrote itself', { timeout: 600000 }, async () => {
    const footage = makeShoot('relink-cache');
    // The second clip as a file of its own (the same pictures remuxed), so the second batch adds
    // a clip of another identity and changes the job's moment list.
    const other = `${footage.clips[1]}.remux.mov`;
    const remux = spawnSync('/usr/bin/ffmpeg', ['-y', '-loglevel', 'error', '-i', footage.clips[1], '-c', 'copy',
      '-metadata', 'title=second camera', other], { encoding: 'utf8' });
    assert.equal(remux.status, 0, remux.stderr);
    renameSync(other, footage.clips[1]);
    const { page, problems, close } = await openPage(browser, { mode: 'driver' });
    try {
      await page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
      // Every text the toast shows, and the portability report of every reopen the page makes.
      await page.evaluate(() => {
        window.__vlToasts = [];
        const toast = document.getElementById('toast');
        new MutationObserver(() => window.__vlToasts.push(toast.textContent))
          .observe(toast, { childList: true, characterData: true, subtree: true });
        const bridge = window.__VL_BRIDGE__;
        const invoke = bridge.invoke.bind(bridge);
        window.__vlReopens = [];
        bridge.invoke = async (cmd, args) => {
          const reply = await invoke(cmd, args);
          if (cmd === 'reopen_session' && reply) window.__vlReopens.push(reply.portablePaths);
          return reply;
        };
      });
      // A batch of one clip, to its end (the summary line changes with every batch).
      const batch = async (clip) => {
        const summary = await page.evaluate(() => document.getElementById('drop-subtitle').textContent);
        await drop(page, [clip]);
        await page.waitForFunction((before) => document.getElementById('drop-title').textContent === 'Batch complete' &&
          document.getElementById('drop-subtitle').textContent !== before, summary, { timeout: 540000 });
      };
      await batch(footage.clips[0]);
      const outputDir = await page.evaluate(() => localStorage.getItem('velloran.loadedJob'));
      const cachePath = path.join(outputDir, 'data', 'resolution-cache.json');
      // Reopens the job as a user does, by dropping its folder on the page; its report and the
      // relink-cache toasts it showed.
      const reopen = async () => {
        const [shown, opened] = await page.evaluate(() => [window.__vlToasts.length, window.__vlReopens.length]);
        await drop(page, [outputDir]);
        await page.waitForFunction((n) => window.__vlReopens.length > n &&
          !/^Reopening/.test(document.getElementById('drop-title').textContent), opened, { timeout: 60000 });
        return page.evaluate((from) => ({ report: window.__vlReopens[window.__vlReopens.length - 1],
          toasts: window.__vlToasts.slice(from).filter((t) => /relink cache/.test(t)) }), shown);
      };
      const corrupt = `Ignored corrupt relink cache ${cachePath}; it will be rebuilt.`;
      // Right after the first batch, right after a second one that changed the moment list, and
      // after the cache was damaged: the first reopen writes the cache for the job as it is now
      // (with the toast only for the damaged one), the next finds it current.
      const rounds = [
        { label: 'after the first batch', before: () => {}, warnings: [] },
        { label: 'after a batch that added a clip', before: () => batch(footage.clips[1]), warnings: [] },
        { label: 'with a damaged cache', before: () => writeFileSync(cachePath, '{"version": 1, "jobIdentity": '), warnings: [corrupt] },
      ];
      const identities = [];
      for (const round of rounds) {
        await round.before();
        const first = await reopen();
        assert.deepEqual([first.report.artifactWarnings, first.toasts, first.report.cacheUpdated],
          [round.warnings, round.warnings, true], `the first reopen ${round.label}`);
        const cache = JSON.parse(readFileSync(cachePath, 'utf8'));
        assert.equal(cache.jobIdentity, first.report.jobIdentity, round.label);
        identities.push(cache.jobIdentity);
        const second = await reopen();
        assert.deepEqual([second.report.artifactWarnings, second.toasts, second.report.cacheUpdated], [[], [], false],
          `the second reopen ${round.label}`);
      }
      assert.equal(identities[0] !== identities[1] && identities[1] === identities[2], true, 'the second batch changed the job identity');
      assert.deepEqual(problems, []);
    } finally {
      await close();
      rmSync(footage.root, { recursive: true, force: true });
    }
  });
});
