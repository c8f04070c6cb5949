// Ramp controls: the master switch, the ramps button and popover (the shapes and pace a batch
// bakes), and per row the pills, pace buttons and Rev toggle. Ramps render through the user
// render queue as ramp requests.
const RAMP_SHAPES = ["easein", "easeout", "middle", "easeinout"];
const RAMP_SHORT = { easein: "In", easeout: "Out", middle: "Mid", easeinout: "In+Out" };
const RAMP_LONG = { easein: "Ease In", easeout: "Ease Out", middle: "Middle", easeinout: "Ease In+Out" };
const RAMP_PACES = ["slow", "medium", "fast"];
const PACE_LABELS = { slow: "Slow", medium: "Medium", fast: "Fast", tempo: "Tempo" };
const PILL_TITLE_TAIL = ` · ${primaryChord("click")}: apply to all visible clips · Shift+click: re-render at the current pace`;

function rampsArmed() {
  return pageSettings.rampsUiOn === true;
}

function rampKey(shape, pace) {
  return `${shape}|${pace || pageSettings.rampPace || "fast"}`;
}

function paceLabel(pace) {
  return PACE_LABELS[pace] || pace;
}

// Keys of older sessions name only the shape: the pace comes from the baked file's name.
function rewriteRampKeys(paths) {
  const out = {};
  for (const [key, path] of Object.entries(paths || {})) {
    if (key.includes("|")) {
      out[key] = path;
      continue;
    }
    out[rampKey(key, paceOfFileName(String(path)) || null)] = path;
  }
  return out;
}

// The row's pace: its own, else that of its most recently baked ramp, else the setting.
function rowPace(row) {
  if (row.rampPace) return row.rampPace;
  const keys = Object.keys(row.rampPaths || {});
  const last = keys.length > 0 ? keys[keys.length - 1].split("|")[1] : "";
  return last || pageSettings.rampPace || "slow";
}

function pillState(row, shape, pace = rowPace(row)) {
  const key = rampKey(shape, pace);
  if (row.rampCreating && row.rampCreating.has(key)) return "pending";
  if (row.rampPaths && row.rampPaths[key]) return "ready";
  if (row.rampSkipped && row.rampSkipped[key]) return "na";
  return "create";
}

function bakedPacesOf(row, shape, except) {
  return RAMP_PACES.concat(["tempo"]).filter((pace) => pace !== except && row.rampPaths && row.rampPaths[rampKey(shape, pace)]);
}

function pillTitle(row, shape, state, pace) {
  const short = RAMP_SHORT[shape];
  let title;
  if (state === "ready") title = `Preview the ${short} ramp (${paceLabel(pace)})`;
  else if (state === "pending") title = `Preparing ${short} ramp…`;
  else if (state === "na") {
    title = `Not available — this window is too short for a ${short} ramp (it needs room for the normal-speed anchors plus the whip). Extend the in/out to unlock it.`;
  } else {
    title = `Render the ${short} ramp for this clip at ${paceLabel(pace)}`;
    const others = bakedPacesOf(row, shape, pace);
    if (others.length > 0) title += ` (${others.map(paceLabel).join(" and ")} already rendered — pick it with S / M / F to play it)`;
  }
  return title + PILL_TITLE_TAIL;
}

function rampWorkWaiting() {
  if (pageState.pendingUserJobs.some((job) => job.ramps && job.ramps.length > 0)) return true;
  for (const row of pageState.rows.values()) {
    if ((row.rampCreating && row.rampCreating.size > 0) || (Array.isArray(row.stagedRamps) && row.stagedRamps.length > 0)) return true;
  }
  return false;
}

// The Rev toggle, pills and pace buttons of one row.
function drawRampControls(row) {
  const box = makeEl("span", "row-ramps");
  const pace = rowPace(row);
  const armed = rampsArmed();
  const pausedWithWork = controlLocks().rampWork;
  if (armed) {
    const rev = makeEl("button", `row-rev${row.reversed ? " on" : ""}`, "⟲ Rev");
    rev.type = "button";
    rev.dataset.action = "rev";
    rev.setAttribute("aria-pressed", row.reversed ? "true" : "false");
    rev.title = "Reverse for ramping only: the preview plays backwards and ramp pills bake reversed, easing into the reveal " +
      "instead of out of it. The trim and the XML keep the camera's direction; baked reversed ramps keep their direction when it is switched off.";
    box.append(rev);
  }
  for (const shape of RAMP_SHAPES) {
    const state = pillState(row, shape, pace);
    if (!armed && state !== "pending") continue;
    const glyph = { ready: "▶", pending: "…", na: "—", create: "+" }[state];
    const pill = makeEl("button", `ramp-pill ${state}`);
    pill.type = "button";
    pill.dataset.action = "pill";
    pill.dataset.shape = shape;
    const key = rampKey(shape, pace);
    if (row.rampPaths && row.rampPaths[key]) pill.dataset.path = row.rampPaths[key];
    if (row.rampProxyPaths && row.rampProxyPaths[key]) pill.dataset.preview = row.rampProxyPaths[key];
    if (state === "ready" && pageState.previewPath && pageState.previewPath === row.rampPaths[key]) pill.classList.add("playing");
    pill.append(makeEl("span", "pill-glyph", glyph), makeEl("span", "pill-label", RAMP_SHORT[shape]));
    pill.title = pillTitle(row, shape, state, pace);
    pill.disabled = row.queueSkipped === true || state === "pending" || state === "na" || pausedWithWork;
    box.append(pill);
  }
  if (armed) {
    const group = makeEl("span", "row-pace");
    for (const option of RAMP_PACES) {
      const baked = RAMP_SHAPES.some((shape) => row.rampPaths && row.rampPaths[rampKey(shape, option)]);
      const button = makeEl("button", `pace-button${option === pace ? " on" : ""}${baked ? " has-render" : ""}`, option[0].toUpperCase());
      button.type = "button";
      button.dataset.action = "pace";
      button.dataset.pace = option;
      button.title = `Ramp speed for this clip: ${paceLabel(option)}${baked ? " (rendered)" : " (not rendered yet; click a ramp to render it at this speed)"}`;
      group.append(button);
    }
    box.append(group);
  }
  return box;
}

// What a row's ramp controls draw, for the list's change test.
function rampSignature(row) {
  return [rampsArmed(), row.reversed === true, rowPace(row), RAMP_SHAPES.map((shape) => pillState(row, shape)),
    Object.keys(row.rampPaths || {}), controlLocks().rampWork,
    Object.values(row.rampPaths || {}).includes(pageState.previewPath)];
}

// ---- queueing ----

function queueRamps(row, shapes, options = {}) {
  const announce = options.announce !== false;
  if (!rampsArmed()) {
    if (announce) showToast("Ramps are switched off — click the Ramps button up top to arm them.");
    return false;
  }
  if (row.queueSkipped) {
    if (announce) showToast("Include this clip before adding a ramp.");
    return false;
  }
  const pace = rowPace(row);
  const kept = RAMP_SHAPES.filter((shape) => shapes.includes(shape)).filter((shape) => {
    const key = rampKey(shape, pace);
    if (row.rampCreating.has(key)) return false;
    if (options.force) return true;
    return !row.rampPaths[key] && !row.rampSkipped[key];
  });
  if (kept.length === 0) return false;
  if (shorterThanMinimum(windowOf(row))) {
    if (announce) showToast("This clip needs an in/out window first.", true);
    return false;
  }
  row.rampPace = pace;
  if (pageState.phase === "stopping") {
    if (announce) showToast("Batch is stopping — one moment.", true);
    return false;
  }
  const labels = kept.map((shape) => RAMP_LONG[shape]).join(" + ");
  if (rowIsRendering(row)) {
    row.stagedRamps = Array.isArray(row.stagedRamps) ? row.stagedRamps : [];
    for (const shape of kept) {
      row.stagedRamps.push({ kind: shape, pace });
      row.rampCreating.add(rampKey(shape, pace));
      if (options.force) (row.stagedRampRewrites = row.stagedRampRewrites || []).push(rampKey(shape, pace));
    }
    if (announce) showToast(`${labels} staged — rendering after this clip lands.`);
    if (!options.deferRender) renderReviewList();
    return true;
  }
  for (const shape of kept) {
    const key = rampKey(shape, pace);
    if (options.force) {
      delete row.rampPaths[key];
      delete row.rampProxyPaths[key];
      delete row.rampSkipped[key];
    }
    row.rampCreating.add(key);
  }
  // One request carries every shape of this row now preparing at this pace.
  const preparing = RAMP_SHAPES.filter((shape) => row.rampCreating.has(rampKey(shape, pace)));
  queueUserJob(row, {
    pick: windowOf(row),
    ramps: preparing,
    rampPace: pace,
    forceStabilize: row.stabilized === true,
    rampRequest: true,
    message: announce ? `${labels} queued — rendering next.` : "",
    deferDrain: options.deferDrain === true,
    onError: () => {
      for (const shape of kept) row.rampCreating.delete(rampKey(shape, pace));
      renderReviewList();
    },
  });
  if (!options.deferRender) renderReviewList();
  return true;
}

function queueRampForVisible(shape) {
  let queued = 0;
  for (const row of visibleMoments(false)) {
    if (queueRamps(row, [shape], { announce: false, deferDrain: true, deferRender: true })) queued += 1;
  }
  renderReviewList();
  if (queued > 0) {
    dispatchUserJob();
    showToast(`${RAMP_LONG[shape]} queued for ${countNoun(queued, "clip")}`);
  } else {
    showToast(`${RAMP_LONG[shape]} is already rendered, queued, or unavailable for every visible clip.`);
  }
}

function playRamp(row, shape, pace = rowPace(row)) {
  const key = rampKey(shape, pace);
  const path = row.rampPaths[key];
  if (!path) return;
  if (pageState.selectedKey !== row.key) {
    cancelPointerWork();
    setPageState({ selectedKey: row.key });
    showMomentInInspector(row);
  }
  loadPreview(path, row, "ramp", row.rampProxyPaths[key] || "", { autoplay: true });
  renderReviewList();
}

// Keys 1–4 on the selected row.
function rampKeyPress(shape) {
  const row = selectedRow();
  if (!row) return;
  const state = pillState(row, shape);
  if (state === "ready") playRamp(row, shape);
  else if (state === "pending") showToast(`${RAMP_SHORT[shape]} ramp is already preparing.`);
  else if (state === "na") showToast(`${RAMP_SHORT[shape]} ramp isn't available for this window — extend the in/out to unlock it.`, true);
  else queueRamps(row, [shape]);
}

function onPillClick(event, pill, row) {
  const shape = pill.dataset.shape;
  if (PRIMARY_MODIFIER.held(event)) {
    queueRampForVisible(shape);
    return;
  }
  if (event.shiftKey) {
    queueRamps(row, [shape], { force: true });
    return;
  }
  const state = pillState(row, shape);
  if (state === "ready") playRamp(row, shape);
  else if (state === "create") queueRamps(row, [shape]);
}

function onPaceClick(button, row) {
  const pace = button.dataset.pace;
  const before = rowPace(row);
  row.rampPace = pace;
  const playingKey = Object.keys(row.rampPaths || {}).find((key) => row.rampPaths[key] === pageState.previewPath);
  setPageState({ selectedKey: row.key });
  if (playingKey && pace !== before) {
    const shape = playingKey.split("|")[0];
    const other = row.rampPaths[rampKey(shape, pace)];
    if (other && other !== pageState.previewPath) playRamp(row, shape, pace);
  }
  showMomentInInspector(row);
  renderReviewList();
  saveSession();
}

function onRevClick(row) {
  row.reversed = !row.reversed;
  cancelPointerWork();
  setPageState({ selectedKey: row.key });
  renderReviewList();
  showMomentInInspector(row);
  loadPreview(row.file, row, "source", row.sourcePreviewPath, { autoplay: true, seekTo: Number(row.inS) || 0 });
  showToast(row.reversed
    ? `${row.clip} reversed for ramping — pills now bake reversed; trim and XML stay native.`
    : `${row.clip} back to forward — already-baked reversed ramps keep their direction.`);
}

// Clicks on a row's ramp controls; answers whether the click was one.
function rowActionHandled(event, action, row) {
  const kind = action.dataset.action;
  if (kind === "pill") onPillClick(event, action, row);
  else if (kind === "pace") onPaceClick(action, row);
  else if (kind === "rev") onRevClick(row);
  else return false;
  return true;
}

// ---- master switch, ramps button and popover ----

function rampsPopover() {
  return document.getElementById("ramps-popover");
}

// The ramps popover is open (drawn by drawRampsPopover).
pageState.rampsPopoverOpen = false;

function rampsPopoverOpen() {
  return pageState.rampsPopoverOpen === true && Boolean(rampsPopover());
}

// The popover floats above the page under the ramps button: inside the right column it would be
// clipped by the column and painted over by the panels that follow it (the compact window puts
// the render panel right below).
function placeRampsPopover() {
  const popover = rampsPopover();
  const button = document.getElementById("ramps-button");
  if (!popover || !button || !rampsPopoverOpen()) return;
  const gap = 6;
  const margin = 8;
  const rect = button.getBoundingClientRect();
  const width = popover.offsetWidth;
  const height = popover.offsetHeight;
  const left = Math.min(rect.right - width, window.innerWidth - width - margin);
  popover.style.left = `${Math.max(margin, left)}px`;
  const below = window.innerHeight - rect.bottom - gap - margin;
  const top = height <= below || below >= rect.top ? rect.bottom + gap : rect.top - gap - height;
  popover.style.top = `${Math.max(margin, top)}px`;
}

function setRampsPopover(open) {
  pageState.rampsPopoverOpen = open === true;
  drawRampsPopover();
}

function drawRampsPopover() {
  const open = rampsPopoverOpen();
  const button = document.getElementById("ramps-button");
  rampsPopover()?.classList.toggle("hidden", !open);
  if (button) button.setAttribute("aria-expanded", open ? "true" : "false");
  if (open) placeRampsPopover();
}

function drawRampsButton() {
  const master = document.getElementById("ramps-master");
  const button = document.getElementById("ramps-button");
  const armed = rampsArmed();
  if (master) {
    master.classList.toggle("on", armed);
    master.setAttribute("aria-pressed", armed ? "true" : "false");
  }
  if (button) {
    button.classList.toggle("hidden", !armed);
    const shapes = RAMP_SHAPES.filter((shape) => (pageSettings.ramps || []).includes(shape));
    const pace = pageSettings.rampPace === "medium" ? "Med" : paceLabel(pageSettings.rampPace || "slow");
    button.textContent = shapes.length > 0
      ? `${shapes.map((shape) => RAMP_SHORT[shape]).join(" · ")} — ${pace}`
      : `Off · pills: ${pace}`;
    button.classList.toggle("on", shapes.length > 0);
  }
  for (const chip of document.querySelectorAll("#ramp-chips [data-shape]")) {
    const on = (pageSettings.ramps || []).includes(chip.dataset.shape);
    chip.classList.toggle("on", on);
    chip.setAttribute("aria-pressed", on ? "true" : "false");
  }
  for (const option of document.querySelectorAll("#pace-segments [data-value]")) {
    option.classList.toggle("active", option.dataset.value === pageSettings.rampPace);
  }
  drawStabilizeControl();
}

function toggleRampsMaster() {
  pageSettings.rampsUiOn = !rampsArmed();
  saveSettings();
  if (!rampsArmed()) setRampsPopover(false);
  drawRampsButton();
  renderReviewList();
  showToast(rampsArmed()
    ? "Ramps armed — per-clip pills and Reverse are live; batch selections bake again."
    : "Ramps off — new ramp controls hidden; in-flight pills stay visible until they land. Your choices are remembered.");
}

function toggleBatchShape(shape) {
  if (pageState.phase === "running") return;
  const current = new Set(pageSettings.ramps || []);
  if (current.has(shape)) current.delete(shape);
  else current.add(shape);
  pageSettings.ramps = RAMP_SHAPES.filter((name) => current.has(name));
  saveSettings();
  drawRampsButton();
}

function setBatchPace(pace) {
  if (!RAMP_PACES.includes(pace)) return;
  pageSettings.rampPace = pace;
  saveSettings();
  drawRampsButton();
  renderReviewList();
}

function initRampControls() {
  const master = document.getElementById("ramps-master");
  if (master) master.addEventListener("click", toggleRampsMaster);
  const button = document.getElementById("ramps-button");
  if (button) button.addEventListener("click", () => setRampsPopover(!rampsPopoverOpen()));
  const chips = document.getElementById("ramp-chips");
  if (chips) {
    chips.replaceChildren(...RAMP_SHAPES.map((shape) => {
      const chip = makeEl("button", "chip", RAMP_LONG[shape]);
      chip.type = "button";
      chip.dataset.shape = shape;
      chip.title = `${RAMP_LONG[shape]}: every moment of the next batch gets this ramp`;
      chip.addEventListener("click", () => toggleBatchShape(shape));
      return chip;
    }));
  }
  for (const option of document.querySelectorAll("#pace-segments [data-value]")) {
    option.addEventListener("click", () => setBatchPace(option.dataset.value));
  }
  const popover = rampsPopover();
  if (popover) {
    popover.classList.add("floating");
    document.body.append(popover);
  }
  window.addEventListener("resize", placeRampsPopover);
  document.addEventListener("scroll", placeRampsPopover, true);
  document.addEventListener("pointerdown", (event) => {
    if (rampsPopoverOpen() && !event.target.closest(".ramps-switch, .ramps-popover")) setRampsPopover(false);
  }, true);
  drawRampsButton();
}

initRampControls();
