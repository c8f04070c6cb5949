// ---- Premiere panel link: the service line, the switch and the recover buttons ----

const RECOVER_PANEL_TEXT = "Recover Premiere panel";

function panelLinkElement(id) {
  return document.getElementById(id);
}

function recoverPanelButtons() {
  return ["settings-recover-panel", "run-recover-panel"].map(panelLinkElement).filter(Boolean);
}

// Shows a status reply of the core (or one the page made up) in the settings row and the buttons.
function renderPanelStatus(status) {
  const line = panelLinkElement("panel-service-status");
  if (!line) return;
  const state = status || {};
  const checkbox = panelLinkElement("panel-service-enabled");
  if (checkbox) checkbox.checked = "enabled" in state ? Boolean(state.enabled) : panelServiceWanted();
  let text = state.running ? `On · localhost port ${state.port}` : state.enabled ? "Starting on localhost…" : "Off";
  if (state.notice) text += ` · ${state.notice}`;
  if (state.error) text = String(state.error);
  line.textContent = text;
  line.classList.toggle("service-error", Boolean(state.error));
  pageState.panelConnected = state.connected === true;
  const settingsButton = panelLinkElement("settings-recover-panel");
  if (settingsButton) {
    settingsButton.disabled = !pageState.panelConnected;
    settingsButton.title = pageState.panelConnected
      ? "Ask the connected Premiere panel to reload"
      : "Open Velloran Link in Premiere first";
  }
  const runButton = panelLinkElement("run-recover-panel");
  if (runButton) {
    runButton.disabled = !pageState.panelConnected;
    runButton.classList.toggle("hidden", !pageState.panelConnected);
  }
}

async function refreshPanelStatus() {
  if (!hasBridge) return;
  try {
    renderPanelStatus(await callCore("panel_service_status"));
  } catch {
    // The last rendered state stays.
  }
}

async function recoverPremierePanel() {
  const buttons = recoverPanelButtons();
  const texts = new Map();
  for (const button of buttons) {
    button.disabled = true;
    texts.set(button, button.textContent);
    button.textContent = "Reloading panel…";
  }
  try {
    const answered = await callCore("recover_panel");
    if (answered === true) showToast("Panel reloaded");
    else showToast("Panel did not answer — close and reopen it from Window > Extensions", true);
  } catch {
    showToast("Panel did not answer — close and reopen it from Window > Extensions", true);
  } finally {
    for (const button of buttons) button.textContent = texts.get(button) || RECOVER_PANEL_TEXT;
    await refreshPanelStatus();
  }
}

function initRecoverPanelButtons() {
  for (const button of recoverPanelButtons()) button.addEventListener("click", recoverPremierePanel);
}
