// The asynchronous start-up chain and the page's two lifetime timers. This file comes last: its
// final statement starts the chain once every page part above has defined itself.
async function runStartupInitSteps() {
  await initHelpCentre();
  await initSettingsDialog();
  initRecoverPanelButtons();
  initEngineDiagnosticPopover();
  initHeaderMenus();
  initProjectNameEditor();
  initProjectDialog();
  // Not awaited: the feedback dialog may take its time; a failure only shows a toast.
  initLadybugDialog().catch((error) => showToast(errorText(error), true));
  applyTopBarSettings();
  setPhase("idle");
  refreshProgress();
  redrawList();
}

async function runStartupChain() {
  const t0 = performance.now();
  const loaded = await loadSettings();
  startupTiming.settings = Math.round(performance.now() - t0);
  await shellPainted;
  // What the settings load changed is told first, before the page listens for the user's drops:
  // a notice of the start-up never comes after the toasts of what the user did since.
  if (loaded && loaded.enginesResetToAuto) {
    showToast(`Engines set to Auto (up to ${pageSettings.workerCeiling}). Change it any time in Settings.`);
  }
  await runStartupInitSteps();
  await subscribeCoreEvents();
  const t1 = performance.now();
  await reopenLastJob();
  startupTiming.reopen = Math.round(performance.now() - t1);
  await nextPaint();
  startupTiming.firstRows = elapsedSinceProcessStart();
  try {
    await callCore("record_startup_timing", {
      shellMs: startupTiming.shell,
      settingsMs: startupTiming.settings,
      reopenMs: startupTiming.reopen,
      firstRowsMs: startupTiming.firstRows,
    });
  } catch (_) {
    // The timing record is best effort (and refused in the browser preview).
  }
  await refreshPanelStatus();
  if (!hasBridge) showDemoRows();
}

setInterval(() => {
  // While paused the estimate stands, but the finish time and the elapsed time move on.
  if (pageState.phase === "running" || pageState.phase === "paused") refreshProgress();
}, 1000);
// The panel's status: a failed reading keeps the last one shown (refreshPanelStatus).
setInterval(refreshPanelStatus, 3000);

const startupChain = runStartupChain().catch((error) => {
  console.error("Velloran startup failed", error);
  const badge = document.getElementById("app-version");
  if (badge) badge.classList.add("startup-error");
});
