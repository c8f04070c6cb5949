// The review list's rows, the selection and its stepping, the inspector and the player's title
// lines, the poster thumbnails and the player's moment overlay. Every text from a file name,
// folder, label or the core goes in as text, never as markup.
const reviewListElements = new Map();
let thumbnailsRunning = false;
let thumbnailTimer = null;

function reviewListElement(key) {
  const entry = reviewListElements.get(key);
  return entry ? entry.item : null;
}

function makeEl(tag, className = "", text = null) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== null && text !== undefined) node.textContent = String(text);
  return node;
}

function rowBadge(className, text, title = "") {
  const node = makeEl("span", `badge ${className}`, text);
  if (title) node.title = title;
  return node;
}

function rowLength(row) {
  const duration = Number(row.duration) > 0 ? Number(row.duration) : Number(row.outS) > 0 ? Number(row.outS) : 1;
  return Math.max(0.1, duration);
}

function keptSeconds(row) {
  const kept = Number(row.keepSrc);
  return kept > 0 ? kept : Math.max(0, (Number(row.outS) || 0) - (Number(row.inS) || 0));
}

// "keep 10.0s", with the conformed length when the timeline plays the source at another rate: the
// rate of the sequence an imported clip came from, else the output rate.
function keepText(row) {
  const kept = keptSeconds(row);
  let text = `keep ${kept.toFixed(1)}s`;
  const rate = Number(row.timelineFps) > 0 ? outputRate(row.timelineFps) : outputRate();
  if (pageSettings.mediaRate !== "original" && ratesDiffer(row.srcFps, rate.fps)) {
    text += ` (${(kept * Number(row.srcFps) / rate.fps).toFixed(1)}s @${rate.label}p)`;
  }
  return text;
}

function rangeText(row) {
  return `${formatClock(Number(row.inS) || 0, true)} → ${formatClock(Number(row.outS) || 0, true)}`;
}

const CHOSEN_WINDOW_TITLE = "You set this in/out, so it counts as chosen: high, and in the High only timelines";

function gradeBadge(row) {
  if (row.queueSkipped) return rowBadge("grade skipped", "skipped");
  const level = ["ok", "review", "low", "xml"].includes(row.flag) ? row.flag : row.flag === "error" ? "low" : "";
  return rowBadge(`grade ${level}`.trim(), flagLevel(row.flag), chosenByUser(row) ? CHOSEN_WINDOW_TITLE : "");
}

// A high moment whose grade comes from the user's own in/out, not from the engine's score.
function chosenByUser(row) {
  return row.flag === "ok" && row.userWindow === true && !isTimelineRow(row);
}

function modeText(mode) {
  if (!mode) return "";
  if (typeof mode === "string") return mode;
  return [mode.preset, mode.moments].filter(Boolean).join(" · ");
}

function reanalysingBadge(entry) {
  const from = modeText(entry.from);
  const to = modeText(entry.to);
  const change = from && to && from !== to ? `${from} → ${to}` : to;
  return rowBadge("reanalysing", `Re-analysing · ${change}`.replace(/ · $/, ""), "Re-analysing this clip");
}

function titleLine(row) {
  const line = makeEl("div", "row-title");
  line.append(makeEl("span", "row-clip", row.clip));
  if (row.moment) line.append(rowBadge("moment", row.moment));
  line.append(gradeBadge(row));
  const reanalysing = pageState.reanalysing.get(row.file);
  if (reanalysing) line.append(reanalysingBadge(reanalysing));
  const mode = recordedModeBadge(row);
  if (mode) line.append(mode);
  if (row.autoChoice) {
    const auto = autoChoiceBadge(row.autoChoice);
    if (auto) line.append(auto);
  }
  if (row.extra) line.append(rowBadge("extra", "Extra", "A calm stretch Auto kept beyond the setting's own picks"));
  if (row.analysisWidth === 1280) line.append(rowBadge("turbo", "TURBO", "Analysed at 1280 (Turbo)"));
  if (row.drone) line.append(rowBadge("drone", "Drone", "Drone clip: keeps a 3-second shortest moment"));
  if (row.stabilized) line.append(rowBadge("stab", "stab"));
  if (row.stagedPick || row.stagedRamps || row.stagedStabilize) {
    line.append(rowBadge("staged", "staged", "Correction staged — it applies the moment this render lands"));
  }
  return line;
}

function detailLine(row) {
  const line = makeEl("div", "row-detail");
  line.append(makeEl("span", "row-range", rangeText(row)), makeEl("span", "row-keep", keepText(row)));
  if (row.relativeDir) line.append(makeEl("span", "row-folder", row.relativeDir));
  return line;
}

function statusSlot(row) {
  const slot = makeEl("span", "row-status");
  if (row.status === "done" && needsModeRefresh(row)) {
    const refresh = makeEl("button", "row-refresh", "↻");
    refresh.type = "button";
    refresh.dataset.action = "refresh";
    refresh.title = refreshButtonTitle(row);
    slot.append(refresh);
    return slot;
  }
  if (row.status === "done") {
    const done = makeEl("span", "row-done", "✓");
    done.title = "Rendered";
    slot.append(done);
    return slot;
  }
  slot.append(makeEl("span", "row-status-text", row.error && row.status === "preview error" ? `${row.status} · ${row.error}` : row.status));
  const bar = makeEl("span", "row-progress");
  const fill = makeEl("span", "row-progress-fill");
  const total = Number(row.stagesTotal) > 0 ? Number(row.stagesTotal) : 1;
  fill.style.width = `${Math.min(100, Math.max(4, (Number(row.stagesDone) || 0) / total * 100))}%`;
  bar.append(fill);
  slot.append(bar);
  if (row.error && row.status !== "preview error") slot.title = row.error;
  return slot;
}

function actionsOf(row) {
  const actions = makeEl("div", "row-actions");
  const reveal = makeEl("button", "row-reveal", "⌕");
  reveal.type = "button";
  reveal.title = "Reveal in Finder";
  reveal.dataset.action = "reveal";
  actions.append(reveal);
  if (pageState.approvedKeys.has(row.key)) {
    const approved = makeEl("button", "row-approved", "A✓");
    approved.type = "button";
    approved.dataset.action = "unapprove";
    actions.append(approved);
  }
  actions.append(drawRampControls(row), statusSlot(row));
  return actions;
}

function percentText(value) {
  return `${Math.min(100, Math.max(0, value * 100))}%`;
}

function rowTrack(row) {
  const track = makeEl("div", "row-track");
  const length = rowLength(row);
  const inAt = Math.min(1, Math.max(0, (Number(row.inS) || 0) / length));
  const outAt = Math.max(inAt, Math.min(1, Math.max(0, (Number(row.outS) || 0) / length)));
  const selection = makeEl("span", "row-track-selection");
  selection.style.left = percentText(inAt);
  selection.style.width = percentText(outAt - inAt);
  const inHandle = makeEl("span", "row-track-handle row-handle in");
  inHandle.style.left = percentText(inAt);
  inHandle.title = "Drag to move this moment’s in point";
  const outHandle = makeEl("span", "row-track-handle row-handle out");
  outHandle.style.left = percentText(outAt);
  outHandle.title = "Drag to move this moment’s out point";
  track.append(makeEl("span", "row-track-rail"), selection, inHandle, outHandle);
  for (const [edge, original, current] of [["in", row.originalInS, row.inS], ["out", row.originalOutS, row.outS]]) {
    if (Number.isFinite(original) && Math.abs(original - (Number(current) || 0)) > 0.04) {
      const ghost = makeEl("span", `row-track-ghost ${edge}`);
      ghost.title = `Puts the ${edge} point back at the engine’s pick`;
      ghost.style.left = percentText(Math.min(1, Math.max(0, original / length)));
      track.append(ghost);
    }
  }
  if (!canAdjustMoment(row)) track.classList.add("locked");
  return track;
}

function setPoster(thumb, path) {
  thumb.classList.add("has-poster");
  thumb.textContent = "";
  thumb.style.backgroundImage = `url('${mediaUrl(path)}')`;
}

function posterOf(row) {
  const thumb = makeEl("div", "thumb");
  if (row.thumbPath) setPoster(thumb, row.thumbPath);
  else if (row.status === "processing" && !row.queueSkipped) thumb.append(makeEl("span", "spinner"));
  else thumb.textContent = "▶";
  return thumb;
}

function buildReviewRow(row, classes) {
  const item = makeEl("article", ["queue-row", ...classes].join(" "));
  item.setAttribute("role", "listitem");
  item.dataset.key = row.key;
  const text = makeEl("div", "row-text");
  text.append(titleLine(row), detailLine(row));
  item.append(posterOf(row), text, actionsOf(row), rowTrack(row));
  return item;
}

// A placeholder for a clip being re-analysed that has no rows left; clicks do nothing.
function buildReanalysingRow(file, entry) {
  const item = makeEl("article", "queue-row reanalysing-row");
  item.setAttribute("aria-busy", "true");
  item.dataset.key = momentKey(file, "");
  const thumb = makeEl("div", "thumb");
  thumb.append(makeEl("span", "spinner"));
  const title = makeEl("div", "row-title");
  title.append(makeEl("span", "row-clip", entry.clip || baseName(file)), reanalysingBadge(entry));
  const detail = makeEl("div", "row-detail");
  if (entry.relativeDir) detail.append(makeEl("span", "row-folder", entry.relativeDir));
  const text = makeEl("div", "row-text");
  text.append(title, detail);
  const status = makeEl("span", "row-status");
  const bar = makeEl("span", "row-progress indeterminate");
  bar.append(makeEl("span", "row-progress-bar"));
  status.append(makeEl("span", "row-status-text", "Re-analysing"), bar);
  const actions = makeEl("div", "row-actions");
  actions.append(status);
  item.append(thumb, text, actions);
  return item;
}

// The list as drawn: visible rows plus re-analysis placeholders, in list order.
function listEntries() {
  const rows = visibleMoments(false).map((row) => ({ row }));
  const text = searchText();
  for (const [file, entry] of pageState.reanalysing) {
    if (rowsOfFile(file).length > 0) continue;
    if (!matchesSearch(entry.clip || baseName(file), entry.relativeDir, text)) continue;
    if (!inFolder(entry.relativeDir || "", pageState.folderFilter)) continue;
    rows.push({ placeholder: { file, entry }, seq: entry.seq });
  }
  return rows.sort((a, b) => compareListOrder(a.row || { seq: a.seq, moment: "" }, b.row || { seq: b.seq, moment: "" }));
}

function familyClasses(entries) {
  const classes = new Map();
  const counts = new Map();
  for (const { row } of entries) if (row) counts.set(row.file, (counts.get(row.file) || 0) + 1);
  entries.forEach(({ row }, at) => {
    if (!row || counts.get(row.file) < 2) return;
    const list = ["family", `family-c${((row.seq % FAMILY_COLOURS) + FAMILY_COLOURS) % FAMILY_COLOURS}`];
    const before = entries[at - 1];
    const after = entries[at + 1];
    if (!before || !before.row || before.row.file !== row.file) list.push("family-start");
    if (!after || !after.row || after.row.file !== row.file) list.push("family-end");
    classes.set(row.key, list);
  });
  return classes;
}

function renderListBody(list) {
  const reopening = reopeningState();
  // A failed reopen's card carries the way on (open another project, start fresh): the compact
  // window, which hides the list, shows the list while that card is in it.
  document.body.classList.toggle("reopen-failed", Boolean(reopening && reopening.failed));
  const showWaiting = pageState.waitingView ||
    (waitingProxyEntries().length > 0 && visibleMoments(true).length === 0);
  if (reopening) {
    els.queueCaption.textContent = reopening.caption;
    list.replaceChildren(reopening.body);
    return [];
  }
  if (showWaiting && waitingProxyEntries().length + waitingOriginalReviews().length > 0) {
    const waiting = drawWaitingView();
    els.queueCaption.textContent = waiting.caption;
    list.replaceChildren(waiting.body);
    return [];
  }
  const entries = listEntries();
  const visible = entries.filter((entry) => entry.row).length;
  const withLow = visibleMoments(true).length;
  const hiddenLow = withLow - visible;
  const all = pageState.rows.size;
  if (els.queueCaption) els.queueCaption.textContent = queueCaptionText(visible, all, hiddenLow);
  if (entries.length === 0 && hiddenLow > 0) {
    const show = listTextButton("Show low", () => toggleHideLow());
    list.replaceChildren(listEmptyState([
      ["b", hiddenLow === 1 ? `${hiddenLow} low result is hidden` : `${hiddenLow} low results are hidden`],
      ["span", "Hide low is on."]], show));
    return [];
  }
  if (entries.length === 0 && all > 0 && typedSearch()) {
    list.replaceChildren(listEmptyState([
      ["b", `No moments match “${typedSearch()}”`], ["span", "Clear the search to see every moment again."]]));
    return [];
  }
  if (entries.length === 0) {
    const box = document.createElement("div");
    box.className = "queue-empty";
    const missing = pageState.missingLastProject;
    if (missing && missing.path) {
      box.append(makeEl("span", "", "Last project’s folder is gone."), listTextButton("Remove from Recent", () => {
        callCore("remove_recent_project", { path: missing.path })
          .then(() => {
            pageState.missingLastProject = null;
            refreshRecentJobs();
            renderReviewList();
          })
          .catch((error) => showToast(errorText(error), true));
      }));
    }
    box.append(makeEl("b", "", "No footage yet"), makeEl("span", "", "Velloran will place each usable moment here."));
    list.replaceChildren(box);
    return [];
  }
  const families = familyClasses(entries);
  const items = [];
  const drawn = new Map();
  for (const entry of entries) {
    if (entry.placeholder) {
      items.push(buildReanalysingRow(entry.placeholder.file, entry.placeholder.entry));
      continue;
    }
    const row = entry.row;
    const family = families.get(row.key) || [];
    const classes = rowClasses(row, family);
    // A row whose drawing would not change keeps its element: a redraw after one event touches
    // one row, and the browser lays out only what changed.
    const signature = rowSignature(row, classes);
    const before = reviewListElements.get(row.key);
    const item = before && before.signature === signature ? before.item : buildReviewRow(row, classes);
    drawn.set(row.key, { item, signature, family });
    items.push(item);
  }
  reviewListElements.clear();
  for (const [key, entry] of drawn) reviewListElements.set(key, entry);
  placeChildren(list, items);
  rememberListDraw();
  return entries;
}

function rowClasses(row, family) {
  const classes = [`flag-${row.flag}`];
  if (row.key === pageState.selectedKey) classes.push("selected");
  if (row.queueSkipped) classes.push("queue-skipped");
  classes.push(...family);
  return classes;
}

// ---- row-level redraws ----

// What the last whole draw was made from: the list-wide inputs and, per row, what decides
// whether and where it stands. While both hold, a changed row is redrawn on its own.
const drawnList = { context: null, placements: new Map(), rows: null, version: -1 };

function listContext() {
  if (pageState.jobLoading || pageState.waitingView || waitingProxyEntries().length > 0) return null;
  return JSON.stringify([searchText(), pageState.folderFilter ?? null, pageSettings.hideLow === true,
    pageState.selectedKey ?? null, pageState.rows.size, [...pageState.reanalysing.keys()], pageSettings.mediaRate,
    pageSettings.conformFps, pageState.approvedKeys.size]);
}

function rowPlacement(row) {
  return JSON.stringify([row.file, row.moment, row.seq, row.clip, row.relativeDir, isHiddenLow(row),
    Boolean(row.queueSkipped)]);
}

function rememberListDraw() {
  drawnList.context = listContext();
  drawnList.placements.clear();
  drawnList.rows = pageState.rows;
  drawnList.version = rowsVersion();
  if (drawnList.context === null) return;
  for (const [key, row] of pageState.rows) drawnList.placements.set(key, rowPlacement(row));
}

function forgetListDraw() {
  drawnList.context = null;
  drawnList.placements.clear();
  drawnList.rows = null;
  drawnList.version = -1;
}

// Whether the rows can be redrawn alone: the list around them is as last drawn and none of them
// moved, appeared or left.
function rowsRedrawable(keys) {
  if (drawnList.context === null || pageState.listFrameQueued || drawnList.context !== listContext()) return false;
  // No row appeared or left since the draw (the rows' index counts them), else each is looked up.
  if (drawnList.rows !== pageState.rows || drawnList.version !== rowsVersion()) {
    for (const key of pageState.rows.keys()) if (!drawnList.placements.has(key)) return false;
  }
  for (const key of keys) {
    const row = pageState.rows.get(key);
    if (!row || drawnList.placements.get(key) !== rowPlacement(row)) return false;
  }
  return true;
}

// Redraws just these rows (keys of moment rows); anything more than a change inside them makes
// it the whole list's redraw.
function renderReviewRows(keys) {
  const list = els.queueList;
  if (!list) return;
  if (!rowsRedrawable(keys)) {
    renderReviewList();
    return;
  }
  pageState.listRowRedraws += 1;
  for (const key of keys) {
    const before = reviewListElements.get(key);
    if (!before) continue;  // filtered out of the list
    const row = pageState.rows.get(key);
    const classes = rowClasses(row, before.family);
    const signature = rowSignature(row, classes);
    if (signature === before.signature) continue;
    const built = buildReviewRow(row, classes);
    let item = built;
    // The row's element stays and takes the new drawing: the list around it is not touched.
    if (before.item.parentNode === list) {
      item = before.item;
      if (item.className !== built.className) item.className = built.className;
      item.replaceChildren(...built.childNodes);
    }
    reviewListElements.set(key, { item, signature, family: before.family });
  }
  drawReanalyzeAllButton(keys);
  drawPlayerOverlays();
  if (thumbnailTimer) clearTimeout(thumbnailTimer);
  thumbnailTimer = setTimeout(() => {
    thumbnailTimer = null;
    fetchMissingThumbnails();
  }, 50);
}

// The rows of one change, redrawn at the next animation frame together with every other row
// changed before it; a change the rows alone cannot show asks for the whole list at once.
function scheduleReviewRowsRender(keys) {
  const wanted = [...keys];
  if (!rowsRedrawable(wanted)) {
    redrawList();
    return;
  }
  for (const key of wanted) pageState.listDirtyRows.add(key);
  if (pageState.listRowsFrame) return;
  pageState.listRowsFrame = requestAnimationFrame(() => flushReviewRows(ROWS_PER_FRAME));
}

// Rows redrawn in one animation frame; more wait for the next frames, oldest change first, so
// that a burst of events never holds a frame for long.
const ROWS_PER_FRAME = 24;

// Redraws the rows waiting for it, at most `limit` of them; the rest at the next frame.
function flushReviewRows(limit = Infinity) {
  if (pageState.listRowsFrame) cancelAnimationFrame(pageState.listRowsFrame);
  pageState.listRowsFrame = 0;
  const dirty = pageState.listDirtyRows;
  const keys = [];
  for (const key of dirty) {
    if (keys.length >= limit) break;
    keys.push(key);
  }
  for (const key of keys) dirty.delete(key);
  // A whole redraw on its way draws every row.
  if (pageState.listFrameQueued) dirty.clear();
  if (keys.length > 0 && !pageState.listFrameQueued) renderReviewRows(keys);
  if (dirty.size > 0 && !pageState.listRowsFrame) {
    pageState.listRowsFrame = requestAnimationFrame(() => flushReviewRows(ROWS_PER_FRAME));
  }
}

// The rows of these files drawn again. Rows redrawn on their own (previews waiting or arriving)
// change the figures without a count: the next frame's check counts them. The compact window
// sizes itself to the list again.
function redrawListRows(...files) {
  scheduleTallyCheck();
  requestCompactSizing("content");
  const keys = [];
  for (const file of new Set(files)) for (const row of rowsOfFile(file)) keys.push(row.key);
  scheduleReviewRowsRender(keys);
}

// Everything a row's drawing reads, as one text.
function rowSignature(row, classes) {
  return JSON.stringify([classes, row.clip, row.moment, row.flag, row.status, row.error, row.stagesDone, row.stagesTotal,
    row.inS, row.outS, row.keepSrc, row.srcFps, row.duration, row.relativeDir, row.thumbPath, row.queueSkipped,
    row.originalInS, row.originalOutS, row.autoChoice, row.extra, row.analysisWidth, row.drone, row.stabilized,
    Boolean(row.stagedPick || row.stagedRamps || row.stagedStabilize), row.xmlImported, row.source,
    pageState.approvedKeys.has(row.key), pageState.reanalysing.get(row.file) || null,
    pageSettings.mediaRate, pageSettings.conformFps, needsModeRefresh(row) && refreshButtonTitle(row), recordedModeBadge(row)?.title ?? null, rampSignature(row),
    canAdjustMoment(row), chosenByUser(row)]);
}

// Puts the items in the list in order, leaving in place the elements that already stand there.
function placeChildren(list, items) {
  const current = list.children;
  const moved = current.length !== items.length ||
    items.some((item, i) => item !== current[i] && item.parentNode === list);
  if (moved) {
    list.replaceChildren(...items);
    return;
  }
  for (let i = 0; i < items.length; i += 1) {
    if (current[i] !== items[i]) list.replaceChild(items[i], current[i]);
  }
}

// Redraws the whole list now; a redraw waiting for the next frame is dropped.
function renderReviewList() {
  if (pageState.listFrame) cancelAnimationFrame(pageState.listFrame);
  pageState.listFrame = 0;
  pageState.listFrameQueued = false;
  pageState.listRedraws += 1;
  // Rows waiting for their own redraw are part of this one.
  pageState.listDirtyRows.clear();
  const list = els.queueList;
  if (!list) return;
  checkFolderFilter();
  const scroll = list.scrollTop;
  forgetListDraw();
  if (renderListBody(list).length === 0) {
    reviewListElements.clear();
    forgetListDraw();
  }
  // Rows off screen are not drawn; they hold the measured height of a drawn row, so that the
  // scroll position means the same before and after a redraw.
  const first = list.querySelector("article.queue-row:not(.reanalysing-row)");
  const height = first ? first.getBoundingClientRect().height : 0;
  if (height > 0 && list.style.getPropertyValue("--queue-row-height") !== `${height}px`) {
    list.style.setProperty("--queue-row-height", `${height}px`);
  }
  list.scrollTop = scroll;
  drawFolderChips();
  drawReanalyzeAllButton();
  drawStepButtons();
  drawEditHistoryButtons();
  drawPlayerOverlays();
  if (thumbnailTimer) clearTimeout(thumbnailTimer);
  thumbnailTimer = setTimeout(() => {
    thumbnailTimer = null;
    fetchMissingThumbnails();
  }, 50);
}

// One redraw at the next animation frame, however often it is asked before.
// The whole list drawn again at the next frame; the compact window sizes itself to it first.
function redrawList() {
  requestCompactSizing("content");
  scheduleReviewListRender();
}

function scheduleReviewListRender() {
  if (pageState.listFrameQueued) return;
  pageState.listFrameQueued = true;
  pageState.listFrame = requestAnimationFrame(() => {
    pageState.listFrame = 0;
    renderReviewList();
  });
}

function drawStepButtons() {
  const visible = visibleMoments(false);
  const show = visible.length > 1 && visible.some((row) => row.key === pageState.selectedKey);
  for (const button of [els.previewPrevious, els.previewNext]) if (button) button.classList.toggle("hidden", !show);
}

// ---- selection ----

function cancelPointerWork() {
  pageState.ioDrag = null;
  pageState.playheadDrag = null;
  pageState.playerScrubbing = false;
  pageState.playerPointerDown = false;
  pageState.scrubbing = false;
  pageState.pendingKeyMark = null;
  pageState.returnToResult = false;
  cancelReturnToResult();
}

function selectMoment(key) {
  const row = pageState.rows.get(key);
  if (!row) return;
  cancelPointerWork();
  setPageState({ selectedKey: key });
  renderReviewList();
  showMomentInInspector(row);
  drawStepButtons();
  if (row.offline) {
    showPreviewError(`${row.clip || "Source"} is offline. Reopen this job to choose the footage's new parent folder and relink it.`);
    resetPlaybackIntent(row, "source");
    return;
  }
  if (row.dest) {
    loadPreview(row.dest, row, "result", row.previewPath);
  } else {
    pageState.sourceLoop = true;
    loadPreview(row.file, row, "source", row.sourcePreviewPath, { autoplay: true, seekTo: Number(row.inS) || 0 });
  }
}

// The player drawn again from the selected row with its media asked afresh (after the job's files
// moved, what it holds points into the old folder); with no row selected, the empty player.
function reloadSelectedPreview() {
  const row = pageState.rows.get(pageState.selectedKey);
  if (!row) {
    emptyPlayer();
    return;
  }
  unloadVideo();
  clearLoadedFields();
  selectMoment(row.key);
}

function scrollRowToMiddle(key, smooth = false) {
  const element = reviewListElement(key);
  if (element) element.scrollIntoView({ block: "center", behavior: smooth ? "smooth" : "auto" });
}

function stepSelection(delta, follow = true) {
  const visible = visibleMoments(false);
  if (visible.length === 0) return;
  const at = visible.findIndex((row) => row.key === pageState.selectedKey);
  const next = at < 0 ? 0 : ((at + delta) % visible.length + visible.length) % visible.length;
  selectMoment(visible[next].key);
  if (follow) scrollRowToMiddle(visible[next].key);
}

function locateSelected() {
  const key = pageState.selectedKey;
  const element = key && reviewListElement(key);
  if (!element) return;
  scrollRowToMiddle(key, true);
  element.classList.add("located");
  setTimeout(() => element.classList.remove("located"), 1200);
}

// ---- thumbnails ----

// Asks the posters one at a time, in row order; a failed one is not asked again until the in
// point moves.
async function fetchMissingThumbnails() {
  if (thumbnailsRunning || !hasBridge) return;
  thumbnailsRunning = true;
  try {
    for (;;) {
      const row = [...pageState.rows.values()].find((r) => r.file && Number(r.duration) > 0 && !r.thumbPath && !r.thumbFailed);
      if (!row) break;
      const at = Number(row.inS) || 0;
      let path = null;
      let failed = false;
      try {
        path = await callCore("get_thumbnail", { sourcePath: row.file, atSeconds: at });
      } catch (_) {
        failed = true;
      }
      const now = pageState.rows.get(row.key);
      if (now !== row || Math.abs((Number(row.inS) || 0) - at) > 0.005) continue;
      if (failed || typeof path !== "string" || !path) {
        row.thumbFailed = true;
        continue;
      }
      row.thumbPath = path;
      const element = reviewListElement(row.key);
      const thumb = element && element.querySelector(".thumb");
      if (thumb) setPoster(thumb, path);
    }
  } finally {
    thumbnailsRunning = false;
  }
}

// The in point of a row moved: its poster is asked again.
function forgetThumbnail(row) {
  row.thumbPath = null;
  row.thumbFailed = false;
}

// ---- inspector and title lines ----

function formatLine(row) {
  if (!(Number(row.width) > 0)) return "analysing…";
  const number = new Intl.NumberFormat();
  return `${number.format(row.width)}×${number.format(row.height)} · ${Math.round(Number(row.srcFps) || 0)}fps`;
}

function blindTrack(row) {
  return pageSettings.blindMarking === true && !pageState.edited.has(row.key) && !pageState.approvedKeys.has(row.key);
}

// The in/out track's window for a row: the whole clip while blind marking hides the pick.
function trackWindow(row) {
  const length = rowLength(row);
  if (blindTrack(row)) return { length, inS: 0, outS: length };
  const inS = Math.min(length, Number(row.inS) || 0);
  return { length, inS, outS: Math.min(length, Math.max(inS + 0.05, Number(row.outS) || 0)) };
}

function showMomentInInspector(row) {
  if (!row) return;
  if (els.previewName) els.previewName.textContent = row.moment ? `${row.clip} (${row.moment})` : row.clip;
  if (els.previewFormat) els.previewFormat.textContent = formatLine(row);
  if (els.previewRange) els.previewRange.textContent = rangeText(row);
  if (els.inspectorRange) els.inspectorRange.textContent = `${rangeText(row)}   keep ${keptSeconds(row).toFixed(1)}s`;
  if (els.inspectorScore) {
    const score = els.inspectorScore;
    const dot = makeEl("span", "score-dot", "●");
    score.title = "";
    if (row.xmlImported || row.source === "xml") {
      dot.style.color = "#72b7ff";
      score.replaceChildren(dot, document.createTextNode(" Premiere XML window · no detection"));
    } else if (chosenByUser(row)) {
      dot.style.color = "#43d16f";
      score.replaceChildren(dot, document.createTextNode(" your in/out · "), makeEl("span", "", flagLevel(row.flag)));
      score.title = CHOSEN_WINDOW_TITLE;
    } else {
      dot.style.color = row.flag === "ok" ? "#43d16f" : row.flag === "review" ? "#f9a824" : "#ff4d56";
      const grade = makeEl("span", row.flag === "low" ? "low" : "", flagLevel(row.flag));
      score.replaceChildren(dot, document.createTextNode(` score ${(Number(row.score) || 0).toFixed(2)} · `), grade);
    }
  }
  if (els.inspectorAnalysisChip) els.inspectorAnalysisChip.textContent = row.analysisWidth === 1280 ? "TURBO" : "1080p";
  document.body.classList.toggle("blind-marking", pageSettings.blindMarking === true);
  const track = trackWindow(row);
  pageState.trackLength = track.length;
  if (els.trackSelection) {
    els.trackSelection.style.left = percentText(track.inS / track.length);
    els.trackSelection.style.width = percentText((track.outS - track.inS) / track.length);
  }
  if (els.inHandle) els.inHandle.style.left = percentText(track.inS / track.length);
  if (els.outHandle) els.outHandle.style.left = percentText(track.outS / track.length);
  if (row.key === pageState.selectedKey) {
    if (!blindTrack(row)) loadTrackFrom(row);
    drawInOutAvailability(row);
  }
}

function redrawSelectedRow() {
  const row = pageState.rows.get(pageState.selectedKey);
  if (!row) return;
  showMomentInInspector(row);
  scheduleReviewRowsRender([row.key]);
}

// ---- player overlays ----

const OVERLAY_MODES = ["off", "moments", "all"];

function overlayMode() {
  return OVERLAY_MODES.includes(pageSettings.overlayMode) ? pageSettings.overlayMode : "moments";
}

function refreshOverlayToggle() {
  const button = els.overlayToggle;
  if (!button) return;
  const mode = overlayMode();
  const next = OVERLAY_MODES[(OVERLAY_MODES.indexOf(mode) + 1) % OVERLAY_MODES.length];
  button.classList.toggle("active", mode !== "off");
  button.setAttribute("aria-pressed", mode !== "off" ? "true" : "false");
  button.title = `Overlays: ${next}`;
  button.textContent = `Overlays: ${next}`;
}

function cycleOverlayMode() {
  const mode = overlayMode();
  pageSettings.overlayMode = OVERLAY_MODES[(OVERLAY_MODES.indexOf(mode) + 1) % OVERLAY_MODES.length];
  saveSettings();
  drawPlayerOverlays();
}

function drawPlayerOverlays() {
  refreshOverlayToggle();
  const intent = pageState.playbackIntent;
  const row = pageState.rows.get(intent && intent.rowKey) || pageState.rows.get(pageState.loadedRowKey);
  const overlay = els.momentOverlay;
  const mode = overlayMode();
  const lowTag = document.getElementById("player-low-tag");
  if (lowTag) lowTag.classList.toggle("hidden", !(row && mode !== "off" && row.flag === "low" && !row.queueSkipped));
  if (!overlay) return;
  const moments = row ? rowsOfFile(row.file).sort((a, b) => compareMomentLabels(a.moment, b.moment)) : [];
  if (!row || mode === "off" || !(moments.length >= 2 || row.moment)) {
    overlay.replaceChildren();
    overlay.classList.add("hidden");
    return;
  }
  overlay.className = "moment-overlay";
  if (moments.length >= 2) overlay.classList.add(`family-c${((row.seq % FAMILY_COLOURS) + FAMILY_COLOURS) % FAMILY_COLOURS}`);
  const buttons = moments.map((moment, at) => {
    const label = moment.moment || String.fromCharCode(65 + at);
    const button = makeEl("button", moment.key === row.key ? "active" : "", label);
    button.type = "button";
    button.title = `Load ${row.clip} moment ${label}`;
    button.setAttribute("aria-label", `Load moment ${label}`);
    if (moment.key === row.key) button.setAttribute("aria-current", "true");
    button.addEventListener("click", () => {
      selectMoment(moment.key);
      locateSelected();
    });
    return button;
  });
  overlay.replaceChildren(...buttons);
}

// ---- list events ----

function onListClick(event) {
  const item = event.target.closest("article.queue-row");
  if (!item || item.classList.contains("reanalysing-row") || !els.queueList.contains(item)) return;
  const key = item.dataset.key;
  const row = pageState.rows.get(key);
  if (!row) return;
  const action = event.target.closest("[data-action]");
  if (action && action.dataset.action === "unapprove") {
    removeApproval(row);
    return;
  }
  if (action && action.dataset.action === "reveal") {
    revealRow(row, event.altKey);
    return;
  }
  if (action && action.dataset.action === "refresh") {
    reanalyseClip(row, pageSettings.preset, pageSettings.moments);
    return;
  }
  if (action && rowActionHandled(event, action, row)) return;
  if (onRowTrackClick(event)) return;
  if (key !== pageState.selectedKey) selectMoment(key);
}

function initReviewList() {
  if (els.queueList) els.queueList.addEventListener("click", onListClick);
  if (els.searchInput) els.searchInput.addEventListener("input", () => scheduleReviewListRender());
  const hideLow = document.getElementById("hide-low");
  if (hideLow) hideLow.addEventListener("click", () => toggleHideLow());
  refreshHideLowButton();
  if (els.previewPrevious) els.previewPrevious.addEventListener("click", () => stepSelection(-1));
  if (els.previewNext) els.previewNext.addEventListener("click", () => stepSelection(1));
  const locate = document.getElementById("show-in-list");
  if (locate) locate.addEventListener("click", () => locateSelected());
  if (els.overlayToggle) els.overlayToggle.addEventListener("click", () => cycleOverlayMode());
}

initReviewList();
