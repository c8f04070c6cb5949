// The review page's functions against the recording bridge: the scripted answers every review
// test starts from, and the page opened in the full view with its start-up finished.
import { loadUnits, openPage } from './harness.mjs';

export const REVIEW_ANSWERS = { engine_capacity: { physicalCores: 8, defaultCeiling: 4, maxCeiling: 8 }, ui_overrides: [],
  reopen_session: null, save_session: null, working_list_membership: [], record_ladybug_action: null,
  get_proxy: { hold: true }, get_thumbnail: { hold: true }, set_preview_playing: null, prefetch_proxies: null,
  check_original_proxies: null, authorize_playback: null };

// options as openPage's; with `clock` the start-up runs on Playwright's clock.
export async function reviewUnits(browser, names, answers = {}, options = {}) {
  const session = await openPage(browser, { mode: 'units', bridge: 'scripted',
    answers: { ...REVIEW_ANSWERS, ...answers }, storage: { viewMode: 'full' }, ...options });
  await loadUnits(session.page, names);
  for (let i = 0; i < 100; i += 1) {
    if (await session.page.evaluate(() => window.__vlCalls.some((c) => c.cmd === 'record_startup_timing'))) break;
    if (options.clock) await session.page.clock.runFor(300);
    else await new Promise((r) => setTimeout(r, 50));
  }
  return session;
}

export const calls = (page, cmd) =>
  page.evaluate((name) => window.__vlCalls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
