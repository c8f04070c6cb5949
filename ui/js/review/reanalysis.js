// Re-analysis of one clip or of every stale clip with another analysis mode, with the list kept
// consistent (placeholders while it runs, a snapshot restored exactly when it cannot start or
// fails) and approvals carried over to matching new moments; the stabilise button.
const IDLE_NEEDED = "Re-analysis needs an idle batch — pause or let the current run land first.";
const PRESET_NAMES = { auto: "Auto", smooth: "Smooth", handheld: "Moderate", runAndGun: "Action", loose: "Shaky", custom: "Custom" };
const AUTO_CHOICE_SHORT = { smooth: "Sm", moderate: "Mo", action: "Ac", shaky: "Sh" };

function unitValue(value, fallback) {
  const number = Number(value);
  return Number.isFinite(number) && value !== null && value !== "" ? Math.min(1, Math.max(0, number)) : fallback;
}

// The mode the current settings analyse with.
function currentAnalysisMode() {
  const preset = pageSettings.preset || "handheld";
  const rate = outputRate();
  return {
    preset,
    moments: pageSettings.moments === "single" ? "single" : "all",
    minMoment: 2,
    timeline: `${pageSettings.mediaRate === "original" ? "original" : "conform"}@${rate.rational}`,
    autoPresets: preset === "auto" ? normalizeAutoPresetList(pageSettings.autoPresets) : null,
    shotKind: preset === "auto" ? settingsShotKind() : null,
    wobble: unitValue(pageSettings.wobbleSensitivity, 0.682),
    floor: unitValue(pageSettings.directionSensitivity, 0.5),
  };
}

// Recorded modes come with either field name for the custom sensitivities.
function modeWobble(mode) {
  return unitValue(mode.wobble ?? mode.wobbleSensitivity, 0.682);
}

function modeFloor(mode) {
  return unitValue(mode.floor ?? mode.directionSensitivity, 0.5);
}

function presetLabel(mode) {
  const name = PRESET_NAMES[mode.preset] || mode.preset || "";
  if (mode.preset !== "auto") return name;
  const choices = normalizeAutoPresetList(mode.autoPresets).map((choice) => AUTO_CHOICE_SHORT[choice]);
  return `${name} (${choices.join(", ")})`;
}

function momentsLabel(mode) {
  return mode.moments === "single" ? "Best" : "All";
}

function modeLabel(mode) {
  if (!mode) return "";
  let label = `${presetLabel(mode)} · ${momentsLabel(mode)}`;
  if (mode.preset === "auto" && mode.moments !== "single") {
    label += mode.shotKind === "single" ? " · Single shot" : " · Multi-shot";
  }
  return label;
}

function modeKey(mode, withTimeline) {
  let key = `${mode.preset}|${mode.moments === "single" ? "single" : "all"}`;
  if (withTimeline) key += `|tl${mode.timeline || ""}`;
  if (mode.preset === "auto") {
    key += `|${normalizeAutoPresetList(mode.autoPresets).join(",")}`;
    if (mode.moments !== "single") key += `|${mode.shotKind === "single" ? "single" : "multi"}`;
  }
  if (mode.preset === "custom") key += `|${modeWobble(mode).toFixed(3)}|${modeFloor(mode).toFixed(3)}`;
  return key;
}

// Whether a recorded mode differs from the current one (the timeline only where it was recorded
// and the clip is no drone clip).
function modeDiffers(recorded, drone) {
  if (!recorded) return true;
  const withTimeline = Boolean(recorded.timeline) && !drone;
  return modeKey(recorded, withTimeline) !== modeKey(currentAnalysisMode(), withTimeline);
}

function needsModeRefresh(row) {
  if (!row || row.status !== "done" || isTimelineRow(row)) return false;
  return modeDiffers(pageState.clipModes.get(row.file), row.drone === true);
}

// The "mode" badge: the clip's recorded mode when its preset or moments differ from the current
// ones, or when it is an Auto mode whose recorded choices give another full label. Null otherwise.
function recordedModeBadge(row) {
  if (!row || pageState.reanalysing.has(row.file)) return null;
  const recorded = pageState.clipModes.get(row.file);
  if (!recorded || typeof recorded !== "object") return null;
  const current = currentAnalysisMode();
  const recordedMoments = recorded.moments === "single" ? "single" : "all";
  const differs = recorded.preset !== current.preset || recordedMoments !== current.moments ||
    (recorded.preset === "auto" && Array.isArray(recorded.autoPresets) && modeLabel(recorded) !== modeLabel(current));
  if (!differs) return null;
  const label = modeLabel(recorded);
  return rowBadge("mode", label, `Analysed on ${label} (the top bar is ${modeLabel(current)}). Click the refresh to match.`);
}

function refreshButtonTitle(row) {
  const current = currentAnalysisMode();
  const target = `${PRESET_NAMES[current.preset] || current.preset} · ${momentsLabel(current)}`;
  const recorded = pageState.clipModes.get(row.file);
  if (!recorded) return `The setting this clip was analyzed at is not known — click to refresh this clip (all its moments) at ${target}`;
  return `Analyzed at ${PRESET_NAMES[recorded.preset] || recorded.preset} · ${momentsLabel(recorded)} — click to refresh this clip (all its moments) at ${target}`;
}

// The first row of every clip among the visible rows (hidden low ones included) that needs a refresh.
function staleClips() {
  const seen = new Set();
  const stale = [];
  for (const row of visibleMoments(true)) {
    if (seen.has(row.file)) continue;
    if (needsModeRefresh(row)) {
      seen.add(row.file);
      stale.push(row);
    }
  }
  return stale;
}

// The visible rows that need a refresh, by clip, as of the last count: a redraw of some rows
// counts only those again while the list around them and the analysis mode stay the same.
const staleTally = { rows: null, version: -1, modes: null, modeCount: -1, context: null, keys: new Map(), files: new Map() };

function staleTallyContext() {
  return JSON.stringify([listContext(), currentAnalysisMode()]);
}

function staleTallyHolds(context) {
  return staleTally.context === context && staleTally.rows === pageState.rows && staleTally.version === rowsVersion() &&
    staleTally.modes === pageState.clipModes && staleTally.modeCount === pageState.clipModes.size;
}

function tallyStaleRow(key, row) {
  const file = staleTally.keys.get(key);
  if (file !== undefined) {
    staleTally.keys.delete(key);
    const left = staleTally.files.get(file) - 1;
    if (left > 0) staleTally.files.set(file, left);
    else staleTally.files.delete(file);
  }
  if (!row || !needsModeRefresh(row)) return;
  if (!matchesSearch(row.clip, row.relativeDir, searchText()) || !inFolder(row.relativeDir, pageState.folderFilter)) return;
  staleTally.keys.set(key, row.file);
  staleTally.files.set(row.file, (staleTally.files.get(row.file) || 0) + 1);
}

// How many clips the button offers; with `keys`, only those rows changed since the last count.
function staleClipCount(keys) {
  const context = staleTallyContext();
  if (keys && staleTallyHolds(context)) {
    for (const key of keys) tallyStaleRow(key, pageState.rows.get(key));
    return staleTally.files.size;
  }
  Object.assign(staleTally, { rows: pageState.rows, version: rowsVersion(), modes: pageState.clipModes,
    modeCount: pageState.clipModes.size, context, keys: new Map(), files: new Map() });
  for (const row of visibleMoments(true)) tallyStaleRow(row.key, row);
  return staleTally.files.size;
}

function drawReanalyzeAllButton(keys = null) {
  const button = els.reanalyzeAllButton;
  if (!button) return;
  const stale = staleClipCount(keys);
  button.classList.toggle("hidden", stale === 0);
  if (stale === 0) return;
  const mode = presetLabel(currentAnalysisMode());
  const count = countNoun(stale, "clip");
  const folder = pageState.folderFilter;
  if (folder) {
    button.textContent = `Re-analyse ${folder} as ${mode} ↻`;
    button.title = `Re-analyse the ${count} in ${folder} with the ${mode} setting — other folders keep the setting they were analysed with`;
  } else {
    button.textContent = `Re-analyse all as ${mode} ↻`;
    button.title = `Re-analyse ${count} in the list with the ${mode} setting`;
  }
  button.disabled = controlLocks().reanalyze;
}

// ---- snapshots ----

function takeReanalysisSnapshot(file) {
  const rows = new Map(rowsOfFile(file).map((row) => [row.key, row]));
  const keys = [...rows.keys()];
  return {
    file,
    rows,
    edited: keys.filter((key) => pageState.edited.has(key)),
    approved: keys.filter((key) => pageState.approvedKeys.has(key)),
    selectedKey: pageState.selectedKey,
    hadMode: pageState.clipModes.has(file),
    mode: pageState.clipModes.get(file),
    hadSeq: pageState.seqOverrides.has(file),
    seq: pageState.seqOverrides.get(file),
    restored: false,
  };
}

function dropClipRows(file) {
  for (const row of rowsOfFile(file)) {
    pageState.rows.delete(row.key);
    pageState.approvedKeys.delete(row.key);
    pageState.edited.delete(row.key);
  }
}

// Puts the clip back exactly as it was before the request; at most once.
function restoreReanalysisSnapshot(snapshot) {
  if (!snapshot || snapshot.restored) return;
  snapshot.restored = true;
  const { file } = snapshot;
  pageState.reanalysing.delete(file);
  dropClipRows(file);
  for (const [key, row] of snapshot.rows) pageState.rows.set(key, row);
  for (const key of snapshot.edited) pageState.edited.add(key);
  for (const key of snapshot.approved) pageState.approvedKeys.add(key);
  if (snapshot.hadMode) pageState.clipModes.set(file, snapshot.mode);
  else pageState.clipModes.delete(file);
  if (snapshot.hadSeq) pageState.seqOverrides.set(file, snapshot.seq);
  else pageState.seqOverrides.delete(file);
  renderStats();
  // The selection comes back with its player, which was emptied while the clip was out.
  if (snapshot.selectedKey && pageState.rows.has(snapshot.selectedKey) && snapshot.selectedKey !== pageState.selectedKey) {
    selectMoment(snapshot.selectedKey);
    return;
  }
  renderReviewList();
}

// Takes a clip's rows out for the run: placeholders show it meanwhile.
function takeClipOut(file, snapshot, mode) {
  const first = [...snapshot.rows.values()][0];
  dropClipRows(file);
  if (first && Number.isFinite(first.seq)) pageState.seqOverrides.set(file, first.seq);
  pageState.clipModes.set(file, mode);
  // The player shows the selected row only: with the selection gone, it is empty meanwhile.
  if (snapshot.rows.has(pageState.selectedKey)) emptyPlayer();
}

// After a refresh, the clip the player showed before it shows its first moment again (when
// nothing else was selected meanwhile).
function selectRefreshedClip(file) {
  if (pageState.selectedKey) return;
  const first = rowsOfFile(file).sort((a, b) => compareMomentLabels(a.moment, b.moment))[0];
  if (first) selectMoment(first.key);
}

// ---- carrying approvals ----

function overlapRatio(a, b) {
  const lengthA = a.outS - a.inS;
  const lengthB = b.outS - b.inS;
  if (!(lengthA > 0) || !(lengthB > 0)) return 0;
  const common = Math.max(0, Math.min(a.outS, b.outS) - Math.max(a.inS, b.inS));
  const union = Math.max(a.outS, b.outS) - Math.min(a.inS, b.inS);
  return union > 0 ? common / union : 0;
}

// Pairs old and new windows greedily by decreasing overlap ratio (ties in list order), none
// below 0.5: answers the pairs [old index, new index] and the number of old windows left over.
function matchApprovals(olds, news) {
  const pairs = [];
  olds.forEach((old, i) => news.forEach((fresh, j) => pairs.push({ i, j, ratio: overlapRatio(old, fresh) })));
  pairs.sort((a, b) => b.ratio - a.ratio || a.i - b.i || a.j - b.j);
  const oldUsed = new Set();
  const newUsed = new Set();
  const matches = [];
  for (const pair of pairs) {
    if (pair.ratio < 0.5 || oldUsed.has(pair.i) || newUsed.has(pair.j)) continue;
    oldUsed.add(pair.i);
    newUsed.add(pair.j);
    matches.push([pair.i, pair.j]);
  }
  return { matches, lost: olds.length - matches.length };
}

function windowOf(row) {
  return { inS: Number(row.inS) || 0, outS: Number(row.outS) || 0 };
}

// Approves the new moments that match the clip's old approved ones; answers how many were lost.
function carryApprovals(file, snapshot) {
  const olds = snapshot.approved.map((key) => snapshot.rows.get(key)).filter(Boolean);
  if (olds.length === 0) return 0;
  const news = rowsOfFile(file);
  const { matches, lost } = matchApprovals(olds.map(windowOf), news.map(windowOf));
  for (const [, j] of matches) pageState.approvedKeys.add(news[j].key);
  return lost;
}

function announceLostApprovals(lost) {
  if (lost <= 0) return;
  showToast(lost === 1
    ? "1 approval didn't carry over: its moment changed in the refresh. Check and approve again."
    : `${lost} approvals didn't carry over: their moments changed in the refresh. Check and approve again.`);
}

// ---- re-analysis of one clip ----

function editedCount(file) {
  return rowsOfFile(file).filter((row) => pageState.edited.has(row.key)).length;
}

function modeOverrides(mode) {
  const overrides = { preset: mode.preset, moments: mode.moments };
  if (mode.preset === "custom") {
    overrides.wobbleSensitivity = mode.wobble;
    overrides.directionSensitivity = mode.floor;
  }
  if (mode.preset === "auto") overrides.autoSingleShot = mode.shotKind === "single";
  return overrides;
}

function reanalysingText(subject, mode) {
  return `${subject} re-analyzing as ${modeLabel(mode)} · ${mode.moments === "single" ? "best moment" : "all moments"}…`;
}

// The clip's busy placeholder while it is re-analysed, with the change of mode it shows.
function markReanalysing(row, mode) {
  const oldMode = pageState.clipModes.get(row.file);
  pageState.reanalysing.set(row.file, {
    clip: row.clip, relativeDir: row.relativeDir || "", seq: row.seq,
    from: row.status === "done" && oldMode ? modeLabel(oldMode) : "", to: modeLabel(mode),
  });
}

function playerShowsClip(file) {
  const intent = pageState.playbackIntent;
  const row = intent && pageState.rows.get(intent.rowKey);
  return Boolean(row && row.file === file);
}

async function reanalyseClip(row, preset = pageSettings.preset, moments = pageSettings.moments, options = {}) {
  if (!row) return false;
  if (pageState.phase !== "idle") {
    showToast(IDLE_NEEDED, true);
    return false;
  }
  const { file, clip } = row;
  const corrected = editedCount(file);
  if (corrected > 0 && options.confirm !== false) {
    const text = corrected === 1
      ? `${clip} carries 1 corrected window — re-analyzing discards it. Continue?`
      : `${clip} carries ${corrected} corrected windows — re-analyzing discards them. Continue?`;
    if (!(await confirmWithDialog(text)) || pageState.phase !== "idle") return false;
  }
  const extra = { ...options };
  delete extra.confirm;
  const mode = { ...currentAnalysisMode(), preset, moments: moments === "single" ? "single" : "all", ...extra };
  const snapshot = takeReanalysisSnapshot(file);
  markReanalysing(row, mode);
  renderReviewList();
  const timing = startRefreshTiming(clip);
  const wasShown = playerShowsClip(file);
  if (wasShown) {
    pageState.playbackIntent = null;
    pageState.previewToken += 1;
    unloadVideo();
  }
  saveSession({ sessionOnly: true })
    .then(() => markRefresh(timing, "saved (in background)"))
    .catch((error) => console.log(`Session save before re-analysis failed: ${errorText(error)}`));
  takeClipOut(file, snapshot, mode);
  renderReviewList();
  showToast(reanalysingText(clip, mode));
  return new Promise((resolve) => {
    const failed = () => {
      restoreReanalysisSnapshot(snapshot);
      endRefreshTiming(timing, "stopped");
      resolve(false);
    };
    requestBatch([file], modeOverrides(mode), {
      rerun: true,
      reanalyze: true,
      onBeforeSnapshot: (result) => {
        if (!result || !result.success) restoreReanalysisSnapshot(snapshot);
        else announceLostApprovals(carryApprovals(file, snapshot));
      },
      onFinish: (result) => {
        pageState.reanalysing.delete(file);
        const success = Boolean(result && result.success) && !snapshot.restored;
        if (success && wasShown) selectRefreshedClip(file);
        renderReviewList();
        endRefreshTiming(timing, success ? "rows drawn" : "stopped");
        resolve(success);
      },
      onStartError: (message) => {
        failed();
        if (/not part of the current working list/i.test(String(message))) {
          sweepLeftoverRows("it is not part of this project");
        }
      },
    });
  });
}

// ---- re-analysis of every stale clip ----

async function reanalyseAllStale() {
  if (pageState.phase !== "idle" || pageState.reanalyzeAllRunning) return;
  const rows = staleClips();
  if (rows.length === 0) {
    drawReanalyzeAllButton();
    return;
  }
  const corrected = rows.filter((row) => editedCount(row.file) > 0).length;
  if (corrected > 0) {
    const text = corrected === 1
      ? "1 clip has corrected trims — re-analysing discards those corrections. Continue?"
      : `${corrected} clips have corrected trims — re-analysing discards those corrections. Continue?`;
    if (!(await confirmWithDialog(text)) || pageState.phase !== "idle") return;
  }
  setPageState({ reanalyzeAllRunning: true });
  const mode = currentAnalysisMode();
  const snapshots = new Map(rows.map((row) => [row.file, takeReanalysisSnapshot(row.file)]));
  const shown = [...snapshots.keys()].find((file) => playerShowsClip(file));
  try {
    await saveSession();
  } catch (_) {
    // The save reports its own failure.
  }
  for (const row of rows) markReanalysing(row, mode);
  for (const [file, snapshot] of snapshots) takeClipOut(file, snapshot, mode);
  renderReviewList();
  showToast(reanalysingText(countNoun(rows.length, "clip"), mode));
  const done = () => {
    for (const file of snapshots.keys()) pageState.reanalysing.delete(file);
    setPageState({ reanalyzeAllRunning: false });
    renderReviewList();
  };
  let lost = 0;
  await requestBatch([...snapshots.keys()], modeOverrides(mode), {
    rerun: true,
    reanalyzeAll: true,
    onBeforeSnapshot: (result) => {
      const listed = new Set(((result && result.data && result.data.reanalyzedFiles) || []).map(String));
      for (const [file, snapshot] of snapshots) {
        if (listed.has(file)) lost += carryApprovals(file, snapshot);
        else restoreReanalysisSnapshot(snapshot);
      }
    },
    onFinish: (result) => {
      const refreshed = [...snapshots.values()].filter((snapshot) => !snapshot.restored).length;
      const missed = snapshots.size - refreshed;
      if (result && result.data && result.data.stopped) {
        showToast(`Re-analysis stopped — ${refreshed} refreshed · ${missed} still stale.`);
      } else {
        showToast(`Re-analysis complete — ${refreshed} refreshed · ${missed} failed.`, missed > 0);
      }
      announceLostApprovals(lost);
      done();
      if (shown && snapshots.get(shown) && !snapshots.get(shown).restored) selectRefreshedClip(shown);
    },
    onStartError: () => {
      for (const snapshot of snapshots.values()) restoreReanalysisSnapshot(snapshot);
      done();
    },
  });
}

// ---- the stabilise button ----

function stabilizeSelected() {
  const row = selectedRow();
  if (!row || pageState.phase === "stopping" || !canAdjustMoment(row)) return;
  if (clipIsRendering(row)) {
    row.stagedStabilize = true;
    renderReviewList();
    showToast("Stabilization staged — it renders next when this clip lands.");
    return;
  }
  pageState.returnToResult = true;
  queueUserJob(row, {
    pick: windowOf(row),
    ramps: [...(row.ramps || [])],
    forceStabilize: true,
    message: `${row.clip}: stabilization queued — it renders next.`,
  });
}

function initReanalysis() {
  if (els.reanalyzeAllButton) els.reanalyzeAllButton.addEventListener("click", () => reanalyseAllStale());
  if (els.stabilizeClip) els.stabilizeClip.addEventListener("click", () => stabilizeSelected());
}

initReanalysis();
