// The user's choices, kept in local storage under one key as JSON. The core never reads them:
// it receives settings only as command arguments.
const SETTINGS_STORAGE_KEY = "velloran.settings";
const SETTINGS_SCHEMA_VERSION = 12;
const ANALYSIS_WIDTH_BEST = 1920;
const ANALYSIS_WIDTH_TURBO = 1280;
const PROVENANCE_KEYS = ["workers", "workerCeiling", "analysisWidth"];

function defaultSettings() {
  return {
    preset: "handheld",
    moments: "all",
    stabilization: "off",
    workers: "auto",
    workerCeiling: null,
    analysisWidth: ANALYSIS_WIDTH_BEST,
    provenance: { workers: "default", workerCeiling: "default", analysisWidth: "default" },
    wobbleSensitivity: 0.682,
    directionSensitivity: 0.5,
    autoPresets: ["smooth", "moderate", "action", "shaky"],
    shotKind: "multi",
    codec: "source",
    conformFps: 24,
    mediaRate: "conform",
    xmlLayout: "selects",
    xmlTimelines: "both",
    outputMode: "xml",
    ramps: [],
    rampPace: "slow",
    rampsUiOn: false,
    guidedHints: false,
    corpusTools: false,
    outputDir: "",
    lastProjectParent: "",
    watchDir: "",
    routeWatch: false,
    previewQuality: "proxy",
    settingsVersion: SETTINGS_SCHEMA_VERSION,
    viewMode: "batch",
    trimsFirst: true,
    blindMarking: false,
    panelService: true,
    durationStat: 0,
    overlayMode: "moments",
    hideLow: false,
  };
}

function isPlainObject(value) {
  return Boolean(value) && typeof value === "object" && !Array.isArray(value);
}

function hasOwn(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

function isPositiveWhole(value) {
  return typeof value === "number" && Number.isInteger(value) && value > 0;
}

function clampNumber(value, low, high) {
  return Math.min(Math.max(value, low), high);
}

// The stored object: missing text counts as "{}", anything unreadable or not an object as {}.
function readStoredSettings() {
  let text = null;
  try {
    text = localStorage.getItem(SETTINGS_STORAGE_KEY);
  } catch (_) {
    text = null;
  }
  try {
    const value = JSON.parse(text === null ? "{}" : text);
    return isPlainObject(value) ? value : {};
  } catch (_) {
    return {};
  }
}

// Defaults overlaid by the stored object; the width, the Auto ceiling and the ramps start fresh.
function buildWorkingSettings(stored) {
  return { ...defaultSettings(), ...stored, analysisWidth: ANALYSIS_WIDTH_BEST, workerCeiling: null, ramps: [] };
}

// Read once when the script starts; the start-up load migrates this object, not whatever a
// save in between left in storage.
const storedSettingsAtStart = readStoredSettings();
let pageSettings = buildWorkingSettings(storedSettingsAtStart);
// The engine capacity the core reported at start-up ({physicalCores, defaultCeiling,
// maxCeiling}), or null when it is unknown.
let engineCapacity = null;

function saveSettings() {
  try {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ ...pageSettings, analysisWidth: ANALYSIS_WIDTH_BEST }));
  } catch (error) {
    console.error("Velloran could not save settings", error);
  }
}

// The capacity answer, or an error when it is not three positive whole numbers with
// defaultCeiling ≤ maxCeiling.
function checkEngineCapacity(answer) {
  const ok =
    isPlainObject(answer) &&
    isPositiveWhole(answer.physicalCores) &&
    isPositiveWhole(answer.defaultCeiling) &&
    isPositiveWhole(answer.maxCeiling) &&
    answer.defaultCeiling <= answer.maxCeiling;
  if (!ok) throw new Error("The backend returned invalid engine capacity.");
  return {
    physicalCores: answer.physicalCores,
    defaultCeiling: answer.defaultCeiling,
    maxCeiling: answer.maxCeiling,
  };
}

// A manual engine count as a whole number of at least 1 (not a number: 1).
function wholeCount(value) {
  const number = Number(value);
  return Number.isFinite(number) ? Math.max(1, Math.round(number)) : 1;
}

// The ceiling of Auto for this capacity: the given number (else the default ceiling) within
// 1…maxCeiling.
function ceilingFor(value, capacity) {
  const number = Number(value);
  const chosen = value !== null && value !== "" && Number.isFinite(number) ? Math.round(number) : capacity.defaultCeiling;
  return clampNumber(chosen, 1, capacity.maxCeiling);
}

// Brings a stored settings object up to the current schema. Pure: answers
// {settings, changed, resetToAuto}; `changed` asks the caller to save.
function migrateSettings(stored, base, capacity) {
  const source = isPlainObject(stored) ? stored : {};
  const storedVersion = Number(source.settingsVersion);
  const v = hasOwn(source, "settingsVersion") && Number.isFinite(storedVersion) ? storedVersion : 0;
  const result = { ...base, ...source };
  let resetToAuto = false;

  if (v < SETTINGS_SCHEMA_VERSION) {
    if (v < 2) result.previewQuality = "proxy";
    if (v < 3) result.rampPace = "slow";
    if (v < 4) result.trimsFirst = true;
    if (v < 5) result.panelService = true;
    if (v < 7 && !hasOwn(source, "workers")) result.workers = "auto";
    if (v < 8 && (!hasOwn(source, "workers") || result.workers === 1 || result.workers === "1")) result.workers = "auto";
    if (v < 9 && capacity) {
      const c = isPositiveWhole(source.workerCeiling) ? source.workerCeiling : null;
      result.workerCeiling = c === null || c <= 4 ? capacity.defaultCeiling : Math.min(c, capacity.maxCeiling);
      result.settingsVersion = SETTINGS_SCHEMA_VERSION;
    }
    if (v < 10 && capacity) {
      result.workers = "auto";
      resetToAuto = true;
      result.settingsVersion = SETTINGS_SCHEMA_VERSION;
    }
    if (v < 11 && capacity) {
      const storedProvenance = isPlainObject(source.provenance) ? source.provenance : {};
      const provenance = {};
      for (const key of PROVENANCE_KEYS) {
        const given = storedProvenance[key];
        if (given === "user" || given === "default") provenance[key] = given;
        else provenance[key] = hasOwn(source, key) ? "user" : "default";
      }
      if (resetToAuto) provenance.workers = "default";
      result.provenance = provenance;
      result.settingsVersion = SETTINGS_SCHEMA_VERSION;
    }
  }

  let momentsFixed = false;
  if (result.moments !== "all" && result.moments !== "single") {
    result.moments = "single";
    momentsFixed = true;
  }

  const provenance = isPlainObject(result.provenance) ? { ...result.provenance } : {};
  result.analysisWidth = ANALYSIS_WIDTH_BEST;
  provenance.analysisWidth = "default";

  if (capacity) {
    result.settingsVersion = Math.max(v, SETTINGS_SCHEMA_VERSION);
    if (result.workers !== "auto") result.workers = clampNumber(wholeCount(result.workers), 1, capacity.maxCeiling);
    result.workerCeiling = ceilingFor(result.workerCeiling, capacity);
  } else {
    if (result.workers !== "auto") result.workers = wholeCount(result.workers);
    result.workerCeiling = null;
    result.settingsVersion = v;
  }

  result.provenance = {};
  for (const key of PROVENANCE_KEYS) result.provenance[key] = provenance[key] === "user" ? "user" : "default";

  const changed = (v < SETTINGS_SCHEMA_VERSION && Boolean(capacity)) || momentsFixed;
  return { settings: result, changed, resetToAuto };
}

// First step of the start-up chain: the engine capacity, then the migration of the stored
// object. Answers whether the engine count was reset to Auto (the start-up toast says so).
async function loadSettings() {
  let capacity = null;
  if (hasBridge) {
    try {
      capacity = checkEngineCapacity(await callCore("engine_capacity"));
    } catch (error) {
      console.error("Velloran engine capacity unavailable", error);
      capacity = null;
    }
  }
  engineCapacity = capacity;
  const base = { ...defaultSettings(), workerCeiling: capacity ? capacity.defaultCeiling : null };
  const migrated = migrateSettings(storedSettingsAtStart, base, capacity);
  // Ramp kinds are never restored at start; a stored choice is cleared from storage too.
  const storedRamps = Array.isArray(storedSettingsAtStart.ramps) && storedSettingsAtStart.ramps.length > 0;
  // The one-time reset and the override answer at script start already ran on the working
  // settings; they stay as they are.
  pageSettings = {
    ...migrated.settings,
    corpusTools: pageSettings.corpusTools,
    corpusToolsOffOnceV1: pageSettings.corpusToolsOffOnceV1,
    ramps: [],
  };
  if (pageSettings.corpusToolsOffOnceV1 === undefined) delete pageSettings.corpusToolsOffOnceV1;
  if (storedRamps || migrated.changed) saveSettings();
  refreshEngineSettings();
  refreshPresetControls();
  return { enginesResetToAuto: migrated.resetToAuto };
}

// ---- engine-count settings ----

// The stored ceiling kept within the machine's capacity; while idle the engine display follows
// the stored choice. The settings' engine controls are drawn again.
function refreshEngineSettings() {
  const auto = pageSettings.workers === "auto";
  const ceiling = engineCapacity ? ceilingFor(pageSettings.workerCeiling, engineCapacity) : null;
  if (engineCapacity) pageSettings.workerCeiling = ceiling;
  if (pageState.phase === "idle") {
    pageState.engineCeiling = ceiling;
    pageState.engineTarget = auto ? Math.max(1, ceiling || 1) : Math.max(1, wholeCount(pageSettings.workers));
  }
  drawEngineSettings();
}

// The engine count select, the Auto ceiling and its stepper, from the stored choice.
function drawEngineSettings() {
  const select = document.getElementById("workers-select");
  const input = document.getElementById("worker-ceiling-input");
  const autoOption = document.getElementById("workers-auto-option");
  const stepper = document.getElementById("auto-ceiling-stepper");
  const auto = pageSettings.workers === "auto";
  const ceiling = engineCapacity ? pageSettings.workerCeiling : null;
  if (select) select.value = auto ? "auto" : String(pageSettings.workers);
  if (input) {
    if (engineCapacity) {
      input.value = String(ceiling);
      input.max = String(engineCapacity.maxCeiling);
    } else {
      input.value = "";
      input.removeAttribute("max");
    }
    input.disabled = !(auto && engineCapacity);
  }
  if (autoOption) autoOption.textContent = engineCapacity ? `Auto (up to ${ceiling})` : "Auto";
  if (stepper) stepper.classList.toggle("hidden", !(auto && engineCapacity));
}

function onWorkerCeilingInput(event) {
  if (!engineCapacity) return;
  const text = String(event.target.value).trim();
  pageSettings.workerCeiling = ceilingFor(text === "" ? null : text, engineCapacity);
  pageSettings.provenance = { ...pageSettings.provenance, workerCeiling: "user" };
  refreshEngineSettings();
  saveSettings();
  updateEngineDisplay();
}

function onWorkersSelect(event) {
  const value = event.target.value;
  const max = engineCapacity ? engineCapacity.maxCeiling : 1;
  pageSettings.workers = value === "auto" ? "auto" : clampNumber(wholeCount(value), 1, max);
  pageSettings.provenance = { ...pageSettings.provenance, workers: "user" };
  refreshEngineSettings();
  updateEngineDisplay();
  saveSettings();
}

// ---- Turbo ----

function applyAnalysisWidthChips(width) {
  const text = width === ANALYSIS_WIDTH_TURBO ? "TURBO" : "1080p";
  const chips = [els.runAnalysisChip];
  if (!pageState.selectedKey) chips.push(els.inspectorAnalysisChip);
  for (const chip of chips) {
    if (!chip) continue;
    chip.textContent = text;
    chip.classList.toggle("high", width === ANALYSIS_WIDTH_BEST);
  }
}

// The Turbo button: pressed and titled by the analysis width; it waits while a switch is asked.
function drawTurboButton() {
  const button = document.getElementById("turbo-button");
  if (!button) return;
  const on = pageSettings.analysisWidth === ANALYSIS_WIDTH_TURBO;
  button.disabled = pageState.turboSwitching === true;
  button.setAttribute("aria-pressed", String(on));
  button.title = on ? "Turbo on — analysing at 1280 (faster)" : "Turbo off — analysing at 1080p (best quality)";
}

async function onTurboClick() {
  if (pageState.turboSwitching) return;
  const width = pageSettings.analysisWidth === ANALYSIS_WIDTH_TURBO ? ANALYSIS_WIDTH_BEST : ANALYSIS_WIDTH_TURBO;
  setPageState({ turboSwitching: true });
  try {
    const settings = { ...buildBatchSettings({}), analysisWidth: width };
    await callCore("start_batch", { paths: [], settings, updateOnly: true });
    pageSettings.analysisWidth = width;
    applyAnalysisWidthChips(width);
    saveSettings();
  } catch (error) {
    showToast(`Could not switch Turbo: ${errorText(error)}`, true);
  } finally {
    setPageState({ turboSwitching: false });
  }
}

// ---- presets ----

const AUTO_PRESETS = [
  { key: "smooth", name: "Smooth", short: "Sm" },
  { key: "moderate", name: "Moderate", short: "Mo" },
  { key: "action", name: "Action", short: "Ac" },
  { key: "shaky", name: "Shaky", short: "Sh" },
];

const PRESET_CUES = {
  smooth: "SMOOTH mode — strictest bar",
  handheld: "MODERATE mode — intentional movement with energy",
  runAndGun: "ACTION mode — loose acceptance",
  loose: "SHAKY mode — near-everything acceptance",
  auto: "AUTO mode — the right setting for each clip",
  custom: "CUSTOM mode — custom thresholds",
};

const SHOT_KINDS = {
  single: { label: "Single shot", help: "You pressed record, filmed one thing and stopped." },
  multi: { label: "Multi-shot", help: "You kept recording while moving to a new subject, side or distance." },
};
const MULTI_SHOT_SENTENCE = "Multi-shot: you moved to a new subject, side or distance while still recording.";
const SHOT_KIND_PREFIX = "Each clip is";

// The shot kind of the settings (anything unknown counts as "multi").
function settingsShotKind() {
  return hasOwn(SHOT_KINDS, pageSettings.shotKind) ? pageSettings.shotKind : "multi";
}

// The Auto presets in use, in the fixed order; an empty choice means all four.
function autoPresetsInUse() {
  const listed = Array.isArray(pageSettings.autoPresets) ? pageSettings.autoPresets : [];
  const used = AUTO_PRESETS.filter((preset) => listed.includes(preset.key));
  return used.length > 0 ? used : AUTO_PRESETS;
}

function dropPresetCueText(preset = pageSettings.preset) {
  const cue = hasOwn(PRESET_CUES, preset) ? PRESET_CUES[preset] : PRESET_CUES.custom;
  if (preset !== "auto") return `Top bar: ${cue}`;
  const shorts = autoPresetsInUse().map((p) => p.short).join(" ");
  return `Top bar: ${cue.replace("AUTO mode", `AUTO (${shorts})`)}`;
}

function sensitivityHint(value) {
  if (value < 0.2) return "Very low";
  if (value < 0.4) return "Low";
  if (value < 0.6) return "Medium";
  if (value < 0.8) return "High";
  return "Very high";
}

function directionHint(value) {
  return value < 0.025 ? "Off" : sensitivityHint(value);
}

// A slider value within 0…1; not a number gives the key's default.
function sensitivityValue(key) {
  const number = Number(pageSettings[key]);
  return Number.isFinite(number) ? clampNumber(number, 0, 1) : defaultSettings()[key];
}

const SENSITIVITY_SLIDERS = [
  { key: "wobbleSensitivity", id: "wobble-sensitivity", hint: sensitivityHint },
  { key: "directionSensitivity", id: "direction-sensitivity", hint: directionHint },
];

function drawCustomPresetControls() {
  const panel = document.getElementById("custom-preset-controls");
  const custom = pageSettings.preset === "custom";
  if (panel) {
    panel.classList.toggle("hidden", !custom);
    panel.setAttribute("aria-hidden", String(!custom));
  }
  for (const slider of SENSITIVITY_SLIDERS) {
    const value = sensitivityValue(slider.key);
    const text = slider.hint(value);
    const input = document.getElementById(slider.id);
    const hint = document.getElementById(`${slider.id}-hint`);
    if (input) {
      input.value = String(value);
      input.setAttribute("aria-valuetext", text);
    }
    if (hint) hint.textContent = text;
  }
}

function refreshPresetControls() {
  if (els.dropPresetCue) els.dropPresetCue.textContent = dropPresetCueText();
  drawCustomPresetControls();
}

function onSensitivityInput(slider, event) {
  const number = Number(event.target.value);
  pageSettings[slider.key] = Number.isFinite(number) ? clampNumber(number, 0, 1) : defaultSettings()[slider.key];
  drawCustomPresetControls();
  saveSettings();
  redrawList();
}

// Auto choices that stepped up, per chosen preset and list of presets in use.
const steppedUpAutoChoices = new Set();

function autoChoiceKey(preset) {
  return `${preset}|${autoPresetsInUse().map((p) => p.key).join(",")}`;
}

// The badge of a row whose Auto choice is known ({preset, steppedUp}); null otherwise.
function autoChoiceBadge(choice) {
  const known = choice && AUTO_PRESETS.find((p) => p.key === choice.preset);
  if (!known) return null;
  const key = autoChoiceKey(known.key);
  if (choice.steppedUp === true) steppedUpAutoChoices.add(key);
  const steppedUp = choice.steppedUp === true || steppedUpAutoChoices.has(key);
  const badge = document.createElement("span");
  badge.className = "badge auto-choice";
  badge.textContent = `Auto: ${known.name}${steppedUp ? " ↑" : ""}`;
  badge.title = steppedUp
    ? `Auto used ${known.name} for this clip, one setting looser than its first choice, to keep more of it`
    : `Auto used ${known.name} for this clip`;
  return badge;
}

// ---- segmented controls ----

function applySegment(containerId, value) {
  const container = document.getElementById(containerId);
  if (!container) return;
  for (const button of container.querySelectorAll("button[data-value]")) {
    button.classList.toggle("active", button.dataset.value === String(value));
  }
}

function bindSegment(containerId, key, followUp = null) {
  const container = document.getElementById(containerId);
  if (!container) return;
  container.addEventListener("click", (event) => {
    const button = event.target.closest("button[data-value]");
    if (!button || !container.contains(button) || button.disabled) return;
    pageSettings[key] = button.dataset.value;
    applySegment(containerId, button.dataset.value);
    saveSettings();
    if (followUp) followUp(button.dataset.value);
  });
}
