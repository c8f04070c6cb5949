// Where a batch stands: progress bar and count, the remaining-time estimate, the five tiles, the
// engine display with its change history, the phase-dependent controls and their buttons.
const DURATION_MODES = ["auto", "duration", "elapsed", "finish", "avg"];

pageState.lastEta = null;
pageState.lastElapsed = 0;
pageState.footageSeconds = 0;
pageState.maxEnginesSeen = 0;
// The batch's run clock: milliseconds spent paused since `batchStartedAt`, the time the current
// pause began (0 while not paused), and the run time at which the remaining units were last
// counted (a file completed or was skipped).
pageState.pausedMs = 0;
pageState.pausedSince = 0;
pageState.unitsCountedAtMs = 0;
// How the last batch of this job ended ("complete" or "stopped"), for the run summary while
// idle; empty while a batch runs and for a fresh job.
pageState.runOutcome = "";
const RUN_OUTCOME_TEXT = { complete: "Complete", stopped: "Stopped" };

function byId(id) {
  return document.getElementById(id);
}

function isActivePhase() {
  return pageState.phase === "running" || pageState.phase === "paused" || pageState.phase === "stopping";
}

// ---- engine display ----

function storedEngineChoice() {
  return pageSettings.workers === "auto" ? "auto" : Math.max(1, Number(pageSettings.workers) || 1);
}

function capacityMax() {
  return engineCapacity ? engineCapacity.maxCeiling : 1;
}

function shownEngineMode() {
  if (pageState.phase === "idle") return pageSettings.workers === "auto" ? "auto" : "manual";
  return pageState.engineMode === "manual" ? "manual" : "auto";
}

function engineDisplayParts() {
  const mode = shownEngineMode();
  const choice = storedEngineChoice();
  const target = Math.max(1, Number(pageState.engineTarget) || (choice === "auto" ? 0 : choice));
  const ceiling = mode === "auto" ? Math.max(1, Number(pageState.engineCeiling) || target) : undefined;
  // engineCountLabel reads any mode other than "auto" as a manual count.
  return [mode === "auto" ? "auto" : target, Math.max(0, Number(pageState.engineCount) || 0), target, ceiling];
}

function updateEngineDisplay() {
  const parts = engineDisplayParts();
  setText(byId("engine-line"), engineCountLabel(...parts));
  setText(byId("stat-engines"), engineCountShort(...parts));
  setText(byId("stat-engines-mode"), engineModeLabel(parts[0], parts[2]));
  const history = byId("engine-history");
  if (history && !historyShown(history, pageState.engineHistory)) {
    history.replaceChildren(...pageState.engineHistory.map((text) => {
      const item = document.createElement("li");
      item.textContent = text;
      return item;
    }));
  }
}

// Whether the history list already shows these lines.
function historyShown(list, lines) {
  const items = list.children;
  if (items.length !== lines.length) return false;
  for (let i = 0; i < lines.length; i += 1) if (items[i].textContent !== lines[i]) return false;
  return true;
}

function resetEnginesToStoredChoice() {
  pageState.engineCount = 0;
  pageState.engineMode = pageSettings.workers === "auto" ? "auto" : "manual";
  const choice = storedEngineChoice();
  const ceiling = engineCapacity ? ceilingFor(pageSettings.workerCeiling, engineCapacity) : 1;
  pageState.engineCeiling = ceiling;
  pageState.engineTarget = choice === "auto" ? Math.max(1, ceiling) : choice;
  updateEngineDisplay();
}

function clampEngines(value, low) {
  return Math.min(Math.max(low, Math.round(value)), capacityMax());
}

function handleEngineCount(payload) {
  const data = payload || {};
  const max = capacityMax();
  if (Number.isFinite(data.running)) pageState.engineCount = clampEngines(data.running, 0);
  if (Number.isFinite(data.target)) pageState.engineTarget = clampEngines(data.target, 1);
  if (Number.isFinite(data.ceiling)) pageState.engineCeiling = clampEngines(data.ceiling, 1);
  pageState.engineMode = data.mode === "manual" ? "manual" : "auto";
  if (pageState.engineCount > max) pageState.engineCount = max;
  const observer = pageState.batchObserver;
  if (observer && observer.reanalyzeAll) {
    observer.maxEngines = Math.max(observer.maxEngines, pageState.engineCount);
  }
  if (data.initial) pageState.engineHistory = [];
  if (typeof data.history === "string" && data.history) pageState.engineHistory.push(data.history);
  updateEngineDisplay();
  const target = pageState.engineTarget;
  if (data.alert && data.message) {
    showToast(String(data.message), true, {
      label: `Pin engines at ${target}`,
      onClick: () => {
        callCore("pin_batch_engines", { count: target }).catch((error) => showToast(errorText(error), true));
      },
    });
  } else if (data.recovered) {
    showToast("Engines back to 4.");
  } else if (data.pinned) {
    showToast(`Engines pinned at ${target} for this batch.`);
  }
}

// ---- estimate and progress ----

function runningEngineCount() {
  if (pageState.engineCount > 0) return pageState.engineCount;
  if (pageState.engineTarget > 0) return pageState.engineTarget;
  const choice = storedEngineChoice();
  return choice === "auto" ? Math.max(1, Number(pageState.engineCeiling) || 1) : choice;
}

// The batch's cost units by file and those still to run, counted once per batch and settings;
// a file's completion takes its units off.
const unitsTally = { files: null, fileCount: -1, completed: null, completedCount: -1, stabilize: null, ramps: -1,
  firstCost: new Map(), costs: new Map(), remaining: 0 };

function unitsTallyHolds(stabilize, ramps) {
  return unitsTally.files === pageState.batchFiles && unitsTally.fileCount === pageState.batchFiles.length &&
    unitsTally.completed === pageState.completedFiles && unitsTally.completedCount === pageState.completedFiles.size &&
    unitsTally.stabilize === stabilize && unitsTally.ramps === ramps;
}

function currentUnitsTally() {
  const stabilize = stabilizationActive();
  const ramps = rampsRequested() ? pageSettings.ramps.length : 0;
  if (unitsTallyHolds(stabilize, ramps)) return unitsTally;
  const firstCost = new Map();
  const costs = new Map();
  let remaining = 0;
  for (const file of pageState.batchFiles) {
    if (!file) continue;
    const cost = fileCost(file.bytes, stabilize, ramps);
    if (!firstCost.has(file.file)) firstCost.set(file.file, cost);
    costs.set(file.file, (costs.get(file.file) || 0) + cost);
    if (!pageState.completedFiles.has(file.file)) remaining += cost;
  }
  return Object.assign(unitsTally, { files: pageState.batchFiles, fileCount: pageState.batchFiles.length,
    completed: pageState.completedFiles, completedCount: pageState.completedFiles.size, stabilize, ramps,
    firstCost, costs, remaining });
}

function remainingUnits() {
  return currentUnitsTally().remaining;
}

// The cost units of a file of the batch (its first entry), or null for a file not in it.
function batchFileCost(file) {
  const cost = currentUnitsTally().firstCost.get(file);
  return cost === undefined ? null : cost;
}

// A file's run is over (done or skipped) or, with `completed` false, waits again.
function markFileCompleted(file, completed = true) {
  const set = pageState.completedFiles;
  if (set.has(file) === completed) return;
  pageState.unitsCountedAtMs = batchRunMs();
  const stabilize = stabilizationActive();
  const ramps = rampsRequested() ? pageSettings.ramps.length : 0;
  const holds = unitsTallyHolds(stabilize, ramps);
  if (completed) set.add(file);
  else set.delete(file);
  if (!holds) return;
  const cost = unitsTally.costs.get(file) || 0;
  unitsTally.remaining += completed ? -cost : cost;
  unitsTally.completedCount = set.size;
}

function progressTotals() {
  const total = pageState.total || pageState.rows.size;
  let done = pageState.completed;
  if (!pageState.total) {
    done = 0;
    for (const row of pageState.rows.values()) {
      if (row.status === "done" || row.status === "error" || row.status === "skipped") done += 1;
    }
  }
  return { total, done };
}

function elapsedSeconds() {
  if (pageState.phase === "running" || pageState.phase === "paused") {
    return Math.max(0, (Date.now() - pageState.batchStartedAt) / 1000);
  }
  return pageState.lastElapsed || 0;
}

// The batch's clock starts again (a new start, the ramps phase after trims-ready).
function restartBatchClock() {
  const now = Date.now();
  pageState.batchStartedAt = now;
  pageState.pausedMs = 0;
  pageState.pausedSince = pageState.phase === "paused" ? now : 0;
  pageState.unitsCountedAtMs = 0;
}

// Milliseconds the batch has worked since its clock started: time spent paused does not count.
function batchRunMs() {
  const now = Date.now();
  const paused = pageState.pausedMs + (pageState.pausedSince ? now - pageState.pausedSince : 0);
  return Math.max(0, now - pageState.batchStartedAt - paused);
}

// Whole seconds the batch has worked since the remaining units were last counted: the estimate
// counts down once a second between completions.
function secondsSinceUnitsCounted() {
  return Math.floor(Math.max(0, batchRunMs() - pageState.unitsCountedAtMs) / 1000);
}

// A pause stops the run clock; the resume starts it again.
function notePausePhase(before, next) {
  const now = Date.now();
  if (next === "paused" && before !== "paused") pageState.pausedSince = now;
  if (next !== "paused" && pageState.pausedSince) {
    pageState.pausedMs += now - pageState.pausedSince;
    pageState.pausedSince = 0;
  }
}

// ---- figures of the rows, kept by clip ----

// Per clip: its first row's length, whether one of its rows is rendered and how many previews
// its rows wait for. A batch event counts its own clips again; any other caller counts all
// rows, and so does the next animation frame after an event, which redraws the figures only
// when something else changed them meanwhile.
const rowTally = { rows: null, files: new Map(), footage: 0, rendered: 0, previews: 0, checkFrame: 0 };

function addClipFigures(figures, sign) {
  rowTally.footage += sign * figures.duration;
  rowTally.rendered += sign * (figures.rendered ? 1 : 0);
  rowTally.previews += sign * figures.previews;
}

function clipFigures(rows) {
  let rendered = false;
  let previews = 0;
  for (const row of rows) {
    if (row.status === "done") rendered = true;
    previews += row.previewPending ? row.previewPending.size : 0;
  }
  return { duration: Number(rows[0].duration) || 0, rendered, previews };
}

function countAllRows() {
  const byFile = new Map();
  for (const row of pageState.rows.values()) {
    const rows = byFile.get(row.file);
    if (rows) rows.push(row);
    else byFile.set(row.file, [row]);
  }
  Object.assign(rowTally, { rows: pageState.rows, files: new Map(), footage: 0, rendered: 0, previews: 0 });
  for (const [file, rows] of byFile) {
    const figures = clipFigures(rows);
    rowTally.files.set(file, figures);
    addClipFigures(figures, 1);
  }
}

function countClips(files) {
  if (files.length === 0 || rowTally.rows !== pageState.rows) {
    countAllRows();
    return;
  }
  for (const file of new Set(files)) {
    const before = rowTally.files.get(file);
    if (before) addClipFigures(before, -1);
    const rows = rowsOfFile(file);
    if (rows.length === 0) {
      rowTally.files.delete(file);
      continue;
    }
    const figures = clipFigures(rows);
    rowTally.files.set(file, figures);
    addClipFigures(figures, 1);
  }
  if (rowTally.files.size === 0) Object.assign(rowTally, { footage: 0, rendered: 0, previews: 0 });
  scheduleTallyCheck();
}

// The figures of every row counted afresh through the rows' index, without keeping them.
function freshFigures() {
  let footage = 0;
  let rendered = 0;
  let previews = 0;
  const byFile = rowIndexOf(pageState.rows).byFile;
  for (const rows of byFile.values()) {
    let first = true;
    let done = false;
    for (const row of rows) {
      if (first) footage += Number(row.duration) || 0;
      first = false;
      if (row.status === "done") done = true;
      previews += row.previewPending ? row.previewPending.size : 0;
    }
    if (done) rendered += 1;
  }
  return [byFile.size, footage, rendered, previews];
}

function scheduleTallyCheck() {
  if (rowTally.checkFrame) return;
  rowTally.checkFrame = requestAnimationFrame(() => {
    rowTally.checkFrame = 0;
    const kept = [rowTally.files.size, rowTally.footage, rowTally.rendered, rowTally.previews, unitsTally.remaining];
    const fresh = [...freshFigures(), remainingUnits()];
    if (rowTally.rows === pageState.rows && fresh.every((value, i) => Math.abs(value - kept[i]) < 1e-6)) return;
    renderStats();
    refreshProgress();
  });
}

function previewsQueued() {
  return rowTally.previews;
}

// `files`: the clips whose rows changed since the last count; none, count every row.
function refreshProgress(...files) {
  countClips(files);
  const { total, done } = progressTotals();
  const width = `${total > 0 ? Math.min(100, (done / total) * 100) : 0}%`;
  if (els.progressFill && els.progressFill.style.width !== width) els.progressFill.style.width = width;
  if (els.progressCount) {
    setText(els.progressCount, progressCountText({
      trimsReady: pageState.trimsReady === true,
      idle: pageState.phase === "idle",
      trimsFirst: pageSettings.trimsFirst !== false,
      rampsRequested: rampsRequested(),
      done,
      total,
      previewsQueued: previewsQueued(),
    }));
  }
  // A Stop pressed while the start is in flight keeps its "Stopping…" until the reply. While
  // paused the run clock stands, and so does the estimate.
  if ((pageState.phase === "running" || pageState.phase === "paused") && !pageState.stopWhilePreparing) {
    const seconds = remainingSeconds({
      average: pageState.emaSecondsPerUnit,
      units: remainingUnits(),
      engines: runningEngineCount(),
      elapsed: batchRunMs() / 1000,
      done,
      total,
      sinceCount: secondsSinceUnitsCounted(),
    });
    pageState.lastEta = done > 0 ? seconds : null;
    setText(els.renderSummary, done > 0 ? `~${formatDuration(seconds)} left` : "Estimating…");
  } else if (pageState.phase === "idle") {
    setText(els.renderSummary, RUN_OUTCOME_TEXT[pageState.runOutcome] || "Ready");
  }
  renderDurationTile();
}

// ---- tiles ----

function finishClock(seconds) {
  const at = new Date(Date.now() + seconds * 1000);
  return `${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
}

function renderDurationTile() {
  const value = els.statDuration;
  const label = els.durationLabel;
  if (!value || !label) return;
  const mode = DURATION_MODES[Number(pageSettings.durationStat) || 0] || "auto";
  const running = pageState.phase === "running" || pageState.phase === "paused";
  const eta = pageState.lastEta;
  const hasEta = eta !== null && eta !== undefined;
  const show = (top, bottom) => {
    setText(value, top);
    setText(label, bottom);
  };
  const footage = () => show(formatDuration(pageState.footageSeconds), "Footage Duration");
  if (mode === "auto" && running) {
    if (hasEta) show(finishClock(eta), formatRemaining(eta));
    else show("…", "Est. Finish");
  } else if (mode === "elapsed") {
    const ran = running || pageState.lastElapsed > 0;
    show(ran ? formatDuration(elapsedSeconds()) : "—", "Elapsed");
  } else if (mode === "finish") {
    if (running && hasEta) show(finishClock(eta), formatRemaining(eta));
    else show("—", "Est. Finish");
  } else if (mode === "avg") {
    show(pageState.completed > 0 ? formatDuration(elapsedSeconds() / pageState.completed) : "—", "Avg per Clip");
  } else {
    footage();
  }
}

// `files`: the clips whose rows changed since the last count; none, count every row.
function renderStats(...files) {
  countClips(files);
  const distinct = rowTally.files.size;
  const summary = pageState.summary || {};
  const clips = isActivePhase() ? Math.max(Number(summary.fileCount) || 0, distinct) : distinct;
  setText(els.statClips, String(clips));
  setText(els.statRendered, String(rowTally.rendered));
  const fromRows = rowTally.footage;
  pageState.footageSeconds = fromRows > 0 ? fromRows : Number(summary.totalDuration) || 0;
  setText(els.statOutput, formatBytes(summary.estimatedOutputBytes || 0));
  updateEngineDisplay();
  renderDurationTile();
}

function cycleDurationTile() {
  pageSettings.durationStat = ((Number(pageSettings.durationStat) || 0) + 1) % DURATION_MODES.length;
  saveSettings();
  renderDurationTile();
}

// ---- phase and buttons ----

// What the page's state allows now. Every control's enabled state is read from here, so the
// top bar, the list's buttons and the player agree on every road.
function controlLocks() {
  const phase = pageState.phase;
  const active = phase !== "idle";
  const loading = isJobLoading();
  const reanalyzeAll = pageState.reanalyzeAllRunning === true;
  // Ramp work waits in a paused batch: ramps asked, being made or staged.
  const rampWork = phase === "paused" && rampWorkWaiting();
  return {
    active,
    rampWork,
    settings: phase === "running" || loading || reanalyzeAll,
    clear: active || loading || reanalyzeAll || pageState.clearingWorkingList === true,
    ramps: phase === "running" || rampWork || reanalyzeAll,
    project: active || loading,
    reanalyze: active || loading || reanalyzeAll,
  };
}

// Derives the enabled and shown state of the batch's controls, the top bar, Clear all, the
// ramps switch, Re-analyse, the project controls, Turbo, the panel's recover buttons and the
// player's editing controls from the page's state. setPageState runs it after every change of a
// field it reads. (A dialog's or popover's own state is drawn by its own draw… function.)
function refreshControls() {
  const phase = pageState.phase;
  const locks = controlLocks();
  const pause = els.pauseButton;
  const stop = els.stopButton;
  for (const button of [pause, stop]) {
    if (!button) continue;
    button.classList.add("processing-control");
    button.classList.toggle("hidden", !locks.active);
  }
  if (pause) {
    pause.disabled = !(phase === "running" || phase === "paused");
    const glyph = document.createElement("span");
    glyph.className = "glyph";
    glyph.textContent = phase === "paused" ? "▶" : "Ⅱ";
    pause.replaceChildren(glyph, document.createTextNode(phase === "paused" ? " Resume" : " Pause"));
  }
  if (stop) stop.disabled = !locks.active;
  for (const element of document.querySelectorAll(".preset-row button, .output-row button, .output-row select, .xml-choices button, .custom-preset-controls input")) {
    // The ramps switch, the recent menu and the stabilise control are drawn below, each by its own rule.
    if (element.closest(".ramps-switch, .recent-jobs-menu, #stabilize-segments")) continue;
    element.disabled = locks.settings;
  }
  drawStabilizeControl();
  const clear = byId("clear-button");
  if (clear) clear.disabled = locks.clear;
  const ramps = document.querySelector(".ramps-switch > button");
  if (ramps) ramps.disabled = locks.ramps;
  for (const id of ["drop-project-settings", "output-menu-button"]) {
    const element = byId(id);
    if (element) element.disabled = locks.project;
  }
  drawProjectLocks();
  if (els.revealOutput) els.revealOutput.disabled = !(pageState.outputDir || pageSettings.outputDir);
  if (els.saveRelinkedPaths) els.saveRelinkedPaths.classList.toggle("hidden", !(pageState.relinkedPathsOffer && pageState.outputDir));
  refreshOutputDisplay();
  drawReanalyzeAllButton();
  drawInOutAvailability();
  if (els.dropGears) els.dropGears.classList.toggle("pulsing", phase === "running");
  renderSaveState();
  drawTurboButton();
  drawRecoverPanelButtons();
}

function setPhase(phase) {
  const next = ["running", "paused", "stopping"].includes(phase) ? phase : "idle";
  const before = pageState.phase;
  // A running batch stops background prefetching, and its progress line with it.
  if (next === "running") endPrefetchLine();
  notePausePhase(before, next);
  if (next !== "idle") pageState.runOutcome = "";
  setPageState({ phase: next });
  if (next !== "idle" && els.renderSummary && !pageState.preparingBatch && pageState.completed === 0) {
    els.renderSummary.textContent = "Estimating…";
  }
  // The drop area says when the batch waits for Resume, and what it runs again once resumed.
  if (next === "paused" && before !== "paused") showRunningDropMessage();
  if (next === "running" && before === "paused") showRunningDropMessage();
  renderStats();
}

// A pause is not recorded in the diagnostics record: its actions have no pause among them.
async function onPauseClick() {
  try {
    await callCore(pageState.phase === "paused" ? "resume_batch" : "pause_batch");
  } catch (error) {
    showToast(errorText(error), true);
  }
}

async function onStopClick() {
  if (pageState.preparingBatch) {
    pageState.stopWhilePreparing = true;
    if (els.renderSummary) els.renderSummary.textContent = "Stopping…";
  }
  await callCore("record_ladybug_action", { action: "BATCH_STOPPED" }).catch(() => { /* a diagnostics record only */ });
  try {
    await callCore("stop_batch");
  } catch (error) {
    if (!pageState.stopWhilePreparing) showToast(errorText(error), true);
  }
}

// Clear all: the core forgets the working list and the page is reset for no job. Start fresh
// after a failed reopen runs it too.
async function clearWorkingList() {
  if (controlLocks().clear) return;
  setPageState({ clearingWorkingList: true });
  try {
    await flushExports();
    await callCore("clear_working_list", {});
    resetPageForJob("");
  } catch (error) {
    showToast(errorText(error), true);
  } finally {
    setPageState({ clearingWorkingList: false });
  }
}

function onRevealClick() {
  // The timeline XML is being written while exports-state says so; Reveal waits for it.
  if (pageState.exportsState === "writing") {
    showToast("The XML files are being saved — reveal it in a moment.");
    return;
  }
  const path = pageState.outputDir || pageSettings.outputDir;
  if (!path) return;
  callCore("reveal_path", { path }).catch((error) => showToast(errorText(error), true));
}

els.pauseButton?.addEventListener("click", onPauseClick);
els.stopButton?.addEventListener("click", onStopClick);
byId("clear-button")?.addEventListener("click", () => clearWorkingList());
els.revealOutput?.addEventListener("click", onRevealClick);
byId("duration-stat")?.addEventListener("click", cycleDurationTile);
