// The page's subscription to the core's events: the handlers of other page parts are called by
// name; the ones below are the shell's own.
const DRAG_DROP_EVENT = "vl://drag-drop";

function eventPayload(event) {
  return event ? event.payload : undefined;
}

function onSubstrateTrimsErased(payload) {
  const file = payload && payload.file;
  const erased = new Set([
    ...(Array.isArray(payload && payload.erased) ? payload.erased : []),
    ...(Array.isArray(payload && payload.cleared) ? payload.cleared : []),
  ]);
  if (!file || erased.size === 0) return;
  for (const row of pageState.rows.values()) {
    if (row.file === file && row.dest && erased.has(row.dest)) {
      row.dest = "";
      row.previewPath = "";
    }
  }
  redrawList();
}

function onTrimsReady(payload) {
  const data = payload || {};
  pageState.trimsReady = true;
  const completed = Number.isFinite(data.completed) ? data.completed : 0;
  const total = Number.isFinite(data.total) ? data.total : 0;
  pageState.completed = completed;
  pageState.total = Math.max(completed, total);
  pageState.completedFiles = new Set();
  restartBatchClock();
  pageState.emaSecondsPerUnit = null;
  if (!(pageState.batchObserver && pageState.batchObserver.transactional)) saveSession();
  showToast(
    `Trims ready — you can start editing (${data.results} moments). Ramps are rendering in the background.`,
  );
  refreshProgress();
}

function onJobPaused(payload) {
  const file = payload && payload.file;
  for (const row of pageState.rows.values()) {
    if (row.file === file) {
      row.status = "paused";
      break;
    }
  }
  redrawList();
}

function onNeedsProxies(payload) {
  const entries = Array.isArray(payload) ? payload : [];
  const groups = new Map();
  for (const entry of entries) {
    if (!entry || typeof entry !== "object") continue;
    rememberProxyNeed(entry);
    const format = String(entry.format ?? "");
    if (!groups.has(format)) groups.set(format, []);
    groups.get(format).push(entry);
  }
  for (const [format, group] of groups) {
    const text = proxyNeedsToastText(format, group);
    if (!text) continue;
    const files = group.map((entry) => entry.file).filter((file) => typeof file === "string" && file);
    showToast(text, false, {
      label: "How",
      onClick: () => dispatchHelpEvent("help-licensed-raw"),
      proxyNotice: true,
      // The notice goes once none of its files waits for proxies any more.
      stillDue: () => files.length === 0 || (pageState.proxyNeeds instanceof Map && files.some((file) => pageState.proxyNeeds.has(file))),
    });
  }
  redrawList();
}

function onBatchWarning(payload) {
  showToast(String((payload && payload.message) ?? ""), true);
}

// The playback request that still waits for this source and has not attached yet.
function waitingPlayback(sourcePath) {
  const intent = pageState.playbackIntent;
  return intent && intent.path === sourcePath && !intent.attached ? intent : null;
}

function onProxyProgress(payload) {
  const intent = waitingPlayback(payload && payload.sourcePath);
  if (intent) showProxyLoaderFor(intent);
}

function onProxyError(payload) {
  const intent = waitingPlayback(payload && payload.sourcePath);
  if (intent) showPreviewErrorFor((payload && payload.error) || "Preview generation failed.", intent);
}

function onWatchReady(payload) {
  const entries = Array.isArray(payload) ? payload.filter((entry) => entry && typeof entry === "object") : [];
  const withRamp = entries.filter((entry) => entry.ramp).length;
  if (withRamp > 0 && !pageSettings.rampsUiOn) {
    const one = withRamp === 1;
    showToast(
      `Ramps are switched off, so ${withRamp} clip${one ? "" : "s"} from a ramp watch folder ${one ? "is" : "are"} analysed without a ramp. Turn Ramps on to render them.`,
      true,
    );
  }
  for (const entry of entries) {
    const request = watchBatchRequest(entry);
    if (request === undefined) continue;
    if (pageState.phase === "idle") startBatchRequest(request);
    else pageState.watchPending.push(request);
  }
}

function onDragDrop(payload) {
  const type = payload && payload.type;
  setDragging(type === "over");
  if (type === "drop") {
    const paths = Array.isArray(payload.paths) ? payload.paths.filter((path) => typeof path === "string") : [];
    if (paths.length > 0) requestBatch(paths);
  }
}

// Event name → handler of its payload, in subscription order.
const CORE_EVENT_HANDLERS = [
  ["engine-event", handleEngineEvent],
  ["job-complete", handleJobComplete],
  ["job-skipped", handleJobSkipped],
  ["job-included", handleJobIncluded],
  ["queue-jumped", () => {
    refreshProgress();
    redrawList();
  }],
  ["substrate-trims-erased", onSubstrateTrimsErased],
  ["trims-ready", onTrimsReady],
  ["job-paused", onJobPaused],
  ["batch-state", (payload) => setPhase(payload && payload.phase, payload || {})],
  ["batch-finished", handleBatchFinished],
  ["exports-state", (payload) => handleExportsState(payload || {})],
  ["preview-prefetch-progress", handlePrefetchProgress],
  ["originals-state", (payload) => {
    if (payload !== undefined && payload !== null) handleOriginalsState(payload);
  }],
  ["needs-proxies", onNeedsProxies],
  ["batch-warning", onBatchWarning],
  ["engine-count", handleEngineCount],
  ["preview-preparing", (payload) => handlePreviewPreparing(payload || {})],
  ["prepared-preview", (payload) => handlePreparedPreview(payload || {})],
  ["prepared-preview-error", (payload) => handlePreparedPreviewError(payload || {})],
  ["proxy-progress", onProxyProgress],
  ["proxy-error", onProxyError],
  ["watch-ready", onWatchReady],
];

async function subscribeCoreEvents() {
  if (!hasBridge) return;
  for (const [name, handler] of CORE_EVENT_HANDLERS) {
    await listenCore(name, (event) => handler(eventPayload(event)));
  }
  await listenCore(DRAG_DROP_EVENT, (event) => onDragDrop(eventPayload(event)));
}
