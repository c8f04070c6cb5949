// The lady-beetle dialog in its two set-ups and the Help Center: search, navigation, copy
// buttons, escaping, placeholders and keys held inside the dialog.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, loadUnits, openPage } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const TABBED = { ladybug_status: { enabled: true, configured: true, keyId: 'stub-intake-key-0001', commentMaxChars: 2000 } };
const FORM = { ladybug_status: { enabled: true, configured: false, keyId: 'vl-placeholder-intake-key-01', commentMaxChars: 2000 } };
const calls = (page, cmd) => page.evaluate((c) => window.__vlCalls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const toastText = (page) => page.evaluate(() => document.querySelector('#toast .toast-message')?.textContent ?? null);
const visible = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return Boolean(el) && !el.classList.contains('hidden') && el.getClientRects().length > 0;
}, id);

async function scripted(answers) {
  const session = await openPage(browser, { mode: 'scripted', answers });
  await session.page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'ladybug_status'));
  return session;
}

describe('lady-beetle dialog', () => {
  test('a usable intake shows the tabs; send, save and feature requests restore their buttons', async () => {
    const { page, close } = await scripted({
      ...TABBED,
      send_problem_report: { error: 'Diagnostic delivery failed: Could not connect to server' },
      'plugin:dialog|save': null,
      send_feature_request: { accepted: true, deliveryId: null, reportId: 'f'.repeat(32) },
    });
    try {
      await page.waitForFunction(() => !document.getElementById('ladybug-button').classList.contains('hidden'));
      await page.click('#ladybug-button');
      assert.ok(await visible(page, 'ladybug-problem'));
      assert.equal(await page.textContent('#ladybug-title'), 'Help improve Velloran');
      await page.fill('#ladybug-comment', 'Export <b>froze</b>');
      await page.click('#ladybug-send');
      await page.waitForFunction(() => !document.getElementById('ladybug-send').disabled);
      assert.equal(await page.textContent('#ladybug-send'), 'Send');
      assert.equal(await toastText(page), 'Diagnostic delivery failed: Could not connect to server');
      assert.deepEqual(await calls(page, 'send_problem_report'), [{ input: { comment: 'Export <b>froze</b>' } }]);
      assert.equal(await page.inputValue('#ladybug-comment'), 'Export <b>froze</b>');

      // A cancelled save sends nothing and restores the button.
      await page.click('#ladybug-save');
      await page.waitForFunction(() => document.getElementById('ladybug-save').textContent === 'Save .vldiagnostic');
      const [save] = await calls(page, 'plugin:dialog|save');
      assert.equal(save.options.title, 'Save encrypted Velloran diagnostic');
      assert.match(save.options.defaultPath, /^Velloran-\d{4}-\d{2}-\d{2}\.vldiagnostic$/);
      assert.deepEqual(save.options.filters, [{ name: 'Velloran encrypted diagnostic', extensions: ['vldiagnostic'] }]);
      assert.deepEqual(await calls(page, 'save_problem_report'), []);

      await page.click('#ladybug-feature-tab');
      assert.ok(await visible(page, 'ladybug-feature'));
      for (const [id, text] of [['feature-do', 'Cut'], ['feature-slow', 'Slow'], ['feature-change', 'Fast'], ['feature-often', 'Daily']])
        await page.fill(`#${id}`, text);
      await page.click('#feature-send');
      await page.waitForFunction(() => !document.getElementById('ladybug-dialog').open);
      assert.deepEqual(await calls(page, 'send_feature_request'), [{ input: {
        tryingToDo: 'Cut', slowsYouDown: 'Slow', desiredChange: 'Fast', howOften: 'Daily', email: null, includeCompatibility: false } }]);
      assert.equal(await toastText(page), `Feature request delivered · ${'f'.repeat(32)}`);
    } finally {
      await close();
    }
  });

  test('without a usable intake the header opens the feedback form', async () => {
    const { page, close } = await scripted({
      ...FORM,
      support_contact: 'help@velloran.test',
      feedback_system_info: { appVersion: '0.3.206', coreVersion: '3.135', macos: '', model: 'M', chip: '', ram: '16 GB' },
      send_feedback: { error: "Couldn't reach Velloran support. Check your connection, or email us instead." },
    });
    try {
      await page.waitForFunction(() => !document.getElementById('ladybug-button').classList.contains('hidden'));
      await page.click('#ladybug-button');
      await page.waitForFunction(() => document.getElementById('fb-system').textContent.length > 0);
      assert.equal(await page.textContent('#ladybug-title'), 'Questions & feedback');
      assert.equal(await page.textContent('#fb-system'), 'App: 0.3.206\nCore: 3.135\nMac: M\nRAM: 16 GB');
      assert.equal(await visible(page, 'ladybug-problem'), false);
      // feedbackReady: type, ten characters, an address with two letters after the dot.
      const ready = () => page.evaluate(() => !document.getElementById('fb-send').disabled);
      await page.fill('#fb-message', '0123456789');
      await page.fill('#fb-email', 'ann@example.co');
      assert.equal(await ready(), false);
      await page.click('#ladybug-form [data-type="question"]');
      assert.equal(await ready(), true);
      await page.fill('#fb-email', 'ann@example.c');
      assert.equal(await ready(), false);
      await page.fill('#fb-email', 'ann@example.co');
      await page.fill('#fb-message', ' 012345678 ');
      assert.equal(await ready(), false);
      await page.fill('#fb-message', 'The export stops.');
      await page.click('#fb-send');
      await page.waitForFunction(() => !document.getElementById('fb-error').classList.contains('hidden'));
      assert.equal(await page.textContent('#fb-error'), "Couldn't reach Velloran support. Check your connection, or email us instead.");
      assert.ok(await visible(page, 'fb-mail'));
      assert.equal(await page.textContent('#fb-send'), 'Send');
      const [sent] = await calls(page, 'send_feedback');
      assert.equal(sent.input.type, 'question');
      assert.equal(sent.input.message, 'The export stops.');
    } finally {
      await close();
    }
  });

  test('typing while the feedback is sent leaves Send waiting: one message goes', async () => {
    const { page, close } = await scripted({
      ...FORM,
      feedback_system_info: { appVersion: '0.3.206' },
      send_feedback: { hold: true },
    });
    try {
      await page.waitForFunction(() => !document.getElementById('ladybug-button').classList.contains('hidden'));
      await page.click('#ladybug-button');
      await page.click('#ladybug-form [data-type="problem"]');
      await page.fill('#fb-message', 'The export stops.');
      await page.fill('#fb-email', 'ann@example.co');
      await page.click('#fb-send');
      await page.waitForFunction(() => (window.__vlHeld.send_feedback || []).length === 1);
      await page.fill('#fb-message', 'The export stops at the second clip.');
      await page.click('#ladybug-form [data-type="question"]');
      const send = () => page.evaluate(() => {
        const button = document.getElementById('fb-send');
        return { disabled: button.disabled, text: button.textContent };
      });
      assert.deepEqual(await send(), { disabled: true, text: 'Sending…' });
      await page.evaluate(() => document.getElementById('fb-send').click());
      await page.evaluate(() => window.__vlHeld.send_feedback.shift().resolve(null));
      await page.waitForFunction(() => document.querySelector('#toast .toast-message')?.textContent.startsWith('Thanks.'));
      const sent = await calls(page, 'send_feedback');
      assert.deepEqual(sent.map((args) => [args.input.type, args.input.message]), [['problem', 'The export stops.']]);
      // The message went: Send waits for the next one.
      assert.equal(await page.inputValue('#fb-message'), '');
      assert.deepEqual(await send(), { disabled: true, text: 'Send' });
    } finally {
      await close();
    }
  });

  test('the header button reads "Feedback" in the native appearance and shows the beetle in the classic one', async () => {
    const { page, close } = await scripted(TABBED);
    try {
      await page.waitForFunction(() => !document.getElementById('ladybug-button').classList.contains('hidden'));
      assert.equal(await page.getAttribute('html', 'data-appearance'), 'native');
      assert.equal(await page.innerText('#ladybug-button'), 'Feedback');
      await page.evaluate(() => document.documentElement.removeAttribute('data-appearance'));
      assert.equal(await page.innerText('#ladybug-button'), '🐞');
      assert.equal(await page.getAttribute('#ladybug-button', 'title'), 'Feedback');
    } finally {
      await close();
    }
  });

  test('the diagnostic file is named after the local day, also where the UTC day is another', async () => {
    // 12:30 UTC on 5 January is already 6 January at UTC+14 (Kiritimati) and still 5 January at
    // UTC-11 (Pago Pago).
    for (const [timezoneId, day] of [['Pacific/Kiritimati', '2026-01-06'], ['Pacific/Pago_Pago', '2026-01-05']]) {
      const session = await openPage(browser, { mode: 'scripted', timezoneId, clock: '2026-01-05T12:30:00Z',
        answers: { ...TABBED, 'plugin:dialog|save': null } });
      const { page, close } = session;
      try {
        // The start-up runs on the paused clock: it is moved on until the header button shows.
        for (let i = 0; i < 100; i += 1) {
          if (await visible(page, 'ladybug-button')) break;
          await page.clock.runFor(300);
        }
        await page.click('#ladybug-button');
        await page.click('#ladybug-save');
        await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'plugin:dialog|save'));
        const [save] = await calls(page, 'plugin:dialog|save');
        assert.equal(save.options.defaultPath, `Velloran-${day}.vldiagnostic`, timezoneId);
      } finally {
        await close();
      }
    }
  });

  test('a failing status call keeps the button hidden', async () => {
    const { page, close } = await scripted({});
    try {
      assert.equal(await visible(page, 'ladybug-button'), false);
    } finally {
      await close();
    }
  });
});

async function openHelp(answers = {}) {
  const session = await openPage(browser, { mode: 'scripted', answers });
  await session.page.waitForFunction(() => document.querySelectorAll('#help-nav [data-help-section]').length > 0);
  await session.page.click('#help-button');
  await session.page.waitForFunction(() => document.getElementById('help-dialog').open);
  return session;
}
const navTitles = (page) => page.$$eval('#help-nav [data-help-section]', (b) => b.map((x) => x.dataset.helpSection));
const entryTitles = (page) => page.$$eval('#help-content .help-entry h4', (h) => h.map((x) => x.textContent));

describe('Help Center', () => {
  test("the drop zone's How it works opens Getting started without browsing", async () => {
    const session = await openPage(browser, { mode: 'scripted', answers: { 'plugin:dialog|open': null } });
    const { page, close } = session;
    try {
      await page.waitForFunction(() => document.querySelectorAll('#help-nav [data-help-section]').length > 0);
      assert.equal(await page.textContent('#drop-help'), 'How it works');
      await page.click('#drop-help');
      await page.waitForFunction(() => document.getElementById('help-dialog').open);
      assert.equal(await page.getAttribute('#help-content .help-section', 'data-help-rendered'), 'getting-started');
      assert.deepEqual(await calls(page, 'plugin:dialog|open'), []);
      // The rest of the drop area still browses.
      await page.click('#help-close');
      await page.click('#drop-title');
      await page.waitForFunction(() => window.__vlCalls.some((c) => c.cmd === 'plugin:dialog|open'));
    } finally {
      await close();
    }
  });

  test('fifteen sections; search filters sections and entries; colours never match', async () => {
    const { page, problems, close } = await openHelp();
    try {
      const all = await navTitles(page);
      assert.deepEqual(all, ['getting-started', 'licensed-raw', 'presets', 'reviewing', 'adjusting', 'ramps', 'outputs',
        'confidence', 'xml-drop', 'premiere-link', 'premiere-ramps', 'premiere-tools', 'watch-sessions', 'troubleshooting', 'about']);
      await page.fill('#help-search', 'Shuffle');
      assert.deepEqual(await navTitles(page), ['premiere-tools']);
      assert.deepEqual(await entryTitles(page), ['Rearrange the cut']);
      await page.fill('#help-search', 'Premiere: Tools tab');
      assert.deepEqual(await navTitles(page), ['premiere-tools']);
      assert.deepEqual(await entryTitles(page), []);
      await page.fill('#help-search', '#f9a825');
      assert.deepEqual(await navTitles(page), []);
      assert.match(await page.textContent('#help-content'), /No help entries match\.\s*Try a feature name, format, or shortcut\./);
      await page.fill('#help-search', '');
      assert.equal((await navTitles(page)).length, 15);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('navigation, about entry placeholders, key tables and copy buttons', async () => {
    const { page, close } = await openHelp();
    try {
      await page.click('#help-nav [data-help-section="about"]');
      assert.equal(await page.getAttribute('#help-content .help-section', 'data-help-rendered'), 'about');
      const about = await page.textContent('#help-content');
      assert.match(about, /Questions go to support\./);
      assert.equal(await page.textContent('#help-live-app'), 'app v0.3.206');
      assert.equal(await page.textContent('#help-live-core'), 'core 3.135');

      await page.click('#help-nav [data-help-section="ramps"]');
      const keys = await page.$$eval('#help-content .shortcut-table th', (t) => t.map((x) => x.textContent));
      assert.deepEqual(keys, ['Key', 'Action']);
      const ramps = await page.$$eval('#help-content .shortcut-table tbody tr',
        (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent)));
      assert.deepEqual(ramps, [['1', 'Ease In for the selected moment'], ['2', 'Ease Out for the selected moment'],
        ['3', 'Middle for the selected moment'], ['4', 'Ease In+Out for the selected moment'],
        ['Ctrl+1 – Ctrl+4', 'The same shape for every visible moment']]);
      // Search sees the key tables too.
      await page.fill('#help-search', 'redo');
      assert.deepEqual(await entryTitles(page), ['Mark from the frame on screen']);
      await page.fill('#help-search', '');

      await page.click('#help-nav [data-help-section="premiere-link"]');
      const copy = await page.$$eval('#help-content [data-help-copy]', (b) => b.map((x) => [x.dataset.helpCopy, x.title]));
      assert.equal(copy.length, 2);
      assert.equal(copy[0][1], 'Copy command');
      await page.evaluate(() => {
        window.__clip = [];
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { window.__clip.push(t); } } });
      });
      await page.click('#help-content [data-help-copy]');
      await page.waitForFunction(() => document.querySelector('#help-content [data-help-copy]').textContent === 'Copied');
      assert.deepEqual(await page.evaluate(() => window.__clip), [copy[0][0]]);
      // Without the clipboard interface the copy command is the fall-back.
      await page.evaluate(() => {
        Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: () => Promise.reject(new Error('denied')) } });
        window.__copied = [];
        document.execCommand = (name) => { window.__copied.push([name, document.querySelector('textarea[readonly]')?.value]); return true; };
      });
      const buttons = await page.$$('#help-content [data-help-copy]');
      await buttons[1].click();
      await page.waitForFunction(() => window.__copied.length === 1);
      assert.deepEqual(await page.evaluate(() => window.__copied), [['copy', copy[1][0]]]);
    } finally {
      await close();
    }
  });

  test('the help names the feedback button as the header shows it in each look', async () => {
    const { page, close } = await openHelp(TABBED);
    try {
      await page.waitForFunction(() => !document.getElementById('ladybug-button').classList.contains('hidden'));
      const sentence = async () => {
        const found = [];
        for (const section of ['getting-started', 'troubleshooting']) {
          await page.click(`#help-nav [data-help-section="${section}"]`);
          found.push(...await page.$$eval('#help-content li', (items) => items.map((li) => li.textContent)
            .filter((t) => t.includes('problem report'))));
        }
        return found;
      };
      const native = await sentence();
      await page.evaluate(() => document.documentElement.removeAttribute('data-appearance'));
      const classic = await sentence();
      assert.deepEqual(native, ['Help: ? opens this guide; the Feedback button in the top bar sends a question, feedback or a problem report.',
        'Reports: the Feedback button in the top bar sends a question, feedback or a problem report.']);
      assert.deepEqual(classic, native.map((t) => t.replaceAll('the Feedback button', 'the 🐞 button')));
      // What the help calls the button is what the header shows.
      assert.equal(await page.innerText('#ladybug-button'), '🐞');
    } finally {
      await close();
    }
  });

  test('texts are inserted as text, and keys stay inside the open dialog', async () => {
    const { page, close } = await openHelp();
    try {
      await page.evaluate(() => {
        window.__keys = [];
        document.addEventListener('keydown', (e) => window.__keys.push(e.key));
      });
      await page.focus('#help-search');
      for (const key of [' ', 'ArrowRight', 'ArrowDown']) await page.keyboard.press(key);
      assert.deepEqual(await page.evaluate(() => window.__keys), []);
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => !document.getElementById('help-dialog').open);
    } finally {
      await close();
    }
  });
});

describe('page units of help and feedback', () => {
  test('the key tables are the review keyboard map: a row added to the map shows and acts', async () => {
    const session = await openPage(browser, { mode: 'units' });
    try {
      await loadUnits(session.page, ['renderHelpEntry', 'REVIEW_KEY_MAP', 'reviewKeyTable', 'onReviewKey']);
      const out = await session.page.evaluate(() => {
        const vl = globalThis.__vl;
        const tables = ['review', 'inout', 'notes', 'ramps'].map((t) => vl.reviewKeyTable(t).length);
        window.__pressed = [];
        vl.REVIEW_KEY_MAP.push({ keys: ['q'], modifiers: 'none', stage: 'action', table: 'review', label: 'Q <b>',
          description: 'Quit <i>', action: (e) => window.__pressed.push(e.key) });
        const html = vl.renderHelpEntry({ title: 'Review keys', keys: 'review' });
        document.addEventListener('keydown', vl.onReviewKey);
        for (const init of [{ key: 'q' }, { key: 'q', metaKey: true }, { key: 'Q' }]) {
          document.body.dispatchEvent(new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true }));
        }
        return { tables, html, pressed: window.__pressed };
      });
      assert.deepEqual(out.tables, [7, 4, 2, 5]);
      assert.ok(out.html.includes('<tr><td><kbd>Q &lt;b&gt;</kbd></td><td>Quit &lt;i&gt;</td></tr>'), out.html);
      assert.ok(out.html.includes('<kbd>[ / ]</kbd></td><td>Previous or next visible moment (wraps around)'), out.html);
      assert.deepEqual(out.pressed, ['q']);
    } finally {
      await session.close();
    }
  });
  test('entries are escaped, tool colours checked, and the mail link has no address when none is known', async () => {
    const session = await openPage(browser, { mode: 'units' });
    try {
      await loadUnits(session.page, ['renderHelpEntry', 'helpToolColor', 'feedbackMailLink', 'systemInfoLines', 'helpMock']);
      const out = await session.page.evaluate(() => {
        const vl = globalThis.__vl;
        return {
          entry: vl.renderHelpEntry({ title: 'T <i>', body: ['A help text holding <b>'], bullets: ['Label: x <s>', 'no label here'],
            tools: [{ name: 'N', color: 'orange', icon: 'M0 0', text: '<u>' }], note: '<em>' }),
          colours: ['#fff', 'orange', '#ABCDEF', '#ec699b'].map(vl.helpToolColor),
          link: vl.feedbackMailLink({ appVersion: '0.3.206', ram: '8 GB' }),
          lines: vl.systemInfoLines({ appVersion: '1', macos: '', ram: '8 GB' }),
          unknownMock: vl.helpMock('nothing'),
        };
      });
      assert.ok(out.entry.includes('A help text holding &lt;b&gt;'), out.entry);
      assert.ok(out.entry.includes('<b>Label:</b> x &lt;s&gt;'), out.entry);
      assert.ok(out.entry.includes('<h4>T &lt;i&gt;</h4>'), out.entry);
      assert.ok(out.entry.includes('--tc:#f9a825'), out.entry);
      assert.ok(out.entry.includes('<aside>&lt;em&gt;</aside>'), out.entry);
      assert.deepEqual(out.colours, ['#f9a825', '#f9a825', '#ABCDEF', '#ec699b']);
      assert.ok(out.link.startsWith('mailto:?subject=' + encodeURIComponent('Velloran feedback (v0.3.206)') + '&body='), out.link);
      assert.ok(decodeURIComponent(out.link.split('&body=')[1]).endsWith('What happened / what you’d like:\n\nApp: 0.3.206\nRAM: 8 GB'), out.link);
      assert.deepEqual(out.lines, ['App: 1', 'RAM: 8 GB']);
      assert.equal(out.unknownMock, '');
    } finally {
      await session.close();
    }
  });
});
