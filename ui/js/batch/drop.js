// Starting work: the drop zone, browsing, the three queues, user jobs
// (manual re-renders) and `requestBatch`, the one routine every batch request goes through.
const LOADED_JOB_KEY = "velloran.loadedJob";
const DROP_TITLE_IDLE = "Drop footage or Premiere XML";
const DROP_SUBTITLE_IDLE = "or click to browse · files, FCP7 XML, or nested folders";
const FOOTAGE_EXTENSIONS = ["mp4", "mov", "m4v", "mts", "m2ts", "mxf", "avi", "mkv", "mpg", "mpeg", "r3d", "braw",
  "crm", "ari", "xml"];
const RAMP_KIND_ORDER = ["easein", "easeout", "middle", "easeinout"];

pageState.preparingBatch = false;
pageState.stopWhilePreparing = false;
pageState.trimsReady = false;
// The drop area's line under "Processing…" for the batch under way.
pageState.runningDropSubtitle = "";
pageState.proxyNeeds = pageState.proxyNeeds || new Map();

function setDropMessage(title, subtitle) {
  if (els.dropTitle) els.dropTitle.textContent = title;
  if (els.dropSubtitle) els.dropSubtitle.textContent = subtitle;
}

// The drop area of a started batch: "Processing…" with its size, or "Paused" while it waits for
// Resume.
function showRunningDropMessage() {
  if (pageState.phase === "paused") {
    setDropMessage("Paused", "Press Resume to carry on · finished clips are kept");
    return;
  }
  setDropMessage("Processing…", pageState.runningDropSubtitle || "");
}

function isBatchBusy() {
  return pageState.phase === "running" || pageState.phase === "paused" || pageState.phase === "stopping";
}

function rampsRequested() {
  return pageSettings.rampsUiOn === true && Array.isArray(pageSettings.ramps) && pageSettings.ramps.length > 0;
}

function stabilizationActive() {
  return pageSettings.stabilization !== "off" && (pageSettings.outputMode !== "xml" || rampsRequested());
}

function readLoadedJob() {
  try {
    return localStorage.getItem(LOADED_JOB_KEY);
  } catch (_) {
    return null;
  }
}

function writeLoadedJob(value) {
  try {
    if (value === null || value === undefined || value === "") localStorage.removeItem(LOADED_JOB_KEY);
    else localStorage.setItem(LOADED_JOB_KEY, value);
  } catch (_) {
    // Storage refused: the job is simply not reopened at the next start.
  }
}

function proxyNeedCount() {
  const needs = pageState.proxyNeeds;
  return needs instanceof Map ? needs.size : 0;
}

// The row fields of one clip as the core lists it (a start reply's file, an imported clip).
function clipMediaFields(entry) {
  return {
    clip: entry.clip || baseName(entry.file),
    relativeDir: entry.relativeDir || "",
    duration: entry.duration,
    fps: entry.fps,
    width: entry.width,
    height: entry.height,
    bytes: entry.bytes,
  };
}

function buildBatchSettings(overrides = {}) {
  const project = {
    loaded: isProjectLoaded(),
    outputDir: pageState.outputDir,
    projectName: pageState.projectName,
    rampsFolder: pageState.rampsFolder,
  };
  return buildBatchSettingsPayload(pageSettings, project, overrides, pageSettings.rampsUiOn === true);
}

// The output folder the next batch uses (see batchOutputFolder); empty means next to the footage.
function nextBatchOutputFolder(overrides = {}) {
  return batchOutputFolder(pageSettings, { loaded: isProjectLoaded(), outputDir: pageState.outputDir }, overrides);
}

// ---- queues ----

function queuedPathCount() {
  return pageState.pendingDrops.reduce((sum, request) => sum + request.paths.length, 0);
}

function queueDrop(paths, overrides = {}, options = {}) {
  pageState.pendingDrops.push({ paths: [...paths], overrides: { ...overrides }, options: { ...options } });
  setDropMessage(`${queuedPathCount()} file(s) queued`, "They will start after the current batch");
}

// Puts a request whose start was cancelled back at the head of the queue it came from.
function requeueFront(request) {
  const queue = request.options && request.options.queuedFrom;
  if (queue !== "pendingDrops" && queue !== "watchPending") return;
  const options = { ...request.options };
  delete options.queuedFrom;
  pageState[queue].unshift({ paths: request.paths, overrides: request.overrides, options });
}

function drainQueues(delay = 150) {
  setTimeout(() => {
    if (pageState.phase !== "idle") return;
    if (pageState.pendingUserJobs.length > 0) {
      dispatchUserJob();
      return;
    }
    for (const queue of ["pendingDrops", "watchPending"]) {
      const request = pageState[queue].shift();
      if (!request) continue;
      requestBatch(request.paths, request.overrides, { ...request.options, queuedFrom: queue });
      return;
    }
  }, delay);
}

// ---- requestBatch ----

async function requestBatch(paths, overrides = {}, options = {}) {
  const list = Array.isArray(paths) ? paths.filter((path) => typeof path === "string" && path) : [];
  if (list.length === 0) return;
  const request = { paths: list, overrides: { ...overrides }, options: { ...options } };
  const opts = request.options;

  if (pageState.jobLoading && pageState.rows.size === 0) {
    // A load still running is abandoned with the folder it was opening; a failed one only goes.
    const stillLoading = pageState.jobLoading.active !== false;
    abandonJobLoad();
    if (stillLoading && !pageState.outputDir) {
      pageSettings.outputDir = "";
      pageSettings.watchDir = "";
      writeLoadedJob(null);
      saveSettings();
    }
  }
  if (!opts.rerun) pageState.lastFootageParent = hasFileExtension(list[0]) ? parentPath(list[0]) : list[0];
  if (pageState.clearingWorkingList) {
    showToast("Finishing Clear all…");
    return;
  }

  if (!opts.rerun && !opts.reopenChecked && list.length === 1 && pageState.phase === "idle") {
    await reopenDroppedPath(request);
    return;
  }

  if (!opts.rerun && !opts.xmlChecked) {
    const xmlPaths = list.filter((path) => /\.xml$/i.test(path));
    if (xmlPaths.length > 0) return importTimelines(request, xmlPaths);
  }

  if (!opts.rerun && request.overrides.outputLayout === undefined) request.overrides.outputLayout = "mirror";

  if (isBatchBusy()) {
    queueDrop(list, request.overrides, opts);
    return;
  }

  if (holdForOutputCheck(request)) return;

  await sendBatchCommand(request);
}

// The core call that starts the request's batch, sent when the returned function is called.
function batchCall(paths, opts, settings) {
  if (opts.reanalyzeAll) return () => callCore("reanalyze_clips", { files: paths, settings });
  if (opts.reanalyze) return () => callCore("reanalyze_clip", { file: paths[0], settings });
  if (opts.rerun) {
    return () => callCore("rerun_clip", { file: paths[0], moment: opts.moment || "", pick: opts.pick, settings });
  }
  return () => callCore("start_batch",
    { paths, settings, append: opts.autoOriginals === true, recordedOriginals: opts.recordedOriginals === true });
}

async function sendBatchCommand(request) {
  const { paths, overrides } = request;
  const opts = request.options;
  const before = {
    outputDir: pageState.outputDir,
    loadedSessionPath: pageState.loadedSessionPath,
    loadedJob: readLoadedJob(),
    projectName: pageState.projectName,
    projectNameExplicit: pageState.projectNameExplicit,
    rampsFolder: pageState.rampsFolder,
  };
  if (!opts.rerun) nameProjectFromFootage(paths);
  const send = batchCall(paths, opts, buildBatchSettings(overrides));

  pageState.batchObserver = typeof opts.onFinish === "function"
    ? {
      batchId: null,
      file: paths[0],
      phases: {},
      onFinish: opts.onFinish,
      onBeforeSnapshot: opts.onBeforeSnapshot,
      transactional: opts.reanalyze === true,
      reanalyzeAll: opts.reanalyzeAll === true,
      clipCount: paths.length,
      cacheHits: 0,
      maxEngines: 0,
      startedAt: Date.now(),
    }
    : null;
  restartBatchClock();
  resetTimingMarks();
  pageState.completed = 0;
  pageState.trimsReady = false;
  pageState.preparingBatch = true;
  pageState.stopWhilePreparing = false;
  setPhase("running");
  setDropMessage("Preparing batch…", "Checking media and available disk space");

  let reply;
  try {
    reply = await send();
  } catch (error) {
    onBatchStartFailed(request, before, errorText(error));
    return;
  }
  onBatchStarted(request, overrides, reply || {});
}

// The analysis mode a start or re-analysis runs with: the current settings, with the preset,
// moments and custom sensitivities the request overrides.
function analysisModeOfRequest(overrides) {
  const o = overrides || {};
  const current = currentAnalysisMode();
  const preset = o.preset ?? current.preset;
  const auto = preset === "auto";
  return {
    ...current,
    preset,
    moments: (o.moments ?? current.moments) === "single" ? "single" : "all",
    autoPresets: auto ? normalizeAutoPresetList(pageSettings.autoPresets) : null,
    shotKind: auto ? settingsShotKind() : null,
    wobble: unitValue(o.wobbleSensitivity ?? current.wobble, 0.682),
    floor: unitValue(o.directionSensitivity ?? current.floor, 0.5),
  };
}

function onBatchStarted(request, overrides, reply) {
  const opts = request.options;
  pageState.preparingBatch = false;
  if (pageState.stopWhilePreparing) {
    pageState.stopWhilePreparing = false;
    callCore("stop_batch").catch((error) => showToast(errorText(error), true));
  }
  if (pageState.batchObserver) pageState.batchObserver.batchId = reply.batchId ?? null;
  if (!opts.rerun) {
    pageState.summary = reply;
    const chip = els.runAnalysisChip;
    if (chip) chip.textContent = Number(pageSettings.analysisWidth) === 1280 ? "TURBO" : "1080p";
  }
  const files = Array.isArray(reply.files) ? reply.files : [];
  if (!opts.rerun || opts.reanalyze) {
    const mode = analysisModeOfRequest(overrides);
    for (const file of files) if (file && file.file) pageState.clipModes.set(file.file, { ...mode });
  }
  if (reply.outputDir) {
    if (!pageState.rampsFolder) pageState.rampsFolder = joinPath(reply.outputDir, "Ramps");
    writeLoadedJob(reply.outputDir);
  }
  pageState.total = Number(reply.fileCount) || 0;
  if (!opts.rerun) {
    if (reply.outputDir) pageState.loadedSessionPath = joinPath(reply.outputDir, "data/session.json");
    for (const file of files) {
      if (!file || !file.file) continue;
      const existing = rowsOfFile(file.file);
      if (existing.length === 0) {
        ensureRow(file.file, "", { ...clipMediaFields(file), stagesTotal: defaultStageCount() });
      } else {
        for (const row of existing) resetRowToPending(row);
      }
    }
  }
  pageState.batchFiles = files;
  pageState.completedFiles = new Set();
  // The job folder is set once its rows are in: the output line names it from here on.
  if (reply.outputDir) setPageState({ outputDir: reply.outputDir });
  pageState.runningDropSubtitle = `${countNoun(Number(reply.fileCount) || 0, "clip")} · output ${formatBytes(reply.estimatedOutputBytes)}`;
  showRunningDropMessage();
  renderStats();
  refreshProgress();
  redrawList();
  if (!opts.rerun && opts.outputChangedName) showToast(`Output → ${opts.outputChangedName}`);
  if (opts.guardJob) settleUserJob(opts.guardJob, true);
}

function onBatchStartFailed(request, before, message) {
  const opts = request.options;
  pageState.preparingBatch = false;
  pageState.stopWhilePreparing = false;
  pageState.batchObserver = null;
  setPhase("idle");
  if (typeof opts.onStartError === "function") opts.onStartError(message);
  const proxyCase = message.startsWith("Needs proxies");
  const plainStart = !opts.rerun && !opts.reanalyze && !opts.reanalyzeAll;
  if (!proxyCase && plainStart && pageState.rows.size === 0 && proxyNeedCount() === 0) {
    setPageState({ outputDir: before.outputDir });
    pageState.loadedSessionPath = before.loadedSessionPath;
    pageState.rampsFolder = before.rampsFolder;
    writeLoadedJob(before.loadedJob);
    pageState.projectName = before.projectName;
    pageState.projectNameExplicit = before.projectNameExplicit;
    showProjectName();
  }
  if (proxyCase) {
    const n = proxyNeedCount();
    setDropMessage("Needs proxies", `${countNoun(n, "clip")} ${n === 1 ? "needs" : "need"} proxies — see Needs proxies below`);
  } else {
    setDropMessage("Not started", message);
    showToast(message, true);
  }
  if (opts.guardJob) settleUserJob(opts.guardJob, false, message);
  if (opts.rerun) drainQueues();
}

// ---- timeline XML ----

async function importTimelines(request, xmlPaths) {
  const { paths, overrides } = request;
  const opts = request.options;
  if (pageState.phase === "running" || pageState.phase === "paused") {
    queueDrop(paths, overrides, opts);
    return;
  }
  const outputDir = nextBatchOutputFolder(overrides);
  if (outputDir && !opts.residentSessionChecked) {
    try {
      await mergeOutputSession(outputDir);
    } catch (error) {
      setDropMessage("XML import stopped", "The existing output session could not be merged safely");
      showToast(errorText(error), true);
      return;
    }
    return requestBatch(paths, overrides, { ...opts, residentSessionChecked: true });
  }
  // A first import names the project after its footage, as a first drop of footage does.
  const namesProject = !pageState.outputDir && pageState.rows.size === 0 && !explicitProjectName();
  setDropMessage("Importing sequence XML…", "Reading source windows — detection will not run");
  const answers = await Promise.all(xmlPaths.map((path) =>
    callCore("import_xmeml", { path, outputDir: outputDir || "" }).then(
      (value) => ({ ok: true, value: value || {} }),
      (error) => ({ ok: false, error: errorText(error) }))));
  let clips = 0;
  let skipped = 0;
  let rampsQueued = 0;
  const failed = answers.filter((answer) => !answer.ok);
  const details = [];
  for (const answer of answers) {
    if (!answer.ok) continue;
    const reply = answer.value;
    for (const clip of Array.isArray(reply.clips) ? reply.clips : []) {
      if (!clip || !clip.file) continue;
      const media = clipMediaFields(clip);
      const row = ensureRow(clip.file, clip.moment || "", media);
      // A row that was already there takes the timeline's facts as well.
      Object.assign(row, {
        clip: media.clip,
        relativeDir: media.relativeDir,
        duration: finiteOr(clip.duration, row.duration),
        srcFps: finiteOr(clip.fps, row.srcFps),
        timelineFps: finiteOr(clip.timelineFps, row.timelineFps),
        width: finiteOr(clip.width, row.width),
        height: finiteOr(clip.height, row.height),
        bytes: finiteOr(clip.bytes, row.bytes),
        inS: clip.inS,
        outS: clip.outS,
        keepSrc: Number(clip.outS) - Number(clip.inS),
        originalInS: clip.inS,
        originalOutS: clip.outS,
        source: "xml",
        xmlImported: true,
        // A timeline window is ready to render; only a row with a render of its own is done.
        status: row.dest ? "done" : "ready",
        // This application's own timelines name each moment's grade; any other clip is graded "xml".
        flag: ENGINE_GRADES.includes(clip.flag) ? clip.flag : "xml",
        stagesDone: row.dest ? 1 : 0,
        stagesTotal: 1,
      });
      clips += 1;
      if (rampsRequested()) {
        queueUserJob(row, { ramps: [...pageSettings.ramps], rampRequest: true, deferDrain: true });
        rampsQueued += 1;
      }
    }
    skipped += Number(reply.skipped) || 0;
    for (const detail of Array.isArray(reply.skipDetails) ? reply.skipDetails : []) {
      if (detail && detail.clip) details.push(`${detail.clip}: ${detail.reason}`);
    }
    if (reply.outputDir && !pageState.outputDir) setPageState({ outputDir: reply.outputDir });
  }
  const importedFiles = answers.flatMap((answer) => (answer.ok && Array.isArray(answer.value.clips) ? answer.value.clips : []))
    .filter((clip) => clip && clip.file).map((clip) => clip.file);
  if (namesProject && importedFiles.length > 0) {
    pageState.projectName = projectNameForPaths(importedFiles);
    showProjectName();
  }
  const counts = `${countNoun(clips, "clip")} loaded · ${skipped} skipped`;
  const failedText = failed.length > 0 ? ` · ${failed.length} XML failed` : "";
  setDropMessage(clips > 0 ? "XML ramp mode ready" : "No XML clips loaded", `${counts}${failedText}`);
  const detailText = details.length > 0 ? ` (${details.join("; ")})` : "";
  const rampText = rampsQueued > 0 ? ` · ramps queued for ${countNoun(rampsQueued, "clip")}` : "";
  const failedReasons = failed.length > 0 ? ` — ${failed.map((answer) => answer.error).join(" ")}` : "";
  showToast(`${counts}${detailText}${failedText}${rampText}${failedReasons}`, failed.length > 0 && clips === 0);
  redrawList();
  renderStats();
  saveSession();
  if (rampsQueued > 0) dispatchUserJob();
  const rest = paths.filter((path) => !/\.xml$/i.test(path));
  if (rest.length > 0) return requestBatch(rest, overrides, { ...opts, xmlChecked: true });
}

// ---- user jobs ----

function queueUserJob(row, fields = {}) {
  const ramps = Array.isArray(fields.ramps) ? [...fields.ramps] : [];
  const rampPace = fields.rampPace || pageSettings.rampPace;
  const fromXml = isTimelineRow(row);
  const xmlOnly = pageSettings.outputMode === "xml";
  const job = {
    key: row.key,
    file: row.file,
    moment: row.moment || "",
    relativeDir: row.relativeDir || "",
    pick: fields.pick || { inS: Number(row.inS) || 0, outS: Number(row.outS) || 0 },
    ramps,
    forceStabilize: fields.forceStabilize === true,
    rampPace,
    outputDir: nextBatchOutputFolder(),
    message: fields.message || "",
    clearStagedPick: fields.clearStagedPick === true,
    onError: fields.onError || null,
    outputMode: fromXml || (xmlOnly && ramps.length > 0) ? "renders" : "",
    eraseSubstrate: fromXml || (xmlOnly && fields.rampRequest === true),
    reversePlay: row.reversed === true && ramps.length > 0 && fields.reversed !== false,
    guardOutput: fromXml && !pageState.outputDir,
    rampRequest: fields.rampRequest === true,
  };
  const jobs = [...pageState.pendingUserJobs];
  const earlier = job.rampRequest
    ? jobs.findIndex((other, at) => other.rampRequest && other.key === job.key && other.rampPace === job.rampPace &&
      !(at === 0 && pageState.userDispatching))
    : -1;
  if (earlier >= 0) jobs[earlier] = job;
  else jobs.push(job);
  setPageState({ pendingUserJobs: jobs });
  if (!fields.deferDrain) dispatchUserJob();
  return job;
}

function settleUserJob(job, success, error) {
  if (!job || job.dispatchSettled) return;
  job.dispatchSettled = true;
  const row = pageState.rows.get(job.key);
  if (row && job.clearStagedPick) delete row.stagedPick;
  if (!success && typeof job.onError === "function") job.onError(error);
  redrawList();
}

function scheduleUserDispatch() {
  clearTimeout(pageState.userRetryTimer);
  pageState.userRetryTimer = setTimeout(() => {
    pageState.userRetryTimer = null;
    dispatchUserJob();
  }, pageState.phase === "idle" ? 150 : 50);
}

async function dispatchUserJob() {
  if (pageState.userDispatching || pageState.pendingUserJobs.length === 0 || pageState.phase === "stopping") return;
  const job = pageState.pendingUserJobs[0];
  if (pageState.phase === "running" || pageState.phase === "paused") {
    pageState.userDispatching = true;
    try {
      await callCore("priority_rerun", {
        file: job.file,
        moment: job.moment,
        inS: job.pick.inS,
        outS: job.pick.outS,
        relativeDir: job.relativeDir,
        ramps: job.ramps,
        rampPace: job.rampPace,
        forceStabilize: job.forceStabilize,
        outputMode: job.outputMode,
        eraseSubstrate: job.eraseSubstrate,
        reversePlay: job.reversePlay,
        rampRequest: job.rampRequest,
      });
      removeUserJob(job);
      settleUserJob(job, true);
      if (job.message) showToast(job.message);
    } catch (error) {
      const text = errorText(error);
      if (!text.includes("PRIORITY_RETRY:")) {
        removeUserJob(job);
        settleUserJob(job, false, text);
        showToast(text, true);
      }
    } finally {
      pageState.userDispatching = false;
    }
    if (pageState.pendingUserJobs.length > 0) scheduleUserDispatch();
    else if (pageState.phase === "idle") drainQueues();
    return;
  }
  removeUserJob(job);
  // A re-render that must pass the output check is settled by the start or by the check.
  if (!job.guardOutput) settleUserJob(job, true);
  if (job.message) showToast(job.message);
  const overrides = { outputDir: job.outputDir, ramps: job.ramps, rampPace: job.rampPace, forceStabilize: job.forceStabilize };
  if (job.outputMode) overrides.outputMode = job.outputMode;
  if (job.eraseSubstrate) overrides.eraseSubstrate = true;
  if (job.reversePlay) overrides.reversePlay = true;
  if (job.rampRequest) overrides.rampRequest = true;
  await requestBatch([job.file], overrides,
    { rerun: true, moment: job.moment, pick: job.pick, guardOutput: job.guardOutput, guardJob: job });
}

function removeUserJob(job) {
  if (pageState.pendingUserJobs.includes(job)) {
    setPageState({ pendingUserJobs: pageState.pendingUserJobs.filter((other) => other !== job) });
  }
}

// ---- drop zone and browsing ----

async function browseFootage(folder) {
  if (!hasBridge) {
    showToast("File browsing is available in the desktop build.");
    return;
  }
  const options = folder
    ? { title: "Choose a footage folder", directory: true, multiple: false }
    : { title: "Choose footage or Premiere XML", directory: false, multiple: true,
      filters: [{ name: "Video or Premiere FCP7 XML", extensions: FOOTAGE_EXTENSIONS }] };
  let chosen;
  try {
    chosen = await openPathDialog(options);
  } catch (error) {
    showToast(errorText(error), true);
    return;
  }
  const paths = Array.isArray(chosen) ? chosen : chosen ? [chosen] : [];
  if (paths.length > 0) await requestBatch(paths.map(String));
}

// Something is dragged over the window: the browser's drag events and the desktop's drag-drop
// events both set it.
function setDragging(on) {
  pageState.dragging = on;
  drawDragging();
}

function drawDragging() {
  if (els.dropStatus) els.dropStatus.classList.toggle("dragging", pageState.dragging);
  if (els.dropOverlay) els.dropOverlay.classList.toggle("hidden", !pageState.dragging);
}

function initDropZone() {
  setDropMessage(DROP_TITLE_IDLE, DROP_SUBTITLE_IDLE);
  document.getElementById("choose-files")?.addEventListener("click", () => browseFootage(false));
  document.getElementById("choose-folder")?.addEventListener("click", () => browseFootage(true));
  document.getElementById("preview-browse")?.addEventListener("click", () => browseFootage(false));
  els.dropStatus?.querySelector(".drop-area")?.addEventListener("click", () => browseFootage(false));
  let depth = 0;
  window.addEventListener("dragenter", (event) => {
    event.preventDefault();
    depth += 1;
    setDragging(true);
  });
  window.addEventListener("dragover", (event) => event.preventDefault());
  window.addEventListener("dragleave", () => {
    depth = Math.max(0, depth - 1);
    if (depth === 0) setDragging(false);
  });
  window.addEventListener("drop", (event) => {
    event.preventDefault();
    depth = 0;
    setDragging(false);
  });
}

function defaultStageCount() {
  return 1 + (stabilizationActive() ? 1 : 0) + (rampsRequested() ? pageSettings.ramps.length : 0);
}

// A batch request of a watch folder, or one that waited for the batch before it.
function startBatchRequest(request) {
  return requestBatch(request.paths, request.overrides, request.options);
}

initDropZone();
