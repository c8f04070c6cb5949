// The project dialog: "Project settings" of the loaded job (name, output and ramps folders,
// caches) or, with no job folder, the "New project" setup (name and where the project folder
// goes). Also the routines behind it: saving a name, setting the folders, creating a project,
// resetting the page for a job, and the lock of the project controls while work runs.
const RECENT_LOCATIONS_MAX = 5;
const RECENT_LOCATION_PARENT_MAX = 44;
const CHOOSE_FOLDER_VALUE = "\u0000choose";
const WAIT_FOR_WORK = "Wait for the current operation to finish.";
const NO_CACHE_SIZES = "Cache sizes are available in the desktop app.";

// The dialog's own state besides the job's: where focus goes back, the cache reading under way,
// a project being created (from this dialog or the New project dialog) and the caches being
// cleared ("project", "remembered").
const projectDialogState = { returnFocus: null, cacheToken: 0, creating: false, clearing: new Set() };

function projectElement(id) {
  return document.getElementById(id);
}

// A batch running, paused or stopping, or a job loading: the project controls wait.
function isProjectWorkLocked() {
  return controlLocks().project;
}

// ---- recent locations of the setup mode ----

// At most five parent folders, in order and without repeats: the chosen setup parent, the last
// project parent, then the folder holding each recent job's folder (two levels above its
// manifest). Folders inside a Library folder or a hidden folder are left out.
function recentLocations(setupParent, lastProjectParent, recentJobs) {
  const folders = [];
  const consider = (path) => {
    const folder = normalizePath(path);
    if (!folder || folders.length >= RECENT_LOCATIONS_MAX || folders.includes(folder)) return;
    const within = `${folder}/`;
    if (within.includes("/Library/") || within.includes("/.")) return;
    folders.push(folder);
  };
  consider(setupParent);
  consider(lastProjectParent);
  for (const job of Array.isArray(recentJobs) ? recentJobs : []) {
    if (!job || typeof job !== "object" || job.missing === true || typeof job.manifestPath !== "string") continue;
    consider(parentPath(parentPath(job.manifestPath)));
  }
  return folders;
}

function recentLocationLabel(folder) {
  return `${baseName(folder)} — ${middleEllipsis(parentPath(folder), RECENT_LOCATION_PARENT_MAX)}`;
}

function fillOutputChoices() {
  const select = projectElement("project-output-choice");
  if (!select) return;
  const option = (value, text, title = "") => {
    const element = document.createElement("option");
    element.value = value;
    element.textContent = text;
    if (title) element.title = title;
    return element;
  };
  const items = [option("", "Next to the footage")];
  const folders = recentLocations(pageState.setupParent, pageSettings.lastProjectParent, pageState.recentJobs);
  if (folders.length > 0) {
    const group = document.createElement("optgroup");
    group.label = "Recent locations";
    group.append(...folders.map((folder) => option(folder, recentLocationLabel(folder), folder)));
    items.push(group);
  }
  items.push(option(CHOOSE_FOLDER_VALUE, "Choose folder…"));
  select.replaceChildren(...items);
  const chosen = normalizePath(pageState.setupParent);
  select.value = chosen && folders.includes(chosen) ? chosen : "";
}

// ---- rendering ----

function projectNameField() {
  return projectElement("project-dialog-name");
}

// The typed name, cleaned, when it differs from the explicit name and is not blank.
function pendingProjectName(field = projectNameField()) {
  if (!field || field.value.trim() === "") return "";
  const name = sanitizeProjectName(field.value);
  return name !== explicitProjectName() ? name : "";
}

function setProjectNameField(text) {
  const field = projectNameField();
  if (field) field.value = String(text ?? "");
}

function defaultRampsFolder() {
  return pageState.outputDir ? joinPath(pageState.outputDir, "Ramps") : "";
}

function rampsFolderIsDefault() {
  return normalizePath(pageState.rampsFolder || defaultRampsFolder()) === normalizePath(defaultRampsFolder());
}

function setupNoteText() {
  const parent = normalizePath(pageState.setupParent);
  if (!parent) return "Velloran makes the project folder next to the first footage you drop.";
  const field = projectNameField();
  if (!field || field.value.trim() === "") return "Type a name to create the project folder here.";
  return `Creates ${parent}/${sanitizeProjectName(field.value)}/ with Ramps/ and data/.`;
}

function drawShown(id, shown) {
  const element = projectElement(id);
  if (element) element.classList.toggle("hidden", !shown);
}

// The parts that follow the typed name: Save and Cancel, the setup note and the main button.
function drawProjectNameState() {
  const hasJob = Boolean(pageState.outputDir);
  const pending = hasJob && pendingProjectName() !== "";
  drawShown("project-name-save", pending);
  drawShown("project-name-cancel", pending);
  const note = projectElement("project-dialog-note");
  if (note) note.textContent = hasJob ? "" : setupNoteText();
  const main = projectElement("project-dialog-main");
  if (main) {
    const creating = !hasJob && Boolean(pageState.setupParent);
    main.textContent = creating ? "Create project" : "Done";
    main.classList.toggle("primary", creating);
    const field = projectNameField();
    main.disabled = creating && (!field || field.value.trim() === "" || projectDialogState.creating);
  }
}

function drawProjectDialog() {
  const hasJob = Boolean(pageState.outputDir);
  const title = projectElement("project-dialog-title");
  if (title) title.textContent = hasJob ? "Project settings" : "New project";
  const subtitle = projectElement("project-dialog-subtitle");
  if (subtitle) {
    subtitle.textContent = hasJob
      ? "This project’s name, folders and local working data"
      : "Name the project and choose where it’s saved";
  }
  drawShown("project-output-row", hasJob);
  drawShown("project-output-choice-row", !hasJob);
  drawShown("project-ramps-row", hasJob);
  drawShown("project-cache-section", hasJob);
  drawShown("project-new-project", hasJob);
  drawShown("project-dialog-note", !hasJob);
  const output = els.projectOutputValue;
  if (output) {
    output.textContent = pageState.outputDir;
    output.title = pageState.outputDir;
  }
  const ramps = els.projectRampsValue;
  if (ramps) {
    const folder = pageState.rampsFolder || defaultRampsFolder();
    ramps.textContent = folder || "Inside project";
    ramps.title = folder || "Defaults to <Output folder>/Ramps.";
  }
  drawShown("project-ramps-reset", hasJob && !rampsFolderIsDefault());
  if (!hasJob) fillOutputChoices();
  drawProjectNameState();
  drawProjectLocks();
  drawProjectCacheButtons();
  refreshOutputDisplay();
}

// The open project dialog drawn again after its job's state changed.
function refreshProjectDialog() {
  if (projectElement("project-dialog")?.open) drawProjectDialog();
}

// Controls that wait while a batch runs, pauses or stops, or a job loads.
const PROJECT_LOCKED_IDS = ["drop-new-project", "project-new-project", "project-dialog-name", "project-name-save",
  "project-output-change", "project-ramps-change", "project-ramps-reset", "project-output-choice"];

function drawProjectLocks() {
  const locked = isProjectWorkLocked();
  for (const id of PROJECT_LOCKED_IDS) {
    const element = projectElement(id);
    if (element) element.disabled = locked;
  }
}

// Each cache button waits while its own clearing runs.
function drawProjectCacheButtons() {
  for (const [id, kind] of [["project-forget-relink", "remembered"], ["project-free-space", "project"]]) {
    const button = projectElement(id);
    if (button) button.disabled = projectDialogState.clearing.has(kind);
  }
}

// ---- opening and closing ----

function firstProjectDialogFocus(focus) {
  if (focus === "caches") return projectElement("project-forget-relink");
  if (!pageState.outputDir) {
    if (focus === "output") return projectElement("project-output-choice");
    const field = projectNameField();
    if (field && field.value === "") return field;
  }
  return projectElement("project-dialog-close");
}

function openProjectDialog(options = {}) {
  const focus = options && typeof options === "object" ? options.focus : undefined;
  if (focus === "caches" && !pageState.outputDir) {
    showToast("Open or create a project to clear its caches.");
    return;
  }
  const dialog = projectElement("project-dialog");
  if (!dialog) return;
  if (!dialog.open) projectDialogState.returnFocus = document.activeElement;
  setProjectNameField(explicitProjectName());
  drawProjectDialog();
  measureProjectCaches();
  if (!dialog.open) dialog.showModal();
  const first = firstProjectDialogFocus(focus);
  if (first && !first.disabled) first.focus();
}

// Done, ×, the backdrop and Escape: a pending name is saved first; the setup parent goes.
function closeProjectDialog({ saveName = true } = {}) {
  const dialog = projectElement("project-dialog");
  if (!dialog || !dialog.open) return;
  const pending = saveName ? pendingProjectName() : "";
  if (pending) saveProjectName(projectNameField().value);
  pageState.setupParent = "";
  dialog.close();
  const back = projectDialogState.returnFocus;
  projectDialogState.returnFocus = null;
  if (back && typeof back.focus === "function" && back.isConnected) back.focus();
}

// ---- the project name ----

async function saveProjectName(typed) {
  const name = sanitizeProjectName(typed);
  const oldName = pageState.projectName;
  const oldExplicit = pageState.projectNameExplicit;
  pageState.projectName = name;
  pageState.projectNameExplicit = true;
  showProjectName();
  setProjectNameField(name);
  drawProjectNameState();
  const folder = pageState.outputDir;
  if (!folder || name === oldName) {
    await saveSession();
    return;
  }
  let reply;
  try {
    reply = await callCore("rename_project", { outputDir: folder, projectName: name });
  } catch (error) {
    if (pageState.outputDir === folder && pageState.projectName === name) {
      pageState.projectName = oldName;
      pageState.projectNameExplicit = oldExplicit;
      showProjectName();
      setProjectNameField(explicitProjectName());
      drawProjectNameState();
    }
    showToast(errorText(error), true);
    return;
  }
  if (pageState.outputDir !== folder) return;
  const renamed = reply && typeof reply.projectName === "string" && reply.projectName ? reply.projectName : name;
  pageState.projectName = renamed;
  if (reply && typeof reply.manifestPath === "string" && reply.manifestPath) pageState.manifestPath = reply.manifestPath;
  showProjectName();
  const field = projectNameField();
  if (field && document.activeElement !== field) setProjectNameField(renamed);
  drawProjectNameState();
  refreshRecentJobs();
  showToast(`Project renamed to ${renamed}.`);
}

// ---- folders ----

function revealRampsFolder() {
  const folder = pageState.rampsFolder || defaultRampsFolder();
  if (!folder) return;
  callCore("reveal_path", { path: folder }).catch((error) => showToast(errorText(error), true));
}

// Tells the core the job's folders and name; a job with content is saved afterwards. False when
// the core refused (the error is shown).
async function setProjectFolders() {
  const folder = pageState.outputDir;
  if (!hasBridge || !folder) return true;
  try {
    await callCore("set_project_folders", {
      outputDir: folder,
      projectName: pageState.projectName,
      rampsFolder: pageState.rampsFolder || defaultRampsFolder(),
    });
  } catch (error) {
    showToast(errorText(error), true);
    return false;
  }
  if (pageState.rows.size > 0 || proxyNeedCount() > 0) await saveSession();
  return true;
}

async function applyRampsFolder(folder, doneText) {
  const before = pageState.rampsFolder;
  pageState.rampsFolder = folder;
  drawProjectDialog();
  if (await setProjectFolders()) {
    showToast(doneText);
    return;
  }
  pageState.rampsFolder = before;
  drawProjectDialog();
}

async function changeRampsFolder() {
  if (!pageState.outputDir) {
    showToast("Create a project or drop footage before choosing its Ramps folder.");
    return;
  }
  const folder = await chooseFolderWithDialog("Choose this project’s Ramps folder");
  if (!folder || !pageState.outputDir) return;
  await applyRampsFolder(folder, `Ramps → ${baseName(folder)}`);
}

function resetRampsFolder() {
  if (!pageState.outputDir) return undefined;
  return applyRampsFolder(defaultRampsFolder(), "Ramps folder reset inside the project.");
}

// The setup mode's choice of where the project folder goes.
async function onOutputChoice() {
  const select = projectElement("project-output-choice");
  if (!select) return;
  if (select.value !== CHOOSE_FOLDER_VALUE) {
    pageState.setupParent = select.value;
    drawProjectDialog();
    return;
  }
  const folder = await chooseFolderWithDialog("Where should the project folder go?");
  if (folder) pageState.setupParent = normalizePath(folder);
  drawProjectDialog();
}

// ---- caches ----

async function measureProjectCaches() {
  const line = projectElement("project-cache-sizes");
  if (!line || !pageState.outputDir) return;
  if (!hasBridge) {
    line.textContent = NO_CACHE_SIZES;
    return;
  }
  projectDialogState.cacheToken += 1;
  const token = projectDialogState.cacheToken;
  let text;
  try {
    const sizes = (await callCore("project_cache_status", {})) || {};
    text = `Project data ${formatBytes(sizes.projectDataBytes)} · analysis ${formatBytes(sizes.projectAnalysisBytes)}` +
      ` · previews ${formatBytes(sizes.projectPreviewBytes)} · old app caches ${formatBytes(sizes.legacyBytes)}`;
  } catch (error) {
    text = errorText(error);
  }
  if (token === projectDialogState.cacheToken) line.textContent = text;
}

// Previews, thumbnails and ramp previews of every row point into the cleared cache.
function forgetCachedPreviews() {
  for (const row of pageState.rows.values()) {
    row.thumbPath = null;
    row.thumbFailed = false;
    row.previewPath = "";
    row.sourcePreviewPath = "";
    row.rampProxyPaths = {};
  }
  emptyPlayer();
  redrawList();
}

async function clearProjectCache(kind) {
  if (projectDialogState.clearing.has(kind)) return;
  projectDialogState.clearing.add(kind);
  drawProjectCacheButtons();
  try {
    const reply = await callCore("clear_project_cache", { kind });
    if (kind === "project") {
      forgetCachedPreviews();
      showToast(`Freed ${formatBytes(reply && reply.clearedBytes)}.`);
    } else {
      showToast("Relink choices forgotten.");
    }
  } catch (error) {
    showToast(errorText(error), true);
  } finally {
    projectDialogState.clearing.delete(kind);
    drawProjectCacheButtons();
  }
  await measureProjectCaches();
}

// ---- creating a project ----

// The dialogs' create buttons, drawn again when a create starts and ends.
function drawCreateButtons() {
  drawProjectNameState();
  drawNewProjectDialog();
}

// Creates "{parent}/{name}" with its Ramps and data folders and makes it the loaded job. True
// when created; the caller's dialog closes then.
async function createProject(parent, typedName) {
  if (isProjectWorkLocked()) {
    showToast(WAIT_FOR_WORK);
    return false;
  }
  const name = sanitizeProjectName(typedName);
  projectDialogState.creating = true;
  drawCreateButtons();
  try {
    await flushExports();
    let reply;
    try {
      reply = (await callCore("create_project", { parentFolder: parent, projectName: name })) || {};
    } catch (error) {
      showToast(errorText(error), true);
      return false;
    }
    const folder = typeof reply.outputFolder === "string" ? reply.outputFolder : "";
    const created = typeof reply.projectName === "string" && reply.projectName ? reply.projectName : name;
    pageSettings.outputDir = folder;
    pageSettings.lastProjectParent = parent;
    pageSettings.watchDir = "";
    saveSettings();
    resetPageForJob(folder, {
      rampsFolder: typeof reply.rampsFolder === "string" ? reply.rampsFolder : "", projectName: created, explicit: true,
    });
    pageState.approvedOutputDirs.add(normalizePath(folder));
    pageState.setupParent = "";
    setDropMessage("Project ready", "Drop footage or Premiere XML to begin");
    showToast(`Created ${created} with Ramps and data folders.`);
    return true;
  } finally {
    projectDialogState.creating = false;
    drawCreateButtons();
  }
}

async function createFromSetup() {
  const field = projectNameField();
  const parent = pageState.setupParent;
  if (pageState.outputDir || !parent || !field || field.value.trim() === "" || projectDialogState.creating) return;
  const created = await createProject(parent, field.value);
  if (created) closeProjectDialog({ saveName: false });
}

function onProjectDialogMain() {
  if (!pageState.outputDir && pageState.setupParent) return createFromSetup();
  closeProjectDialog();
  return undefined;
}

function onProjectNameKey(event) {
  if (event.key === "Enter") {
    event.preventDefault();
    if (!pageState.outputDir && pageState.setupParent) createFromSetup();
    else if (pendingProjectName()) saveProjectName(projectNameField().value);
    return;
  }
  if (event.key === "Escape" && projectNameField().value !== explicitProjectName()) {
    event.preventDefault();
    event.stopPropagation();
    setProjectNameField(explicitProjectName());
    drawProjectNameState();
  }
}

// ---- resetting the page for a job ----

// The page's view emptied for another job, on every road that changes the job (Clear all,
// Start fresh, a new project, a reopen): no selection, player, folder filter, waiting view,
// missing-project note or XML files mark of the previous job. The caller puts the new job's
// state in place and then redraws with redrawForJob.
function resetJobView() {
  pageState.folderFilter = null;
  pageState.waitingView = false;
  pageState.missingLastProject = null;
  pageState.portabilityReport = null;
  setPageState({ relinkedPathsOffer: false });
  handleExportsState({ state: "saved", leftOut: [] });
  emptyPlayer();
}

// Everything drawn from the job's state: the name, the tiles and progress, the list with its
// captions and chips, the output line, the project dialog and the controls.
function redrawForJob() {
  showProjectName();
  renderStats();
  refreshProgress();
  redrawList();
  refreshOutputDisplay();
  refreshProjectDialog();
  refreshControls();
}

// The page as a fresh job in `folder` (or with no job at all): nothing of the previous job's
// rows, marks, queues, previews, notices or name remains.
function resetPageForJob(folder = "", job = {}) {
  leaveJobToasts();
  cancelJobLoad();
  setPageState({ jobLoading: null });
  resetJobView();
  pageState.rows = new Map();
  pageState.clipModes = new Map();
  pageState.seqOverrides = new Map();
  pageState.edited = new Set();
  pageState.undo = [];
  pageState.redo = [];
  pageState.approvedKeys = new Set();
  pageState.timelineUnconfirmed = false;
  stopWatchingForJobChange({ clearQueues: true, clearWatchDir: !folder });
  endPrefetchLine();
  pageState.previewWarmRequest += 1;
  pageState.previewWarmStatus = null;
  pageState.approvedOutputDirs = new Set();
  pageState.pendingDrops = [];
  pageState.watchPending = [];
  setPageState({ pendingUserJobs: [] });
  pageState.summary = null;
  pageState.batchFiles = [];
  pageState.completedFiles = new Set();
  pageState.completed = 0;
  pageState.total = 0;
  pageState.lastEta = null;
  pageState.lastElapsed = 0;
  pageState.runOutcome = "";
  pageState.loadedSessionPath = folder ? joinPath(folder, "data/session.json") : "";
  setPageState({ outputDir: folder || "" });
  pageState.rampsFolder = job.rampsFolder || "";
  pageState.manifestPath = "";
  pageState.projectName = job.projectName || PROJECT_NAME_FALLBACK;
  pageState.projectNameExplicit = job.explicit === true;
  pageSettings.ramps = [];
  if (!folder) {
    pageSettings.outputDir = "";
    pageSettings.watchDir = "";
  }
  saveSettings();
  pageState.proxyNeeds = new Map();
  pageState.originalsStore = null;
  writeLoadedJob(folder || null);
  if (!folder) setDropMessage(DROP_TITLE_IDLE, DROP_SUBTITLE_IDLE);
  redrawForJob();
}

// ---- wiring ----

// The project name field with its Save and Cancel, and the name shown above the drop area.
function initProjectNameEditor() {
  const on = (id, type, handler) => projectElement(id)?.addEventListener(type, handler);
  on("project-dialog-name", "input", drawProjectNameState);
  on("project-dialog-name", "keydown", onProjectNameKey);
  on("project-name-save", "click", () => {
    if (pendingProjectName()) saveProjectName(projectNameField().value);
  });
  on("project-name-cancel", "click", () => {
    setProjectNameField(explicitProjectName());
    drawProjectNameState();
  });
  showProjectName();
}

function initProjectDialog() {
  const on = (id, type, handler) => projectElement(id)?.addEventListener(type, handler);
  const dialog = projectElement("project-dialog");
  on("drop-project-settings", "click", () => openProjectDialog());
  on("settings-clear-caches", "click", () => openProjectDialog({ focus: "caches" }));
  on("project-dialog-close", "click", () => closeProjectDialog());
  on("project-dialog-main", "click", onProjectDialogMain);
  on("project-output-reveal", "click", onRevealClick);
  on("project-output-change", "click", () => chooseOutputFolder());
  on("project-output-choice", "change", onOutputChoice);
  on("project-ramps-reveal", "click", revealRampsFolder);
  on("project-ramps-change", "click", changeRampsFolder);
  on("project-ramps-reset", "click", resetRampsFolder);
  on("project-new-project", "click", () => {
    closeProjectDialog();
    startNewProject();
  });
  on("project-forget-relink", "click", () => clearProjectCache("remembered"));
  on("project-free-space", "click", () => clearProjectCache("project"));
  if (dialog) {
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      closeProjectDialog();
    });
    dialog.addEventListener("click", (event) => {
      if (event.target === dialog) closeProjectDialog();
    });
  }
}


