// Shared parts of the page benchmarks in bench/page/: a fresh page whose functions are reachable,
// with scripted core answers (the core's own time is not part of what these measure), the rows
// of a saved job as a reopen reply carries them, and the figures of several runs.
import { loadUnits, openPage } from '../../tests/page/harness.mjs';

const BASE_ANSWERS = {
  engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [], reopen_session: null,
  reopen_job_summary: null, flush_exports: null, working_list_membership: [], save_session: null,
  check_original_proxies: null, prefetch_proxies: null, note_swept_sources: null, readmit_job_sources: 0,
  get_thumbnail: { hold: true },
};

// A page at the end of its start-up, with `names` reachable on globalThis.__vl and a CDP
// session for heap figures.
export async function benchPage(browser, names, answers = {}) {
  const session = await openPage(browser, { mode: 'units', bridge: 'scripted',
    answers: { ...BASE_ANSWERS, ...answers } });
  await loadUnits(session.page, ['pageState', 'pageSettings', 'startupChain', ...names]);
  await session.page.evaluate(() => globalThis.__vl.startupChain);
  const cdp = await session.page.context().newCDPSession(session.page);
  return { ...session, cdp };
}

// The JS heap after a full collection, in MB.
export async function heapMb(cdp) {
  await cdp.send('HeapProfiler.collectGarbage');
  const heap = await cdp.send('Runtime.getHeapUsage');
  return heap.usedSize / 1e6;
}

// A reopen reply of `count` rows: clips of one to three moments in a few folders, mixed grades,
// every row with its render, as a finished and saved job holds them. Runs inside the page.
export function savedJobReply(count) {
  const rows = [];
  for (let clip = 0; rows.length < count; clip += 1) {
    const dir = `Day${clip % 4}/Cam${clip % 3}`;
    const file = `/bench/footage/${dir}/C${String(clip).padStart(5, '0')}.MP4`;
    for (let m = 0; m < 1 + (clip % 3) && rows.length < count; m += 1) {
      const moment = String.fromCharCode(65 + m);
      rows.push({
        file, clip: `C${String(clip).padStart(5, '0')}.MP4`, moment, seq: rows.length, relativeDir: dir,
        flag: ['ok', 'review', 'low', 'ok'][clip % 4], inS: 5 + m * 10, outS: 12 + m * 10, keepSrc: 7,
        srcFps: 29.97, srcDuration: 60, score: 0.5 + (clip % 5) / 10, confident: clip % 4 !== 2,
        width: 3840, height: 2160, analysisWidth: 1920, dest: `/bench/Job/${dir}/C${clip}_${moment}.mov`,
        sizeBytes: 400000000 + clip, offline: false,
      });
    }
  }
  return {
    rows, outputDir: '/bench/Job', projectName: 'Bench', sessionPath: '/bench/Job/data/session.json',
    manifestPath: '/bench/Job/Bench.vlmoments', rampsFolder: '/bench/Job/Ramps', source: 'snapshot',
    approvedKeys: rows.filter((_, at) => at % 3 === 0).map((r) => `${r.file}::${r.moment}`),
    editedKeys: rows.filter((_, at) => at % 7 === 0).map((r) => `${r.file}::${r.moment}`),
    clipModes: [], timeline: { conformFps: '30000/1001', mediaRate: 'conform' }, relinkRequired: false,
    portablePaths: { enabled: true },
  };
}

// "min / median / max" of a list of numbers, with `digits` decimals.
export function spread(values, digits = 1) {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (v) => v.toFixed(digits);
  return `${pick(sorted[0])} / ${pick(sorted[Math.floor(sorted.length / 2)])} / ${pick(sorted[sorted.length - 1])}`;
}
