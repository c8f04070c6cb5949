// The "Why this engine count?" popover: the last engine-count change, the largest memory users
// and what the user can do. It belongs to every element marked as an engine-diagnostic anchor,
// including anchors added after start-up.
const ENGINE_ANCHOR_SELECTOR = "[data-engine-diagnostic-anchor]";
const NO_ENGINE_CHANGES = "No engine changes this run.";
const POPOVER_MARGIN = 12;
const POPOVER_GAP = 7;

let engineDiagnosticOpenFor = null;  // the anchor the popover is open for
let engineDiagnosticRequest = 0;     // answers of older requests are dropped

function engineDiagnosticPopover() {
  return document.getElementById("engine-diagnostic-popover");
}

function engineAnchorOf(target) {
  return target instanceof Element ? target.closest(ENGINE_ANCHOR_SELECTOR) : null;
}

// The popover shows while it is open for an anchor; every anchor says whether it is.
function drawEngineDiagnosticOpen() {
  const open = engineDiagnosticOpenFor !== null;
  for (const anchor of document.querySelectorAll(ENGINE_ANCHOR_SELECTOR)) {
    anchor.setAttribute("aria-expanded", open ? "true" : "false");
  }
  engineDiagnosticPopover()?.classList.toggle("hidden", !open);
}

// The count offered for pinning: the ceiling the engine line shows ("Engines 0 / 3 · …" offers
// 3), in Auto and in a manual count alike, so the advice always matches the line beside it.
function pinSuggestion() {
  return engineCountParts(...engineDisplayParts()).cap;
}

function engineAdvice(processes) {
  const advice = [];
  const chromeGigabytes = processes
    .filter((p) => String(p.name).toLowerCase().includes("google chrome"))
    .reduce((sum, p) => sum + Number(p.gigabytes || 0), 0);
  if (chromeGigabytes > 0) {
    advice.push(`Quit Chrome or close heavy tabs to free ~${Math.max(1, Math.round(chromeGigabytes))} GB`);
  }
  advice.push(`Pin engines at ${pinSuggestion()}`);
  if (pageSettings.analysisWidth === ANALYSIS_WIDTH_BEST) advice.push("Turn on Turbo for faster analysis");
  return advice;
}

function appendText(parent, tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  node.textContent = text;
  parent.appendChild(node);
  return node;
}

// diagnostic: {lastChange, processes} or null while the answer is on its way.
function renderEngineDiagnostic(diagnostic) {
  const popover = engineDiagnosticPopover();
  if (!popover) return;
  popover.replaceChildren();
  appendText(popover, "h3", "engine-diagnostic-title", "Why this engine count?");
  if (!diagnostic) return;
  appendText(popover, "p", "engine-diagnostic-change", diagnostic.lastChange || NO_ENGINE_CHANGES);
  appendText(popover, "h4", "engine-diagnostic-heading", "Using memory now");
  const processes = Array.isArray(diagnostic.processes) ? diagnostic.processes.slice(0, 5) : [];
  if (processes.length) {
    const list = appendText(popover, "ul", "engine-diagnostic-processes", "");
    for (const p of processes) appendText(list, "li", "", `${p.name} · ${Number(p.gigabytes).toFixed(1)} GB`);
  } else {
    appendText(popover, "p", "engine-diagnostic-empty", "Memory use is unavailable.");
  }
  appendText(popover, "h4", "engine-diagnostic-heading", "What you can do");
  const list = appendText(popover, "ul", "engine-diagnostic-advice", "");
  for (const text of engineAdvice(processes)) appendText(list, "li", "", text);
}

// At the anchor's left edge and 7 px below it, kept 12 px inside the window on every side.
function placeEngineDiagnostic(anchor) {
  const popover = engineDiagnosticPopover();
  const rect = anchor.getBoundingClientRect();
  const width = popover.offsetWidth;
  const height = popover.offsetHeight;
  const left = Math.max(POPOVER_MARGIN, Math.min(rect.left, window.innerWidth - POPOVER_MARGIN - width));
  const top = Math.max(POPOVER_MARGIN, Math.min(rect.bottom + POPOVER_GAP, window.innerHeight - POPOVER_MARGIN - height));
  popover.style.left = `${Math.round(left)}px`;
  popover.style.top = `${Math.round(top)}px`;
  popover.style.right = "auto";
}

async function openEngineDiagnostic(anchor) {
  const popover = engineDiagnosticPopover();
  if (!popover) return;
  if (engineDiagnosticOpenFor === anchor) return;
  engineDiagnosticOpenFor = anchor;
  const request = ++engineDiagnosticRequest;
  renderEngineDiagnostic(hasBridge ? null : { lastChange: NO_ENGINE_CHANGES, processes: [] });
  drawEngineDiagnosticOpen();
  placeEngineDiagnostic(anchor);
  if (!hasBridge) return;
  let diagnostic;
  try {
    diagnostic = await callCore("engine_diagnostic");
  } catch (error) {
    diagnostic = { lastChange: errorText(error), processes: [] };
  }
  if (request !== engineDiagnosticRequest || engineDiagnosticOpenFor !== anchor) return;
  renderEngineDiagnostic(diagnostic && typeof diagnostic === "object" ? diagnostic : { lastChange: "", processes: [] });
  placeEngineDiagnostic(anchor);
}

function closeEngineDiagnostic() {
  engineDiagnosticRequest += 1;
  engineDiagnosticOpenFor = null;
  drawEngineDiagnosticOpen();
}

function initEngineDiagnosticPopover() {
  drawEngineDiagnosticOpen();
  document.addEventListener("pointerover", (event) => {
    const anchor = engineAnchorOf(event.target);
    if (anchor && !anchor.contains(event.relatedTarget)) openEngineDiagnostic(anchor);
  });
  document.addEventListener("pointerout", (event) => {
    const anchor = engineAnchorOf(event.target);
    if (!anchor || anchor.contains(event.relatedTarget)) return;
    if (anchor === engineDiagnosticOpenFor && !anchor.contains(document.activeElement)) closeEngineDiagnostic();
  });
  document.addEventListener("focusin", (event) => {
    const anchor = engineAnchorOf(event.target);
    if (anchor) openEngineDiagnostic(anchor);
  });
  document.addEventListener("focusout", (event) => {
    const anchor = engineAnchorOf(event.target);
    if (anchor && anchor === engineDiagnosticOpenFor && !anchor.contains(event.relatedTarget)) closeEngineDiagnostic();
  });
  document.addEventListener("click", (event) => {
    const anchor = engineAnchorOf(event.target);
    if (!anchor) return;
    if (engineDiagnosticOpenFor === anchor) closeEngineDiagnostic();
    else openEngineDiagnostic(anchor);
  });
}
