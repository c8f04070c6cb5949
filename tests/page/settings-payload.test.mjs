// The batch settings payload: a pure function of the stored settings, the project state, the
// caller's overrides and the ramps switch, run here in Node without a browser.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const here = dirname(fileURLToPath(import.meta.url));
const source = readFileSync(join(here, '../../ui/js/batch/settings-payload.js'), 'utf8');
const context = vm.createContext({});
vm.runInContext(`${source}\nthis.build = buildBatchSettingsPayload;`, context);
// Values from the script's context become plain values of this one.
const build = (...args) => JSON.parse(JSON.stringify(context.build(...args)));

const stored = {
  preset: 'handheld', moments: 'all', stabilization: 'off', workers: 'auto', workerCeiling: 4,
  analysisWidth: 1920, wobbleSensitivity: 0.682, directionSensitivity: 0.5,
  autoPresets: ['smooth', 'moderate', 'action', 'shaky'], shotKind: 'multi', codec: 'source', conformFps: 24,
  mediaRate: 'conform', xmlLayout: 'selects', xmlTimelines: 'both', outputMode: 'xml', ramps: ['easein'],
  rampPace: 'slow', outputDir: '/stored/out', trimsFirst: true,
};
const project = { loaded: false, outputDir: '', projectName: '', rampsFolder: '' };

test('the payload from the stored settings alone', () => {
  assert.deepEqual(build(stored, project, {}, false), {
    outputDir: '/stored/out', projectName: '', rampsFolder: null, outputMode: 'xml', stabilization: 'off',
    codec: 'source', rampPace: 'slow', eraseSubstrate: false, reversePlay: false, preset: 'handheld',
    moments: 'all', conformFps: '24', mediaOriginal: false, xmlLayout: 'selects', xmlTimelines: 'both',
    workers: 'auto', workerCeiling: 4, analysisWidth: 1920, ramps: [], rampAsIs: false, forceStabilize: false,
    pick: null, outputLayout: 'mirror', trimsFirst: true, autoPresets: ['smooth', 'moderate', 'action', 'shaky'],
    autoSingleShot: false,
  });
});

test('each step of the payload', () => {
  const cases = [
    // [what, stored changes, project, overrides, ramps switch, expected keys]
    ['an open project wins over the stored folder', {},
      { loaded: true, outputDir: '/job', projectName: 'Trip', rampsFolder: '/job/Ramps' }, {}, false,
      { outputDir: '/job', projectName: 'Trip', rampsFolder: '/job/Ramps' }],
    ['the overrides are applied last, an output folder included', {},
      { loaded: true, outputDir: '/job' }, { outputDir: '/other' }, false, { outputDir: '/other' }],
    ['a project folder that is not loaded gives way to the override', {},
      { loaded: false, outputDir: '/job' }, { outputDir: '/other' }, false, { outputDir: '/other' }],
    ['an empty folder is sent as null', { outputDir: '' }, project, {}, false, { outputDir: null }],
    ['erase and reverse are booleans of the override', {}, project, { eraseSubstrate: 1, reversePlay: 0 }, false,
      { eraseSubstrate: 1, reversePlay: 0 }],  // step 16 hands overrides over as given
    ['preset and moments from the override', {}, project, { preset: 'smooth', moments: 'single' }, false,
      { preset: 'smooth', moments: 'single' }],
    ['NTSC rates as rational texts', { conformFps: 29.97 }, project, {}, false, { conformFps: '30000/1001' }],
    ['23.976 as a rational text', { conformFps: 23.976 }, project, {}, false, { conformFps: '24000/1001' }],
    ['an unknown rate sends 25', { conformFps: 48 }, project, {}, false, { conformFps: '25' }],
    ['original media rate', { mediaRate: 'original' }, project, {}, false, { mediaOriginal: true }],
    ['layouts and timelines fall back', { xmlLayout: 'odd', xmlTimelines: 'odd' }, project, {}, false,
      { xmlLayout: 'selects', xmlTimelines: 'both' }],
    ['full clips and master timelines kept', { xmlLayout: 'fullClips', xmlTimelines: 'master' }, project, {}, false,
      { xmlLayout: 'fullClips', xmlTimelines: 'master' }],
    ['a fixed engine count as a number', { workers: '3', workerCeiling: '6' }, project, {}, false,
      { workers: 3, workerCeiling: 6 }],
    ['turbo width', { analysisWidth: 1280 }, project, {}, false, { analysisWidth: 1280 }],
    ['any other width is 1920', { analysisWidth: 1000 }, project, {}, false, { analysisWidth: 1920 }],
    ['trims first unless switched off', { trimsFirst: false }, project, {}, false, { trimsFirst: false }],
    ['auto presets canonical', { autoPresets: ['SHAKY', 'smooth', 'x', 'shaky'] }, project, {}, false,
      { autoPresets: ['smooth', 'shaky'] }],
    ['no known auto preset gives all four', { autoPresets: ['x'] }, project, {}, false,
      { autoPresets: ['smooth', 'moderate', 'action', 'shaky'] }],
    ['single shot', { shotKind: 'single' }, project, {}, false, { autoSingleShot: true }],
    ['custom sensitivities clamped', { preset: 'custom', wobbleSensitivity: 3, directionSensitivity: -1 }, project,
      {}, false, { wobbleSensitivity: 1, directionSensitivity: 0 }],
    ['custom sensitivities that are not numbers', { preset: 'custom', wobbleSensitivity: NaN, directionSensitivity: 'x' },
      project, {}, false, { wobbleSensitivity: 0.682, directionSensitivity: 0.5 }],
    ['stored ramps only while the switch is on', {}, project, {}, true, { ramps: ['easein'] }],
    ['override ramps win while the switch is on', {}, project, { ramps: ['middle'], rampAsIs: true }, true,
      { ramps: ['middle'], rampAsIs: true }],
    ['ramps switch off empties the ramps and the as-is window', {}, project, { ramps: ['middle'], rampAsIs: true },
      false, { ramps: [], rampAsIs: false }],
    ['an override with no ramps empties them', {}, project, { ramps: [], rampAsIs: true }, true,
      { ramps: [], rampAsIs: false }],
    ['other override keys pass unchanged', {}, project, { rampRequest: true, pick: null, forceStabilize: true }, false,
      { rampRequest: true, pick: null, forceStabilize: true }],
  ];
  for (const [what, changes, proj, overrides, rampsOn, expected] of cases) {
    const payload = build({ ...stored, ...changes }, proj, overrides, rampsOn);
    for (const [key, value] of Object.entries(expected)) {
      assert.deepEqual(payload[key], value, `${what}: ${key}`);
    }
  }
});

test('custom sensitivities are sent only for the custom preset, and inputs stay untouched', () => {
  const mine = { ...stored, ramps: ['easein'] };
  const overrides = { ramps: ['middle'] };
  const payload = build(mine, project, overrides, true);
  assert.equal('wobbleSensitivity' in payload, false);
  assert.equal('directionSensitivity' in payload, false);
  const live = context.build(mine, project, overrides, true);
  live.ramps.push('x');
  assert.deepEqual(mine.ramps, ['easein']);
  assert.deepEqual(overrides.ramps, ['middle']);
});
