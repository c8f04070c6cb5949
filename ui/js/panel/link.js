// ---- Premiere panel link: the service line, the switch and the recover buttons ----

const RECOVER_PANEL_TEXT = "Recover Premiere panel";

function panelLinkElement(id) {
  return document.getElementById(id);
}

function recoverPanelButtons() {
  return ["settings-recover-panel", "run-recover-panel"].map(panelLinkElement).filter(Boolean);
}

// Shows a status reply of the core (or one the page made up) in the settings row; the recover
// buttons follow the connection it reports.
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
  const connected = state.connected === true;
  if (connected !== pageState.panelConnected) setPageState({ panelConnected: connected });
}

// The recover buttons: usable while a panel is connected and no reload of it is under way; the
// run area's button shows only while a panel is connected.
function drawRecoverPanelButtons() {
  const connected = pageState.panelConnected === true;
  const recovering = pageState.panelRecovering === true;
  for (const button of recoverPanelButtons()) {
    button.disabled = !connected || recovering;
    setText(button, recovering ? "Reloading panel…" : RECOVER_PANEL_TEXT);
  }
  const settingsButton = panelLinkElement("settings-recover-panel");
  if (settingsButton) {
    settingsButton.title = connected ? "Ask the connected Premiere panel to reload" : "Open Velloran Link in Premiere first";
  }
  panelLinkElement("run-recover-panel")?.classList.toggle("hidden", !connected);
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
  if (pageState.panelRecovering) return;
  setPageState({ panelRecovering: true });
  try {
    const answered = await callCore("recover_panel");
    if (answered === true) showToast("Panel reloaded");
    else showToast("Panel did not answer — close and reopen it from Window > Extensions", true);
  } catch {
    showToast("Panel did not answer — close and reopen it from Window > Extensions", true);
  } finally {
    setPageState({ panelRecovering: false });
    await refreshPanelStatus();
  }
}

function initRecoverPanelButtons() {
  for (const button of recoverPanelButtons()) button.addEventListener("click", recoverPremierePanel);
}
