// Saving the loaded job: silent automatic saves with one announcement per run of failures and
// a retry of transient ones, the save-state mark of the header and the XML files mark beside
// the project name.
const SAVE_RETRY_MS = 15000;
const saveRoutine = { failed: false, retryTimer: null };

function rowSeq(row) {
  return Number.isFinite(row && row.seq) ? row.seq : 0;
}

function sessionRowKey(row) {
  return momentKey(row.file, row.moment);
}

// The rows a save stores, in order: pending rows only with the flag they had before the run
// that made them pending, one row per file and moment (the highest seq; the later on a tie).
function rowsToSave() {
  const ordered = [...pageState.rows.values()]
    .filter((row) => row && typeof row === "object")
    .sort((a, b) => rowSeq(a) - rowSeq(b) || compareMomentLabels(a.moment, b.moment));
  const kept = new Map();
  for (const row of ordered) {
    let flag = row.flag;
    if (flag === "pending") {
      if (!row.flagBeforeRun || row.flagBeforeRun === "pending") continue;
      flag = row.flagBeforeRun;
    }
    const key = sessionRowKey(row);
    const earlier = kept.get(key);
    if (earlier && rowSeq(earlier.row) > rowSeq(row)) continue;
    kept.delete(key);
    kept.set(key, { row, flag });
  }
  return [...kept.values()].sort((a, b) => rowSeq(a.row) - rowSeq(b.row) || compareMomentLabels(a.row.moment, b.row.moment));
}

const OPTIONAL_ROW_KEYS = ["autoChoice", "durationSeconds", "fingerprint", "fullFingerprintSha256", "momentMin",
  "originalFlag", "rampPace", "sizeBytes", "sourceRelative"];

// A page row in the session file's form.
function sessionRowOf(row, flag) {
  const out = {
    analysisWidth: row.analysisWidth === 1280 ? 1280 : 1920,
    clip: String(row.clip ?? ""),
    confident: row.confident === true,
    dest: row.dest ?? (row.outputPath || null),
    file: String(row.file ?? ""),
    flag,
    height: Number.isFinite(row.height) ? row.height : null,
    inS: Number.isFinite(row.inS) ? row.inS : null,
    keepSrc: Number.isFinite(row.keepSrc) ? row.keepSrc : null,
    moment: String(row.moment ?? ""),
    originalInS: Number.isFinite(row.originalInS) ? row.originalInS : null,
    originalOutS: Number.isFinite(row.originalOutS) ? row.originalOutS : null,
    originalSource: String(row.originalSource || row.file || ""),
    outDur: Number.isFinite(row.outDur) ? row.outDur : null,
    outS: Number.isFinite(row.outS) ? row.outS : null,
    rampPaths: row.rampPaths && typeof row.rampPaths === "object" ? row.rampPaths : {},
    ramps: Array.isArray(row.ramps) ? row.ramps : [],
    relativeDir: String(row.relativeDir ?? ""),
    reversed: row.reversed === true,
    score: Number.isFinite(row.score) ? row.score : null,
    seq: rowSeq(row),
    srcDuration: Number.isFinite(row.duration) && row.duration > 0 ? row.duration : null,
    srcFps: Number.isFinite(row.srcFps) ? row.srcFps : null,
    stabilized: row.stabilized === true,
    width: Number.isFinite(row.width) ? row.width : null,
    xmlImported: row.xmlImported === true,
  };
  if (row.drone === true) out.drone = true;
  if (row.userWindow === true) out.userWindow = true;
  if (row.extra === true) out.extra = true;
  if (typeof row.primary === "boolean") out.primary = row.primary;
  for (const key of OPTIONAL_ROW_KEYS) {
    if (row[key] !== undefined && row[key] !== null) out[key] = row[key];
  }
  if (out.momentMin !== undefined && !Number.isFinite(out.momentMin)) delete out.momentMin;
  return out;
}

function proxyNeedsList() {
  const needs = pageState.proxyNeeds;
  if (needs instanceof Map) return [...needs.values()];
  if (Array.isArray(needs)) return needs;
  return needs && typeof needs === "object" ? Object.values(needs) : [];
}

// The chosen timeline rate as the session records it.
function currentTimelineRecord() {
  return {
    conformFps: conformRateText(pageSettings.conformFps),
    mediaRate: pageSettings.mediaRate === "original" ? "original" : "conform",
  };
}

function buildSessionSnapshot(sessionOnly) {
  const saved = rowsToSave();
  const keys = new Set(saved.map(({ row }) => sessionRowKey(row)));
  const files = new Set(saved.map(({ row }) => row.file));
  const clipModes = pageState.clipModes instanceof Map ? [...pageState.clipModes.entries()] : [];
  const versionBadge = document.getElementById("app-version");
  const snapshot = {
    appVersion: versionBadge ? versionBadge.textContent.replace(/^v/, "") : "",
    approvedKeys: [...pageState.approvedKeys].filter((key) => keys.has(key)),
    autoPresets: autoPresetsInUse().map((preset) => preset.key),
    clipModes: clipModes.filter(([file]) => files.has(file)),
    editedKeys: [...pageState.edited].filter((key) => keys.has(key)),
    needsProxies: proxyNeedsList(),
    projectName: pageState.projectName,
    rampsFolder: pageState.rampsFolder || "",
    rows: saved.map(({ row, flag }) => sessionRowOf(row, flag)),
    savedAt: new Date().toISOString(),
    shotKind: pageSettings.shotKind === "single" ? "single" : "multi",
    xmlLayout: pageSettings.xmlLayout === "fullClips" ? "fullClips" : "selects",
    xmlTimelines: ["master", "folders", "both"].includes(pageSettings.xmlTimelines) ? pageSettings.xmlTimelines : "both",
  };
  // The rate the top bar shows is the job's timeline rate, once the user has it (a reopened job
  // that never recorded one waits for the user's answer).
  if (!pageState.timelineUnconfirmed) snapshot.timeline = currentTimelineRecord();
  if (sessionOnly) snapshot.sessionOnly = true;
  return snapshot;
}

// The next save number: at least the clock in ms × 1000, always above the last one.
function nextSaveSeq() {
  const last = Number.isFinite(pageState.saveSeq) ? pageState.saveSeq : 0;
  pageState.saveSeq = Math.max(Date.now() * 1000, last + 1);
  return pageState.saveSeq;
}

function isPermanentSaveFailure(message) {
  const text = String(message).toLowerCase();
  return text.includes("not part of the current") || text.includes("no longer exists");
}

async function saveSession(options = {}) {
  const outputDir = pageState.outputDir;
  if (!outputDir) return;
  if (pageState.rows.size === 0 && proxyNeedsList().length === 0) return;
  const snapshot = buildSessionSnapshot(options.sessionOnly === true);
  const saveSeq = nextSaveSeq();
  try {
    await callCore("save_session", { outputDir, saveSeq, snapshot });
    saveRoutine.failed = false;
  } catch (error) {
    if (pageState.outputDir !== outputDir) return;
    const message = errorText(error);
    const permanent = isPermanentSaveFailure(message);
    if (!saveRoutine.failed) {
      showToast(permanent
        ? `Couldn't save this job: ${message} Reopen the job (File → Open Recent) to relink its footage.`
        : `Couldn't save this job: ${message} Retrying shortly.`, true);
    }
    saveRoutine.failed = true;
    clearTimeout(saveRoutine.retryTimer);
    saveRoutine.retryTimer = null;
    if (permanent) return;
    saveRoutine.retryTimer = setTimeout(() => {
      saveRoutine.retryTimer = null;
      if (pageState.outputDir === outputDir) saveSession();
    }, SAVE_RETRY_MS);
  }
}

// The header mark: "Auto-save: On" while a batch runs, "Paused" while paused, else "Ready".
function renderSaveState() {
  const phase = pageState.phase;
  setText(els.saveState, phase === "running" ? "● Auto-save: On" : phase === "paused" ? "● Paused" : "● Ready");
}

function leftOutToastText(entries) {
  const n = entries.length;
  const shown = entries.slice(0, 3).join(", ");
  const names = n > 3 ? `${shown} and ${n - 3} more` : shown;
  return n === 1
    ? `1 moment could not be written to the XML files: ${names}. It stays in the list. The reason is in exports.log, in the project's data folder.`
    : `${n} moments could not be written to the XML files: ${names}. They stay in the list. The reason is in exports.log, in the project's data folder.`;
}

// Waits until the XML files are written, before work that moves, replaces or clears the job. A
// wait that fails is ignored: the work goes ahead either way, and exports-state tells of a write
// that failed.
function flushExports() {
  return callCore("flush_exports", {}).catch(() => { /* told by exports-state */ });
}

// An exports-state event: the XML files are being written, failed, or saved (with the moments
// left out of them); the mark beside the project name follows, and a failure is told once.
function handleExportsState(payload) {
  const data = payload || {};
  const state = data.state;
  pageState.exportsState = state;
  pageState.exportsQuitting = data.quitting === true;
  pageState.exportsMessage = data.message === undefined || data.message === null ? "unknown error" : String(data.message);
  pageState.exportsLeftOut = state === "saved" && Array.isArray(data.leftOut) ? data.leftOut.map(String) : [];
  if (!document.getElementById("exports-mark")) return;
  drawExportsMark();
  if (state === "failed") {
    showToast(`The XML files were not updated: ${pageState.exportsMessage}. They still hold the previous picks.`, true, {
      label: "Retry",
      onClick: () => {
        callCore("retry_exports", {}).catch((error) => showToast(errorText(error), true));
      },
    });
    return;
  }
  const leftOut = pageState.exportsLeftOut;
  if (leftOut.length > 0) {
    const key = leftOut.join("\n");
    if (key !== pageState.exportsLeftOutKey) showToast(leftOutToastText(leftOut), true);
    pageState.exportsLeftOutKey = key;
    return;
  }
  if (state === "saved") pageState.exportsLeftOutKey = "";
}

// The XML files mark: writing, failed, or the moments the saved files left out; hidden else.
function drawExportsMark() {
  const mark = document.getElementById("exports-mark");
  if (!mark) return;
  const state = pageState.exportsState;
  const leftOut = pageState.exportsLeftOut || [];
  const failed = state === "failed" || leftOut.length > 0;
  mark.classList.toggle("hidden", state !== "writing" && !failed);
  mark.classList.toggle("failed", failed);
  if (state === "writing") {
    mark.textContent = pageState.exportsQuitting ? "Saving XML files before quitting…" : "Saving XML files…";
    mark.removeAttribute("title");
  } else if (state === "failed") {
    mark.textContent = "XML files not updated";
    mark.title = pageState.exportsMessage;
  } else if (leftOut.length > 0) {
    mark.textContent = `${leftOut.length} ${leftOut.length === 1 ? "moment" : "moments"} not in the XML`;
    mark.title = leftOut.join("\n");
  } else {
    mark.textContent = "";
    mark.removeAttribute("title");
  }
}
