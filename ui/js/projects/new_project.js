// The New project dialog: a name and a parent folder for a new project folder while a job is
// loaded (without one, the project dialog's setup mode stands in for it).
const NEW_PROJECT_PARENT_MAX = 46;
const NEW_PROJECT_FOLDER_TITLE = "Where should the new project folder be created?";

function newProjectElement(id) {
  return document.getElementById(id);
}

function newProjectPreviewText(parent, typed) {
  if (!parent) return "Choose where the new project folder should be created.";
  if (String(typed ?? "").trim() === "") return "Type a name for the new project.";
  return `Creates ${normalizePath(parent)}/${sanitizeProjectName(typed)}/ with Ramps/ and data/. ` +
    "The current working list will be cleared.";
}

function drawNewProjectDialog() {
  const parent = pageState.newProjectParent;
  const field = newProjectElement("new-project-name");
  const typed = field ? field.value : "";
  const parentButton = newProjectElement("new-project-parent");
  if (parentButton) {
    parentButton.textContent = parent ? middleEllipsis(parent, NEW_PROJECT_PARENT_MAX) : "Choose a parent folder…";
    parentButton.title = parent || "";
  }
  const preview = newProjectElement("new-project-preview");
  if (preview) preview.textContent = newProjectPreviewText(parent, typed);
  const create = newProjectElement("new-project-create");
  if (create) create.disabled = projectDialogState.creating || !parent || typed.trim() === "";
}

// "New project" in the drop area and the File menu, and the project dialog's "New project…".
function startNewProject() {
  if (isProjectWorkLocked()) {
    showToast(WAIT_FOR_WORK);
    return;
  }
  if (!pageState.outputDir) {
    openProjectDialog();
    return;
  }
  const dialog = newProjectElement("new-project-dialog");
  if (!dialog) return;
  pageState.newProjectParent = pageState.lastFootageParent || pageSettings.lastProjectParent ||
    parentPath(pageSettings.outputDir) || "";
  const field = newProjectElement("new-project-name");
  if (field) field.value = "";
  drawNewProjectDialog();
  if (!dialog.open) dialog.showModal();
  field?.focus();
}

function closeNewProjectDialog() {
  const dialog = newProjectElement("new-project-dialog");
  if (dialog && dialog.open) dialog.close();
}

async function chooseNewProjectParent() {
  const folder = await chooseFolderWithDialog(NEW_PROJECT_FOLDER_TITLE);
  if (folder) pageState.newProjectParent = normalizePath(folder);
  drawNewProjectDialog();
}

async function submitNewProject() {
  const field = newProjectElement("new-project-name");
  const parent = pageState.newProjectParent;
  if (!parent || !field || field.value.trim() === "") return;
  if (await createProject(parent, field.value)) closeNewProjectDialog();
}

function initNewProjectDialog() {
  const on = (id, type, handler) => newProjectElement(id)?.addEventListener(type, handler);
  on("drop-new-project", "click", startNewProject);
  on("new-project-name", "input", drawNewProjectDialog);
  on("new-project-name", "keydown", (event) => {
    if (event.key !== "Enter") return;
    event.preventDefault();
    const create = newProjectElement("new-project-create");
    if (create && !create.disabled) submitNewProject();
  });
  on("new-project-parent", "click", chooseNewProjectParent);
  on("new-project-choose", "click", chooseNewProjectParent);
  on("new-project-create", "click", submitNewProject);
  on("new-project-cancel", "click", closeNewProjectDialog);
  on("new-project-close", "click", closeNewProjectDialog);
}

initNewProjectDialog();
