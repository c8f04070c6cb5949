// The core's batch events applied to the review rows and the batch state: engine stages,
// completions, skips, previews, the staged corrections of a finished run and the batch's end.
const timingMarks = { start: false, cacheHit: false, moment: false };
// Statuses of a row whose clip runs but whose own result has not come back.
const RUN_WAITING_STATUSES = ["pending", "processing", "cache hit"];

// A new start times its own first events.
function resetTimingMarks() {
  for (const key of Object.keys(timingMarks)) timingMarks[key] = false;
}

function markTiming(key, label) {
  if (timingMarks[key]) return;
  timingMarks[key] = true;
  mark(label);
}

function rampKeyOf(ramp, pace) {
  return `${ramp}|${pace}`;
}

function finishedStatus(row) {
  return row.previewPending.size > 0 ? "preparing proxy" : "done";
}

function stagesComplete(row) {
  return row.stagesDone >= row.stagesTotal;
}

// With files named, only their rows of the list are redrawn, and the inspector only when the
// selected moment is one of them.
function refreshAfterEvent(...files) {
  renderStats(...files);
  refreshProgress(...files);
  if (files.length > 0) redrawListRows(...files);
  else redrawList();
  const selected = pageState.rows.get(pageState.selectedKey);
  if (files.length === 0 || (selected && files.includes(selected.file))) redrawSelectedRow();
}

// The moment rows of a file (rows with a label), and whether it has a whole-clip row.
function momentRowsOf(file) {
  return rowsOfFile(file).filter((row) => row.moment);
}

function handleEngineEvent(payload) {
  if (!payload || typeof payload !== "object" || Array.isArray(payload) || !payload.file) return;
  const event = payload;
  const stage = event.stage;
  if (stage === "start") markTiming("start", "engine started");
  if (stage === "cache-hit") {
    markTiming("cacheHit", "measurements from cache");
    if (pageState.reanalyzeAllRunning && pageState.batchObserver) pageState.batchObserver.cacheHits += 1;
  }
  if (event.in !== undefined && !stage) markTiming("moment", "first moment back");

  const file = event.file;
  const moment = typeof event.moment === "string" ? event.moment : "";
  if (stage === "analysis-start") {
    const width = Number(event.analysisWidth) === 1280 ? 1280 : 1920;
    const rows = moment ? rowsOfFile(file).filter((row) => row.moment === moment) : rowsOfFile(file);
    if (rows.length === 0) rows.push(ensureRow(file, moment, { stagesTotal: defaultStageCount() }));
    for (const row of rows) if (!row.queueSkipped) row.analysisWidth = width;
    redrawListRows(file);
    return;
  }
  if (!moment && !pageState.rows.has(rowKey(file, "")) && momentRowsOf(file).length > 0) {
    if (stage === "start" || stage === "cache-hit") {
      for (const row of momentRowsOf(file)) {
        if (row.queueSkipped || row.status !== "pending") continue;
        row.status = stage === "start" ? "processing" : "cache hit";
        if (stage === "start" && !row.startedAt) row.startedAt = Date.now();
      }
      refreshAfterEvent(file);
    } else if (!stage && event.error !== undefined && event.error !== null) {
      // The clip's run failed: its moment rows that waited for this run say so instead of
      // ending as done at the batch's end.
      for (const row of momentRowsOf(file)) {
        if (row.queueSkipped || !RUN_WAITING_STATUSES.includes(row.status)) continue;
        row.status = "error";
        row.flag = "error";
        row.error = String(event.error);
        row.stagesDone = row.stagesTotal;
      }
      refreshAfterEvent(file);
    }
    return;
  }
  const existing = pageState.rows.get(rowKey(file, moment));
  if (existing && existing.queueSkipped) return;
  const row = existing || ensureRow(file, moment, { stagesTotal: defaultStageCount() });
  const storedPace = pageSettings.rampPace;

  if (stage === "start") {
    const creating = row.rampCreating.size > 0;
    if (creating) row.stagesDone = 0;
    if (["paused", "error", "done"].includes(row.status)) {
      row.previewPath = "";
      row.sourcePreviewPath = "";
      row.previewPending = new Set();
      row.error = "";
      if (!creating) {
        row.ramps = [];
        row.rampPaths = {};
        row.rampProxyPaths = {};
        row.rampSkipped = {};
      }
      row.startedAt = Date.now();
    }
    if (!row.startedAt) row.startedAt = Date.now();
    row.refusedRamps = [];
    row.status = "processing";
    if (creating) {
      const pace = typeof event.requestedPace === "string" ? event.requestedPace : null;
      const kinds = [...row.rampCreating].filter((key) => !pace || key.endsWith(`|${pace}`));
      row.stagesTotal = 1 + (stabilizationActive() ? 1 : 0) + kinds.length;
    } else {
      row.stagesTotal = defaultStageCount();
    }
  } else if (stage === "cache-hit") {
    row.status = "cache hit";
  } else if (stage === "skipped-ptc") {
    row.status = "skipped";
    row.flag = "review";
    row.error = "Spoken-content filter";
    row.stagesDone = row.stagesTotal;
  } else if (stage === "stabilized") {
    row.stagesDone += 1;
    row.stabilized = event.skipped !== true;
    row.status = event.skipped === true ? "stability checked" : "stabilized";
  } else if (typeof event.ramp === "string") {
    const pace = event.requestedPace || event.pace || storedPace;
    const key = rampKeyOf(event.ramp, pace);
    const asked = row.rampCreating.delete(key);
    if (event.skipped && asked) {
      // A ramp the user asked for that the window cannot hold: nothing was made, the pill stays
      // as it was, and one sentence says so.
      announceRefusedRamp(row, event.ramp);
    } else if (event.skipped) {
      row.rampSkipped[key] = event.reason || "skipped";
    } else {
      if (!row.ramps.includes(event.ramp)) row.ramps.push(event.ramp);
      if (event.dest) {
        delete row.rampPaths[key];
        row.rampPaths[key] = event.dest;
        row.dest = event.dest;
        row.previewPending.add(event.dest);
      }
      row.status = `ramp ${event.ramp}`;
    }
    row.stagesDone += 1;
  } else if (event.error !== undefined && event.error !== null) {
    row.runProduced = true;
    const pace = typeof event.requestedPace === "string" ? event.requestedPace : null;
    for (const key of [...row.rampCreating]) if (!pace || key.endsWith(`|${pace}`)) row.rampCreating.delete(key);
    row.status = "error";
    row.flag = "error";
    row.error = String(event.error);
    row.stagesDone = row.stagesTotal;
    startStagedWork(row, null);
  } else if (event.in !== undefined) {
    applyMomentResult(row, event);
  }
  if (stagesComplete(row) && row.status !== "error" && row.status !== "skipped") row.status = finishedStatus(row);
  refreshAfterEvent(file);
}

function announceRefusedRamp(row, kind) {
  row.refusedRamps = [...(Array.isArray(row.refusedRamps) ? row.refusedRamps : []), kind];
  const labels = RAMP_KIND_ORDER.filter((shape) => row.refusedRamps.includes(shape)).map((shape) => RAMP_LONG[shape]);
  showToast(`${momentTitle(row)}: ${labels.join(" + ")} can't be made on this ${keptSeconds(row).toFixed(1)} s window — ` +
    "it is too short for the normal-speed anchors plus the whip, so no ramp was made; extend the in/out to make room.", true);
}

function applyMomentResult(row, event) {
  row.runProduced = true;
  const inS = Number(event.in);
  const outS = Number(event.out);
  const manual = event.manual === true;
  const eventGrade = event.flag || (event.confident ? "ok" : "low");
  if (row.originalInS === undefined) {
    row.originalInS = inS;
    row.originalOutS = outS;
    // The engine's grade of its own pick, which the moment takes back when the user returns to it.
    if (!manual) row.originalFlag = eventGrade;
  }
  if (Number.isFinite(row.inS) && Math.abs(row.inS - inS) > 0.005) forgetThumbnail(row);
  // A manual re-render of a graded moment (a window or ramps the user asked for) grades nothing:
  // the row keeps its grade, score and confidence.
  const grade = row.flag !== "pending" ? row.flag : row.flagBeforeRun;
  const kept = manual && grade ? { flag: grade, score: row.score, confident: row.confident } : null;
  // A moment the engine picked again is graded by the engine, whatever window it had before.
  if (!manual) row.userWindow = false;
  Object.assign(row, {
    clip: event.clip || row.clip,
    moment: typeof event.moment === "string" ? event.moment : row.moment,
    srcFps: event.srcFps ?? row.srcFps,
    width: event.width,
    height: event.height,
    relativeDir: event.relativeDir ?? row.relativeDir,
    analysisWidth: event.analysisWidth ?? row.analysisWidth,
    duration: event.srcDuration,
    inS,
    outS,
    keepSrc: event.keepSrc,
    outDur: event.outDur,
    score: event.score,
    confident: event.confident,
    flag: eventGrade,
    dest: event.dest || "",
    primary: event.primary,
    drone: event.drone,
    momentMin: event.momentMin,
    autoChoice: restoredAutoChoice(event.autoChoice) ?? row.autoChoice,
    extra: event.extra ?? row.extra,
  }, kept);
  if (row.dest) row.previewPending.add(row.dest);
  const edited = !(Math.abs(inS - row.originalInS) <= 0.04 && Math.abs(outS - row.originalOutS) <= 0.04);
  if (edited) pageState.edited.add(row.key);
  row.stagesDone += 1;
  row.status = stagesComplete(row) ? finishedStatus(row) : "rendering";
  startStagedWork(row, { inS, outS });
}

// Corrections the user staged while the clip ran, started once its run ends (first match only).
function startStagedWork(row, engineWindow) {
  if (row.stagedPick) {
    const pick = row.stagedPick;
    delete row.stagedPick;
    const staged = Array.isArray(row.stagedRamps) ? row.stagedRamps.map((entry) => entry.kind || entry) : [];
    row.inS = pick.inS;
    row.outS = pick.outS;
    row.keepSrc = pick.outS - pick.inS;
    forgetThumbnail(row);
    row.rampSkipped = {};
    row.status = "queued";
    row.stagesDone = 0;
    pageState.edited.add(row.key);
    gradeCommittedWindow(row);
    if (engineWindow && !isTimelineRow(row)) {
      sendCorrectionRecord(row, pick, engineWindow);
    }
    delete row.stagedRampRewrites;
    const ramps = [...new Set([...(row.ramps || []), ...staged])];
    delete row.stagedRamps;
    queueUserJob(row, {
      pick: { inS: pick.inS, outS: pick.outS },
      ramps,
      forceStabilize: row.stagedStabilize === true || row.stabilized === true,
      message: `${row.clip}: staged correction applying — re-rendering now.`,
    });
    delete row.stagedStabilize;
    return;
  }
  if (Array.isArray(row.stagedRamps) && row.stagedRamps.length > 0) {
    const byPace = new Map();
    for (const entry of row.stagedRamps) {
      const pace = entry.pace || pageSettings.rampPace;
      if (!byPace.has(pace)) byPace.set(pace, new Set());
      byPace.get(pace).add(entry.kind);
    }
    delete row.stagedRamps;
    for (const [pace, kinds] of byPace) {
      const ordered = RAMP_KIND_ORDER.filter((kind) => kinds.has(kind));
      for (const kind of ordered) row.rampCreating.add(rampKeyOf(kind, pace));
      queueUserJob(row, {
        ramps: ordered,
        rampPace: pace,
        rampRequest: true,
        message: `${row.clip}: staged ${pace} ramps rendering next.`,
        onError: () => {
          for (const kind of ordered) row.rampCreating.delete(rampKeyOf(kind, pace));
        },
      });
    }
    return;
  }
  if (row.stagedStabilize) {
    delete row.stagedStabilize;
    queueUserJob(row, {
      ramps: [...(row.ramps || [])],
      forceStabilize: true,
      message: `${row.clip}: staged stabilization rendering next.`,
    });
  }
}

// A row of a finished ramps pass: requested ramps without a path or a reason are not rampable.
function finishWaitingRow(row) {
  if (row.queueSkipped || stagesComplete(row)) return;
  // A row whose run gave no moment (a stopped batch never reached it) was not rendered.
  if (row.flag === "pending") {
    if (row.status !== "error" && row.status !== "skipped") row.status = "stopped";
    return;
  }
  for (const key of row.rampCreating) {
    if (!row.rampPaths[key] && !row.rampSkipped[key]) row.rampSkipped[key] = "window not rampable";
  }
  if (rampsRequested()) {
    for (const kind of pageSettings.ramps) {
      const key = rampKeyOf(kind, pageSettings.rampPace);
      if (!row.rampPaths[key] && !row.rampSkipped[key]) row.rampSkipped[key] = "window not rampable";
    }
  }
  row.rampCreating = new Set();
  row.stagesDone = row.stagesTotal;
  if (row.status !== "error" && row.status !== "skipped") row.status = finishedStatus(row);
}

function handleJobComplete(payload) {
  const data = payload || {};
  const file = data.file;
  const phase = data.jobPhase || "trims";
  const observer = pageState.batchObserver;
  if (observer && file === observer.file) {
    const success = data.success !== false;
    if (!(phase in observer.phases) || data.retry) observer.phases[phase] = success;
    else if (!success) observer.phases[phase] = false;
  }
  pageState.completed = Number.isFinite(data.completed) ? data.completed : pageState.completed + 1;
  if (Number.isFinite(data.total)) pageState.total = data.total;
  if (file) markFileCompleted(file);

  if (data.success !== false && phase !== "ramps" && file) {
    const rows = rowsOfFile(file);
    if (rows.some((row) => row.runProduced && !row.queueSkipped)) {
      const kept = [];
      for (const row of rows) {
        if (row.runProduced || row.queueSkipped || !RUN_WAITING_STATUSES.includes(row.status)) continue;
        if (pageState.approvedKeys.has(row.key) || pageState.edited.has(row.key)) {
          row.flag = row.flagBeforeRun || row.flag;
          row.status = "done";
          kept.push(row.moment || "whole clip");
        } else {
          pageState.rows.delete(row.key);
        }
      }
      if (kept.length > 0) {
        const clip = baseName(file);
        const one = kept.length === 1;
        showToast(`${clip}: kept ${countNoun(kept.length, "approved or corrected moment")} the new run did not pick (${kept.join(", ")}). Remove ${one ? "it" : "them"} by hand if no longer wanted.`);
      }
    }
  }
  if (phase === "ramps" && file) for (const row of rowsOfFile(file)) finishWaitingRow(row);
  const cost = file ? batchFileCost(file) : null;
  if (cost !== null) pageState.emaSecondsPerUnit = nextEstimateAverage(pageState.emaSecondsPerUnit, data.elapsed, cost);
  if (file) refreshAfterEvent(file);
  else refreshAfterEvent();
}

function handleJobSkipped(payload) {
  const data = payload || {};
  for (const row of rowsOfFile(data.file)) {
    row.status = "skipped";
    row.queueSkipped = true;
    delete row.stagedPick;
    delete row.stagedRamps;
    delete row.stagedRampRewrites;
    delete row.stagedStabilize;
    row.previewPending = new Set();
  }
  if (data.file) markFileCompleted(data.file);
  takeCounts(data);
}

function handleJobIncluded(payload) {
  const data = payload || {};
  for (const row of rowsOfFile(data.file)) {
    row.status = "queued";
    row.queueSkipped = false;
    row.error = "";
  }
  if (data.file) markFileCompleted(data.file, false);
  takeCounts(data);
}

// `completed` and `total` of a skip or include event, then the redraw.
function takeCounts(data) {
  if (Number.isFinite(data.completed)) pageState.completed = data.completed;
  if (Number.isFinite(data.total)) pageState.total = data.total;
  if (data.file) refreshAfterEvent(data.file);
  else refreshAfterEvent();
}

// The rows a preview event names: all rows of the file for a source preview, else the row of
// file and moment; skipped rows never take preview events.
function previewRows(data) {
  const rows = data.kind === "source"
    ? rowsOfFile(data.file)
    : [pageState.rows.get(rowKey(data.file, typeof data.moment === "string" ? data.moment : ""))].filter(Boolean);
  return rows.filter((row) => !row.queueSkipped);
}

function handlePreviewPreparing(data) {
  for (const row of previewRows(data)) {
    if (data.sourcePath) row.previewPending.add(data.sourcePath);
    if (row.status === "error" || row.status === "skipped") continue;
    const rampRender = pageState.trimsReady && data.kind === "ramp" &&
      (row.status === "done" || row.status === "ramp previews rendering");
    row.status = rampRender ? "ramp previews rendering" : "preparing proxy";
  }
  if (data.file) redrawListRows(data.file);
  else redrawList();
}

function handlePreparedPreview(data) {
  for (const row of previewRows(data)) {
    row.previewPending.delete(data.sourcePath);
    if (data.kind === "ramp" && data.ramp) {
      let key = Object.keys(row.rampPaths).find((k) => row.rampPaths[k] === data.sourcePath);
      if (!key) {
        const pace = data.pace || paceOfFileName(data.sourcePath || "") || pageSettings.rampPace;
        key = rampKeyOf(data.ramp, pace);
      }
      row.rampProxyPaths[key] = data.proxyPath;
    } else if (data.kind === "result") {
      row.previewPath = data.proxyPath;
      playWaitingResult(row);
    } else if (data.kind === "source") {
      row.sourcePreviewPath = data.proxyPath;
    }
    if (stagesComplete(row) && row.previewPending.size === 0 && row.status !== "error" && row.status !== "skipped") {
      row.status = "done";
    }
  }
  if (data.file) redrawListRows(data.file);
  else redrawList();
}

function handlePreparedPreviewError(data) {
  for (const row of previewRows(data)) {
    row.previewPending.delete(data.sourcePath);
    row.status = "preview error";
    row.error = data.error || "Proxy preparation failed.";
  }
  if (data.file) redrawListRows(data.file);
  else redrawList();
}

function handleBatchFinished(payload) {
  const data = payload || {};
  const stopped = data.stopped === true;
  for (const row of pageState.rows.values()) {
    if (row.status === "pending" && row.flagBeforeRun) {
      row.flag = row.flagBeforeRun;
      row.status = "done";
    }
  }
  let observer = pageState.batchObserver;
  if (observer && observer.batchId !== null && observer.batchId !== undefined && observer.batchId !== data.batchId) {
    observer = null;
  }
  for (const row of pageState.rows.values()) finishWaitingRow(row);
  let result = null;
  if (observer) {
    pageState.batchObserver = null;
    const phases = Object.values(observer.phases);
    result = {
      success: !stopped && !phases.includes(false),
      data,
      metrics: {
        clips: observer.clipCount,
        engines: observer.maxEngines || pageState.engineTarget || 1,
        ms: Date.now() - observer.startedAt,
        cacheHits: observer.cacheHits,
      },
    };
    if (observer.reanalyzeAll) {
      const m = result.metrics;
      console.log(`reanalyse-all: clips=${m.clips} batch=1 engines=${m.engines} ms=${m.ms} cacheHits=${m.cacheHits}`);
    }
    if (typeof observer.onBeforeSnapshot === "function") observer.onBeforeSnapshot(result);
  }
  pageState.trimsReady = false;
  pageState.lastElapsed = Math.max(0, (Date.now() - pageState.batchStartedAt) / 1000);
  pageState.lastEta = null;
  setPhase("idle");
  resetEnginesToStoredChoice();
  const skippedCount = Number(data.queueSkipped) || 0;
  const skippedText = skippedCount > 0 ? ` · ${skippedCount} skipped` : "";
  const results = Number(data.results) || 0;
  if (stopped) {
    setDropMessage("Stopped", "Completed results were kept");
  } else {
    setDropMessage("Batch complete",
      `${countNoun(results, "moment")} · ${Number(data.review) || 0} medium · ${Number(data.low) || 0} low${skippedText}`);
  }
  pageState.runOutcome = stopped ? "stopped" : "complete";
  refreshAfterEvent();
  saveSession();
  if (!stopped) showToast(`Prepared ${countNoun(results, "moment")}${skippedText}.`);
  drainQueues();
  if (observer && typeof observer.onFinish === "function") observer.onFinish(result);
  sweepLeftoverRows();
  if (!stopped && data.outputDir && pageState.pendingDrops.length === 0 && pageState.watchPending.length === 0) {
    callCore("originals_review", { outputDir: data.outputDir })
      .then((review) => { if (review) handleOriginalsState(review, data.outputDir); })
      .catch(() => { /* no offer this time: originals-state still brings the chip's reviews */ });
  }
  reviewAfterBatch(stopped);
  const files = [...new Set([...pageState.rows.values()].map((row) => row.file))];
  if (files.length > 0) {
    callCore("working_list_membership", { files }).then((answer) => applyMembership(files, answer))
      .catch(() => { /* the rows keep the marks they have */ });
  }
}

// The review side of a finished batch: the selected rendered moment's result when the player
// should return to it, and the prefetch of the batch's moments that are no longer pending.
function reviewAfterBatch(stopped) {
  const selected = pageState.rows.get(pageState.selectedKey);
  if (!stopped && pageState.returnToResult && selected && selected.dest) {
    loadPreview(selected.dest, selected, "result", selected.previewPath);
  }
  const batchFiles = new Set(pageState.batchFiles.map((entry) => entry && (entry.file || entry)));
  const moments = [...pageState.rows.values()].filter((row) => batchFiles.has(row.file) && row.flag !== "pending");
  if (!stopped || moments.length > 0) requestPreviewPrefetch(moments);
}

// answer: "in", "out" or "unknown" for each asked file, in the order asked.
function applyMembership(files, answer) {
  if (!Array.isArray(answer) || pageState.phase !== "idle") return;
  const states = new Map(files.map((file, at) => [file, answer[at]]));
  for (const row of pageState.rows.values()) {
    const state = states.get(row.file);
    if (state === "in" || state === "out" || state === "unknown") row.membership = state;
  }
  redrawList();
}
