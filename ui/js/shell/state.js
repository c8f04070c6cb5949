// The one page state every page part shares. Other parts add their own fields to it.
const pageState = {
  // Batch and queue
  phase: "idle",
  summary: null,
  outputDir: "",
  pendingDrops: [],
  watchPending: [],
  pendingUserJobs: [],
  userDispatching: false,
  userRetryTimer: null,
  watchActive: false,
  batchStartedAt: 0,
  outputGuardProbe: null,
  pendingOutputGuard: null,
  approvedOutputDirs: new Set(),
  completed: 0,
  total: 0,
  batchFiles: [],
  completedFiles: new Set(),
  emaSecondsPerUnit: null,
  batchObserver: null,
  engineCount: 0,
  engineTarget: 1,
  engineMode: "auto",
  engineCeiling: null,
  engineHistory: [],
  // Rows and review
  approvedKeys: new Set(),
  rows: new Map(),
  selectedKey: null,
  reanalyzeAllRunning: false,
  reanalysing: new Map(),
  undo: [],
  redo: [],
  edited: new Set(),
  rowSeq: 0,
  rowDrag: null,
  ioDrag: null,
  folderFilter: null,
  // Something is dragged over the window.
  dragging: false,
  lastCurrentDir: undefined,
  // Player
  previewPath: "",
  previewKind: "result",
  previewToken: 0,
  seekTarget: null,
  seekPending: false,
  seekFrame: 0,
  queuedScrub: null,
  scrubbing: false,
  playerPointerDown: false,
  playerScrubbing: false,
  returnToResult: false,
  loadedPreviewPath: "",
  loadedPreviewKind: "",
  loadedPreviewQuality: "",
  loadedProxy: "",
  sourceLoop: true,
  audioOn: false,
  lastLoopSeekAt: 0,
  previewOffset: 0,
  previewSpan: 0,
  loadedWindowKey: "",
  loadedDirect: false,
  directBlocked: new Set(),
  fallbackNoted: false,
  loadedRowKey: "",
  playbackIntent: null,
  seekToken: 0,
  previewWarmRequest: 0,
  previewWarmStatus: null,
  // Project and session
  loadedSessionPath: "",
  portabilityReport: null,
  // The opened job's sources were relinked and the job's files still name the old places: the
  // Output menu offers to save the new paths into the job.
  relinkedPathsOffer: false,
  clearingWorkingList: false,
  projectName: "Velloran",
  projectNameExplicit: false,
  manifestPath: "",
  rampsFolder: "",
  jobLoading: null,
  pendingOutputFolder: "",
  lastFootageParent: "",
  newProjectParent: "",
  setupParent: "",
  missingLastProject: null,
  // The registry's recent projects as the recent menus last listed them.
  recentJobs: [],
  saveSeq: 0,
  exportsState: "saved",
  exportsLeftOutKey: "",
  clipModes: new Map(),
  // Panel: a panel is connected; a reload of it is under way.
  panelConnected: false,
  panelRecovering: false,
  // A change of Turbo is on its way to the core.
  turboSwitching: false,
};

// The fields every control's enabled or shown state is derived from. They change only through
// setPageState, which then derives the controls again (refreshControls), so no road can leave a
// control as an earlier state set it.
const CONTROL_STATE_FIELDS = new Set([
  "phase", "jobLoading", "reanalyzeAllRunning", "clearingWorkingList", "selectedKey", "outputDir", "pendingUserJobs",
  "relinkedPathsOffer", "panelConnected", "panelRecovering", "turboSwitching",
]);

function setPageState(changes) {
  for (const [name, value] of Object.entries(changes)) {
    if (!CONTROL_STATE_FIELDS.has(name)) throw new Error(`${name} is not a field the controls derive from.`);
    pageState[name] = value;
  }
  refreshControls();
}

// Handles of frequently used elements, looked up once. Keys are the ids in camel case
// ("search-input" → els.searchInput).
const ELEMENT_TABLE_IDS = [
  "search-input", "queue-list", "queue-caption", "folder-chips", "reanalyze-all-button",
  "drop-status", "drop-title", "drop-subtitle", "drop-preset-cue", "drop-gears", "drop-overlay",
  "stat-clips", "stat-rendered", "stat-duration", "duration-label", "stat-output",
  "pause-button", "stop-button", "progress-fill", "progress-count", "render-summary",
  "output-menu-button", "output-menu-folder", "reveal-output", "save-relinked-paths", "save-state",
  "preview-video", "preview-empty", "proxy-loader", "preview-name", "preview-format",
  "preview-range", "in-range", "out-range", "in-handle", "out-handle", "track-selection",
  "inspector-range", "inspector-score", "run-analysis-chip", "inspector-analysis-chip",
  "apply-io", "stabilize-clip", "play-toggle", "toast", "raw-toggle", "audio-toggle",
  "io-track", "io-help", "preview-mode", "preview-clock", "preview-reversed", "preview-error",
  "preview-error-message", "preview-previous", "preview-next", "proxy-loader-label",
  "playhead", "global-in-ghost", "global-out-ghost", "player-hud", "moment-overlay",
  "overlay-toggle", "project-name-display", "project-dialog-name", "project-output-value",
  "project-ramps-value", "project-output-reveal", "project-ramps-reveal",
];

function camelCaseId(id) {
  return id.replace(/-([a-z])/g, (_, letter) => letter.toUpperCase());
}

const els = Object.fromEntries(ELEMENT_TABLE_IDS.map((id) => [camelCaseId(id), document.getElementById(id)]));

// True while a dialog, a row context menu or one of the popovers is open; keys are ignored then.
// Sets a node's text only when it differs, so that an unchanged figure costs the page no
// style or layout work.
function setText(node, text) {
  if (node && node.textContent !== text) node.textContent = text;
}

function isModalOpen() {
  if (document.querySelector("dialog[open]")) return true;
  if (document.querySelector(".row-context-menu")) return true;
  for (const popover of document.querySelectorAll(".recent-popover, .ramps-popover, .engine-diagnostic-popover")) {
    if (!popover.classList.contains("hidden") && popover.getClientRects().length > 0) return true;
  }
  return false;
}

// ---- refresh timing ----
// A re-analysis times its refresh from request to redrawn rows; the batch events mark the same
// record while it runs ("engine started", ...). One line per refresh goes to the console and the
// job's timing log.

// The refresh under way; the batch events mark it too (mark).
pageState.refreshTiming = null;

function startRefreshTiming(clip) {
  const timing = { clip, started: performance.now(), marks: [] };
  pageState.refreshTiming = timing;
  return timing;
}

function markRefresh(timing, mark) {
  if (timing) timing.marks.push(`${mark} ${Math.round(performance.now() - timing.started)} ms`);
}

// Marks the refresh under way, when there is one.
function mark(label) {
  markRefresh(pageState.refreshTiming, label);
}

function endRefreshTiming(timing, mark) {
  if (!timing || timing.ended) return;
  timing.ended = true;
  if (pageState.refreshTiming === timing) pageState.refreshTiming = null;
  markRefresh(timing, mark);
  const line = `[refresh] ${timing.clip}: ${timing.marks.join(" · ")}`;
  console.log(line);
  callCore("log_ui_timing", { line }).catch(() => { /* the console has the line; the log is best effort */ });
}
