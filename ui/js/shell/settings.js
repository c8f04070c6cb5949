// The user's choices, kept in local storage under one key as JSON. The core never reads them.
const SETTINGS_STORAGE_KEY = "velloran.settings";

function defaultSettings() {
  return {
    preset: "handheld",
    moments: "all",
    stabilization: "off",
    workers: "auto",
    workerCeiling: null,
    analysisWidth: 1920,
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
    settingsVersion: 12,
    viewMode: "batch",
    trimsFirst: true,
    blindMarking: false,
    panelService: true,
    durationStat: 0,
    overlayMode: "moments",
    hideLow: false,
  };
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
    return value && typeof value === "object" && !Array.isArray(value) ? value : {};
  } catch (_) {
    return {};
  }
}

// Defaults overlaid by the stored object; the width, the Auto ceiling and the ramps start fresh.
function buildWorkingSettings(stored) {
  return { ...defaultSettings(), ...stored, analysisWidth: 1920, workerCeiling: null, ramps: [] };
}

let pageSettings = buildWorkingSettings(readStoredSettings());

function saveSettings() {
  try {
    localStorage.setItem(SETTINGS_STORAGE_KEY, JSON.stringify({ ...pageSettings, analysisWidth: 1920 }));
  } catch (error) {
    console.error("Velloran could not save settings", error);
  }
}

// First step of the start-up chain. This form reads the stored settings again; the engine
// capacity and the schema migration are not part of it yet. Answers whether the engine count
// was reset to Auto (the start-up toast names the ceiling then).
async function loadSettings() {
  pageSettings = buildWorkingSettings(readStoredSettings());
  return { enginesResetToAuto: false };
}
