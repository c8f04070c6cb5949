// Applying a reopened (or merged) job to the page: rows and marks, clip modes, job-level
// choices, the job's folders and name, the timeline-rate question, then the sweep of rows that
// belong to another project.
const KNOWN_SHOT_KINDS = ["single", "multi"];

function currentTimelineTag() {
  return currentAnalysisMode().timeline;
}

function restoredClipModes(pairs) {
  const modes = new Map();
  for (const pair of Array.isArray(pairs) ? pairs : []) {
    if (!Array.isArray(pair) || typeof pair[0] !== "string") continue;
    const mode = pair[1] && typeof pair[1] === "object" ? { ...pair[1] } : {};
    if (!mode.timeline) mode.timeline = currentTimelineTag();
    if (mode.moments !== undefined && mode.moments !== "all") mode.moments = "single";
    modes.set(pair[0], mode);
  }
  return modes;
}

function applyJobChoices(reply, modes) {
  if (Array.isArray(reply.autoPresets)) {
    const known = AUTO_PRESETS.map((preset) => preset.key).filter((key) => reply.autoPresets.includes(key));
    pageSettings.autoPresets = known.length > 0 ? known : AUTO_PRESETS.map((preset) => preset.key);
    saveSettings();
  }
  if (KNOWN_SHOT_KINDS.includes(reply.shotKind)) {
    pageSettings.shotKind = reply.shotKind;
    saveSettings();
  } else if ([...modes.values()].some((mode) => mode.preset === "auto" && !mode.shotKind)) {
    pageSettings.shotKind = "single";
    saveSettings();
  }
  applyTopBarSettings();
}

function timelineRateLabel() {
  return pageSettings.mediaRate === "original" ? "Original" : `→${outputRate().label}p`;
}

function applyTimelineRecord(timeline) {
  if (!timeline || typeof timeline !== "object") return null;
  if (timeline.unrecorded === true) {
    pageState.timelineUnconfirmed = true;
    const rate = timelineRateLabel();
    return () => showToast(`This project was saved without its timeline rate. Is it ${rate}? Use that, or change the rate or Conform/Original.`,
      false, {
        label: `Use ${rate}`,
        onClick: () => {
          pageState.timelineUnconfirmed = false;
          if (pageState.phase === "idle") saveSession();
        },
      });
  }
  pageState.timelineUnconfirmed = false;
  if (timeline.mediaRate === "original" || timeline.mediaRate === "conform") pageSettings.mediaRate = timeline.mediaRate;
  if (typeof timeline.conformFps === "string" || typeof timeline.conformFps === "number") {
    pageSettings.conformFps = Number(outputRate(timeline.conformFps).label);
  }
  saveSettings();
  applyTopBarSettings();
  redrawList();
  return null;
}

// Whether an open reply's portability report leaves relinked paths to save into the job.
function offersRelinkedSave(report) {
  return Boolean(report) && Number(report.resolvedSources) > 0 && (report.cloudJob === true || report.cacheUpdated === true);
}

function clearForOpenedJob() {
  resetJobView();
  pageState.rowSeq = 0;
  pageState.proxyNeeds = new Map();
  pageState.originalsStore = null;
  pageState.seqOverrides = new Map();
  pageState.clipModes = new Map();
}

// The drop area's reopened line, with the clips that could not be relinked.
function reopenedSubtitle(count, notRelinked) {
  const name = pageState.projectName || baseName(pageState.outputDir);
  const base = `${plural(count, "moment", "moments")} · ${name}`;
  if (notRelinked.length === 0) return base;
  return `${base} · ${notRelinked.length} could not be relinked (${namesWithMore(notRelinked, 3)})`;
}

function applyOpenedSession(reply, options = {}) {
  const merge = options.merge === true;
  const announce = options.announce !== false;
  if (!reply || typeof reply !== "object") return;
  if (!merge) clearForOpenedJob();
  const modes = restoredClipModes(reply.clipModes);
  if (merge) for (const [file, mode] of modes) pageState.clipModes.set(file, mode);
  else pageState.clipModes = modes;
  if (!merge) applyJobChoices(reply, modes);
  const rows = Array.isArray(reply.rows) ? reply.rows : [];
  // The rate question is asked after the reopen announcement, which would otherwise replace it.
  let rateQuestion = null;
  if (!merge) {
    if (rows.length > 0) rateQuestion = applyTimelineRecord(reply.timeline);
    else pageState.timelineUnconfirmed = false;
  }
  const outputDir = typeof reply.outputDir === "string" ? reply.outputDir : "";
  // A merge into a page without a job folder makes the merged job the page's job, name and all.
  const takesJob = !(merge && pageState.outputDir);
  if (takesJob) setPageState({ outputDir });
  if (!merge && pageState.watchActive && normalizePath(pageSettings.watchDir) !== normalizePath(pageState.outputDir)) {
    stopWatchingForJobChange({ clearQueues: false });
  }
  // A name the user gave the page before the merge stays.
  if (takesJob && !(merge && pageState.projectNameExplicit)) {
    const explicit = typeof reply.projectName === "string" && reply.projectName.trim() !== "";
    const manifestName = typeof reply.manifestPath === "string" ? projectNameOfManifest(reply.manifestPath) : "";
    const folderName = pageState.outputDir ? baseName(pageState.outputDir) : "";
    pageState.projectName = sanitizeProjectName([explicit ? reply.projectName : "", manifestName, folderName]
      .find((name) => name && name.trim()) || PROJECT_NAME_FALLBACK);
    pageState.projectNameExplicit = explicit;
    pageState.manifestPath = typeof reply.manifestPath === "string" ? reply.manifestPath : "";
    pageState.rampsFolder = typeof reply.rampsFolder === "string" && reply.rampsFolder
      ? reply.rampsFolder : rampsFolderOf(pageState.outputDir);
    showProjectName();
  }
  if (!(pageState.proxyNeeds instanceof Map)) pageState.proxyNeeds = new Map();
  for (const entry of Array.isArray(reply.needsProxies) ? reply.needsProxies : []) {
    if (entry && typeof entry === "object" && typeof entry.file === "string") pageState.proxyNeeds.set(entry.file, entry);
  }
  if (reply.originalsStore && typeof reply.originalsStore === "object") pageState.originalsStore = reply.originalsStore;
  if (pageState.outputDir) {
    writeLoadedJob(pageState.outputDir);
    pageSettings.outputDir = pageState.outputDir;
    saveSettings();
  }
  if (takesJob) pageState.loadedSessionPath = typeof reply.sessionPath === "string" ? reply.sessionPath : "";
  pageState.portabilityReport = reply.portablePaths && typeof reply.portablePaths === "object" ? reply.portablePaths : null;
  setPageState({ relinkedPathsOffer: offersRelinkedSave(pageState.portabilityReport) });

  const { restored, notRelinked } = restoreSessionRows(reply, merge);
  let highest = -1;
  for (const row of pageState.rows.values()) if (Number.isFinite(row.seq)) highest = Math.max(highest, row.seq);
  pageState.rowSeq = Math.max(pageState.rowSeq, highest + 1);
  if (!merge) setPhase("idle");

  const count = pageState.rows.size;
  setDropMessage(merge ? "Existing session merged" : "Project reopened", reopenedSubtitle(count, notRelinked));
  if (announce) showToast(`${merge ? "Merged" : "Reopened"} ${count} moments — review and adjust as usual.`);
  if (rateQuestion) rateQuestion();
  if (!merge && hasBridge) runProxyCheck({ announce: false });
  requestPreviewPrefetch(restored);
  if (!merge) endJobLoad();
  redrawForJob();
  const swept = sweepLeftoverRows();
  if (!merge && reply.exportsStale === true) return Promise.resolve(swept).then(() => saveSession());
  return swept;
}
