// Reopening saved jobs: the loading record the page shows while it waits, the reopen and relink
// commands raced against the 120-second limit, the relink prompt, the start-up reopen, Open
// project folder, a single dropped path, and merging the session of an output folder.
const REOPEN_LIMIT_MS = 120000;
const REOPEN_DETAIL_DELAY_MS = 10000;
const NOT_A_PROJECT_AT_START = "That folder is not a saved Velloran project. Open another project or start fresh.";
const NOT_A_PROJECT_CHOSEN = "That folder is not a saved Velloran project. Choose the project’s own folder (the one with data/ and Ramps/ inside).";
const GONE_PATTERN = /no longer exists|not found|does not exist|missing/i;

function isCurrentLoad(record) {
  return Boolean(record) && pageState.jobLoading === record && record.active && !record.cancelled;
}

// A job load is running (not ended with an error, not cancelled).
function isJobLoading() {
  return isCurrentLoad(pageState.jobLoading);
}

function verifyingStep(record) {
  const n = record.clipCount;
  return n > 0 ? `verifying ${plural(n, "clip", "clips")}…` : "verifying saved clips…";
}

function redrawLoad() {
  redrawList();
}

function cancelJobLoad() {
  const record = pageState.jobLoading;
  if (!record) return;
  record.cancelled = true;
  clearTimeout(record.detailTimer);
  record.detailTimer = null;
}

function startJobLoad(name, step = "reading session") {
  // The job being left takes its notices along; what the open reports belongs to the new one.
  leaveJobToasts();
  cancelJobLoad();
  const record = {
    active: true, name: sanitizeProjectName(name || "job"), step, showStep: false, error: "",
    clipCount: 0, sourceBytes: 0, summaryRequested: false, cancelled: false, detailTimer: null,
  };
  record.detailTimer = setTimeout(() => {
    record.detailTimer = null;
    if (!isCurrentLoad(record)) return;
    record.showStep = true;
    record.step = verifyingStep(record);
    redrawLoad();
  }, REOPEN_DETAIL_DELAY_MS);
  setPageState({ jobLoading: record });
  setDropMessage(`Reopening ${record.name}…`, "Loading the saved working list");
  redrawLoad();
  return record;
}

function setLoadStep(step) {
  const record = pageState.jobLoading;
  if (!record || !record.active) return;
  record.step = step;
  if (record.showStep) redrawLoad();
}

function endJobLoad(error = "") {
  const record = pageState.jobLoading;
  if (record) {
    clearTimeout(record.detailTimer);
    record.detailTimer = null;
  }
  if (error && record) {
    record.active = false;
    record.cancelled = false;
    record.error = error;
    record.showStep = true;
    setDropMessage(`Couldn’t reopen ${record.name}`, error);
  }
  setPageState({ jobLoading: error && record ? record : null });
  redrawLoad();
}

// A load given up for a drop: the record goes, and the drop area no longer reads as reopening.
function abandonJobLoad() {
  cancelJobLoad();
  setPageState({ jobLoading: null });
  setDropMessage(DROP_TITLE_IDLE, DROP_SUBTITLE_IDLE);
  redrawLoad();
}

function reopenSizeText(record) {
  const clips = record && record.clipCount > 0 ? plural(record.clipCount, "clip", "clips") : "";
  const bytes = record && record.sourceBytes > 0 ? formatBytes(record.sourceBytes) : "";
  if (clips && bytes) return `${clips} · ${bytes}`;
  return clips || bytes || "saved size unavailable";
}

// Sends a reopen or relink command (`send` makes the call) against the limit; the command itself
// keeps running, and an answer after the limit is ignored.
async function raceReopenCommand(send) {
  await flushExports();
  let timer = null;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const record = pageState.jobLoading;
      const name = record ? record.name : "saved";
      reject(new Error(`The ${name} job (${reopenSizeText(record)}) did not finish loading within 120 seconds. ` +
        "Check the drive, then open another project or start fresh."));
    }, REOPEN_LIMIT_MS);
  });
  try {
    return await Promise.race([send(), limit]);
  } finally {
    clearTimeout(timer);
  }
}

function askJobSummary(path) {
  const record = pageState.jobLoading;
  if (!record || record.summaryRequested) return;
  record.summaryRequested = true;
  callCore("reopen_job_summary", { path }).then((summary) => {
    if (!isCurrentLoad(record) || !summary || typeof summary !== "object") return;
    record.clipCount = finiteNumber(summary.clipCount, 0);
    record.sourceBytes = finiteNumber(summary.sourceBytes, 0);
    if (record.showStep) {
      record.step = verifyingStep(record);
      redrawLoad();
    }
  }, () => { /* the caption goes without the job's size: the reopen itself tells of a failure */ });
}

// Job files that opening found damaged and set aside: one sentence each, a notice that stays
// until it is read (later toasts wait behind it).
function showDamagedFiles(answer) {
  if (!answer || !Array.isArray(answer.damagedFiles) || answer.damagedFiles.length === 0) return;
  showToast(answer.damagedFiles.map(String).join(" "), true, { proxyNotice: true });
}

function showPortabilityWarnings(report) {
  if (!report || typeof report !== "object") return;
  if (report.searchTruncated === true) {
    const notes = Array.isArray(report.searchNotes) ? report.searchNotes.map(String).join("; ") : "";
    showToast(`Automatic relink search stopped at its safety budget: ${notes}`, true);
  }
  if (Array.isArray(report.artifactWarnings) && report.artifactWarnings.length > 0) {
    showToast(report.artifactWarnings.map(String).join("; "), true);
  }
}

// The reopen flow: the reply of `reopen_session` (or the one in hand), relinked when sources
// moved and the user points at their new parent folder.
async function runReopenFlow(path, { reply, merge = false } = {}) {
  askJobSummary(path);
  setLoadStep("reading session");
  const answer = reply !== undefined ? reply : await raceReopenCommand(() => callCore("reopen_session", { path, merge }));
  const report = answer && answer.portablePaths;
  showDamagedFiles(answer);
  showPortabilityWarnings(report);
  if (!answer || answer.relinkRequired !== true || !report || report.enabled === false || !hasBridge) return answer;
  // The missing sources' recorded paths, named by their file names.
  const unresolved = Array.isArray(report.unresolvedSources) ? report.unresolvedSources.map((path) => baseName(String(path))) : [];
  const n = unresolved.length;
  const total = finiteNumber(report.totalSources, n);
  setLoadStep(`relinking ${plural(n, "clip", "clips")}`);
  setDropMessage(`${n} of ${total} sources not found`, `Choose the footage's new parent folder · ${namesWithMore(unresolved, 4)}`);
  const choice = await openPathDialog({
    title: `${n} ${n === 1 ? "source" : "sources"} missing — choose the footage's new parent folder`,
    directory: true, multiple: false,
  });
  const searchRoot = Array.isArray(choice) ? choice[0] : choice;
  if (!searchRoot) return answer;
  return raceReopenCommand(() => callCore("relink_session", {
    path: typeof answer.outputDir === "string" && answer.outputDir ? answer.outputDir : path, searchRoot, merge,
  }));
}

// At start-up: the last loaded job, or the output folder when none was stored.
async function reopenLastJob() {
  if (!hasBridge) return;
  const stored = readLoadedJob();
  const folder = stored === null ? pageSettings.outputDir : stored;
  if (!folder) return;
  const record = startJobLoad(baseName(folder));
  let reply;
  try {
    reply = await runReopenFlow(folder);
  } catch (error) {
    if (!isCurrentLoad(record)) return;
    const text = errorText(error);
    if (!GONE_PATTERN.test(text)) {
      endJobLoad(text);
      return;
    }
    endJobLoad();
    pageState.missingLastProject = { path: folder };
    writeLoadedJob(null);
    if (normalizePath(pageSettings.outputDir) === normalizePath(folder)) {
      pageSettings.outputDir = "";
      saveSettings();
    }
    setDropMessage(DROP_TITLE_IDLE, "Ready for a new project");
    redrawList();
    refreshRecentJobs();
    return;
  }
  if (!isCurrentLoad(record)) return;
  if (!reply) endJobLoad(NOT_A_PROJECT_AT_START);
  else applyOpenedSession(reply, { announce: false });
}

// Another project opens only while no batch runs and no load is under way; else a toast says so.
function refuseOpenWhileBusy() {
  if (pageState.phase === "idle" && !isJobLoading()) return false;
  showToast("Let the current batch finish before opening another project.");
  return true;
}

// File menu "Open project folder…", the recent popover's item and the failed load's button.
async function openProjectFolder() {
  closeHeaderPopovers();
  if (refuseOpenWhileBusy()) return;
  let choice;
  try {
    choice = await openPathDialog({ title: "Open a Velloran project folder", directory: true, multiple: false });
  } catch (error) {
    showToast(errorText(error), true);
    return;
  }
  const folder = Array.isArray(choice) ? choice[0] : choice;
  if (!folder) return;
  pageSettings.ramps = [];
  saveSettings();
  await openJobAt(folder, NOT_A_PROJECT_CHOSEN);
}

// Loads the job at a path chosen by the user; errors also show as toasts.
async function openJobAt(path, notAProject, reply, name = baseName(path)) {
  const record = startJobLoad(name);
  let answer;
  try {
    answer = await runReopenFlow(path, { reply });
  } catch (error) {
    if (pageState.jobLoading !== record) return;
    endJobLoad(errorText(error));
    showToast(errorText(error), true);
    return;
  }
  if (pageState.jobLoading !== record || record.cancelled) return;
  if (!answer) endJobLoad(notAProject);
  else applyOpenedSession(answer);
}

// A single path dropped while idle: a saved job opens; anything else goes on as footage.
async function reopenDroppedPath(request) {
  const path = request.paths[0];
  const record = startJobLoad(baseName(path));
  let reply;
  try {
    reply = await raceReopenCommand(() => callCore("reopen_session", { path }));
  } catch (error) {
    if (pageState.jobLoading !== record) return;
    endJobLoad(errorText(error));
    setDropMessage("Saved project not opened", "The recognised session failed its integrity or recovery checks");
    showToast(errorText(error), true);
    return;
  }
  if (pageState.jobLoading !== record || record.cancelled) return;
  if (reply) {
    await openJobAt(path, NOT_A_PROJECT_CHOSEN, reply);
    return;
  }
  abandonJobLoad();
  await requestBatch(request.paths, request.overrides, { ...request.options, reopenChecked: true });
}

// Merges the session that lives in an output folder into the loaded one; errors go to the caller.
async function mergeOutputSession(folder) {
  if (!folder) return;
  const sessionPath = joinPath(folder, "data/session.json");
  if (pageState.loadedSessionPath && normalizePath(sessionPath) === normalizePath(pageState.loadedSessionPath)) return;
  const reply = await runReopenFlow(folder, { merge: true });
  if (!reply) return;
  await applyOpenedSession(reply, { merge: true, announce: false });
  await saveSession();
}

async function saveRelinkedPaths() {
  const folder = pageState.outputDir;
  if (!folder) return;
  try {
    const reply = await callCore("save_relinked_paths", { path: folder });
    pageState.portabilityReport = reply;
    setPageState({ relinkedPathsOffer: false });
    // The report lists every file it rewrote.
    const n = reply && Array.isArray(reply.rewrittenFiles) ? reply.rewrittenFiles.length : 0;
    showToast(`Saved relinked paths into this job (${n} artifacts).`);
  } catch (error) {
    showToast(errorText(error), true);
  }
}

document.getElementById("save-relinked-paths")?.addEventListener("click", saveRelinkedPaths);

// What other page parts call: with no reply, Open project folder; with a reply in hand from a
// single dropped path, the rest of the flow; with `merge`, the merge of an output folder.
function openSession(reply, path, options = {}) {
  if (!reply) return openProjectFolder();
  if (options.merge) return applyOpenedSession(reply, { merge: true, announce: false });
  return openJobAt(path, NOT_A_PROJECT_CHOSEN, reply);
}
