// Names typed on the page or taken from disk, cleaned as the core cleans file names (with the
// page's own set of removed characters), the name a first drop gives the project, the name shown
// above the drop area, and the short lists of names the page's texts show.
const PROJECT_NAME_MAX = 80;
const PROJECT_NAME_FALLBACK = "Velloran";

function sanitizeProjectName(text) {
  const cleaned = String(text ?? "")
    .replace(/[\u0000-\u001f\u007f/:\\*?"<>|]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^\.+/, "")
    .trim();
  const kept = Array.from(cleaned).slice(0, PROJECT_NAME_MAX).join("").trim();
  return kept || PROJECT_NAME_FALLBACK;
}

// The project name a first drop gives: the first footage folder's name, then " +{k}" for k
// further folders, cleaned.
function projectNameForPaths(paths) {
  const folders = [];
  for (const path of paths || []) {
    const folder = footageFolderOf(path);
    if (!folders.includes(folder)) folders.push(folder);
  }
  const first = folders.length ? baseName(folders[0]) : "";
  const more = folders.length > 1 ? ` +${folders.length - 1}` : "";
  return sanitizeProjectName(`${first || PROJECT_NAME_FALLBACK}${more}`);
}

// The name the user gave (or a saved job supplied); empty while the project has only the default.
function explicitProjectName() {
  const name = pageState.projectName;
  return pageState.projectNameExplicit === true || (name && name !== PROJECT_NAME_FALLBACK) ? name || "" : "";
}

// Footage dropped with no job folder, no rows and no explicit name names the project after it.
function nameProjectFromFootage(paths) {
  if (pageState.outputDir || pageState.rows.size > 0 || explicitProjectName()) return;
  pageState.projectName = projectNameForPaths(paths);
  showProjectName();
}

// Beside the label "Project": the loaded job's name, else the explicit name, else "Untitled".
function showProjectName() {
  const display = els.projectNameDisplay;
  if (!display) return;
  const loaded = Boolean(pageState.outputDir);
  const text = loaded ? pageState.projectName || PROJECT_NAME_FALLBACK : explicitProjectName() || "Untitled";
  display.textContent = text;
  display.title = text;
  display.classList.toggle("untitled", !loaded && !explicitProjectName());
}

// "a, b, c, +2 more": the first `shown` names, then the count of the rest.
function namesWithMore(names, shown) {
  const list = names.map((name) => String(name));
  const head = list.slice(0, shown).join(", ");
  return list.length > shown ? `${head}, +${list.length - shown} more` : head;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
