// The page lint on the joined script. Every name the page calls is defined by one of its parts:
// with a part left out of the join, or a call to a name no file defines, the lint names the call
// where the start-up chain or an event handler makes it. A failure is shown or said to be
// ignored, and a control's enabled or shown state is written only where it is drawn.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { UI_DIR } from './harness.mjs';
import { fileSpans, lintPage } from './lint.mjs';

const built = readFileSync(path.join(UI_DIR, 'boot.js'), 'utf8');

// The joined script with one page file's lines left empty (every other line keeps its place).
function withoutFile(rel) {
  const span = fileSpans().find((s) => s.file === `ui/js/${rel}`);
  assert.ok(span, `${rel} is not joined`);
  const lines = built.split('\n');
  for (let i = span.first - 1; i < span.first - 1 + span.lines; i += 1) lines[i] = '';
  return lines.join('\n');
}

function undefinedAt(findings, name, caller) {
  return findings.some((f) => f.startsWith(`ui/js/${caller}:`) && f.includes(`'${name}' is not defined`));
}

test('the page as built has no finding', () => {
  assert.deepEqual(lintPage(built), []);
});

test('a part left out fails where the start-up chain or an event handler calls it', () => {
  const cases = [
    // [the part left out, a name only it defines, the file that calls it]
    ['help/render.js', 'initHelpCentre', 'shell/boot.js'],
    ['panel/link.js', 'refreshPanelStatus', 'shell/boot.js'],
    ['projects/reopen.js', 'reopenLastJob', 'shell/boot.js'],
    ['diagnostics/ladybug.js', 'initLadybugDialog', 'shell/boot.js'],
    ['batch/events.js', 'handleEngineEvent', 'shell/events.js'],
    ['originals/store.js', 'handleOriginalsState', 'shell/events.js'],
    ['batch/progress.js', 'setPhase', 'shell/events.js'],
    ['review/player-load.js', 'showProxyLoaderFor', 'shell/events.js'],
  ];
  for (const [part, name, caller] of cases) {
    const findings = lintPage(withoutFile(part));
    assert.ok(undefinedAt(findings, name, caller), `without ${part}: ${findings.slice(0, 5).join('\n')}`);
  }
});

test('a call to a name no file defines fails', () => {
  const call = 'await initHelpCentre();';
  assert.equal(built.split(call).length, 2, 'the start-up chain calls initHelpCentre once');
  const findings = lintPage(built.replace(call, 'await initHelpCenter();'));
  assert.ok(undefinedAt(findings, 'initHelpCenter', 'shell/boot.js'), findings.join('\n'));
});

// The joined script with one of shell/boot.js's lines replaced by `code` (one line).
function withCode(code) {
  const line = 'setInterval(refreshPanelStatus, 3000);';
  assert.equal(built.split(line).length, 2, 'shell/boot.js starts the panel timer once');
  return built.replace(line, `${line} ${code}`);
}

test('an ignored failure says why, and a control is written only where it is drawn', () => {
  const cases = [
    // [code added to the page, the finding it must raise (null: none)]
    ['refreshPanelStatus().catch(() => {});', /shell\/boot\.js:\d+:\d+: Unexpected empty arrow function\. \(no-empty-function\)/],
    ['refreshPanelStatus().catch(() => { /* the next tick reads it again */ });', null],
    ['try { refreshPanelStatus(); } catch (_) {}', /Empty block statement\. \(no-empty\)/],
    ['els.toast.addEventListener("click", () => { els.pauseButton.disabled = true; });',
      /\.disabled is written in a handler given to addEventListener: .*\(page\/drawn-controls\)/],
    ['function showPause(on) { els.pauseButton.classList.toggle("hidden", !on); } showPause(true);',
      /The "hidden" class is written in showPause: .*\(page\/drawn-controls\)/],
    ['function drawPause() { for (const b of [els.pauseButton]) b.hidden = pageState.phase === "idle"; } drawPause();', null],
  ];
  for (const [code, finding] of cases) {
    const findings = lintPage(withCode(code));
    if (finding === null) assert.deepEqual(findings, [], code);
    else assert.ok(findings.length === 1 && finding.test(findings[0]), `${code}\n${findings.join('\n')}`);
  }
});
