// The output-folder check on drop: before a new batch writes into a folder that already holds
// another job's session, ask whether to add to that session or to use a fresh folder. One check
// at a time; an answer for a drop that is no longer the current probe is ignored.
const GUARD_NAME_EMPTY = "Enter a folder name.";
const GUARD_NAME_RESERVED = "Use a folder name without path separators or reserved characters.";
const GUARD_NO_PARENT = "Choose a parent folder with Browse…";

function guardElement(id) {
  return document.getElementById(id);
}

// Why a new output folder name cannot be used, or "" when it can (the name is trimmed first).
function guardFolderNameError(name) {
  const text = String(name ?? "").trim();
  if (!text) return GUARD_NAME_EMPTY;
  if (text === "." || text === ".." || /[<>:"/\\|?*\u0000-\u001f]/.test(text)) return GUARD_NAME_RESERVED;
  return "";
}

// The parent joined with a name, with "\" when the parent uses only backslashes, else "/".
function joinGuardPath(parent, name) {
  const text = String(parent ?? "");
  const backslashes = text.includes("\\") && !text.includes("/");
  const separator = backslashes ? "\\" : "/";
  const trimmed = text.replace(backslashes ? /\\+$/ : /\/+$/, "");
  return `${trimmed}${separator}${String(name ?? "").trim()}`;
}

// A proposed or chosen folder split into {parent, name}: trailing separators go; the last "/" or
// "\" divides; a separator at the very start is the parent by itself; "C:\" keeps its separator;
// without a separator the parent is empty and the whole text is the name.
function splitGuardPath(path) {
  const text = String(path ?? "").replace(/[\\/]+$/, "");
  const at = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  if (at < 0) return { parent: "", name: text };
  const name = text.slice(at + 1);
  if (at === 0) return { parent: text.slice(0, 1), name };
  if (at === 2 && /^[A-Za-z]:$/.test(text.slice(0, 2))) return { parent: text.slice(0, 3), name };
  return { parent: text.slice(0, at), name };
}

function isApprovedOutputDir(path) {
  return pageState.approvedOutputDirs.has(normalizePath(path));
}

function guardDateText(savedAt) {
  if (typeof savedAt !== "string" || !savedAt) return "";
  const date = new Date(savedAt);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
}

function guardBodyText(summary) {
  const folder = summary.folderName || "This output folder";
  const moments = summary.momentCount;
  const clips = summary.clipCount;
  const mix = "Starting this batch will mix new files into it.";
  if (!Number.isFinite(moments) || !Number.isFinite(clips)) {
    return `${folder} contains a previous Velloran session. ${mix}`;
  }
  const date = guardDateText(summary.savedAt);
  const when = date ? ` from ${date}` : "";
  const names = Array.isArray(summary.clipNames) ? summary.clipNames.map(String) : [];
  const more = clips > names.length ? "…" : "";
  const namesText = names.length > 0 ? ` (${names.join(", ")}${more})` : "";
  return `${folder} contains a session${when}: ${countNoun(moments, "moment")} from ${countNoun(clips, "clip")}${namesText}. ${mix}`;
}

// ---- the check ----

// Called by the batch page once it has decided to start a drop: true when the drop is held here
// (queued behind an open check or question, or waiting for its own check).
function holdForOutputCheck(request) {
  const opts = request.options;
  const guarded = !opts.rerun || opts.guardOutput;
  if (!guarded || opts.outputGuardChecked) return false;
  if (pageState.outputGuardProbe || pageState.pendingOutputGuard) {
    queueDrop(request.paths, request.overrides, opts);
    return true;
  }
  // The output folder of the next batch; empty means outputs next to the footage.
  const outputDir = nextBatchOutputFolder(request.overrides);
  if (!outputDir || isApprovedOutputDir(outputDir)) return false;
  inspectOutputFolder(request, outputDir);
  return true;
}

async function inspectOutputFolder(request, outputDir) {
  pageState.outputGuardProbe = request;
  let answer;
  try {
    answer = await callCore("inspect_output_session", { outputPath: outputDir, incomingPaths: request.paths });
  } catch (error) {
    if (pageState.outputGuardProbe !== request) return;
    pageState.outputGuardProbe = null;
    setDropMessage("Not started", "Could not inspect the output folder safely");
    showToast(errorText(error), true);
    return;
  }
  if (pageState.outputGuardProbe !== request) return;
  pageState.outputGuardProbe = null;
  const loaded = pageState.loadedSessionPath;
  const ownSession = Boolean(loaded) && answer && typeof answer.sessionPath === "string" &&
    normalizePath(answer.sessionPath) === normalizePath(loaded);
  if (!answer || ownSession || isApprovedOutputDir(outputDir)) {
    await requestBatch(request.paths, request.overrides, { ...request.options, outputGuardChecked: true });
    return;
  }
  openOutputGuard(request, outputDir, answer);
}

// ---- the question ----

function setGuardDestination(path) {
  const guard = pageState.pendingOutputGuard;
  if (!guard) return;
  const { parent, name } = splitGuardPath(path);
  guard.destinationParent = parent;
  const parentLine = guardElement("output-guard-parent-path");
  if (parentLine) {
    parentLine.textContent = parent || GUARD_NO_PARENT;
    parentLine.title = parent;
  }
  const input = guardElement("output-guard-folder-name");
  if (input) input.value = name;
  onGuardNameInput();
}

// The dialog's own state: the problem shown under the folder name, and a folder being chosen.
const outputGuardView = { error: "", browsing: false };

// The new-folder button follows the name and the destination; the error line shows a problem.
function drawOutputGuard() {
  const guard = pageState.pendingOutputGuard;
  const input = guardElement("output-guard-folder-name");
  const create = guardElement("output-guard-new");
  const line = guardElement("output-guard-folder-error");
  if (line) {
    line.textContent = outputGuardView.error;
    line.hidden = !outputGuardView.error;
  }
  if (create) create.disabled = !(guard && guard.destinationParent && !guardFolderNameError(input ? input.value : ""));
  const browse = guardElement("output-guard-browse");
  if (browse) browse.disabled = outputGuardView.browsing;
}

// Every keystroke re-checks the name: the button follows it and the error line is hidden.
function onGuardNameInput() {
  outputGuardView.error = "";
  drawOutputGuard();
}

function openOutputGuard(request, outputDir, summary) {
  pageState.pendingOutputGuard = { request, outputDir, summary, destinationParent: "" };
  const body = guardElement("output-guard-body");
  if (body) body.textContent = guardBodyText(summary);
  setGuardDestination(typeof summary.proposedOutputPath === "string" ? summary.proposedOutputPath : "");
  const dialog = guardElement("output-guard-dialog");
  if (dialog && !dialog.open) dialog.showModal();
  const input = guardElement("output-guard-folder-name");
  if (input) {
    input.focus();
    input.select();
  }
}

function closeOutputGuard() {
  const guard = pageState.pendingOutputGuard;
  pageState.pendingOutputGuard = null;
  const dialog = guardElement("output-guard-dialog");
  if (dialog && dialog.open) dialog.close();
  return guard;
}

// ---- the choices ----

async function chooseGuardNewFolder() {
  const guard = pageState.pendingOutputGuard;
  if (!guard) return;
  const input = guardElement("output-guard-folder-name");
  const name = input ? input.value.trim() : "";
  const problem = guardFolderNameError(name) || (guard.destinationParent ? "" : GUARD_NO_PARENT);
  if (problem) {
    outputGuardView.error = problem;
    drawOutputGuard();
    input?.focus();
    return;
  }
  closeOutputGuard();
  const folder = joinGuardPath(guard.destinationParent, name);
  pageState.loadedSessionPath = "";
  pageSettings.outputDir = folder;
  saveSettings();
  // The Output line and the settings' output field follow the stored folder.
  refreshOutputDisplay();
  const { request } = guard;
  await requestBatch(request.paths, { ...request.overrides, outputDir: folder, outputLayout: "mirror" },
    { ...request.options, outputGuardChecked: true, outputChangedName: name });
}

async function chooseGuardAdd() {
  const guard = closeOutputGuard();
  if (!guard) return;
  const { request } = guard;
  try {
    await mergeOutputSession(guard.outputDir);
  } catch (error) {
    const message = errorText(error);
    setDropMessage("Add stopped", "The existing session could not be merged safely");
    showToast(message, true);
    if (request.options.guardJob) settleUserJob(request.options.guardJob, false, message);
    return;
  }
  pageState.approvedOutputDirs.add(normalizePath(guard.outputDir));
  await requestBatch(request.paths, request.overrides,
    { ...request.options, outputGuardChecked: true, residentSessionChecked: true });
}

function cancelOutputGuard() {
  const guard = closeOutputGuard();
  if (!guard) return;
  const { request } = guard;
  if (request.options.guardJob) settleUserJob(request.options.guardJob, false, "");
  requeueFront(request);
  setDropMessage("Batch cancelled", "No files were sent to processing");
}

async function browseGuardFolder() {
  if (outputGuardView.browsing) return;
  outputGuardView.browsing = true;
  drawOutputGuard();
  const path = await chooseFolderWithDialog("Choose a new Velloran output folder");
  outputGuardView.browsing = false;
  drawOutputGuard();
  if (path) setGuardDestination(path);
}

function initOutputGuardDialog() {
  const dialog = guardElement("output-guard-dialog");
  if (!dialog) return;
  guardElement("output-guard-cancel")?.addEventListener("click", cancelOutputGuard);
  guardElement("output-guard-add")?.addEventListener("click", chooseGuardAdd);
  guardElement("output-guard-new")?.addEventListener("click", chooseGuardNewFolder);
  guardElement("output-guard-browse")?.addEventListener("click", browseGuardFolder);
  const input = guardElement("output-guard-folder-name");
  input?.addEventListener("input", onGuardNameInput);
  input?.addEventListener("keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    if (!guardElement("output-guard-new")?.disabled) chooseGuardNewFolder();
  });
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    cancelOutputGuard();
  });
}
