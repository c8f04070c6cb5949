// What the user does to a moment while reviewing: approvals, why-notes with frame grabs,
// editorial marks, removing and duplicating moments, skipping and including a clip of a running
// batch, the row menu and the reveal button. Approvals, rows and skip fields change only after
// the core confirmed, except the optimistic skip, which is rolled back on a refusal.
const RENDERING_STATUSES = ["queued", "processing", "paused", "rendering"];
// A clip waiting for its turn in a batch reads "pending" (new rows) or "queued" (re-runs).
const SKIPPABLE_STATUSES = ["pending", ...RENDERING_STATUSES];
const NOT_GROUND_TRUTH = "XML-imported windows are not ground-truth data.";

function isTimelineRow(row) {
  return Boolean(row) && (row.source === "xml" || row.xmlImported === true);
}

function entryOutputDir() {
  return pageState.outputDir || pageSettings.outputDir || "";
}

function numberOrNull(value) {
  const number = Number(value);
  return value !== null && value !== undefined && value !== "" && Number.isFinite(number) ? number : null;
}

// The engine's pick of a row: its original window, else the current one.
function engineWindowOf(row) {
  const hasPick = Number.isFinite(row.originalInS) && Number.isFinite(row.originalOutS);
  return hasPick ? { inS: row.originalInS, outS: row.originalOutS } : { inS: Number(row.inS) || 0, outS: Number(row.outS) || 0 };
}

// What every ground-truth and note record of a moment starts with.
function entryHead(row) {
  return {
    ts: new Date().toISOString(),
    clip: row.clip,
    file: row.file,
    originalSource: row.originalSource || row.file,
    moment: row.moment || "",
  };
}

function groundTruthEntry(row, state, user, engine = engineWindowOf(row)) {
  return {
    ...entryHead(row),
    engineIn: engine.inS,
    engineOut: engine.outS,
    userIn: user.inS,
    userOut: user.outS,
    state,
    blind: pageSettings.blindMarking === true,
    preset: pageSettings.preset,
    flag: row.flag || "",
    score: numberOrNull(row.score),
    srcFps: numberOrNull(row.srcFps),
    srcDuration: numberOrNull(row.duration),
  };
}

function sendGroundTruth(entry) {
  return callCore("record_ground_truth", { outputDir: entryOutputDir(), entry });
}

// The ground-truth record of a correction. Its failure is ignored: the correction itself is
// saved with the session, and the record only tunes the engine.
function sendCorrectionRecord(row, pick, engine) {
  sendGroundTruth(groundTruthEntry(row, "corrected", pick, engine)).catch(() => { /* a tuning record only */ });
}

function noteEntry(row, note, extra = {}) {
  const hasPick = Number.isFinite(row.originalInS) && Number.isFinite(row.originalOutS);
  return {
    ...entryHead(row),
    note,
    inS: Number(row.inS) || 0,
    outS: Number(row.outS) || 0,
    engineIn: hasPick ? row.originalInS : null,
    engineOut: hasPick ? row.originalOutS : null,
    flag: row.flag || "",
    preset: pageSettings.preset,
    ...extra,
  };
}

function selectedRow() {
  return pageState.rows.get(pageState.selectedKey) || null;
}

function momentTitle(row) {
  return row.moment ? `${row.clip} (${row.moment})` : row.clip;
}

// ---- approvals ----

async function toggleApproval() {
  const row = selectedRow();
  if (!row || !canAdjustMoment(row)) return;
  if (isTimelineRow(row)) {
    showToast("XML-imported windows have no detector pick to approve.");
    return;
  }
  if (pageState.approvedKeys.has(row.key)) {
    await removeApproval(row);
    return;
  }
  if (pageSettings.blindMarking === true) {
    showToast("Blind marking is on — approvals are disabled. Mark with I/O.", true);
    return;
  }
  const engine = engineWindowOf(row);
  try {
    await sendGroundTruth(groundTruthEntry(row, "approved", engine, engine));
  } catch (error) {
    showToast(errorText(error), true);
    return;
  }
  if (pageState.rows.get(row.key) !== row) return;
  pageState.approvedKeys.add(row.key);
  renderReviewList();
  showToast(`Approved ${row.clip}`);
  const visible = visibleMoments(false);
  const at = visible.findIndex((other) => other.key === row.key);
  if (at >= 0 && at + 1 < visible.length) selectMoment(visible[at + 1].key);
}

async function removeApproval(row) {
  if (!row) return;
  if (!isTimelineRow(row)) {
    const user = { inS: Number(row.inS) || 0, outS: Number(row.outS) || 0 };
    try {
      await sendGroundTruth(groundTruthEntry(row, "unapproved", user));
    } catch (error) {
      showToast(errorText(error), true);
      return;
    }
  }
  pageState.approvedKeys.delete(row.key);
  renderReviewList();
  if (!isTimelineRow(row)) showToast(`Approval removed — ${row.clip}`);
}

// ---- why-notes and editorial marks ----

function whyRow() {
  return document.getElementById("why-row");
}

function whyInput() {
  return document.getElementById("why-input");
}

// The why-note's row shows while the note is open.
pageState.whyNoteOpen = false;

function whyNoteOpen() {
  return pageState.whyNoteOpen === true;
}

function drawWhyNote() {
  whyRow()?.classList.toggle("hidden", !whyNoteOpen());
}

function closeWhyNote() {
  pageState.whyNoteOpen = false;
  drawWhyNote();
  const input = whyInput();
  if (input) input.blur();
}

function toggleWhyNote() {
  if (pageSettings.corpusTools !== true) return;
  const input = whyInput();
  if (!whyRow() || !input) return;
  if (whyNoteOpen()) {
    closeWhyNote();
    return;
  }
  pageState.whyNoteOpen = true;
  drawWhyNote();
  input.value = "";
  input.focus();
}

// The frames of a why-note: in, out less one frame's margin, and the playhead when it is known
// and clear of both edges. A failed grab is left out.
function noteFrameTimes(row, playhead) {
  const inS = Number(row.inS) || 0;
  const outS = Number(row.outS) || 0;
  const times = [["frameIn", inS], ["frameOut", Math.max(0, outS - 0.04)]];
  if (Number.isFinite(playhead) && Math.abs(playhead - inS) > 0.5 && Math.abs(playhead - outS) > 0.5) {
    times.push(["framePlayhead", playhead]);
  }
  return times;
}

async function saveWhyNote() {
  const input = whyInput();
  const text = input ? input.value.trim() : "";
  const row = selectedRow();
  if (!text || !row) {
    closeWhyNote();
    return;
  }
  if (isTimelineRow(row)) {
    closeWhyNote();
    showToast(NOT_GROUND_TRUTH);
    return;
  }
  if (!requireForward("Why-note playhead capture needs forward playback")) return;
  if (input && input.readOnly) return;  // a save is under way
  const playhead = playheadSourceTime(row);
  const frames = {};
  const times = noteFrameTimes(row, playhead);
  // Each frame is a decode of the source from its key frame before that time; the save shows
  // which one it is at, and the note cannot be edited or sent twice meanwhile.
  if (input) input.readOnly = true;
  try {
    for (const [at, [name, seconds]] of times.entries()) {
      showToast(`Saving why-note — frame ${at + 1} of ${times.length}…`);
      try {
        const path = await callCore("capture_note_frame", { outputDir: entryOutputDir(), sourcePath: row.file, atSeconds: seconds });
        if (typeof path === "string" && path) {
          frames[name] = path;
          frames[`${name}T`] = Math.round(seconds * 100) / 100;
        }
      } catch (_) {
        // A missing frame leaves the note as it is.
      }
    }
    showToast("Saving why-note…");
    await callCore("record_note", { outputDir: entryOutputDir(), entry: noteEntry(row, text, frames) });
  } catch (error) {
    showToast(errorText(error), true);
    return;
  } finally {
    if (input) input.readOnly = false;
  }
  if (input) input.value = "";
  closeWhyNote();
  showToast(frames.frameIn ? "Why-note + frames saved." : "Why-note saved.");
}

async function markEditorial() {
  const row = selectedRow();
  if (!row) return;
  if (isTimelineRow(row)) {
    showToast(NOT_GROUND_TRUTH);
    return;
  }
  try {
    await callCore("record_note", { outputDir: entryOutputDir(), entry: noteEntry(row, "[editorial choice]", { tag: "editorial" }) });
  } catch (error) {
    showToast(errorText(error), true);
    return;
  }
  showToast(`${row.clip}: marked as editorial choice.`);
}

// ---- removing and duplicating ----

function clipIsRendering(row) {
  return pageState.phase !== "idle" && RENDERING_STATUSES.includes(row.status) && !row.queueSkipped;
}

// The player with no moment: no source, the clock at zero, the track's whole length with no
// ghosts, no overlays; the help line and the editing buttons follow the empty selection.
function emptyPlayer() {
  pageState.playbackIntent = null;
  setPageState({ selectedKey: null });
  pageState.previewPath = "";
  pageState.returnToResult = false;
  resetSeekState();
  unloadVideo();
  clearLoadedFields();
  clearTrack();
  setPlayerScreen({ empty: true, error: null, loader: false, reversed: false });
  drawPlayhead();
  if (els.previewClock) els.previewClock.textContent = "0:00 / 0:00";
  // No clip: nothing plays and no source is shown.
  setPreviewKind("result");
  if (els.previewName) els.previewName.textContent = "No clip selected";
  if (els.previewFormat) els.previewFormat.textContent = "";
  if (els.previewRange) els.previewRange.textContent = "";
  if (els.inspectorRange) els.inspectorRange.textContent = "";
  if (els.inspectorScore) {
    els.inspectorScore.textContent = "";
    els.inspectorScore.title = "";
  }
  const placeholder = els.previewEmpty && els.previewEmpty.querySelector("span");
  if (placeholder) placeholder.textContent = "Preview & Scrub";
  drawPlayerOverlays();
}

async function removeSelectedMoment() {
  const row = selectedRow();
  if (!row) return;
  if (clipIsRendering(row)) {
    showToast("This clip is rendering — let it land (or stop the batch) before removing it.", true);
    return;
  }
  if ((row.rampCreating && row.rampCreating.size > 0) || (Array.isArray(row.stagedRamps) && row.stagedRamps.length > 0)) {
    showToast("This moment has ramp work preparing — let it land before removing it.", true);
    return;
  }
  if (pageState.pendingUserJobs.some((job) => job.key === row.key)) {
    showToast("This moment has a render queued — let it land before removing it.", true);
    return;
  }
  const order = visibleMoments(false).map((other) => other.key);
  try {
    await callCore("remove_moment_result", { file: row.file, moment: row.moment || "" });
  } catch (error) {
    showToast(errorText(error), true);
    return;
  }
  if (pageState.rows.get(row.key) === row) {
    pageState.rows.delete(row.key);
    pageState.approvedKeys.delete(row.key);
    pageState.edited.delete(row.key);
    if (rowsOfFile(row.file).length === 0) {
      pageState.clipModes.delete(row.file);
      pageState.seqOverrides.delete(row.file);
    }
  }
  showToast(`${momentTitle(row)} removed from the working list.`);
  saveSession();
  const at = order.indexOf(row.key);
  const after = order.slice(at + 1).find((key) => pageState.rows.has(key));
  const before = order.slice(0, Math.max(0, at)).reverse().find((key) => pageState.rows.has(key));
  const next = after || before;
  if (next) {
    selectMoment(next);
    return;
  }
  if (pageState.rows.size === 0 || !pageState.rows.has(pageState.selectedKey)) emptyPlayer();
  renderReviewList();
}

const MOMENT_LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// The first free letter from B on; an empty label counts as A. Null when every letter is used.
function nextMomentLabel(labels) {
  const used = new Set(labels.map((label) => label || "A"));
  for (const letter of MOMENT_LETTERS.slice(1)) if (!used.has(letter)) return letter;
  return null;
}

function duplicateMoment(row) {
  if (!row) return;
  const label = nextMomentLabel(rowsOfFile(row.file).map((other) => other.moment));
  if (!label) {
    showToast("This clip already uses every moment letter.", true);
    return;
  }
  const copy = {
    ...row,
    key: momentKey(row.file, label),
    moment: label,
    dest: null,
    status: "new",
    stagesDone: 0,
    stagesTotal: defaultStageCount(),
    ramps: [...(row.ramps || [])],
    rampPaths: {},
    rampProxyPaths: {},
    rampSkipped: {},
    rampCreating: new Set(),
    previewPath: "",
    sourcePreviewPath: "",
    previewPending: new Set(),
    thumbPath: null,
    thumbFailed: false,
    stabilized: false,
    error: "",
    originalInS: null,
    originalOutS: null,
    originalFlag: null,
    userWindow: false,
    queueSkipped: false,
    statusBeforeQueueSkip: "",
  };
  for (const field of ["stagedPick", "stagedRamps", "stagedRampRewrites", "stagedStabilize"]) delete copy[field];
  // The map keeps insertion order: the copy goes right after the original.
  const entries = [...pageState.rows.entries()];
  const at = entries.findIndex(([key]) => key === row.key);
  entries.splice(at + 1, 0, [copy.key, copy]);
  pageState.rows.clear();
  for (const [key, value] of entries) pageState.rows.set(key, value);
  cancelPointerWork();
  setPageState({ selectedKey: copy.key });
  renderReviewList();
  showMomentInInspector(copy);
  saveSession();
  showToast(`Duplicated as moment ${label} — set your in/out, then Render.`);
}

// ---- skipping and including ----

function clipSkippable(rows) {
  const first = rows[0];
  return Boolean(first) && !first.queueSkipped && (pageState.phase === "running" || pageState.phase === "paused") &&
    first.flag === "pending" && SKIPPABLE_STATUSES.includes(first.status);
}

function markRowSkipped(row) {
  row.statusBeforeQueueSkip = row.status || "queued";
  row.status = "skipped";
  row.queueSkipped = true;
}

function markRowIncluded(row) {
  row.queueSkipped = false;
  row.status = "queued";
  row.error = "";
}

async function toggleClipSkip(row) {
  if (!row) return;
  const rows = rowsOfFile(row.file);
  if (row.queueSkipped) {
    if (pageState.phase === "idle") {
      rows.forEach(markRowIncluded);
      renderReviewList();
      saveSession();
      showToast(`${row.clip} included — pending for the next run.`);
      return;
    }
    let counts;
    try {
      counts = await callCore("include_batch_file", { file: row.file });
    } catch (error) {
      showToast(errorText(error), true);
      return;
    }
    rows.forEach(markRowIncluded);
    markFileCompleted(row.file, false);
    takeCounts(counts || {});
    renderReviewList();
    showToast(`${row.clip} included — back in the queue.`);
    return;
  }
  if (!clipSkippable(rows)) return;
  const before = rows.map((other) => ({ row: other, status: other.status, skipped: other.queueSkipped, was: other.statusBeforeQueueSkip }));
  rows.forEach(markRowSkipped);
  // The clip's waiting renders leave the queue (not the one being sent), with their places.
  const jobs = pageState.pendingUserJobs;
  const taken = [];
  for (let at = jobs.length - 1; at >= 0; at -= 1) {
    if (jobs[at].file !== row.file || (at === 0 && pageState.userDispatching)) continue;
    taken.unshift({ at, job: jobs[at] });
    jobs.splice(at, 1);
  }
  renderReviewList();
  let counts;
  try {
    counts = await callCore("skip_batch_file", { file: row.file });
  } catch (error) {
    for (const entry of before) {
      entry.row.status = entry.status;
      entry.row.queueSkipped = entry.skipped;
      entry.row.statusBeforeQueueSkip = entry.was;
    }
    for (const { at, job } of taken) {
      if (!job.dispatchSettled && !jobs.includes(job)) jobs.splice(Math.min(at, jobs.length), 0, job);
    }
    renderReviewList();
    showToast(errorText(error), true);
    return;
  }
  for (const other of rows) {
    other.error = "";
    other.previewPending = new Set();
    other.rampCreating = new Set();
    for (const field of ["stagedPick", "stagedRamps", "stagedRampRewrites", "stagedStabilize"]) delete other[field];
  }
  takeCounts(counts || {});
  renderReviewList();
  saveSession();
  showToast(`${row.clip} skipped — right-click to include it again.`);
}

// ---- reveal ----

function revealRow(row, original) {
  if (!row) return;
  const trim = !original && row.dest;
  const revealed = trim ? callCore("reveal_path", { path: row.dest }) : callCore("reveal_source", { path: row.file });
  revealed
    .then(() => {
      if (!original && !trim) showToast("No trim rendered yet — revealed the camera original.");
    })
    .catch((error) => showToast(errorText(error), true));
}

// ---- the row menu ----

const MENU_MARGIN = 8;
const REANALYSE_CHOICES = [["smooth", "Smooth"], ["handheld", "Moderate"], ["runAndGun", "Action"], ["loose", "Shaky"]];

function closeMomentMenu() {
  for (const menu of document.querySelectorAll(".row-context-menu")) menu.remove();
  document.removeEventListener("pointerdown", onMenuOutside, true);
}

function onMenuOutside(event) {
  if (!event.target.closest(".row-context-menu")) closeMomentMenu();
}

function menuEntry(label, onChoose) {
  const button = makeEl("button", "menu-entry", label);
  button.type = "button";
  button.setAttribute("role", "menuitem");
  if (onChoose) {
    button.addEventListener("click", () => {
      closeMomentMenu();
      onChoose();
    });
  }
  return button;
}

function placeMenu(menu, x, y) {
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  const left = Math.max(MENU_MARGIN, Math.min(x, window.innerWidth - width - MENU_MARGIN));
  const top = Math.max(MENU_MARGIN, Math.min(y, window.innerHeight - height - MENU_MARGIN));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
}

// The submenu shown beside its entry, kept inside the window.
function drawSubmenu(entry, submenu) {
  submenu.classList.remove("hidden");
  const box = entry.getBoundingClientRect();
  const width = submenu.offsetWidth;
  const height = submenu.offsetHeight;
  let left = box.right;
  if (left + width > window.innerWidth - MENU_MARGIN) left = box.left - width;
  const top = Math.min(box.top, window.innerHeight - height - MENU_MARGIN);
  submenu.style.left = `${Math.max(MENU_MARGIN, left)}px`;
  submenu.style.top = `${Math.max(MENU_MARGIN, top)}px`;
}

function openMomentMenu(x, y, row) {
  if (!row) return;
  closeMomentMenu();
  if (pageState.selectedKey !== row.key) selectMoment(row.key);
  const menu = makeEl("div", "row-context-menu");
  menu.setAttribute("role", "menu");
  const rows = rowsOfFile(row.file);
  if (row.queueSkipped) menu.append(menuEntry("Include this clip", () => toggleClipSkip(row)));
  else if (clipSkippable(rows)) menu.append(menuEntry("Skip this clip", () => toggleClipSkip(row)));
  menu.append(menuEntry("Duplicate clip — second moment", () => duplicateMoment(row)));
  if (row.dest) menu.append(menuEntry("Reveal trim in Finder", () => revealRow(row, false)));
  menu.append(menuEntry("Reveal camera original", () => revealRow(row, true)));
  const reanalyse = menuEntry("↻ Re-analyze this clip…", null);
  reanalyse.classList.add("has-submenu");
  const submenu = makeEl("div", "row-context-submenu hidden");
  submenu.setAttribute("role", "menu");
  for (const [preset, name] of REANALYSE_CHOICES) {
    for (const [moments, word] of [["single", "Best"], ["all", "All"]]) {
      submenu.append(menuEntry(`${name} · ${word}`, () => reanalyseClip(row, preset, moments)));
    }
  }
  reanalyse.addEventListener("mouseenter", () => drawSubmenu(reanalyse, submenu));
  reanalyse.addEventListener("click", () => drawSubmenu(reanalyse, submenu));
  menu.append(reanalyse, submenu);
  document.body.append(menu);
  placeMenu(menu, x, y);
  document.addEventListener("pointerdown", onMenuOutside, true);
}

function initCuration() {
  const input = whyInput();
  if (input) {
    input.addEventListener("keydown", (event) => {
      event.stopPropagation();
      if (event.key === "Enter") {
        event.preventDefault();
        saveWhyNote();
      } else if (event.key === "Escape") {
        event.preventDefault();
        closeWhyNote();
      }
    });
  }
  const editorial = document.getElementById("editorial-mark");
  if (editorial) editorial.addEventListener("click", () => markEditorial());
  const why = document.getElementById("why-note");
  if (why) why.addEventListener("click", () => toggleWhyNote());
  if (els.queueList) {
    els.queueList.addEventListener("contextmenu", (event) => {
      const item = event.target.closest("article.queue-row");
      if (!item || item.classList.contains("reanalysing-row")) return;
      const row = pageState.rows.get(item.dataset.key);
      if (!row) return;
      event.preventDefault();
      openMomentMenu(event.clientX, event.clientY, row);
    });
  }
}

initCuration();
