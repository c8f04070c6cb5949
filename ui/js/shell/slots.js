// Named slots for the page parts of later subsystems. Every slot does nothing until the
// subsystem that owns it fills it with fillSlot(name, fn) at its script's top level; the shell
// calls slots by name, so the shell never depends on a part that is not built yet.
const pageSlots = new Map(
  [
    // Start-up chain, in this order (feedbackDialog is started without waiting).
    "initHelpCentre",
    "initSettingsDialog",
    "initRecoverPanelButtons",
    "initEngineDiagnosticPopover",
    "initHeaderMenus",
    "initProjectNameEditor",
    "initProjectDialog",
    "initFeedbackDialog",
    "applyTopBarSettings",
    "setPhase",
    "refreshControls",
    "renderStats",
    "refreshProgress",
    "redrawList",
    "redrawListRows",
    "reopenLastJob",
    "refreshPanelStatus",
    // Services that the shell's event handlers and timers call.
    "refreshProgressLine",
    "restartBatchClock",
    "handleEngineEvent",
    "handleJobComplete",
    "handleJobSkipped",
    "handleJobIncluded",
    "handleBatchFinished",
    "handleExportsState",
    "handlePrefetchProgress",
    "handleOriginalsState",
    "handleEngineCount",
    "handlePreviewPreparing",
    "handlePreparedPreview",
    "handlePreparedPreviewError",
    "saveSession",
    "rememberProxyNeed",
    "proxyNeedsToastText",
    "openHelpSection",
    "startBatch",
    "buildWatchBatchRequest",
    "startBatchRequest",
    "openSession",
    "stopWatchingForJobChange",
    "showProxyLoader",
    "showPreviewError",
    // Services that the settings model and the settings dialog call.
    "buildBatchSettings",
    "updateEngineDisplay",
    "renderPanelStatus",
    "chooseOutputFolder",
    "refreshOutputDisplay",
    "redrawSelectedRow",
    "initOutputGuardDialog",
    // The recent projects menus and the project dialogs they open.
    "openProjectDialog",
    "startNewProject",
    "refreshProjectDialog",
    "lockProjectControls",
    "refreshRecentJobs",
  ].map((name) => [name, null]),
);

// The start-up chain's initialisation steps, in order: [slot, arguments].
const STARTUP_INIT_STEPS = [
  ["initHelpCentre", []],
  ["initSettingsDialog", []],
  ["initRecoverPanelButtons", []],
  ["initEngineDiagnosticPopover", []],
  ["initHeaderMenus", []],
  ["initProjectNameEditor", []],
  ["initProjectDialog", []],
  ["initFeedbackDialog", []],
  ["applyTopBarSettings", []],
  ["setPhase", ["idle"]],
  ["renderStats", []],
  ["refreshProgress", []],
  ["redrawList", []],
];

function fillSlot(name, fn) {
  if (!pageSlots.has(name)) throw new Error(`Unknown page slot: ${name}`);
  if (typeof fn !== "function") throw new Error(`Page slot ${name} needs a function`);
  pageSlots.set(name, fn);
}

function isSlotFilled(name) {
  return typeof pageSlots.get(name) === "function";
}

// Shell work that runs before a slot every time it is called, whoever fills the slot.
const slotPreludes = new Map();

function beforeSlot(name, fn) {
  if (!pageSlots.has(name)) throw new Error(`Unknown page slot: ${name}`);
  if (!slotPreludes.has(name)) slotPreludes.set(name, []);
  slotPreludes.get(name).push(fn);
}

// Runs a slot; an empty slot answers undefined.
function runSlot(name, ...args) {
  if (!pageSlots.has(name)) throw new Error(`Unknown page slot: ${name}`);
  for (const prelude of slotPreludes.get(name) || []) prelude(...args);
  const fn = pageSlots.get(name);
  return fn ? fn(...args) : undefined;
}
