// Every name the page calls is defined by one of its parts. The joined script as built lints
// clean; with a part left out of the join, or a call to a name no file defines, the lint names
// the call where the start-up chain or an event handler makes it.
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
