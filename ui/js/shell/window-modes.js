// Window modes: "full", the whole editor, and "batch", a compact window whose height follows its
// content. Every resize makes the page lay out again, which may change the content height and
// ask for another resize; the resize guard recognises the page's own resizes and stops a loop.
const WINDOW_SIZING = {
  settleFrames: 2,
  settleMs: 150,
  echoMs: 300,
  echoTolerance: 2,
  resizeThreshold: 8,
  loopWindowMs: 1000,
  loopLimit: 3,
  compactWidth: 880,
  compactMinHeight: 380,
  compactMaxHeight: 760,
  fullMinWidth: 1120,
  fullMinHeight: 720,
  fullWidth: 1440,
  fullHeight: 900,
  titleBarMax: 80,
  availableFloor: 380,
  fallbackContentHeight: 480,
  changeWaits: 12,
  changeWaitMs: 50,
  afterChangeMs: 100,
};

const sizingState = {
  pendingFrame: null,
  sizingBusy: false,
  settling: false,
  rerunWanted: false,
  settleGeneration: 0,
  modeGeneration: 0,
};

const resizeGuard = {
  generation: 0,
  expected: [],
  recent: [],
  heldHeight: null,
  logged: false,

  dropOldExpected(now) {
    this.expected = this.expected.filter((entry) => now - entry.at <= WINDOW_SIZING.echoMs);
  },

  stampExpected(width, height) {
    const now = performance.now();
    this.generation += 1;
    this.dropOldExpected(now);
    this.expected.push({ generation: this.generation, width, height, at: now });
    return this.generation;
  },

  isExpectedEcho(width, height) {
    this.dropOldExpected(performance.now());
    const near = (a, b) => Math.abs(a - b) <= WINDOW_SIZING.echoTolerance;
    return this.expected.some((entry) => near(entry.width, width) && near(entry.height, height));
  },

  needsResize(current, target) {
    return Math.abs(current - target) >= WINDOW_SIZING.resizeThreshold;
  },

  // {allowed, height[, log: {smallest, largest}]}: whether the page may resize to this height
  // now, and the height to use when it may not.
  recordProgrammaticResize(height) {
    const h = Math.round(height);
    const now = performance.now();
    this.recent = this.recent.filter((entry) => now - entry.at < WINDOW_SIZING.loopWindowMs);
    if (this.heldHeight !== null) return { allowed: false, height: this.heldHeight };
    if (this.recent.length >= WINDOW_SIZING.loopLimit) {
      const heights = [...this.recent.map((entry) => entry.height), h];
      this.heldHeight = Math.max(...heights);
      const answer = { allowed: false, height: this.heldHeight };
      if (!this.logged) {
        this.logged = true;
        answer.log = { smallest: Math.min(...heights), largest: this.heldHeight };
      }
      return answer;
    }
    this.recent.push({ height: h, at: now });
    return { allowed: true, height: h };
  },

  reset() {
    this.generation += 1;
    this.expected = [];
    this.recent = [];
    this.heldHeight = null;
    this.logged = false;
  },
};

function isBatchMode() {
  return document.body.classList.contains("batch-mode");
}

function appWindow() {
  return hasBridge && coreBridge.currentWindow ? coreBridge.currentWindow : null;
}

function animationFrame() {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

async function animationFrames(count) {
  for (let i = 0; i < count; i += 1) await animationFrame();
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// One animation frame or the given time, whichever ends first.
function frameOrTimeout(ms) {
  return Promise.race([animationFrame(), sleep(ms)]);
}

function twoFramesOrTimeout(ms) {
  return Promise.race([animationFrames(2), sleep(ms)]);
}

// The window's inner size in logical pixels (the window reports physical ones).
async function innerWindowSize(win) {
  const [size, scale] = await Promise.all([win.innerSize(), win.scaleFactor()]);
  const factor = Number(scale) > 0 ? Number(scale) : 1;
  return { width: Number(size.width) / factor, height: Number(size.height) / factor };
}

// The title bar's height in logical pixels: 0 when it cannot be read or is out of range.
async function titleBarHeight(win) {
  try {
    const [outer, inner, scale] = await Promise.all([win.outerSize(), win.innerSize(), win.scaleFactor()]);
    const factor = Number(scale) > 0 ? Number(scale) : 1;
    const bar = Math.round((Number(outer.height) - Number(inner.height)) / factor);
    return Number.isFinite(bar) && bar >= 0 && bar <= WINDOW_SIZING.titleBarMax ? bar : 0;
  } catch (_) {
    return 0;
  }
}

// The height the compact window needs for its content, measured with the shell and the
// workspace let loose for a moment.
function measureContentHeight() {
  const shell = document.getElementById("app-shell");
  const header = document.querySelector(".app-header");
  const workspace = document.querySelector(".workspace");
  if (!shell || !header || !workspace) return WINDOW_SIZING.fallbackContentHeight;
  const headerHeight = header.getBoundingClientRect().height;
  const saved = {
    shell: [shell.style.height, shell.style.minHeight, shell.style.gridTemplateRows],
    workspace: [workspace.style.height, workspace.style.minHeight, workspace.style.overflow],
  };
  try {
    shell.style.height = "auto";
    shell.style.minHeight = "0";
    shell.style.gridTemplateRows = "auto auto";
    workspace.style.height = "auto";
    workspace.style.minHeight = "0";
    workspace.style.overflow = "hidden";
    const workspaceTop = workspace.getBoundingClientRect().top;
    let deepest = 0;
    for (const child of workspace.children) {
      if (!child.classList.contains("right-column") && !child.classList.contains("left-column")) continue;
      deepest = Math.max(deepest, child.getBoundingClientRect().top - workspaceTop + child.scrollHeight);
    }
    deepest += parseFloat(getComputedStyle(workspace).paddingBottom) || 0;
    return Math.ceil(headerHeight + Math.max(workspace.scrollHeight, deepest));
  } finally {
    [shell.style.height, shell.style.minHeight, shell.style.gridTemplateRows] = saved.shell;
    [workspace.style.height, workspace.style.minHeight, workspace.style.overflow] = saved.workspace;
  }
}

function startSettling() {
  sizingState.settling = true;
  sizingState.settleGeneration += 1;
  const generation = sizingState.settleGeneration;
  Promise.all([animationFrames(WINDOW_SIZING.settleFrames), sleep(WINDOW_SIZING.settleMs)]).then(() => {
    if (generation !== sizingState.settleGeneration) return;
    sizingState.settling = false;
    if (sizingState.rerunWanted) {
      sizingState.rerunWanted = false;
      requestCompactSizing("settled-content");
    }
  });
}

// Resizes the window so that its inner size becomes width × height; answers the guard's word
// ({allowed, height}).
async function resizeCompactWindow(win, width, height, guardOn) {
  const bar = await titleBarHeight(win);
  const inner = await innerWindowSize(win);
  let targetHeight = height;
  const available = Math.round(window.screen.availHeight - bar);
  if (available >= WINDOW_SIZING.availableFloor) targetHeight = Math.min(targetHeight, available);
  const widthFits = Math.abs(inner.width - width) <= WINDOW_SIZING.echoTolerance;
  if (widthFits && !resizeGuard.needsResize(inner.height, targetHeight)) return { allowed: true, height: targetHeight };

  let answer = { allowed: true, height: targetHeight };
  if (guardOn) {
    answer = resizeGuard.recordProgrammaticResize(targetHeight);
    if (!answer.allowed) {
      targetHeight = answer.height;
      if (answer.log) console.warn(`compact-resize-loop: heights=${answer.log.smallest},${answer.log.largest}`);
    }
  }
  if (!resizeGuard.needsResize(inner.height, targetHeight) && widthFits) return answer;

  resizeGuard.stampExpected(width, targetHeight);
  const before = inner.height;
  await win.setSize({ width, height: targetHeight + bar });
  let now = before;
  for (let i = 0; i < WINDOW_SIZING.changeWaits && now === before; i += 1) {
    await frameOrTimeout(WINDOW_SIZING.changeWaitMs);
    now = (await innerWindowSize(win)).height;
  }
  await twoFramesOrTimeout(WINDOW_SIZING.afterChangeMs);
  now = (await innerWindowSize(win)).height;
  const shortfall = Math.round(targetHeight - now);
  if (shortfall > WINDOW_SIZING.echoTolerance && shortfall <= WINDOW_SIZING.titleBarMax) {
    await win.setSize({ width, height: targetHeight + bar + shortfall });
  }
  startSettling();
  return answer;
}

// One compact sizing pass: the window's height follows the content (380…760), optionally
// taking the compact width first.
async function runCompactSizing(adoptWidth) {
  const win = appWindow();
  if (!win || !isBatchMode() || sizingState.sizingBusy) return;
  if (!adoptWidth && resizeGuard.heldHeight !== null) return;
  sizingState.sizingBusy = true;
  const generation = sizingState.modeGeneration;
  try {
    if (adoptWidth) {
      await resizeCompactWindow(win, WINDOW_SIZING.compactWidth, WINDOW_SIZING.compactMaxHeight, false);
    }
    await animationFrames(2);
    if (generation !== sizingState.modeGeneration || !isBatchMode()) return;
    const content = measureContentHeight();
    const targetHeight = clampNumber(content, WINDOW_SIZING.compactMinHeight, WINDOW_SIZING.compactMaxHeight);
    const inner = await innerWindowSize(win);
    const targetWidth = Math.max(WINDOW_SIZING.compactWidth, inner.width);
    if (resizeGuard.needsResize(inner.height, targetHeight)) {
      await resizeCompactWindow(win, targetWidth, targetHeight, true);
    }
  } finally {
    // A pass of a mode that was left since leaves the new mode's state alone.
    if (generation === sizingState.modeGeneration) {
      sizingState.sizingBusy = false;
      if (sizingState.rerunWanted && !sizingState.settling) {
        sizingState.rerunWanted = false;
        requestCompactSizing("settled-content");
      }
    }
  }
}

// Asks for a sizing pass. reason: "content" (default), "window" (the user or the system resized
// the window), "observer" or "settled-content".
function requestCompactSizing(reason = "content") {
  if (!appWindow() || !isBatchMode() || sizingState.pendingFrame !== null) return;
  if ((reason === "window" || reason === "observer") && resizeGuard.isExpectedEcho(window.innerWidth, window.innerHeight)) {
    return;
  }
  if (reason === "window") resizeGuard.reset();
  else if (resizeGuard.heldHeight !== null) return;
  if (sizingState.sizingBusy || sizingState.settling) {
    sizingState.rerunWanted = true;
    return;
  }
  sizingState.pendingFrame = requestAnimationFrame(() => {
    sizingState.pendingFrame = null;
    runCompactSizing(false).catch(() => { /* the window keeps its size until the next pass */ });
  });
}

function applyViewModeToWindow(mode) {
  const win = appWindow();
  if (!win) return;
  const run = async () => {
    await win.setResizable(true);
    const inner = await innerWindowSize(win);
    if (mode === "batch") {
      resizeGuard.stampExpected(
        Math.max(inner.width, WINDOW_SIZING.compactWidth),
        Math.max(inner.height, WINDOW_SIZING.compactMinHeight),
      );
      await win.setMinSize({ width: WINDOW_SIZING.compactWidth, height: WINDOW_SIZING.compactMinHeight });
      await runCompactSizing(true);
    } else {
      resizeGuard.stampExpected(
        Math.max(inner.width, WINDOW_SIZING.fullMinWidth),
        Math.max(inner.height, WINDOW_SIZING.fullMinHeight),
      );
      await win.setMinSize({ width: WINDOW_SIZING.fullMinWidth, height: WINDOW_SIZING.fullMinHeight });
      resizeGuard.stampExpected(WINDOW_SIZING.fullWidth, WINDOW_SIZING.fullHeight);
      await win.setSize({ width: WINDOW_SIZING.fullWidth, height: WINDOW_SIZING.fullHeight });
    }
  };
  run().catch(() => { /* the window keeps its size; the user can still resize it */ });
}

function applyViewMode(mode, toWindow = true) {
  sizingState.modeGeneration += 1;
  sizingState.settleGeneration += 1;
  sizingState.settling = false;
  sizingState.rerunWanted = false;
  sizingState.sizingBusy = false;
  if (sizingState.pendingFrame !== null) cancelAnimationFrame(sizingState.pendingFrame);
  sizingState.pendingFrame = null;
  resizeGuard.reset();

  const batch = mode === "batch";
  document.body.classList.toggle("batch-mode", batch);
  const toggle = document.getElementById("view-toggle");
  if (toggle) {
    toggle.textContent = batch ? "⛶" : "◧";
    toggle.title = batch ? "Expand to the full editor" : "Reduce to batch view";
  }
  if (toWindow) applyViewModeToWindow(batch ? "batch" : "full");
}

function toggleViewMode() {
  pageSettings.viewMode = pageSettings.viewMode === "batch" ? "full" : "batch";
  saveSettings();
  applyViewMode(pageSettings.viewMode);
}

// The compact window's toast sits at the bottom right just above the progress bar (the style
// sheet's --toast-bottom), beside the run status and the engine line.
const TOAST_GAP = 8;
const TOAST_EDGE = 22;

function placeCompactToast() {
  const line = document.querySelector(".render-panel .progress-line");
  if (!line || !isBatchMode()) return;
  const above = Math.round(window.innerHeight - line.getBoundingClientRect().top) + TOAST_GAP;
  document.documentElement.style.setProperty("--toast-bottom", `${Math.max(TOAST_EDGE, above)}px`);
}

// The compact header wraps to a second line when Pause and Stop appear and unwraps when they go:
// a change of its height is a change of the content height, whatever the window did just before
// (it is never taken for the echo of the page's own resize).
function observeHeaderHeight(header) {
  let seen = header.offsetHeight;
  new ResizeObserver((entries) => {
    const entry = entries[entries.length - 1];
    const box = entry.borderBoxSize && entry.borderBoxSize[0];
    const height = Math.round(box ? box.blockSize : entry.contentRect.height);
    if (height === seen) return;
    seen = height;
    requestCompactSizing("content");
  }).observe(header);
}

function observeWindowSizing() {
  window.addEventListener("resize", () => {
    requestCompactSizing("window");
    placeCompactToast();
  });
  if (typeof ResizeObserver !== "function") return;
  const header = document.querySelector(".app-header");
  if (header) observeHeaderHeight(header);
  const placing = new ResizeObserver(() => placeCompactToast());
  for (const element of [els.toast, document.querySelector(".render-panel")]) if (element) placing.observe(element);
  const workspace = document.querySelector(".workspace");
  if (workspace) {
    new ResizeObserver(() => requestCompactSizing("observer")).observe(workspace);
    workspace.addEventListener("scroll", placeCompactToast, { passive: true });
  }
  const columns = new ResizeObserver(() => requestCompactSizing("content"));
  for (const column of document.querySelectorAll(".workspace > .right-column, .workspace > .left-column")) {
    columns.observe(column);
  }
}

document.getElementById("view-toggle")?.addEventListener("click", toggleViewMode);
observeWindowSizing();
applyViewMode(pageSettings.viewMode === "full" ? "full" : "batch");
