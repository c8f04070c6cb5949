// In/out editing: the player's track handles, the rows' own handles, I/O marks at the playhead,
// arrow nudges, ghosts and resets, undo and redo. Every edit goes through commitInOut, which
// re-renders the moment, records the correction and keeps the edited marks.
const MIN_WINDOW = 0.2;
const NO_CHANGE = 0.005;
const EDITED_FROM = 0.04;
const NUDGE_STEP = 0.04;
const NUDGE_BIG_STEP = 0.2;
const MARK_SPREAD = 0.5;
const HISTORY_DEPTH = 5;
const ACTIVE_BATCH_STATUSES = ["pending", "queued", "rendering", "processing"];

pageState.keyMark = null;

// Seconds kept to the millisecond, as the engine is handed a window: the window shown is the one
// rendered, and a window of exactly 0.2 s stays 0.2 s.
function tidySeconds(value) {
  return Math.round(value * 1e3) / 1e3;
}

function shorterThanMinimum(win) {
  return win.outS - win.inS < MIN_WINDOW - 1e-9;
}

function hasEnginePick(row) {
  return Number.isFinite(row.originalInS) && Number.isFinite(row.originalOutS);
}

function canAdjustMoment(row) {
  return Boolean(row) && !pageState.jobLoading && !row.offline && !row.queueSkipped && pageState.phase !== "stopping";
}

function previewReversed() {
  const intent = pageState.playbackIntent;
  return Boolean(intent && intent.reversed);
}

function sourceShown() {
  const intent = pageState.playbackIntent;
  return Boolean(intent && intent.kind === "source");
}

// ---- the window rules ----

// The dragged edge yields when the window is shorter than the minimum; then both edges stay
// inside 0 … length.
function normaliseWindow(win, length, edge) {
  let { inS, outS } = win;
  if (inS > outS - MIN_WINDOW) {
    if (edge === "in") inS = outS - MIN_WINDOW;
    else outS = inS + MIN_WINDOW;
  }
  inS = Math.max(0, inS);
  outS = Math.min(length, outS);
  return { inS: tidySeconds(inS), outS: tidySeconds(outS) };
}

// A key mark at `second`: the marked edge moves there; the other edge moves 0.5 s away when the
// window would fall under the minimum.
function keyMarkWindow(edge, second, win, length) {
  let { inS, outS } = win;
  if (edge === "in") {
    inS = Math.min(length, Math.max(0, second));
    if (outS - inS < MIN_WINDOW) outS = Math.min(length, inS + MARK_SPREAD);
  } else {
    outS = Math.min(length, Math.max(0, second));
    if (outS - inS < MIN_WINDOW) inS = Math.max(0, outS - MARK_SPREAD);
  }
  return { inS: tidySeconds(inS), outS: tidySeconds(outS) };
}

// A dragged or nudged edge, kept a minimum window away from the other edge.
function movedEdgeWindow(edge, seconds, win, length) {
  if (edge === "in") return { inS: tidySeconds(Math.max(0, Math.min(win.outS - MIN_WINDOW, seconds))), outS: win.outS };
  return { inS: win.inS, outS: tidySeconds(Math.min(length, Math.max(win.inS + MIN_WINDOW, seconds))) };
}

// The engine's pick for a reset of one edge or both; a row without a pick keeps its window.
function resetWindow(row, edge) {
  const current = windowOf(row);
  if (!hasEnginePick(row)) return current;
  if (edge === "in") return { inS: Math.min(row.originalInS, current.outS - MIN_WINDOW), outS: current.outS };
  if (edge === "out") return { inS: current.inS, outS: Math.max(row.originalOutS, current.inS + MIN_WINDOW) };
  return { inS: row.originalInS, outS: row.originalOutS };
}

// ---- the grade of a window the user set ----

// The grades the engine gives a moment: high, medium and low.
const ENGINE_GRADES = ["ok", "review", "low"];

// A window the user set counts as chosen: one away from the engine's pick, or the window of a
// moment the engine never picked (a duplicated moment). Timeline windows keep the editor's mark.
function userChosenWindow(row) {
  return Boolean(row) && !isTimelineRow(row) && (pageState.edited.has(row.key) || !hasEnginePick(row));
}

// The grade that goes with a committed window: "ok" for a chosen one, the engine's own grade for
// its pick (after a reset or an undo back to it). The render of the window grades nothing; a
// moment still waiting for its run takes the grade when that run lands.
function gradeCommittedWindow(row) {
  if (!row || isTimelineRow(row)) return;
  const chosen = userChosenWindow(row);
  const grade = chosen ? "ok" : ENGINE_GRADES.includes(row.originalFlag) ? row.originalFlag : null;
  if (!grade) return;
  row.userWindow = chosen;
  if (row.flag === "pending") {
    if (row.flagBeforeRun && row.flagBeforeRun !== "pending") row.flagBeforeRun = grade;
    return;
  }
  row.flag = grade;
  row.confident = grade === "ok";
}

function pushHistory(stack, entry) {
  stack.push(entry);
  while (stack.length > HISTORY_DEPTH) stack.shift();
}

// ---- the player's track ----

function trackWorkingWindow() {
  return { inS: Number(els.inRange && els.inRange.value) || 0, outS: Number(els.outRange && els.outRange.value) || 0 };
}

function setTrackWindow(win) {
  if (els.inRange) els.inRange.value = String(win.inS);
  if (els.outRange) els.outRange.value = String(win.outS);
}

// Loads the selected row's window into the track's inputs.
function loadTrackFrom(row) {
  const length = rowLength(row);
  for (const input of [els.inRange, els.outRange]) {
    if (!input) continue;
    input.max = String(length);
    input.step = "any";
  }
  setTrackWindow(windowOf(row));
  layoutInOutTrack(false, null);
}

// The track with no moment: the whole length selected, no ghosts.
function clearTrack() {
  for (const input of [els.inRange, els.outRange]) if (input) input.max = "1";
  setTrackWindow({ inS: 0, outS: 1 });
  layoutInOutTrack(false, null);
  for (const ghost of [els.globalInGhost, els.globalOutGhost]) drawGhost(ghost, null, 0, 1);
}

function drawGhost(ghost, pick, current, length) {
  if (!ghost) return;
  const show = Number.isFinite(pick) && Math.abs(pick - current) > EDITED_FROM;
  ghost.classList.toggle("hidden", !show);
  if (show) ghost.style.left = percentText(pick / length);
}

function layoutInOutTrack(live, edge) {
  const row = selectedRow();
  const length = row ? rowLength(row) : 1;
  const win = normaliseWindow(trackWorkingWindow(), length, edge);
  setTrackWindow(win);
  if (els.trackSelection) {
    els.trackSelection.style.left = percentText(win.inS / length);
    els.trackSelection.style.width = percentText((win.outS - win.inS) / length);
  }
  for (const [handle, value] of [[els.inHandle, win.inS], [els.outHandle, win.outS]]) {
    if (!handle) continue;
    handle.style.left = percentText(value / length);
    handle.setAttribute("aria-valuenow", value.toFixed(2));
    handle.setAttribute("aria-valuemax", length.toFixed(2));
  }
  if (els.previewRange) els.previewRange.textContent = `${formatClock(win.inS, true)} → ${formatClock(win.outS, true)}`;
  if (row) {
    drawGhost(els.globalInGhost, row.originalInS, win.inS, length);
    drawGhost(els.globalOutGhost, row.originalOutS, win.outS, length);
  }
  if (live && sourceShown()) queueScrub(edge === "out" ? win.outS : win.inS);
  return win;
}

// ---- availability and the help line ----

function helpLine(parts) {
  const help = els.ioHelp;
  if (!help) return;
  help.replaceChildren(...parts.map((part) => (typeof part === "string" ? document.createTextNode(part) : makeEl(part[0], "", part[1]))));
}

function drawInOutAvailability(row = selectedRow()) {
  drawEditHistoryButtons();
  const adjustable = canAdjustMoment(row);
  if (els.ioTrack) els.ioTrack.classList.toggle("locked", !adjustable);
  for (const control of [els.inHandle, els.outHandle]) {
    if (!control) continue;
    control.setAttribute("aria-disabled", adjustable ? "false" : "true");
    control.tabIndex = adjustable ? 0 : -1;
  }
  for (const button of [els.applyIo, els.stabilizeClip, byId("reset-pick"), els.inRange, els.outRange]) {
    if (button) button.disabled = !adjustable;
  }
  for (const id of ["why-note", "editorial-mark"]) {
    const button = document.getElementById(id);
    if (button) button.disabled = !adjustable || isTimelineRow(row);
  }
  const running = pageState.phase !== "idle" && row && ACTIVE_BATCH_STATUSES.includes(row.status);
  if (!row) helpLine(["Select a prepared moment"]);
  else if (row.offline) helpLine(["Source is offline — reopen this job to relink its footage"]);
  else if (!adjustable && pageState.phase === "stopping") helpLine(["Batch is stopping — one moment"]);
  else if (!adjustable && pageState.jobLoading) helpLine(["Project is still opening — one moment"]);
  else if (!adjustable && row.queueSkipped) helpLine(["Skipped in this run — un-skip it to adjust"]);
  else if (!adjustable) helpLine(["This moment can't be adjusted right now"]);
  else if (clipWaitingInBatch(row)) {
    helpLine(["Queued clip — mark in/out now and it will render next with your explicit window"]);
  } else if (running && row.stagedPick) {
    helpLine(["Correction ", ["b", "staged"], " — it applies the moment this render lands (adjust again to refine it)"]);
  } else if (running) {
    helpLine(["This clip is rendering — adjust freely, your correction will ", ["b", "stage"], " and auto-apply when it lands"]);
  } else if (isTimelineRow(row)) helpLine(["Premiere sequence in/out — adjust if needed, then Render or choose a ramp pill"]);
  else if (pageState.phase !== "idle") helpLine(["Adjust in/out and release — this clip jumps the queue and re-renders next"]);
  else if (sourceShown()) helpLine(["Drag handles or press ", ["kbd", "I"], "/", ["kbd", "O"], " at the playhead · click inside the loop to return"]);
  else helpLine(["Click the track to scrub — inside the loop plays the result, outside jumps to raw"]);
}

// ---- commits ----

// A clip of a running batch whose turn has not come: an edit pre-marks its window.
function clipWaitingInBatch(row) {
  return pageState.phase !== "idle" && row.flag === "pending" && (row.status === "queued" || row.status === "pending");
}

function rowIsRendering(row) {
  return pageState.phase !== "idle" && ACTIVE_BATCH_STATUSES.includes(row.status);
}

function redrawEditedRow(row) {
  if (row.key === pageState.selectedKey) {
    showMomentInInspector(row);
    loadTrackFrom(row);
    drawInOutAvailability(row);
  }
  renderReviewList();
}

// The one path of every edit. Answers whether the edit was applied or staged.
function commitInOut(row, next, previous = row ? windowOf(row) : null, options = {}) {
  if (!row || pageState.phase === "stopping") return false;
  if (previewReversed()) {
    requireForward(options.fromRender ? "Rendering an edited window needs forward playback" : "I/O edits need forward playback");
    redrawEditedRow(row);
    return false;
  }
  const win = { inS: tidySeconds(next.inS), outS: tidySeconds(next.outS) };
  if (shorterThanMinimum(win)) {
    showToast("The selection must be at least 0.2 seconds.", true);
    redrawEditedRow(row);
    return false;
  }
  const preMark = clipWaitingInBatch(row);
  if (!preMark && rowIsRendering(row)) {
    const differs = Math.abs(win.inS - row.inS) >= NO_CHANGE || Math.abs(win.outS - row.outS) >= NO_CHANGE;
    if (differs || row.stagedPick || options.force) {
      row.stagedPick = win;
      redrawEditedRow(row);
      showToast("Correction staged — it applies the moment this render lands.");
      return true;
    }
    return false;
  }
  const changed = Math.abs(win.inS - previous.inS) >= NO_CHANGE || Math.abs(win.outS - previous.outS) >= NO_CHANGE;
  if (!changed && !options.force) {
    redrawEditedRow(row);
    return false;
  }
  if (changed && !options.history) {
    pushHistory(pageState.undo, { key: row.key, inS: previous.inS, outS: previous.outS });
    pageState.redo = [];
  }
  if (Math.abs(win.inS - (Number(row.inS) || 0)) > NO_CHANGE) forgetThumbnail(row);
  if (changed) row.rampSkipped = {};
  if (preMark) row.stagedPick = win;
  row.inS = win.inS;
  row.outS = win.outS;
  row.keepSrc = tidySeconds(win.outS - win.inS);
  row.status = "queued";
  row.stagesDone = 0;
  const nearPick = hasEnginePick(row) &&
    Math.abs(win.inS - row.originalInS) < EDITED_FROM && Math.abs(win.outS - row.originalOutS) < EDITED_FROM;
  if (preMark || (hasEnginePick(row) && !nearPick)) pageState.edited.add(row.key);
  else if (nearPick) pageState.edited.delete(row.key);
  if (changed) gradeCommittedWindow(row);
  pageState.returnToResult = true;
  redrawEditedRow(row);
  saveSession();
  if (!preMark && !isTimelineRow(row)) {
    const engine = hasEnginePick(row) ? { inS: row.originalInS, outS: row.originalOutS } : previous;
    sendCorrectionRecord(row, win, engine);
  }
  const timeline = isTimelineRow(row);
  queueUserJob(row, {
    pick: win,
    ramps: [...(row.ramps || [])],
    forceStabilize: row.stabilized === true,
    clearStagedPick: preMark,
    message: preMark ? "Marked before processing — this clip renders next with your in/out." : "Jumped the queue — this clip re-renders next.",
    onError: timeline
      ? () => {
        row.status = row.dest ? "done" : "ready";
        row.stagesDone = row.dest ? 1 : 0;
        renderReviewList();
      }
      : null,
  });
  return true;
}

function commitInOutFromTrack(force = false) {
  const row = selectedRow();
  if (!row || !canAdjustMoment(row)) return false;
  return commitInOut(row, trackWorkingWindow(), windowOf(row), { force, fromRender: force });
}

function commitKeyMark() {
  const mark = pageState.keyMark;
  pageState.keyMark = null;
  pageState.pendingKeyMark = null;
  const row = selectedRow();
  if (!mark || !row || row.key !== mark.key) return false;
  return commitInOut(row, trackWorkingWindow(), mark.prev);
}

function markAtPlayhead(edge) {
  const row = selectedRow();
  if (!row || !canAdjustMoment(row)) return;
  if (!requireForward("I/O marks need forward playback")) return;
  const intent = attachedIntent();
  if (intent && intent.kind === "ramp") {
    showToast("Ramp previews can't take I/O marks — press Raw first.", true);
    return;
  }
  const video = els.previewVideo;
  const second = playheadSourceTime(row);
  if (!intent || second === null || !Number.isFinite(second) || !video || video.readyState < 2) {
    showToast("Preview is still loading — mark again when the frame appears.", true);
    return;
  }
  if (intent.kind === "result") {
    loadPreview(row.file, row, "source", row.sourcePreviewPath, { autoplay: false, seekTo: second });
  }
  if (!pageState.keyMark || pageState.keyMark.key !== row.key) pageState.keyMark = { key: row.key, prev: windowOf(row) };
  const win = keyMarkWindow(edge, second, trackWorkingWindow(), rowLength(row));
  setTrackWindow(win);
  layoutInOutTrack(false, edge);
  helpLine([["b", `${edge === "in" ? "IN" : "OUT"} → ${formatClock(edge === "in" ? win.inS : win.outS, true)}`], " · release the mouse to commit"]);
  if (pageState.playheadDrag || pageState.scrubbing || pageState.playerScrubbing) pageState.pendingKeyMark = true;
  else commitKeyMark();
}

// Drops the entries at the top of an edit history whose moment has left the list (removed,
// cleared, another project opened): the next step is the last entry whose moment is still there.
function liveHistoryTop(stack) {
  while (stack.length > 0 && !pageState.rows.has(stack[stack.length - 1].key)) stack.pop();
  return stack.length > 0 ? stack[stack.length - 1] : null;
}

// The header's undo and redo buttons are enabled exactly when their step would change a moment.
function drawEditHistoryButtons() {
  for (const [id, stack] of [["undo-button", pageState.undo], ["redo-button", pageState.redo]]) {
    const button = document.getElementById(id);
    if (button) button.disabled = liveHistoryTop(stack) === null;
  }
}

function stepEditHistory(from, to) {
  if (!liveHistoryTop(from)) return;
  const entry = from.pop();
  const row = pageState.rows.get(entry.key);
  if (pageState.selectedKey !== row.key) {
    cancelPointerWork();
    setPageState({ selectedKey: row.key });
  }
  pushHistory(to, { key: row.key, inS: row.inS, outS: row.outS });
  if (!commitInOut(row, { inS: entry.inS, outS: entry.outS }, windowOf(row), { history: true })) {
    // A refused step keeps its entry where it was.
    to.pop();
    from.push(entry);
  }
  drawEditHistoryButtons();
}

function undoEdit() {
  stepEditHistory(pageState.undo, pageState.redo);
}

function redoEdit() {
  stepEditHistory(pageState.redo, pageState.undo);
}

function resetMomentEdge(row, edge) {
  if (!row || !canAdjustMoment(row)) return;
  if (!requireForward("Resetting I/O needs forward playback")) return;
  if (pageState.selectedKey !== row.key) {
    cancelPointerWork();
    setPageState({ selectedKey: row.key });
  }
  commitInOut(row, resetWindow(row, edge), windowOf(row));
}

// ---- dragging the track's handles ----

function pointerSeconds(event, track, length) {
  const box = track.getBoundingClientRect();
  return box.width > 0 ? Math.min(1, Math.max(0, (event.clientX - box.left) / box.width)) * length : 0;
}

function onHandleDown(event, edge) {
  const row = selectedRow();
  if (!row || !canAdjustMoment(row) || pageState.phase === "stopping") return;
  event.preventDefault();
  event.stopPropagation();
  if (!requireForward("I/O handles need forward playback")) return;
  loadTrackFrom(row);
  const start = trackWorkingWindow();
  pageState.ioDrag = { pointerId: event.pointerId, edge, startIn: start.inS, startOut: start.outS };
  pageState.scrubbing = true;
  if (els.previewVideo) els.previewVideo.pause();
  try {
    event.currentTarget.setPointerCapture(event.pointerId);
  } catch (_) {
    // The drag goes on without capture.
  }
  loadPreview(row.file, row, "source", row.sourcePreviewPath, { autoplay: false, seekTo: edge === "out" ? start.outS : start.inS });
}

function onHandleMove(event) {
  const drag = pageState.ioDrag;
  const row = selectedRow();
  if (!drag || drag.pointerId !== event.pointerId || !row) return;
  const length = rowLength(row);
  setTrackWindow(movedEdgeWindow(drag.edge, pointerSeconds(event, els.ioTrack, length), trackWorkingWindow(), length));
  layoutInOutTrack(true, drag.edge);
}

function onHandleUp(event) {
  const drag = pageState.ioDrag;
  if (!drag || drag.pointerId !== event.pointerId) return;
  pageState.ioDrag = null;
  pageState.scrubbing = false;
  if (els.previewVideo) els.previewVideo.pause();
  const row = selectedRow();
  if (row) commitInOut(row, trackWorkingWindow(), { inS: drag.startIn, outS: drag.startOut });
}

function onHandleKey(event, edge) {
  if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
  event.preventDefault();
  event.stopPropagation();
  const row = selectedRow();
  if (!row || !canAdjustMoment(row) || pageState.phase !== "idle" || !sourceShown()) return;
  if (!requireForward("I/O handle nudges need forward playback")) return;
  const step = (event.shiftKey ? NUDGE_BIG_STEP : NUDGE_STEP) * (event.key === "ArrowLeft" ? -1 : 1);
  const previous = windowOf(row);
  const length = rowLength(row);
  const current = trackWorkingWindow();
  setTrackWindow(movedEdgeWindow(edge, (edge === "in" ? current.inS : current.outS) + step, current, length));
  layoutInOutTrack(true, edge);
  commitInOut(row, trackWorkingWindow(), previous);
}

// ---- the rows' own handles ----

function rowTrackElement(key) {
  const item = reviewListElement(key);
  return item ? item.querySelector(".row-track") : null;
}

// Redraws one row's track and texts in place while its handle is dragged.
function drawRowDrag(row) {
  const item = reviewListElement(row.key);
  if (!item) return;
  const length = rowLength(row);
  const inAt = Math.min(1, Math.max(0, row.inS / length));
  const outAt = Math.max(inAt, Math.min(1, row.outS / length));
  const selection = item.querySelector(".row-track-selection");
  if (selection) {
    selection.style.left = percentText(inAt);
    selection.style.width = percentText(outAt - inAt);
  }
  const inHandle = item.querySelector(".row-track-handle.in");
  const outHandle = item.querySelector(".row-track-handle.out");
  if (inHandle) inHandle.style.left = percentText(inAt);
  if (outHandle) outHandle.style.left = percentText(outAt);
  const range = item.querySelector(".row-range");
  if (range) range.textContent = rangeText(row);
  const keep = item.querySelector(".row-keep");
  if (keep) keep.textContent = keepText(row);
  showMomentInInspector(row);
}

function onRowHandleDown(event) {
  const handle = event.target.closest(".row-handle");
  const item = handle && handle.closest("article.queue-row");
  const row = item && pageState.rows.get(item.dataset.key);
  if (!row || !canAdjustMoment(row)) return;
  event.preventDefault();
  event.stopPropagation();
  if (!requireForward("Row I/O handles need forward playback")) return;
  const edge = handle.classList.contains("out") ? "out" : "in";
  if (pageState.selectedKey !== row.key) {
    cancelPointerWork();
    setPageState({ selectedKey: row.key });
    showMomentInInspector(row);
  }
  if (els.previewVideo) els.previewVideo.pause();
  pageState.scrubbing = true;
  pageState.rowDrag = { key: row.key, edge, pointerId: event.pointerId, startIn: row.inS, startOut: row.outS, track: rowTrackElement(row.key) };
  loadPreview(row.file, row, "source", row.sourcePreviewPath, { autoplay: false, seekTo: edge === "out" ? row.outS : row.inS });
}

function onRowHandleMove(event) {
  const drag = pageState.rowDrag;
  if (!drag || drag.pointerId !== event.pointerId || !drag.track) return;
  const row = pageState.rows.get(drag.key);
  if (!row) return;
  const length = rowLength(row);
  const win = movedEdgeWindow(drag.edge, pointerSeconds(event, drag.track, length), windowOf(row), length);
  row.inS = win.inS;
  row.outS = win.outS;
  row.keepSrc = tidySeconds(win.outS - win.inS);
  drawRowDrag(row);
  if (sourceShown()) queueScrub(drag.edge === "out" ? win.outS : win.inS);
}

function onRowHandleUp(event) {
  const drag = pageState.rowDrag;
  if (!drag || drag.pointerId !== event.pointerId) return;
  pageState.rowDrag = null;
  pageState.scrubbing = false;
  const row = pageState.rows.get(drag.key);
  if (!row) return;
  const next = windowOf(row);
  // The row holds the start window again until the commit takes the new one.
  row.inS = drag.startIn;
  row.outS = drag.startOut;
  row.keepSrc = tidySeconds(drag.startOut - drag.startIn);
  commitInOut(row, next, { inS: drag.startIn, outS: drag.startOut });
}

function onRowTrackClick(event) {
  const ghost = event.target.closest(".row-track-ghost");
  const item = event.target.closest("article.queue-row");
  const row = item && pageState.rows.get(item.dataset.key);
  if (!ghost || !row) return false;
  resetMomentEdge(row, ghost.classList.contains("out") ? "out" : "in");
  return true;
}

function onRowTrackDoubleClick(event) {
  if (!event.target.closest(".row-track")) return;
  const item = event.target.closest("article.queue-row");
  const row = item && pageState.rows.get(item.dataset.key);
  if (!row || pageState.phase !== "idle" || !canAdjustMoment(row)) return;
  if (pageState.selectedKey !== row.key) {
    cancelPointerWork();
    setPageState({ selectedKey: row.key });
  }
  commitInOut(row, resetWindow(row, "both"), windowOf(row));
}

function initInOut() {
  for (const [handle, edge] of [[els.inHandle, "in"], [els.outHandle, "out"]]) {
    if (!handle) continue;
    handle.tabIndex = 0;
    handle.setAttribute("role", "slider");
    handle.setAttribute("aria-label", edge === "in" ? "In point" : "Out point");
    handle.addEventListener("pointerdown", (event) => onHandleDown(event, edge));
    handle.addEventListener("pointermove", onHandleMove);
    handle.addEventListener("pointerup", onHandleUp);
    handle.addEventListener("pointercancel", onHandleUp);
    handle.addEventListener("keydown", (event) => onHandleKey(event, edge));
  }
  for (const [ghost, edge] of [[els.globalInGhost, "in"], [els.globalOutGhost, "out"]]) {
    if (!ghost) continue;
    ghost.addEventListener("pointerdown", (event) => event.stopPropagation());
    ghost.addEventListener("click", () => resetMomentEdge(selectedRow(), edge));
  }
  // The hidden inputs, moved by the keyboard or assistive technology: live layout, then commit.
  for (const [input, edge] of [[els.inRange, "in"], [els.outRange, "out"]]) {
    if (!input) continue;
    input.addEventListener("input", () => {
      const row = selectedRow();
      if (row && canAdjustMoment(row)) layoutInOutTrack(true, edge);
    });
    input.addEventListener("change", () => {
      const row = selectedRow();
      if (row && canAdjustMoment(row)) commitInOut(row, layoutInOutTrack(false, edge), windowOf(row));
    });
  }
  const reset = document.getElementById("reset-pick");
  if (reset) reset.addEventListener("click", () => resetMomentEdge(selectedRow(), "both"));
  if (els.applyIo) els.applyIo.addEventListener("click", () => commitInOutFromTrack(true));
  const undo = document.getElementById("undo-button");
  if (undo) {
    undo.addEventListener("click", undoEdit);
    undo.title = `Undo the last in/out edit (${primaryChord("Z")})`;
  }
  const redo = document.getElementById("redo-button");
  if (redo) {
    redo.addEventListener("click", redoEdit);
    redo.title = `Redo (${primaryChord("Z", { shift: true })})`;
  }
  drawEditHistoryButtons();
  if (els.queueList) {
    els.queueList.addEventListener("pointerdown", (event) => {
      if (event.target.closest(".row-handle")) onRowHandleDown(event);
    });
    els.queueList.addEventListener("dblclick", onRowTrackDoubleClick);
  }
  window.addEventListener("pointermove", onRowHandleMove);
  window.addEventListener("pointerup", onRowHandleUp);
  window.addEventListener("pointercancel", onRowHandleUp);
}

initInOut();
