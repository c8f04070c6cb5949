// Changing the output folder: the folder chooser behind the project dialog's and the settings
// dialog's Change…, the "Change output folder?" dialog with its guarded move of the loaded
// project, and the Output popover's folder line.

function outputChangeElement(id) {
  return document.getElementById(id);
}

// A path under the old job folder moved to the same place under the new one. Only the old
// folder followed by "/" counts as a prefix (so "old/jobX/a.mov" is not under "old/job"); paths
// are compared normalised ("\" read as "/"), and a path that does not move keeps its text.
function remapMovedPath(path, oldFolder, newFolder) {
  if (typeof path !== "string" || path === "") return path;
  const from = normalizePath(oldFolder);
  if (!from) return path;
  const prefix = `${from}/`;
  const normal = normalizePath(path);
  if (!normal.startsWith(prefix)) return path;
  return `${normalizePath(newFolder)}/${normal.slice(prefix.length)}`;
}

// Points every file path of the rows that lies in the old job folder at the new one: the
// result, the previews and the ramps with their previews.
function remapRowPathsAfterMove(rows, oldFolder, newFolder) {
  const move = (path) => remapMovedPath(path, oldFolder, newFolder);
  for (const row of rows) {
    for (const field of ["dest", "previewPath", "sourcePreviewPath", "thumbPath"]) {
      if (typeof row[field] === "string") row[field] = move(row[field]);
    }
    for (const field of ["rampPaths", "rampProxyPaths"]) {
      const paths = row[field];
      if (!paths || typeof paths !== "object") continue;
      for (const key of Object.keys(paths)) paths[key] = move(paths[key]);
    }
  }
}

// ---- the Output popover's folder line ----

function refreshOutputDisplay() {
  const folder = nextBatchOutputFolder();
  const line = els.outputMenuFolder || outputChangeElement("output-menu-folder");
  if (line) {
    line.textContent = folder ? baseName(folder) : "Next to footage";
    line.title = folder || "";
  }
  const change = outputChangeElement("output-menu-change");
  if (change) {
    change.title = folder
      ? `Output folder: ${folder}\nOpens Project settings.`
      : "Outputs land beside the source footage. Opens Project settings to choose where the project folder goes.";
  }
  // The settings' output field mirrors the Output button: the loaded job's folder while a job
  // is active, else the folder the next project goes to.
  const input = outputChangeElement("output-dir-input");
  if (input) input.value = folder || "";
}


function afterOutputChange() {
  refreshOutputDisplay();
  refreshProjectDialog();
}

// ---- choosing a folder ----

async function chooseOutputFolder() {
  const title = isProjectLoaded() ? "Choose the project’s new output folder" : "Choose Velloran output folder";
  const path = await chooseFolderWithDialog(title);
  if (!path) return;
  if (!isProjectLoaded()) {
    pageState.loadedSessionPath = "";
    pageSettings.outputDir = path;
    saveSettings();
    afterOutputChange();
    showToast(`Output → ${baseName(path)}`);
    return;
  }
  pageState.pendingOutputFolder = path;
  openOutputChangeDialog();
}


// ---- the "Change output folder?" dialog ----

// A move of the project is under way: its button waits, and Escape does not close the dialog.
const outputChangeState = { moving: false };

function drawOutputChangeDialog() {
  const chosen = outputChangeElement("output-change-chosen");
  if (chosen) {
    chosen.textContent = `Chosen folder: ${pageState.pendingOutputFolder}`;
    chosen.title = pageState.pendingOutputFolder;
  }
  const move = outputChangeElement("output-change-move");
  if (move) move.disabled = outputChangeState.moving;
}

function openOutputChangeDialog() {
  const dialog = outputChangeElement("output-change-dialog");
  if (!dialog) return;
  drawOutputChangeDialog();
  if (!dialog.open) dialog.showModal();
}

function closeOutputChangeDialog() {
  const dialog = outputChangeElement("output-change-dialog");
  if (dialog && dialog.open) dialog.close();
}

// "Move this project’s files there": the core moves the folder and rewrites its records; the
// page then points its rows, its settings and its loaded-job key at the new folder.
async function moveProjectToChosenFolder() {
  const destination = pageState.pendingOutputFolder;
  if (!destination || outputChangeState.moving) return;
  outputChangeState.moving = true;
  drawOutputChangeDialog();
  const oldFolder = pageState.outputDir;
  try {
    await flushExports();
    const reply = await callCore("change_project_output", {
      outputDir: oldFolder,
      destination,
      rampsFolder: pageState.rampsFolder || rampsFolderOf(oldFolder),
    });
    const folder = String((reply && reply.outputFolder) || destination);
    remapRowPathsAfterMove(pageState.rows.values(), oldFolder, folder);
    setPageState({ outputDir: folder });
    pageState.rampsFolder = String((reply && reply.rampsFolder) || rampsFolderOf(folder));
    pageState.manifestPath = String((reply && reply.manifestPath) || "");
    pageSettings.outputDir = folder;
    pageSettings.lastProjectParent = parentPath(folder);
    saveSettings();
    pageState.loadedSessionPath = joinPath(folder, "data/session.json");
    writeLoadedJob(folder);
    closeOutputChangeDialog();
    afterOutputChange();
    reloadSelectedPreview();
    showToast(`Project moved to ${folder}.`);
  } catch (error) {
    showToast(errorText(error), true);
  } finally {
    outputChangeState.moving = false;
    drawOutputChangeDialog();
    pageState.pendingOutputFolder = "";
  }
}

// "Start using it for new output only": the project stays; the next project goes there.
function useChosenFolderForNewOutput() {
  const chosen = pageState.pendingOutputFolder;
  if (!chosen) return;
  pageSettings.outputDir = chosen;
  pageSettings.lastProjectParent = parentPath(chosen);
  saveSettings();
  closeOutputChangeDialog();
  pageState.pendingOutputFolder = "";
  afterOutputChange();
  showToast(`Next project output → ${baseName(chosen)}. This project stays in ${baseName(pageState.outputDir)}.`);
}

function cancelOutputChange() {
  pageState.pendingOutputFolder = "";
  closeOutputChangeDialog();
}

function initOutputChangeDialog() {
  outputChangeElement("output-change-move")?.addEventListener("click", moveProjectToChosenFolder);
  outputChangeElement("output-change-new-only")?.addEventListener("click", useChosenFolderForNewOutput);
  outputChangeElement("output-change-cancel")?.addEventListener("click", cancelOutputChange);
  // Escape forgets the choice like Cancel; a move in flight forgets it when it ends.
  outputChangeElement("output-change-dialog")?.addEventListener("cancel", (event) => {
    if (outputChangeState.moving) {
      event.preventDefault();
      return;
    }
    pageState.pendingOutputFolder = "";
  });
}

initOutputChangeDialog();
refreshOutputDisplay();
