// Page test harness: runs the built page (build/ui) in Debian's headless Chromium through
// playwright-core, served from a fake host (no network), in one of three bridge modes:
//   preview  – no desktop bridge, as when the page is opened in a plain browser;
//   scripted – an init script defines __VL_BRIDGE__ whose answers the test supplies;
//   driver   – __VL_BRIDGE__ forwards every call to a spawned vl-test-driver (JSON lines) and
//              the driver's events are fed to __VL_BRIDGE__.__dispatch.
// The boot script is injected after load exactly as the core does it.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = process.env.VL_UI_DIR || path.resolve(here, '../../build/ui');
export const ORIGIN = 'http://velloran.test';
export const PAGE_URL = `${ORIGIN}/index.html`;
export const APP_VERSION = '0.3.206';

// The page's security policy, as the app serves index.html.
const PAGE_CSP = "default-src 'self'; img-src 'self' velloran-asset: blob: data:; " +
  "media-src 'self' velloran-asset: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.woff2': 'font/woff2',
};

export function uiFile(name) {
  return readFileSync(path.join(UI_DIR, name), 'utf8');
}

export const bootScript = () => uiFile('boot.js');
export const pageScript = () => uiFile('page.js');

export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required'],
  });
  await requireH264(browser);
  return browser;
}

// The player's tests play real H.264 previews: a browser that cannot decode them fails here,
// with the reason, rather than letting those tests pass without playing anything.
async function requireH264(browser) {
  const page = await browser.newPage();
  try {
    const answer = await page.evaluate(() =>
      document.createElement('video').canPlayType('video/mp4; codecs="avc1.42E01E"'));
    if (!answer) {
      await browser.close();
      throw new Error('This Chromium cannot decode H.264 video (canPlayType of avc1.42E01E is empty); ' +
        'install a Chromium build with proprietary codecs (Debian\'s chromium has them).');
    }
  } finally {
    if (browser.isConnected()) await page.close();
  }
}

// A media file answered with Range support as the app's asset scheme answers it, when
// `allowAsset` (the test's folder, or the real core's asset scope) lets the page read it.
async function fulfillAsset(route, allowAsset, rel) {
  const file = path.resolve(decodeURIComponent(rel.slice('/__asset/'.length)));
  if (!allowAsset || !existsSync(file) || !(await allowAsset(file))) {
    return route.fulfill({ status: 404, body: 'not found' });
  }
  const body = readFileSync(file);
  const type = { '.mp4': 'video/mp4', '.mov': 'video/quicktime', '.jpg': 'image/jpeg' }[path.extname(file).toLowerCase()] ||
    'application/octet-stream';
  const range = /^bytes=(\d*)-(\d*)$/.exec(route.request().headers().range || '');
  if (!range) {
    return route.fulfill({ status: 200, headers: { 'content-type': type, 'accept-ranges': 'bytes' }, body });
  }
  const start = range[1] === '' ? Math.max(0, body.length - Number(range[2])) : Number(range[1]);
  const end = range[1] !== '' && range[2] !== '' ? Math.min(Number(range[2]), body.length - 1) : body.length - 1;
  return route.fulfill({
    status: 206,
    headers: { 'content-type': type, 'accept-ranges': 'bytes', 'content-range': `bytes ${start}-${end}/${body.length}` },
    body: body.subarray(start, end + 1),
  });
}

// Serves build/ui on the fake host (and, with an asset folder, its media under /__asset/);
// every other request is refused.
async function routeUi(context, allowAsset = null) {
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) return route.abort('blockedbyclient');
    if (url.pathname.startsWith('/__asset/')) return fulfillAsset(route, allowAsset, url.pathname);
    const rel = decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname);
    const file = path.resolve(UI_DIR, `.${rel}`);
    if (!file.startsWith(UI_DIR + path.sep) || !existsSync(file)) {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    const headers = { 'content-type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream' };
    if (rel === '/index.html') headers['content-security-policy'] = PAGE_CSP;
    return route.fulfill({ status: 200, headers, body: readFileSync(file) });
  });
}

// The bridge an init script installs: listeners and __dispatch exactly as the desktop form,
// invoke handed to `send` (scripted answers or the driver binding).
function installBridge(config) {
  const listeners = new Map();
  const calls = [];
  const listened = [];
  window.__vlCalls = calls;
  window.__vlListened = listened;
  window.__vlHeld = {};
  // Answers a test may change after load: window.__vlAnswers[cmd] = answer.
  window.__vlAnswers = config.answers || {};
  // The simulated window of scripted mode: the viewport is the window's inner size, the outer
  // size adds a title bar, and set_size (an outer size) changes the viewport one animation
  // frame later, never below the minimum size.
  const win = config.window || {};
  const titleBar = win.titleBar ?? 28;
  const scale = win.scale || 1;
  let minSize = { width: 1, height: 1 };
  // The screen stays put while the viewport follows the simulated window (Chromium's emulated
  // screen would follow the viewport).
  if (config.screen) {
    const { width: screenWidth, height: screenHeight } = config.screen;
    Object.defineProperty(Screen.prototype, 'availHeight', { configurable: true, get: () => screenHeight });
    Object.defineProperty(Screen.prototype, 'height', { configurable: true, get: () => screenHeight });
    Object.defineProperty(Screen.prototype, 'availWidth', { configurable: true, get: () => screenWidth });
    Object.defineProperty(Screen.prototype, 'width', { configurable: true, get: () => screenWidth });
  }
  const inner = () => ({ width: window.innerWidth * scale, height: window.innerHeight * scale });
  const sized = (args) => args && typeof args === 'object' && Number.isFinite(args.width) && Number.isFinite(args.height);
  const windowOps = {
    'plugin:window|inner_size': () => inner(),
    'plugin:window|outer_size': () => ({ width: inner().width, height: inner().height + titleBar * scale }),
    'plugin:window|scale_factor': () => scale,
    'plugin:window|set_size': (args) => {
      if (!sized(args)) throw 'plugin:window|set_size needs a width and a height.';
      const width = Math.max(Math.round(args.width), minSize.width);
      const height = Math.max(Math.round(args.height), minSize.height) - titleBar;
      // Answered once the new size is in place, so that a busy test machine cannot make the
      // page see a window that lags behind its own requests.
      return new Promise((resolve) => requestAnimationFrame(() => {
        window.__vlResizeWindow(width, Math.max(1, height)).then(() => resolve(null), () => resolve(null));
      }));
    },
    'plugin:window|set_min_size': (args) => {
      if (!sized(args)) throw 'plugin:window|set_min_size needs a width and a height.';
      minSize = { width: Math.round(args.width), height: Math.round(args.height) };
      return null;
    },
    'plugin:window|set_resizable': () => null,
  };
  const scripted = (cmd, args) => {
    const fixed = { record_startup_timing: null };
    const answers = window.__vlAnswers;
    if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
      const answer = answers[cmd];
      // A held answer waits until the test settles it: window.__vlHeld[cmd].shift().resolve(v).
      if (answer && typeof answer === 'object' && answer.hold) {
        return new Promise((resolve, reject) => {
          window.__vlHeld[cmd] = window.__vlHeld[cmd] || [];
          window.__vlHeld[cmd].push({ resolve, reject: (e) => reject(String(e)) });
        });
      }
      if (answer && typeof answer === 'object' && 'error' in answer) return Promise.reject(String(answer.error));
      return Promise.resolve(answer && typeof answer === 'object' && 'reply' in answer ? answer.reply : answer);
    }
    if (Object.prototype.hasOwnProperty.call(windowOps, cmd)) {
      try {
        return Promise.resolve(windowOps[cmd](args));
      } catch (error) {
        return Promise.reject(error);
      }
    }
    if (Object.prototype.hasOwnProperty.call(fixed, cmd)) return Promise.resolve(fixed[cmd]);
    return Promise.reject(`${cmd} is not scripted in this test`);
  };
  // Driver mode: scripted answers queued per command stand in for the core's next answers
  // (window.__vlOverride(cmd, answer) adds one later).
  const overrides = config.overrides || {};
  window.__vlOverride = (cmd, answer) => { (overrides[cmd] = overrides[cmd] || []).push(answer); };
  const send = (cmd, args) => {
    if (config.mode === 'driver' && Array.isArray(overrides[cmd]) && overrides[cmd].length > 0) {
      const answer = overrides[cmd].shift();
      return answer && typeof answer === 'object' && 'error' in answer ? Promise.reject(String(answer.error)) : Promise.resolve(answer);
    }
    if (config.mode === 'driver') {
      return window.__vlDriverInvoke(cmd, args).then((answer) =>
        answer.ok ? answer.value : Promise.reject(String(answer.error)));
    }
    return scripted(cmd, args);
  };
  // Each call is recorded as it is made; `settled` turns true once its answer is in.
  const invoke = (cmd, args) => {
    const call = { cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), settled: false };
    calls.push(call);
    const answer = send(cmd, args === undefined ? {} : args);
    answer.then(() => { call.settled = true; }, () => { call.settled = true; });
    return answer;
  };
  window.__VL_BRIDGE__ = {
    invoke,
    listen(name, handler) {
      listened.push(name);
      if (config.failListen && config.failListen === name) return Promise.reject(`cannot listen to ${name}`);
      if (!listeners.has(name)) listeners.set(name, []);
      const entry = { handler };
      listeners.get(name).push(entry);
      return Promise.resolve(() => {
        const list = listeners.get(name) || [];
        const at = list.indexOf(entry);
        if (at >= 0) list.splice(at, 1);
      });
    },
    convertFileSrc(p) {
      if (config.assets) return `${location.origin}/__asset/${encodeURIComponent(p)}`;
      return `velloran-asset://localhost/${encodeURIComponent(p)}`;
    },
    currentWindow: {
      innerSize: () => invoke('plugin:window|inner_size', {}),
      outerSize: () => invoke('plugin:window|outer_size', {}),
      scaleFactor: () => invoke('plugin:window|scale_factor', {}),
      setSize: (size) => invoke('plugin:window|set_size', size),
      setMinSize: (size) => invoke('plugin:window|set_min_size', size),
      setResizable: (on) => invoke('plugin:window|set_resizable', on),
    },
    __dispatch(name, payload) {
      for (const { handler } of [...(listeners.get(name) || [])]) {
        try {
          handler({ event: name, payload });
        } catch (error) {
          console.error(`listener of ${name} failed`, error);
        }
      }
    },
  };
}

// A running vl-test-driver speaking JSON lines.
export class Driver {
  constructor() {
    const exe = process.env.VL_TEST_DRIVER || path.resolve(here, '../../build/vl-test-driver');
    if (!existsSync(exe)) throw new Error(`vl-test-driver not found at ${exe} (build it first)`);
    const args = [];
    // The staged app, which the core's tools are found beside: a driver without it would find
    // them from its own folder, outside the bundle.
    const staged = process.env.VL_STAGED_EXE;
    if (staged) {
      if (!existsSync(staged)) throw new Error(`the staged app is missing at ${staged} (VL_STAGED_EXE; build it first)`);
      args.push('--exe', staged);
    }
    this.home = mkdtempSync(path.join(tmpdir(), 'vl-page-home-'));
    this.proc = spawn(exe, args, { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, HOME: this.home } });
    this.nextId = 1;
    this.pending = new Map();
    this.stderr = '';
    this.onEvent = null;
    this.platformActs = [];
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (chunk) => { this.stderr += chunk; });
    createInterface({ input: this.proc.stdout }).on('line', (line) => this.#line(line));
  }

  #line(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if (message && 'platform' in message && !('id' in message)) {
      this.platformActs.push(message);
      return;
    }
    if (message && 'event' in message && !('id' in message)) {
      if (this.onEvent) this.onEvent(message.event, message.payload);
      return;
    }
    if (message && 'id' in message && this.pending.has(message.id)) {
      const { resolve } = this.pending.get(message.id);
      this.pending.delete(message.id);
      resolve('error' in message ? { ok: false, error: message.error } : { ok: true, value: message.reply ?? null });
    }
  }

  // {ok, value} or {ok: false, error}; `kind` is "cmd" for page commands, "fn" for internal ones.
  request(kind, name, args = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, { resolve });
      this.proc.stdin.write(`${JSON.stringify({ id, [kind]: name, args })}\n`);
    });
  }

  async waitForStderr(pattern, timeoutMs = 10000) {
    const until = Date.now() + timeoutMs;
    while (!pattern.test(this.stderr)) {
      if (Date.now() > until) throw new Error(`driver stderr never matched ${pattern}:\n${this.stderr}`);
      await new Promise((r) => setTimeout(r, 25));
    }
    return this.stderr;
  }

  async close() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
    rmSync(this.home, { recursive: true, force: true });
  }
}

// Opens the page in a fresh context.
// options: mode ("preview" | "scripted" | "driver" | "units"), bridge (for units: "scripted" or
// "driver"; true means "scripted"), overrides (driver bridge: {cmd: [answer or {error}, …]} answered before the core),
// answers, window ({titleBar,
// scale} of the simulated window in scripted mode), screen (the screen size; its height is the
// available height), failListen, inject (default true except units), nativeMs, storage (object
// stored as velloran.settings), clock (install Playwright's fake clock before load, at the given
// time when it is a date text), timezoneId (the page's time zone), viewport,
// reducedMotion, assetRoot (a folder whose files the bridge's asset addresses serve, with Range
// requests, as the app's media scheme does; with the driver bridge the core's asset scope
// decides instead), beforeInject (async (page, driver) => … run after load, before the boot script).
export async function openPage(browser, options = {}) {
  const mode = options.mode || 'preview';
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1440, height: 900 },
    screen: options.screen || { width: 1920, height: 1200 },
    bypassCSP: mode === 'units',
    reducedMotion: options.reducedMotion || 'no-preference',
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
  });
  let driver = null;
  // The bridge: the mode's own, or for page units a chosen one ("driver": the real core).
  const bridge = options.bridge === true ? 'scripted' : options.bridge || mode;
  const assetRoot = options.assetRoot ? realpathSync(options.assetRoot) : null;
  // Media: with the real core its asset scope decides; else files under the test's folder.
  const allowAsset = bridge === 'driver'
    ? async (file) => {
      const answer = await driver.request('fn', 'asset_scope_check', { path: file });
      return answer.ok && answer.value.allowed === true;
    }
    : assetRoot ? async (file) => file.startsWith(assetRoot + path.sep) : null;
  await routeUi(context, allowAsset);
  const page = await context.newPage();
  const problems = [];
  const console = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    console.push({ type: message.type(), text: message.text() });
    if (/Content Security Policy/i.test(message.text())) problems.push(message.text());
  });
  if (bridge === 'driver') {
    driver = new Driver();
    await page.exposeBinding('__vlDriverInvoke', (_source, cmd, args) => driver.request('cmd', cmd, args));
    driver.onEvent = (name, payload) => {
      page.evaluate(([n, p]) => window.__VL_BRIDGE__.__dispatch(n, p), [name, payload]).catch(() => {});
    };
  }
  if (bridge === 'scripted') {
    await page.exposeBinding('__vlResizeWindow', (_source, width, height) =>
      page.setViewportSize({ width, height }).catch(() => {}));
  }
  if (bridge === 'scripted' || bridge === 'driver') {
    await page.addInitScript(installBridge, {
      mode: bridge, answers: options.answers || {}, window: options.window || {}, failListen: options.failListen || null,
      overrides: options.overrides || {},
      assets: Boolean(options.assetRoot) || bridge === 'driver',
      screen: options.screen || { width: 1920, height: 1200 },
    });
  }
  if (options.storage !== undefined) {
    await page.addInitScript((text) => {
      if (!sessionStorage.getItem('__vl_seeded')) {
        localStorage.setItem('velloran.settings', text);
        sessionStorage.setItem('__vl_seeded', '1');
      }
    }, typeof options.storage === 'string' ? options.storage : JSON.stringify(options.storage));
  }
  if (options.clock) {
    await page.clock.install({ time: new Date(typeof options.clock === 'string' ? options.clock : '2026-01-05T10:00:00Z') });
  }
  await page.goto(PAGE_URL, { waitUntil: 'load' });
  if (options.beforeInject) await options.beforeInject(page, driver);
  const inject = options.inject ?? mode !== 'units';
  if (inject) await injectBoot(page, options.nativeMs ?? 42);
  // From here the fake clock moves only when a test runs it, however slow the machine is.
  if (options.clock) await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));
  const close = async () => {
    await context.close();
    if (driver) await driver.close();
  };
  return { page, context, driver, problems, console, close };
}

// What the core evaluates after the page finished loading.
export async function injectBoot(page, nativeMs = 42, script = bootScript()) {
  return page.evaluate(`globalThis.__VELLORAN_NATIVE_PAGE_MS__=${nativeMs};${script}`);
}

// Runs page.js inside a function and keeps the named top-level declarations on
// globalThis.__vl (read live), so tests can call page functions directly.
export async function loadUnits(page, names) {
  // Getters, so that a binding the page reassigns later (the settings object) reads live.
  const exportsList = names.map((n) => `get ${JSON.stringify(n)}() { return typeof ${n} === "undefined" ? undefined : ${n}; }`).join(',\n');
  await page.evaluate(`globalThis.__vl = (function () {\n"use strict";\n${pageScript()}\nreturn {\n${exportsList}\n};\n})(); void 0`);
}

// Collects every toast text the page shows into window.__toasts.
export async function watchToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    const toast = document.getElementById('toast');
    new MutationObserver(() => {
      const message = toast.querySelector('.toast-message');
      if (message && !toast.classList.contains('hidden')) window.__toasts.push(message.textContent);
    }).observe(toast, { childList: true, subtree: true, attributes: true });
  });
}

// A project "Coast" created in `parent` through the real core and saved with three moments of
// two clips (a.mov: A, B; b.mov: A); the core's working list is left empty.
export async function saveCoastProject(driver, parent) {
  const { folder, files } = await createDriverProject(driver, { parent, name: 'Coast' });
  const set = (list) => driver.request('fn', 'runtime_set', { working_list: list });
  const row = (file, moment, seq) => ({ file, clip: path.basename(file), moment, seq, flag: 'ok', inS: 0.5, outS: 2.5,
    srcFps: 25, srcDuration: 4, score: 0.7, confident: true });
  const saved = await driver.request('cmd', 'save_session', { outputDir: folder,
    snapshot: { projectName: 'Coast', rows: [row(files[0], 'A', 1), row(files[0], 'B', 2), row(files[1], 'A', 3)] } });
  if (!saved.ok) throw new Error(`save_session failed: ${JSON.stringify(saved)}`);
  // The save queues the job's exports, which publish the manifest and update the recent-jobs
  // registry when they end: a test that writes either file afterwards must not race them.
  const flushed = await driver.request('cmd', 'flush_exports', {});
  if (!flushed.ok) throw new Error(`flush_exports failed: ${JSON.stringify(flushed)}`);
  if (!(await set([])).ok) throw new Error('runtime_set failed');
  return { folder, files };
}

// Polls the page on this process's real time, so it also works while the page's clock is fake.
export async function pageUntil(page, fn, arg, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await page.evaluate(fn, arg)) return;
    if (Date.now() > end) throw new Error(`page never satisfied ${fn}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Has the driver's core create the project `name` ("Shoot") in `parent` (default: a fresh scratch
// folder named from `prefix`) holding two source files, a.mov and b.mov, that form its working
// list. {parent, folder, rampsFolder, files}.
export async function createDriverProject(driver, where) {
  const { prefix = 'vl-page-project-', parent = realpathSync(mkdtempSync(path.join(tmpdir(), prefix))), name = 'Shoot' } =
    typeof where === 'string' ? { prefix: where } : where;
  const files = ['a.mov', 'b.mov'].map((clip) => {
    const file = path.join(parent, clip);
    writeFileSync(file, 'x');
    return file;
  });
  const created = await driver.request('cmd', 'create_project', { parentFolder: parent, projectName: name });
  if (!created.ok) throw new Error(`create_project failed: ${created.error}`);
  const listed = await driver.request('fn', 'runtime_set', { working_list: files });
  if (!listed.ok) throw new Error(`runtime_set failed: ${listed.error}`);
  return { parent, folder: created.value.outputFolder, rampsFolder: created.value.rampsFolder, files };
}
