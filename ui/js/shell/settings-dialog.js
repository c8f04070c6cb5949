// The settings dialog, the controls of the settings model outside it (Turbo, engine count,
// custom preset sliders) and the page-override answer at script start.

// ---- page-override answer ----

// The note tools are off unless this run's override words turn them on; the first start with
// this rule also clears a stored choice once.
if (pageSettings.corpusToolsOffOnceV1 !== true) {
  pageSettings.corpusTools = false;
  pageSettings.corpusToolsOffOnceV1 = true;
  saveSettings();
}
pageSettings.corpusTools = false;

function drawNoteTools() {
  for (const id of ["why-note", "editorial-mark"]) {
    const element = document.getElementById(id);
    if (element) element.classList.toggle("hidden", pageSettings.corpusTools !== true);
  }
}

function applyPageOverrides(words) {
  if (!Array.isArray(words)) return;
  if (words.includes("classic")) document.documentElement.removeAttribute("data-appearance");
  pageSettings.corpusTools = words.includes("notes");
  drawNoteTools();
}

drawNoteTools();
// Without an answer (the browser preview, a refusal) the page keeps its defaults.
callCore("ui_overrides").then(applyPageOverrides, () => { /* defaults stand */ });

// ---- settings dialog ----


function settingsDialogElement(id) {
  return document.getElementById(id);
}

function panelServiceWanted() {
  return pageSettings.panelService !== false;
}

// Applies the panel-service switch through the core and shows the answer in the panel line.
async function applyPanelServiceSetting() {
  const enabled = panelServiceWanted();
  if (!hasBridge) {
    renderPanelStatus({ enabled, running: false });
    return;
  }
  let status;
  try {
    status = await callCore("configure_panel_service", { enabled, outputDir: null });
  } catch (error) {
    status = { enabled, running: false, error: errorText(error) };
  }
  renderPanelStatus(status);
}

function openSettingsDialog() {
  const dialog = settingsDialogElement("settings-dialog");
  if (!dialog) return;
  const value = (id, text) => {
    const input = settingsDialogElement(id);
    if (input) input.value = text;
  };
  const check = (id, on) => {
    const input = settingsDialogElement(id);
    if (input) input.checked = on;
  };
  value("watch-dir-input", String(pageSettings.watchDir || ""));
  check("panel-service-enabled", panelServiceWanted());
  check("route-watch", pageSettings.routeWatch === true);
  check("trims-first", pageSettings.trimsFirst !== false);
  check("blind-marking", pageSettings.blindMarking === true);
  refreshOutputDisplay();
  refreshEngineSettings();
  if (!dialog.open) dialog.showModal();
  refreshPanelStatus();
}

function clearOutputSetting() {
  if (isProjectLoaded()) {
    showToast("This project keeps its output folder. Use Change… in the Project pop-up for the guarded move choices.");
    return;
  }
  pageState.loadedSessionPath = "";
  pageSettings.outputDir = "";
  saveSettings();
  refreshOutputDisplay();
}

// The watch folder's Choose… waits while its folder dialog is open.
const watchFolderChoice = { open: false };

function drawWatchFolderChoice() {
  const button = settingsDialogElement("choose-watch");
  if (button) button.disabled = watchFolderChoice.open;
}

async function chooseWatchFolder() {
  if (watchFolderChoice.open) return;
  watchFolderChoice.open = true;
  drawWatchFolderChoice();
  const path = await chooseFolderWithDialog("Choose watch folder");
  watchFolderChoice.open = false;
  drawWatchFolderChoice();
  if (path) {
    pageSettings.watchDir = path;
    const input = settingsDialogElement("watch-dir-input");
    if (input) input.value = pageSettings.watchDir;
    saveSettings();
  }
}

async function toggleWatching() {
  const button = settingsDialogElement("watch-toggle");
  if (!pageSettings.watchDir) {
    showToast("Choose a watch folder first.", true);
    return;
  }
  try {
    if (pageState.watchActive) {
      await callCore("stop_watch");
      pageState.watchActive = false;
      if (button) button.textContent = "Start watching";
    } else {
      await callCore("start_watch", { folder: pageSettings.watchDir, routeByFolder: pageSettings.routeWatch === true });
      pageState.watchActive = true;
      if (button) button.textContent = "Stop watching";
    }
  } catch (error) {
    showToast(errorText(error), true);
  }
}

function bindSettingsSwitch(id, key, followUp = null) {
  const input = settingsDialogElement(id);
  if (!input) return;
  input.addEventListener("change", () => {
    pageSettings[key] = input.checked;
    saveSettings();
    if (followUp) followUp();
  });
}

// Start-up step: wires the dialog and applies the panel-service switch once.
async function initSettingsDialog() {
  const on = (id, type, handler) => {
    const element = settingsDialogElement(id);
    if (element) element.addEventListener(type, handler);
  };
  on("settings-button", "click", openSettingsDialog);
  on("choose-output", "click", () => chooseOutputFolder());
  on("clear-output", "click", clearOutputSetting);
  on("choose-watch", "click", chooseWatchFolder);
  on("watch-toggle", "click", toggleWatching);
  bindSettingsSwitch("route-watch", "routeWatch");
  bindSettingsSwitch("trims-first", "trimsFirst");
  bindSettingsSwitch("blind-marking", "blindMarking", () => redrawSelectedRow());
  bindSettingsSwitch("panel-service-enabled", "panelService", () => applyPanelServiceSetting());
  initOutputGuardDialog();
  await applyPanelServiceSetting();
}


// ---- controls of the settings model outside the dialog ----

document.getElementById("workers-select")?.addEventListener("change", onWorkersSelect);
document.getElementById("worker-ceiling-input")?.addEventListener("change", onWorkerCeilingInput);
document.getElementById("turbo-button")?.addEventListener("click", onTurboClick);
for (const slider of SENSITIVITY_SLIDERS) {
  document.getElementById(slider.id)?.addEventListener("input", (event) => onSensitivityInput(slider, event));
}
