// The originals dialog: the user chooses the folders that hold the camera originals (and the
// suffix the proxy encoder added), the core matches the proxies against them, the user reviews
// each row and confirms; the job's timelines and manifest then point at the originals.
const originalsDialog = {
  outputDir: "",
  folder: "",
  folders: [],
  rows: [],
  busy: false,
  loading: false,
  error: "",
  token: 0,
};

const CONFIDENCE_LABELS = {
  confirmed: "Confirmed",
  probable: "Probable",
  ambiguous: "Several candidates",
  unmatched: "No original found",
};

const MATCHED_BY_LABELS = {
  "xmp-origin": "metadata",
  "timecode-reel": "timecode and reel",
  stem: "file name",
  folder: "folder",
  manual: "your choice",
};

// A match row with every member, copied from what the core or the store holds.
function matchRowOf(source) {
  const row = source && typeof source === "object" ? source : {};
  return {
    analysedPath: String(row.analysedPath ?? ""),
    originalPath: typeof row.originalPath === "string" && row.originalPath ? row.originalPath : null,
    matchedBy: typeof row.matchedBy === "string" && row.matchedBy ? row.matchedBy : "unmatched",
    confidence: typeof row.confidence === "string" && row.confidence ? row.confidence : "unmatched",
    candidates: Array.isArray(row.candidates) ? row.candidates.filter((path) => typeof path === "string") : [],
    sidecarPresent: row.sidecarPresent === true,
    reviewed: row.reviewed === true,
    searchScope: typeof row.searchScope === "string" ? row.searchScope : "",
  };
}

function rowNeedsMatching(row) {
  return !row.originalPath || row.confidence === "ambiguous";
}

// What the dialog's buttons allow: matching needs a chosen folder and a row without a sure
// original; confirming needs one reviewed row. Nothing while the core works.
function originalsDialogControls(state) {
  const idle = !state.busy && !state.loading;
  return {
    match: idle && state.folders.length > 0 && state.rows.some(rowNeedsMatching),
    confirm: idle && state.rows.some((row) => row.reviewed),
    addFolder: idle,
  };
}

// Whether a file belongs to the folder the dialog was opened for: the folder itself (a proxy
// folder) or a folder group of the review list.
function inDialogFolder(file, folder) {
  if (!folder) return true;
  if (sameFolder(parentPath(file), folder)) return true;
  for (const row of pageState.rows.values()) {
    if (row.file === file && (row.relativeDir || "") === folder) return true;
  }
  return false;
}

// The rows of the dialog: every stored review, every link without one and, for the loaded job,
// every analysed clip not yet linked, in path order.
function originalsDialogRows(outputDir, store, folder) {
  const rows = new Map();
  const kept = normalizedOriginalsStore(store) || normalizedOriginalsStore({});
  for (const [key, review] of Object.entries(kept.reviews)) {
    const row = matchRowOf({ analysedPath: key, ...review });
    rows.set(row.analysedPath, row);
  }
  for (const [key, link] of Object.entries(kept.links)) {
    if (rows.has(key) || !link || typeof link !== "object") continue;
    rows.set(key, matchRowOf({ analysedPath: key, originalPath: link.originalPath, matchedBy: link.matchedBy,
      confidence: link.confidence, candidates: link.originalPath ? [link.originalPath] : [] }));
  }
  if (isCurrentJob(outputDir)) {
    for (const row of pageState.rows.values()) {
      if (typeof row.file !== "string" || !row.file || rows.has(row.file) || kept.originals[row.file]) continue;
      rows.set(row.file, matchRowOf({ analysedPath: row.file }));
    }
  }
  return [...rows.values()]
    .filter((row) => row.analysedPath && inDialogFolder(row.analysedPath, folder))
    .sort((a, b) => (a.analysedPath < b.analysedPath ? -1 : a.analysedPath > b.analysedPath ? 1 : 0));
}

// The rows the core graded replace the dialog's rows of the same file; a sure match counts as
// reviewed.
function applyMatchedRows(rows, matched) {
  const byPath = new Map((Array.isArray(matched) ? matched : []).map((row) => [row && row.analysedPath, row]));
  return rows.map((row) => {
    if (!byPath.has(row.analysedPath)) return row;
    const next = matchRowOf(byPath.get(row.analysedPath));
    next.reviewed = next.reviewed || (Boolean(next.originalPath) && next.confidence !== "ambiguous");
    return next;
  });
}

// The user's own choice of original for a row ("" keeps nothing chosen).
function chooseRowOriginal(row, path) {
  if (!path) return { ...row, originalPath: null, reviewed: false };
  if (path === row.originalPath) return { ...row, reviewed: true };
  return { ...row, originalPath: path, matchedBy: "manual", reviewed: true };
}

// ---- drawing ----

function originalsDialogElement() {
  return document.getElementById("originals-dialog");
}

function dialogNode(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function dialogButton(label, id, onClick, className = "action-button") {
  const button = dialogNode("button", className, label);
  button.type = "button";
  if (id) button.id = id;
  button.addEventListener("click", onClick);
  return button;
}

function buildOriginalsDialog(form) {
  const header = dialogNode("div", "dialog-header");
  const titles = dialogNode("div");
  titles.append(dialogNode("h2", "", "Link originals"), dialogNode("div", "dialog-subtitle"));
  titles.lastChild.id = "originals-subtitle";
  const close = dialogButton("×", "originals-close", () => closeOriginalsDialog(), "dialog-close");
  close.setAttribute("aria-label", "Close");
  header.append(titles, close);

  const folders = dialogNode("div", "field");
  const folderLabel = dialogNode("span", "field-label", "Originals folders");
  const folderList = dialogNode("ul", "originals-folders");
  folderList.id = "originals-folders";
  const folderLine = dialogNode("div", "field-line");
  folderLine.append(dialogButton("Add folder…", "originals-add-folder", () => addOriginalsFolder()));
  folders.append(folderLabel, folderList, folderLine);

  const suffix = dialogNode("div", "field");
  const suffixLabel = dialogNode("label", "", "Proxy suffix (optional)");
  suffixLabel.htmlFor = "originals-suffix";
  const suffixLine = dialogNode("div", "field-line");
  const input = dialogNode("input");
  input.id = "originals-suffix";
  input.type = "text";
  input.autocomplete = "off";
  input.spellcheck = false;
  input.placeholder = "_Proxy";
  suffixLine.append(input, dialogButton("Find originals", "originals-match", () => matchDialogRows()));
  suffix.append(suffixLabel, suffixLine);

  const rows = dialogNode("div", "originals-rows");
  rows.id = "originals-rows";
  rows.setAttribute("role", "list");
  const error = dialogNode("div", "originals-error");
  error.id = "originals-error";
  error.setAttribute("role", "alert");
  const actions = dialogNode("div", "dialog-actions");
  actions.append(dialogButton("Cancel", "originals-cancel", () => closeOriginalsDialog()),
    dialogButton("Link originals", "originals-confirm", () => confirmDialogRows(), "action-button primary"));
  form.replaceChildren(header, folders, suffix, rows, error, actions);
}

function drawOriginalsRow(row, index) {
  const line = dialogNode("div", "originals-row");
  line.setAttribute("role", "listitem");
  line.dataset.path = row.analysedPath;
  const check = dialogNode("input");
  check.type = "checkbox";
  check.checked = row.reviewed;
  check.disabled = !row.originalPath || originalsDialog.busy;
  check.title = "Reviewed: link this proxy to the chosen original";
  check.addEventListener("change", () => updateDialogRow(index, { ...originalsDialog.rows[index], reviewed: check.checked }));
  const name = dialogNode("span", "originals-row-name", baseName(row.analysedPath));
  name.title = row.analysedPath;
  const choice = dialogNode("select", "originals-row-choice");
  choice.disabled = originalsDialog.busy;
  const options = [...new Set([...(row.originalPath ? [row.originalPath] : []), ...row.candidates])];
  const none = dialogNode("option", "", options.length ? "Choose the original…" : "No original found");
  none.value = "";
  choice.append(none);
  for (const path of options) {
    const option = dialogNode("option", "", path === row.analysedPath ? "Keep the proxy" : middleEllipsis(path, 70));
    option.value = path;
    option.title = path;
    choice.append(option);
  }
  if (!options.includes(row.analysedPath)) {
    const keep = dialogNode("option", "", "Keep the proxy");
    keep.value = row.analysedPath;
    choice.append(keep);
  }
  choice.value = row.originalPath || "";
  choice.addEventListener("change", () => updateDialogRow(index, chooseRowOriginal(originalsDialog.rows[index], choice.value)));
  const by = MATCHED_BY_LABELS[row.matchedBy];
  const grade = dialogNode("span", `originals-row-grade ${row.confidence}`,
    `${CONFIDENCE_LABELS[row.confidence] || row.confidence}${by && row.originalPath ? ` · ${by}` : ""}${row.sidecarPresent && row.originalPath ? " · sidecar" : ""}`);
  grade.title = grade.textContent;
  line.append(check, name, choice, grade);
  return line;
}

function drawOriginalsDialog() {
  const dialog = originalsDialogElement();
  if (!dialog) return;
  const state = originalsDialog;
  const subtitle = dialog.querySelector("#originals-subtitle");
  if (subtitle) {
    const job = baseName(state.outputDir) || "this job";
    subtitle.textContent = state.folder ? `${job} · proxies in ${middleEllipsis(state.folder, 60)}` : job;
  }
  const list = dialog.querySelector("#originals-folders");
  if (list) {
    list.replaceChildren(...state.folders.map((folder, at) => {
      const item = dialogNode("li", "", "");
      const text = dialogNode("span", "path-value", middleEllipsis(folder, 70));
      text.title = folder;
      const remove = dialogButton("×", "", () => {
        originalsDialog.folders.splice(at, 1);
        drawOriginalsDialog();
      }, "text-button");
      remove.setAttribute("aria-label", `Remove ${folder}`);
      remove.disabled = state.busy;
      item.append(text, remove);
      return item;
    }));
  }
  const rows = dialog.querySelector("#originals-rows");
  if (rows) {
    if (state.loading) rows.replaceChildren(dialogNode("div", "dialog-note", "Reading the originals records…"));
    else if (state.rows.length === 0) rows.replaceChildren(dialogNode("div", "dialog-note", "No analysed proxies to link in this job yet."));
    else rows.replaceChildren(...state.rows.map(drawOriginalsRow));
  }
  const error = dialog.querySelector("#originals-error");
  if (error) error.textContent = state.error;
  const controls = originalsDialogControls(state);
  const set = (id, on) => {
    const button = dialog.querySelector(`#${id}`);
    if (button) button.disabled = !on;
  };
  set("originals-match", controls.match);
  set("originals-confirm", controls.confirm);
  set("originals-add-folder", controls.addFolder);
}

function updateDialogRow(index, row) {
  originalsDialog.rows[index] = row;
  drawOriginalsDialog();
}

// ---- opening, matching, confirming ----

async function openOriginalsDialog(options = {}) {
  const dialog = originalsDialogElement();
  if (!dialog) return;
  const outputDir = options.outputDir || pageState.outputDir || pageSettings.outputDir || "";
  if (!outputDir) {
    showToast("Analyse the proxies first: Link originals… works on a job's analysed clips.");
    return;
  }
  if (dialog.open) return;
  const form = dialog.querySelector("form");
  if (form && !form.querySelector("#originals-rows")) buildOriginalsDialog(form);
  const token = ++originalsDialog.token;
  Object.assign(originalsDialog, { outputDir, folder: options.folder || "", folders: [], rows: [], busy: false, loading: true, error: "" });
  const suffix = dialog.querySelector("#originals-suffix");
  if (suffix) suffix.value = "";
  drawOriginalsDialog();
  if (typeof dialog.showModal === "function") dialog.showModal();
  let store = originalsStoreOf(outputDir);
  try {
    store = keepOriginalsStore(outputDir, await callCore("originals_review", { outputDir })) || store;
  } catch (error) {
    if (token === originalsDialog.token) originalsDialog.error = errorText(error);
  }
  if (token !== originalsDialog.token) return;
  originalsDialog.loading = false;
  originalsDialog.rows = originalsDialogRows(outputDir, store, originalsDialog.folder);
  drawOriginalsDialog();
}

function closeOriginalsDialog() {
  const dialog = originalsDialogElement();
  originalsDialog.token += 1;
  originalsDialog.busy = false;
  if (dialog && dialog.open) dialog.close();
}

async function addOriginalsFolder() {
  const folder = await chooseFolderWithDialog("Choose the folder that holds the camera originals");
  if (!folder) return;
  if (!originalsDialog.folders.some((known) => sameFolder(known, folder))) originalsDialog.folders.push(folder);
  originalsDialog.error = "";
  drawOriginalsDialog();
}

async function matchDialogRows() {
  const state = originalsDialog;
  if (!originalsDialogControls(state).match) return;
  const token = state.token;
  const suffixInput = originalsDialogElement()?.querySelector("#originals-suffix");
  const proxySuffix = suffixInput ? suffixInput.value : "";
  const analysedPaths = state.rows.filter(rowNeedsMatching).map((row) => row.analysedPath);
  const folders = [...state.folders];
  state.busy = true;
  state.error = "";
  drawOriginalsDialog();
  try {
    if (state.folder) {
      await answerProxySet(state.outputDir, state.folder, "asked", folders);
      noteProxySetAnswer(state.outputDir, state.folder, "asked");
    }
    const matched = await callCore("match_originals", { analysedPaths, folders, proxySuffix, outputDir: state.outputDir });
    if (token !== state.token) return;
    state.rows = applyMatchedRows(state.rows, matched);
  } catch (error) {
    if (token === state.token) state.error = errorText(error);
  } finally {
    if (token === state.token) {
      state.busy = false;
      drawOriginalsDialog();
    }
  }
}

async function confirmDialogRows() {
  const state = originalsDialog;
  if (!originalsDialogControls(state).confirm) return;
  const token = state.token;
  const outputDir = state.outputDir;
  state.busy = true;
  state.error = "";
  drawOriginalsDialog();
  let linked;
  try {
    linked = await callCore("confirm_originals", { outputDir, rows: state.rows.map(matchRowOf), settings: buildBatchSettings() });
  } catch (error) {
    if (token === state.token) {
      state.busy = false;
      state.error = errorText(error);
      drawOriginalsDialog();
    }
    return;
  }
  showToast(`${Number(linked) || 0} clips linked to originals — manifest and XML updated.`);
  if (token === state.token) closeOriginalsDialog();
  try {
    keepOriginalsStore(outputDir, await callCore("originals_review", { outputDir }));
  } catch (error) {
    showToast(errorText(error), true);
  }
  redrawList();
}

function initOriginalsDialog() {
  const dialog = originalsDialogElement();
  if (!dialog) return;
  // Escape closes through the dialog's own cancel; the state follows.
  dialog.addEventListener("close", () => {
    originalsDialog.token += 1;
    originalsDialog.busy = false;
  });
  const form = dialog.querySelector("form");
  if (form) form.addEventListener("submit", (event) => event.preventDefault());
}

initOriginalsDialog();
