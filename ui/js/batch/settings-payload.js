// The `settings` object of every batch request, built afresh from the stored settings, the
// project state and the caller's overrides. Later steps replace earlier ones; the ramps are
// set last.
const CANONICAL_AUTO_PRESETS = ["smooth", "moderate", "action", "shaky"];
const CONFORM_RATE_TEXTS = {
  "23.976": "24000/1001",
  "24000/1001": "24000/1001",
  "24": "24",
  "25": "25",
  "29.97": "30000/1001",
  "30000/1001": "30000/1001",
  "30": "30",
  "50": "50",
  "59.94": "60000/1001",
  "60000/1001": "60000/1001",
  "60": "60",
};

// The stored presets reduced to the canonical four in canonical order; all four when none remain.
function normalizeAutoPresetList(list) {
  const given = Array.isArray(list) ? list.filter((p) => typeof p === "string").map((p) => p.toLowerCase()) : [];
  const kept = CANONICAL_AUTO_PRESETS.filter((name) => given.includes(name));
  return kept.length ? kept : [...CANONICAL_AUTO_PRESETS];
}

function conformRateText(stored) {
  const key = typeof stored === "number" || typeof stored === "string" ? String(stored) : "";
  return Object.prototype.hasOwnProperty.call(CONFORM_RATE_TEXTS, key) ? CONFORM_RATE_TEXTS[key] : "25";
}

function unitSensitivity(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? Math.min(Math.max(value, 0), 1) : fallback;
}

// The output folder of the next batch: the loaded job's folder while a job is active; otherwise
// the folder the request itself carries, when it carries one (even an empty one); otherwise the
// stored setting. stored: the page's settings; project: {loaded, outputDir}; overrides: the
// request's keys.
function batchOutputFolder(stored, project, overrides) {
  const p = project || {};
  const o = overrides || {};
  if (p.loaded && p.outputDir) return p.outputDir;
  if (Object.prototype.hasOwnProperty.call(o, "outputDir") && o.outputDir !== undefined) return o.outputDir || "";
  return (stored && stored.outputDir) || "";
}

// stored: the page's settings; project: {loaded, outputDir, projectName, rampsFolder};
// overrides: the caller's keys; rampsOn: whether the page's ramps switch is on.
function buildBatchSettingsPayload(stored, project, overrides, rampsOn) {
  const s = stored || {};
  const p = project || {};
  const o = overrides || {};
  const given = (key) => Object.prototype.hasOwnProperty.call(o, key) && o[key] !== undefined;
  const payload = {};

  payload.outputDir = batchOutputFolder(s, p, o) || null;
  payload.projectName = typeof p.projectName === "string" ? p.projectName : "";
  payload.rampsFolder = p.rampsFolder ? p.rampsFolder : null;
  payload.outputMode = s.outputMode;
  payload.stabilization = s.stabilization;
  payload.codec = s.codec;
  payload.rampPace = s.rampPace;
  payload.eraseSubstrate = given("eraseSubstrate") ? Boolean(o.eraseSubstrate) : false;
  payload.reversePlay = given("reversePlay") ? Boolean(o.reversePlay) : false;
  payload.preset = given("preset") ? o.preset : s.preset;
  payload.moments = given("moments") ? o.moments : s.moments;
  payload.conformFps = conformRateText(s.conformFps);
  payload.mediaOriginal = s.mediaRate === "original";
  payload.xmlLayout = s.xmlLayout === "fullClips" ? "fullClips" : "selects";
  payload.xmlTimelines = ["master", "folders", "both"].includes(s.xmlTimelines) ? s.xmlTimelines : "both";
  payload.workers = s.workers === "auto" ? "auto" : Number(s.workers);
  const ceiling = Number(s.workerCeiling);
  if (s.workerCeiling !== null && s.workerCeiling !== undefined && Number.isFinite(ceiling)) {
    payload.workerCeiling = ceiling;
  }
  payload.analysisWidth = Number(s.analysisWidth) === 1280 ? 1280 : 1920;
  payload.ramps = [];
  payload.rampAsIs = false;
  payload.forceStabilize = false;
  payload.pick = null;
  payload.outputLayout = "mirror";
  payload.trimsFirst = s.trimsFirst !== false;
  payload.autoPresets = normalizeAutoPresetList(s.autoPresets);
  payload.autoSingleShot = s.shotKind === "single";
  if (s.preset === "custom") {
    payload.wobbleSensitivity = unitSensitivity(s.wobbleSensitivity, 0.682);
    payload.directionSensitivity = unitSensitivity(s.directionSensitivity, 0.5);
  }
  for (const key of Object.keys(o)) {
    if (o[key] !== undefined) payload[key] = o[key];
  }
  const ramps = given("ramps") ? o.ramps : s.ramps;
  payload.ramps = rampsOn && Array.isArray(ramps) ? [...ramps] : [];
  if (payload.ramps.length === 0) payload.rampAsIs = false;
  return payload;
}
