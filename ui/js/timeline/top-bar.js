// The top bar: the analysis and output choices of the next batch. Each control shows the stored
// settings at start-up, and a click sets its key, saves the settings and refreshes whatever
// reads that key (the drop-area cue, the custom sliders, the list's mode marks, the stabilise
// control, the statistics, the session's job-level choices).

// Segmented controls of the top bar: container, settings key, the value shown for a stored value
// that is not one of the buttons, and what follows a click.
const TOP_BAR_SEGMENTS = [
  { id: "preset-segments", key: "preset", fallback: "custom", after: onPresetChanged },
  { id: "moments-segments", key: "moments", fallback: "single", after: onAnalysisModeChanged },
  { id: "shot-kind-segments", key: "shotKind", fallback: "multi", after: onJobChoiceChanged },
  { id: "stabilize-segments", key: "stabilization", fallback: "off", after: onOutputChoiceChanged },
  { id: "codec-segments", key: "codec", fallback: "source", after: null },
  { id: "media-rate-segments", key: "mediaRate", fallback: "conform", after: onTimelineRateChanged },
  { id: "output-mode-segments", key: "outputMode", fallback: "xml", after: onOutputChoiceChanged },
  { id: "xml-layout-segments", key: "xmlLayout", fallback: "selects", after: onJobChoiceChanged },
  { id: "xml-timelines-segments", key: "xmlTimelines", fallback: "both", after: onJobChoiceChanged },
];

// The value a segmented control shows for the stored settings.
function segmentValue(segment) {
  const container = document.getElementById(segment.id);
  const stored = String(pageSettings[segment.key] ?? "");
  if (!container) return stored;
  const values = [...container.querySelectorAll("button[data-value]")].map((button) => button.dataset.value);
  return values.includes(stored) ? stored : segment.fallback;
}

// ---- Auto choices and shot kind ----

function drawAutoControls() {
  const auto = pageSettings.preset === "auto";
  const chips = document.getElementById("auto-presets");
  if (chips) {
    chips.classList.toggle("hidden", !auto);
    const inUse = autoPresetsInUse().map((preset) => preset.key);
    for (const chip of chips.querySelectorAll("button[data-value]")) {
      const on = inUse.includes(chip.dataset.value);
      chip.classList.toggle("active", on);
      chip.setAttribute("aria-pressed", String(on));
    }
  }
  const shotKind = document.getElementById("shot-kind");
  const kind = settingsShotKind();
  if (shotKind) {
    shotKind.classList.toggle("hidden", !auto);
    shotKind.title = kind === "multi" ? MULTI_SHOT_SENTENCE : SHOT_KINDS.single.help;
    const label = shotKind.querySelector(".panel-label");
    if (label) label.textContent = SHOT_KIND_PREFIX;
  }
  for (const button of document.querySelectorAll("#shot-kind-segments button[data-value]")) {
    const known = SHOT_KINDS[button.dataset.value];
    if (known) button.title = known.help;
  }
  applySegment("shot-kind-segments", kind);
}

// Toggles one preset in the Auto list; the last one in use stays (the list is never empty).
function toggleAutoPreset(key) {
  if (!AUTO_PRESETS.some((preset) => preset.key === key)) return;
  const inUse = new Set(autoPresetsInUse().map((preset) => preset.key));
  if (inUse.has(key)) {
    if (inUse.size === 1) {
      showToast("Auto needs at least one setting to choose from.");
      return;
    }
    inUse.delete(key);
  } else {
    inUse.add(key);
  }
  pageSettings.autoPresets = AUTO_PRESETS.map((preset) => preset.key).filter((name) => inUse.has(name));
  saveSettings();
  refreshPresetControls();
  drawAutoControls();
  onJobChoiceChanged();
}

// ---- timeline rate ----

function refreshTimelineRateControls() {
  const select = document.getElementById("conform-fps-select");
  if (select) select.value = outputRate().rational;
  applySegment("media-rate-segments", pageSettings.mediaRate === "original" ? "original" : "conform");
}

function onConformFpsChange(event) {
  pageSettings.conformFps = outputRate(event.target.value).rational;
  saveSettings();
  refreshTimelineRateControls();
  onTimelineRateChanged();
}

// ---- stabilise ----

// Stabilisation applies to rendered clips only: with XML output and no ramps the control is shown
// inactive, its buttons disabled. (The ramp controls call this while the script starts.)
function drawStabilizeControl() {
  const inactiveTitle = "Stabilize applies to rendered clips. Choose Trimmed renders, or turn on Ramps.";
  const container = document.getElementById("stabilize-segments");
  if (!container) return;
  const applies = pageSettings.outputMode !== "xml" || rampsRequested();
  if (!container.dataset.activeTitle) container.dataset.activeTitle = container.title || "";
  container.classList.toggle("inactive", !applies);
  container.title = applies ? container.dataset.activeTitle : inactiveTitle;
  container.setAttribute("aria-disabled", String(!applies));
  // The batch's choices are fixed while it runs, while a project opens and while every stale
  // clip is re-analysed.
  const locked = controlLocks().settings;
  for (const button of container.querySelectorAll("button[data-value]")) button.disabled = !applies || locked;
}

// ---- follow-ups ----

// The list's refresh marks and mode badges compare each clip's mode with the current one.
function onAnalysisModeChanged() {
  redrawList();
}

function onPresetChanged() {
  refreshPresetControls();
  drawAutoControls();
  onAnalysisModeChanged();
}

// Auto presets, shot kind, the timeline rate, XML layout and timelines are job-level choices kept
// in the session.
function onJobChoiceChanged() {
  onAnalysisModeChanged();
  if (pageState.phase === "idle") saveSession();
}

// The timeline rate is the job's too: its timelines and manifest are written at it from now on.
function onTimelineRateChanged() {
  onJobChoiceChanged();
}

function onOutputChoiceChanged() {
  drawStabilizeControl();
  renderStats();
}

// ---- start-up ----

function applyTurboControls() {
  drawTurboButton();
  applyAnalysisWidthChips(pageSettings.analysisWidth === ANALYSIS_WIDTH_TURBO ? ANALYSIS_WIDTH_TURBO : ANALYSIS_WIDTH_BEST);
}

// Shows the stored settings on every top-bar control.
function applyTopBarSettings() {
  for (const segment of TOP_BAR_SEGMENTS) applySegment(segment.id, segmentValue(segment));
  applySegment("quality-segments", pageSettings.previewQuality || "proxy");
  refreshPresetControls();
  drawAutoControls();
  refreshTimelineRateControls();
  drawRampsButton();
  drawStabilizeControl();
  applyTurboControls();
  hintState.armed = pageSettings.guidedHints === true;
  reflectHintToggle();
}

function initTopBar() {
  for (const segment of TOP_BAR_SEGMENTS) {
    bindSegment(segment.id, segment.key, segment.after);
  }
  const chips = document.getElementById("auto-presets");
  if (chips) {
    chips.addEventListener("click", (event) => {
      const chip = event.target.closest("button[data-value]");
      if (chip && chips.contains(chip)) toggleAutoPreset(chip.dataset.value);
    });
  }
  const select = document.getElementById("conform-fps-select");
  if (select) select.addEventListener("change", onConformFpsChange);
}

initTopBar();
