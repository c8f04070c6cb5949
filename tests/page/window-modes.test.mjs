// Window modes and compact sizing, in Chromium with the scripted bridge's simulated window
// (set_size changes the viewport one animation frame later; the outer size adds a title bar).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const ANSWERS = { engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [] };

const sizeCalls = (page) => page.evaluate(() => window.__vlCalls
  .filter((c) => c.cmd === 'plugin:window|set_size')
  .map((c) => ({ ...c.args, at: c.at })));
const viewport = (page) => page.evaluate(() => ({ width: window.innerWidth, height: window.innerHeight }));
const loopLines = (consoleLines) => consoleLines.filter((m) => m.text.startsWith('compact-resize-loop:')).map((m) => m.text);

// The page clock runs at an eighth of real time in these tests: the sizing code's time windows
// (echoes within 300 ms, three resizes within a second) then hold however slowly a busy test
// machine answers; its settle delays run on timers and keep their real length.
async function slowPageClock(page, factor = 8) {
  await page.evaluate((by) => {
    const real = performance.now.bind(performance);
    const t0 = real();
    performance.now = () => t0 + (real() - t0) / by;
  }, factor);
}

async function open(options = {}) {
  const session = await openPage(browser, {
    mode: 'scripted',
    ...options,
    answers: { ...ANSWERS, ...(options.answers || {}) },
    beforeInject: async (page) => {
      await slowPageClock(page);
      if (options.beforeInject) await options.beforeInject(page);
    },
  });
  return session;
}

// Waits until more than `after` set_size calls were made and then neither a call nor the viewport
// changed for a second.
async function settled(page, after = 0) {
  let seen = null;
  let since = Date.now();
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    const count = (await sizeCalls(page)).length;
    const now = JSON.stringify([count, await viewport(page)]);
    if (now !== seen) {
      seen = now;
      since = Date.now();
    } else if (count > after && Date.now() - since >= 1000) {
      return count;
    }
    await page.waitForTimeout(100);
  }
  throw new Error('the window never settled');
}

// Counts sizing passes in window.__passes: every pass measures the header once. window.__grow(px)
// adds a block to the right column; with growOnFirst the first measurement adds three more.
function countPasses(page, growOnFirst) {
  return page.evaluate((grows) => {
    const header = document.querySelector('.app-header');
    const measure = header.getBoundingClientRect.bind(header);
    const column = document.querySelector('.right-column');
    window.__grow = (px) => {
      const block = document.createElement('div');
      block.style.height = `${px}px`;
      column.append(block);
    };
    window.__passes = 0;
    header.getBoundingClientRect = () => {
      window.__passes += 1;
      // Right after this measurement, while the pass goes on to resize.
      if (grows && window.__passes === 1) for (let i = 0; i < 3; i += 1) queueMicrotask(() => window.__grow(20));
      return measure();
    };
  }, growOnFirst);
}

describe('compact sizing', () => {
  test('starts in batch mode at 880 wide, content height within the available screen height', async () => {
    const { page, problems, close } = await open({
      screen: { width: 1920, height: 500 },
      window: { titleBar: 28 },
      beforeInject: (p) => p.evaluate(() => {
        const tall = document.createElement('div');
        tall.style.height = '600px';
        document.querySelector('.right-column').append(tall);
      }),
    });
    try {
      await settled(page);
      assert.equal(await page.evaluate(() => document.body.classList.contains('batch-mode')), true);
      const calls = await sizeCalls(page);
      const minSizes = await page.evaluate(() => window.__vlCalls
        .filter((c) => c.cmd === 'plugin:window|set_min_size').map((c) => c.args));
      assert.deepEqual(minSizes, [{ width: 880, height: 380 }]);
      for (const call of calls) assert.ok(call.height <= 500, `set_size ${JSON.stringify(call)}`);
      assert.deepEqual({ width: calls.at(-1).width, height: calls.at(-1).height }, { width: 880, height: 500 });
      assert.deepEqual(await viewport(page), { width: 880, height: 472 });
      // The content the screen leaves out scrolls; the run panel keeps to the window's bottom edge.
      assert.ok(await page.evaluate(() => document.querySelector('.progress-line').getBoundingClientRect().bottom <= innerHeight),
        'the progress bar is in the window');
      assert.equal(await page.textContent('#view-toggle'), '⛶');
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('short content gets the minimum height, without a title bar nothing is added', async () => {
    const { page, close } = await open({
      window: { titleBar: 0 },
      beforeInject: (p) => p.evaluate(() => {
        for (const el of document.querySelectorAll('.right-column > :not(.top-summary)')) el.remove();
      }),
    });
    try {
      await settled(page);
      assert.deepEqual(await viewport(page), { width: 880, height: 380 });
    } finally {
      await close();
    }
  });

  test('a content change during a running pass causes exactly one further pass', async () => {
    const { page, close } = await open();
    try {
      const start = await settled(page);
      const before = (await viewport(page)).height;
      // The first measurement grows the content three times while the pass goes on resizing.
      await countPasses(page, true);
      await page.evaluate(() => window.__grow(40));
      await settled(page, start);
      assert.equal(await page.evaluate(() => window.__passes), 2);
      // 100 px of blocks plus the column's gaps between them.
      const grown = (await viewport(page)).height - before;
      assert.ok(grown >= 100 && grown <= 140, `grew by ${grown}`);
    } finally {
      await close();
    }
  });

  test('every list redraw asks for one sizing pass', async () => {
    const { page, close } = await open();
    try {
      await settled(page);
      await countPasses(page, false);
      // The handler of this event redraws the list.
      await page.evaluate(() => window.__VL_BRIDGE__.__dispatch('job-paused', { file: '/nothing' }));
      await page.waitForFunction(() => window.__passes >= 1);
      await page.waitForTimeout(1000);
      assert.equal(await page.evaluate(() => window.__passes), 1);
    } finally {
      await close();
    }
  });

  test('content that flips on every layout is held at the larger height after three resizes', async () => {
    const session = await open();
    const { page, close } = session;
    try {
      await stampCallsLate(page);
      const start = await settled(page);
      await page.evaluate(() => {
        // From here the page clock runs slower still, so that the loop counts as fast (three
        // resizes within the guard's second) however busy the test machine is; it first jumps a
        // second ahead, so that the resizes of the start are out of the guard's second.
        const slow = performance.now.bind(performance);
        const t0 = slow();
        performance.now = () => t0 + 1000 + (slow() - t0) / 4;
        const part = document.createElement('div');
        part.id = 'flip-part';
        part.style.height = '250px';
        let big = true;
        window.__flip = () => {
          big = !big;
          part.style.height = big ? '250px' : '150px';
        };
        window.addEventListener('resize', window.__flip);
        document.querySelector('.right-column').append(part);
      });
      for (let i = 0; i < 150 && loopLines(session.console).length === 0; i += 1) await page.waitForTimeout(100);
      await settled(page, start);
      const loop = (await sizeCalls(page)).slice(start);
      const lines = loopLines(session.console);
      assert.equal(lines.length, 1, JSON.stringify(lines));
      const [, smallest, largest] = lines[0].match(/^compact-resize-loop: heights=(\d+),(\d+)$/).map(Number);
      assert.equal(largest - smallest, 100);
      assert.equal((await viewport(page)).height, largest);
      // At most three resizes the guard allowed within any second; when the last of them went to
      // the smaller height, one more takes the window to the held larger one.
      const allowed = loop.at(-1).height === loop.at(-2)?.height + 100 && loop.length > 3 ? loop.slice(0, -1) : loop;
      assert.ok(allowed.length >= 3, `${loop.length} resizes`);
      for (let i = 0; i + 3 < allowed.length; i += 1) {
        assert.ok(allowed[i + 3].at - allowed[i].at >= 1000, `more than 3 resizes within a second: ${JSON.stringify(loop)}`);
      }

      // Held: the page's own resize echoes and further content changes resize nothing.
      await page.evaluate(() => window.__flip());
      await page.waitForTimeout(700);
      assert.equal((await sizeCalls(page)).length, start + loop.length);

      // A resize by the user releases the hold: the window follows the content again.
      await page.evaluate(() => window.removeEventListener('resize', window.__flip));
      // Far below either content height, so that the content cannot already fit the new size.
      await page.setViewportSize({ width: 900, height: 500 });
      await settled(page, start + loop.length);
      const after = (await sizeCalls(page)).slice(start + loop.length);
      assert.ok(after.length >= 1, 'the user resize released the hold');
      assert.equal(after.at(-1).width, 900);
      assert.equal(loopLines(session.console).length, 1);
    } finally {
      await close();
    }
  });
});

describe('the compact window during a batch', () => {
  // Whether everything of the content is in the window (nothing scrolled off) and the run panel's
  // progress bar is on screen.
  const fits = (page) => page.evaluate(() => {
    const workspace = document.querySelector('.workspace');
    const progress = document.querySelector('.progress-line').getBoundingClientRect();
    return { content: workspace.scrollHeight <= workspace.clientHeight + 1, progress: progress.bottom <= innerHeight,
      height: innerHeight };
  });

  test('a header that wraps right after the page resized itself: the window follows, the progress stays in view', async () => {
    const { page, close } = await open({ viewport: { width: 880, height: 600 } });
    try {
      await settled(page);
      const before = await fits(page);
      assert.deepEqual([before.content, before.progress], [true, true]);
      // The batch starts: the drop area's text grows (the page resizes the window) and, the
      // moment that resize is answered, Pause and Stop wrap the header to a second line.
      await page.evaluate(() => {
        const win = window.__VL_BRIDGE__.currentWindow;
        const setSize = win.setSize;
        win.setSize = async (size) => {
          const answer = await setSize(size);
          if (window.__wrapNext) {
            window.__wrapNext = false;
            const wide = document.createElement('span');
            wide.id = 'wide-header-piece';
            wide.style.cssText = 'display:inline-block;width:860px;height:20px;flex:none';
            document.querySelector('.header-actions').append(wide);
            for (const id of ['pause-button', 'stop-button']) document.getElementById(id).classList.remove('hidden');
          }
          return answer;
        };
        window.__wrapNext = true;
        const grow = document.createElement('div');
        grow.style.height = '60px';
        document.querySelector('.right-column').append(grow);
      });
      const count = await settled(page, (await sizeCalls(page)).length);
      const wrapped = await page.evaluate(() => document.getElementById('wide-header-piece') !== null);
      const after = await fits(page);
      assert.ok(wrapped, 'the header wrapped');
      assert.deepEqual({ content: after.content, progress: after.progress }, { content: true, progress: true },
        `after ${count} resizes the window is ${after.height} high`);
      assert.ok(after.height >= before.height + 60, `the window grew from ${before.height} to ${after.height}`);
    } finally {
      await close();
    }
  });

  test('a failed reopen shows its card, with its way on, in the compact window', async () => {
    const { page, close } = await open({ viewport: { width: 880, height: 600 },
      answers: { reopen_session: { error: 'The session file is damaged: unexpected end of data.' }, flush_exports: null,
        reopen_job_summary: null } });
    try {
      await settled(page);
      await page.evaluate(() => window.__VL_BRIDGE__.__dispatch('vl://drag-drop', { type: 'drop', paths: ['/jobs/Broken'] }));
      await page.waitForFunction(() => document.getElementById('queue-caption').textContent === 'Couldn’t reopen Broken');
      await settled(page, 1);
      const card = await page.evaluate(() => [...document.querySelectorAll('#queue-list .queue-empty > *')].map((el) => {
        const r = el.getBoundingClientRect();
        const shown = el.getClientRects().length > 0 && r.top >= 0 && r.bottom <= innerHeight &&
          document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
        return [el.textContent, shown];
      }));
      assert.deepEqual(card, [['Project could not be reopened', true], ['The session file is damaged: unexpected end of data.', true],
        ['Open another project', true], ['Start fresh', true]]);
    } finally {
      await close();
    }
  });
});

// Adds the page clock to window calls already recorded from now on.
async function stampCallsLate(page) {
  await page.evaluate(() => {
    const list = window.__vlCalls;
    const push = list.push.bind(list);
    list.push = (entry) => push({ ...entry, at: performance.now() });
  });
}

describe('view toggle', () => {
  test('without the bridge only the page classes and the button change', async () => {
    const { page, close } = await openPage(browser, { mode: 'preview' });
    try {
      assert.equal(await page.evaluate(() => document.body.classList.contains('batch-mode')), true);
      await page.click('#view-toggle');
      assert.equal(await page.evaluate(() => document.body.classList.contains('batch-mode')), false);
      assert.equal(await page.textContent('#view-toggle'), '◧');
      assert.equal(await page.getAttribute('#view-toggle', 'title'), 'Reduce to batch view');
      assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('velloran.settings')).viewMode), 'full');
      assert.deepEqual(await viewport(page), { width: 1440, height: 900 });
      await page.click('#view-toggle');
      assert.equal(await page.textContent('#view-toggle'), '⛶');
      assert.equal(await page.getAttribute('#view-toggle', 'title'), 'Expand to the full editor');
    } finally {
      await close();
    }
  });

  test('the stored full mode is applied at start; switching sizes the window each way', async () => {
    const { page, close } = await open({ storage: { viewMode: 'full' }, viewport: { width: 1000, height: 600 } });
    try {
      const start = await settled(page);
      const minSizes = () => page.evaluate(() => window.__vlCalls
        .filter((c) => c.cmd === 'plugin:window|set_min_size').map((c) => c.args));
      assert.deepEqual(await minSizes(), [{ width: 1120, height: 720 }]);
      assert.deepEqual((await sizeCalls(page)).map((c) => [c.width, c.height]), [[1440, 900]]);
      assert.equal(await page.evaluate(() => document.body.classList.contains('batch-mode')), false);

      await page.click('#view-toggle');
      const compact = await settled(page, start);
      assert.deepEqual((await minSizes()).at(-1), { width: 880, height: 380 });
      assert.equal((await viewport(page)).width, 880);
      await page.click('#view-toggle');
      await settled(page, compact);
      const last = (await sizeCalls(page)).at(-1);
      assert.deepEqual([last.width, last.height], [1440, 900]);
    } finally {
      await close();
    }
  });
});
