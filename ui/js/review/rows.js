// The review rows: one per clip and moment, keyed "{file}::{moment}", and a plain list of them
// that is redrawn at most once per animation frame. The full review list and its player replace
// the drawing later; the row fields stay.
pageState.listRedraws = 0;
pageState.listFrameQueued = false;
pageState.analysisModes = new Map();

function rowKey(file, moment) {
  return `${file}::${moment ?? ""}`;
}

function rowsOfFile(file) {
  const rows = [];
  for (const row of pageState.rows.values()) if (row.file === file) rows.push(row);
  return rows;
}

// The row of a file and moment, created as a pending row when missing.
function ensureRow(file, moment = "", fields = {}) {
  const key = rowKey(file, moment);
  let row = pageState.rows.get(key);
  if (!row) {
    pageState.rowSeq += 1;
    row = {
      key,
      seq: pageState.rowSeq,
      file,
      clip: baseName(file),
      moment: moment ?? "",
      relativeDir: "",
      status: "pending",
      flag: "pending",
      error: "",
      stagesDone: 0,
      stagesTotal: 1,
      startedAt: 0,
      ramps: [],
      rampPaths: {},
      rampProxyPaths: {},
      rampSkipped: {},
      rampCreating: new Set(),
      previewPending: new Set(),
      previewPath: "",
      sourcePreviewPath: "",
      stabilized: false,
      dest: "",
      queueSkipped: false,
      ...fields,
    };
    pageState.rows.set(key, row);
  }
  return row;
}

// A row made ready for a new run of its clip: pending, its flag kept as `flagBeforeRun`.
function resetRowToPending(row) {
  if (row.flag && row.flag !== "pending") row.flagBeforeRun = row.flag;
  row.status = "pending";
  row.flag = "pending";
  row.error = "";
  row.stagesDone = 0;
  row.queueSkipped = false;
  row.runProduced = false;
}

// The list's elements by row key, and the key order they were built in.
const listElements = new Map();
let listOrder = [];

function rowLine(row) {
  return [row.moment ? `${row.clip} · ${row.moment}` : row.clip,
    row.error ? `${row.status} · ${row.error}` : row.status, row.flag];
}

function buildRowElement(key) {
  const item = document.createElement("div");
  item.className = "queue-row";
  item.setAttribute("role", "listitem");
  item.dataset.key = key;
  const name = document.createElement("span");
  name.className = "queue-row-name";
  const status = document.createElement("span");
  status.className = "queue-row-status";
  const flag = document.createElement("span");
  item.append(name, status, flag);
  return { item, name, status, flag, line: [] };
}

// Rebuilds the list when rows came or went, else rewrites only the rows whose texts changed.
function drawList() {
  pageState.listFrameQueued = false;
  pageState.listRedraws += 1;
  const list = els.queueList;
  if (!list) return;
  // The store's own keys name the elements: a row object need not carry its key.
  const rows = [...pageState.rows.entries()].sort((a, b) => a[1].seq - b[1].seq);
  const order = rows.map(([key]) => key);
  if (order.length !== listOrder.length || order.some((key, i) => key !== listOrder[i])) {
    listOrder = order;
    const keep = new Map();
    for (const [key, row] of rows) keep.set(key, listElements.get(key) || buildRowElement(key));
    listElements.clear();
    for (const [key, entry] of keep) listElements.set(key, entry);
    list.replaceChildren(...rows.map(([key]) => listElements.get(key).item));
  }
  for (const [key, row] of rows) {
    const entry = listElements.get(key);
    const line = rowLine(row);
    if (line[0] !== entry.line[0]) entry.name.textContent = line[0];
    if (line[1] !== entry.line[1]) entry.status.textContent = line[1];
    if (line[2] !== entry.line[2]) {
      entry.flag.textContent = line[2];
      entry.flag.className = `queue-row-flag chip ${flagLevel(line[2])}`;
    }
    if (row.status !== entry.item.dataset.status) entry.item.dataset.status = row.status;
    entry.line = line;
  }
}

// Asks for one redraw at the next animation frame, however often it is called before.
function scheduleListRedraw() {
  if (pageState.listFrameQueued) return;
  pageState.listFrameQueued = true;
  requestAnimationFrame(drawList);
}

// Player hook: a result preview the user waits for starts playing. The player is not part of
// this list yet, so nothing plays.
function playWaitingResult(_row) {}

fillSlot("redrawList", scheduleListRedraw);
