// Camera RAW and proxies against the real core (vl-test-driver with real engines): a dropped
// folder of proxies is asked about, linked to the originals in its sibling folder through the
// originals dialog, and the job's timelines then name the originals; a RAW file dropped with a
// clip is reported with a notice whose How opens the camera RAW help.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { makeProxyShoot } from './footage.mjs';
import { launchBrowser, openPage, watchToasts } from './harness.mjs';

const RUN_MS = 240000;
let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const drop = (page, paths) => page.evaluate((p) => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: p }), paths);
const calls = (page, cmd) => page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const clickToast = (page, label) => page.evaluate((l) =>
  [...document.querySelectorAll('#toast button')].find((b) => b.textContent === l).click(), label);
const waitToast = (page, pattern, timeout = RUN_MS) =>
  page.waitForFunction((p) => window.__toasts.some((t) => new RegExp(p).test(t)), pattern.source, { timeout });

// The job's own files of one kind (its data folder, with the backups of replaced files, aside).
function filesUnder(folder, extension) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true, recursive: true })) {
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    if (entry.isFile() && full.endsWith(extension) && !path.relative(folder, full).startsWith('data/')) found.push(full);
  }
  return found;
}

async function driverPage(options = {}) {
  const session = await openPage(browser, { mode: 'driver', ...options });
  await session.page.waitForFunction(() => window.__vlListened.includes('vl://drag-drop'));
  await watchToasts(session.page);
  return session;
}

describe('originals and proxies with the real core', () => {
  test('a proxy folder: the question, the originals folder, the dialog rows, confirm; the timelines name the originals',
    { timeout: RUN_MS + 120000 }, async () => {
      const shoot = makeProxyShoot('page-originals');
      const { page, problems, close } = await driverPage({
        overrides: { 'plugin:dialog|open': [shoot.originalsFolder] },
      });
      try {
        await drop(page, [shoot.proxyFolder]);
        await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Batch complete', null,
          { timeout: RUN_MS });
        // The proxy folder has no answer yet: it is recorded as asked, then the user is asked.
        await waitToast(page, /^These look like proxies — where are the originals\?/);
        const outputDir = await page.evaluate(() => localStorage.getItem('velloran.loadedJob'));
        assert.deepEqual(await calls(page, 'answer_proxy_set'),
          [{ outputDir, folder: shoot.proxyFolder, decision: 'asked', originalsFolders: [] }]);
        await clickToast(page, 'Link originals…');
        await page.waitForFunction(() => document.getElementById('originals-dialog').open &&
          document.querySelectorAll('#originals-rows .originals-row').length === 1);
        assert.equal(await page.getAttribute('.originals-row', 'data-path'), shoot.proxy);
        assert.equal(await page.textContent('.originals-row-grade'), 'No original found');

        await page.click('#originals-add-folder');
        await page.waitForFunction(() => document.querySelectorAll('#originals-folders li').length === 1);
        await page.click('#originals-match');
        await page.waitForFunction(() => document.querySelector('.originals-row input[type=checkbox]').checked, null,
          { timeout: 60000 });
        assert.deepEqual((await calls(page, 'answer_proxy_set')).at(-1),
          { outputDir, folder: shoot.proxyFolder, decision: 'asked', originalsFolders: [shoot.originalsFolder] });
        assert.equal(await page.inputValue('.originals-row select'), shoot.original);
        assert.equal(await page.textContent('.originals-row-grade'), 'Probable · file name');

        await page.click('#originals-confirm');
        await waitToast(page, /^1 clips linked to originals — manifest and XML updated\.$/, 120000);
        await page.waitForFunction(() => !document.getElementById('originals-dialog').open);
        await page.waitForFunction((dir) => window.__vlCalls.filter((c) => c.cmd === 'originals_review' &&
          c.args.outputDir === dir).length >= 3, outputDir);

        const xmeml = filesUnder(outputDir, '.xml').map((file) => [file, readFileSync(file, 'utf8')]).filter(([, t]) => t.includes('<xmeml'));
        const fcpxml = filesUnder(outputDir, '.fcpxml').map((file) => [file, readFileSync(file, 'utf8')]);
        assert.ok(xmeml.length > 0 && fcpxml.length > 0, 'the job has both kinds of timeline');
        const original = encodeURI(shoot.original);
        const proxy = encodeURI(shoot.proxy);
        for (const [file, text] of xmeml) {
          const urls = [...text.matchAll(/<pathurl>([^<]*)<\/pathurl>/g)].map((m) => m[1]);
          assert.ok(urls.length > 0, file);
          for (const url of urls) assert.ok(url.endsWith(original) && !url.endsWith(proxy), `${file}: ${url}`);
        }
        for (const [file, text] of fcpxml) {
          const srcs = [...text.matchAll(/ src="([^"]*)"/g)].map((m) => m[1]);
          assert.ok(srcs.length > 0, file);
          for (const src of srcs) assert.ok(src.endsWith(original) && !src.endsWith(proxy), `${file}: ${src}`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await close();
        rmSync(shoot.root, { recursive: true, force: true });
      }
    });

  test('a RAW file dropped with a clip: one notice, and How opens the camera RAW help; dropped alone, the start error counts it', { timeout: RUN_MS + 60000 }, async () => {
    const shoot = makeProxyShoot('page-raw');
    const { page, close } = await driverPage();
    try {
      await drop(page, [shoot.clip, shoot.raw]);
      await waitToast(page, /^1 RED REDCODE RAW \(\.R3D\) file in 1 folder needs proxies/, 60000);
      const notices = await page.evaluate(() => window.__toasts.filter((t) => /needs? proxies/.test(t)));
      assert.equal(notices.length, 1, notices.join('\n'));
      assert.deepEqual(await page.evaluate(() => [...globalThis.document.querySelectorAll('#toast button')].map((b) => b.textContent)),
        ['How', 'Dismiss']);
      await clickToast(page, 'How');
      await page.waitForFunction(() => document.getElementById('help-dialog').open);
      assert.match(await page.textContent('#help-content'), /Working with RED, BRAW, Canon RAW and ARRI/);
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Batch complete', null,
        { timeout: RUN_MS });
      // The RAW file alone: nothing to analyse, and the start error counts what waits for proxies.
      await drop(page, [shoot.raw]);
      await page.waitForFunction(() => document.getElementById('drop-title').textContent === 'Needs proxies', null,
        { timeout: 60000 });
      assert.equal(await page.textContent('#drop-subtitle'), '1 clip needs proxies — see Needs proxies below');
    } finally {
      await close();
      rmSync(shoot.root, { recursive: true, force: true });
    }
  });
});
