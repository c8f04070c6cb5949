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
}

function drawList() {
  pageState.listFrameQueued = false;
  pageState.listRedraws += 1;
  const list = els.queueList;
  if (!list) return;
  const rows = [...pageState.rows.values()].sort((a, b) => a.seq - b.seq);
  const items = rows.map((row) => {
    const item = document.createElement("div");
    item.className = "queue-row";
    item.setAttribute("role", "listitem");
    item.dataset.key = row.key;
    item.dataset.status = row.status;
    const name = document.createElement("span");
    name.className = "queue-row-name";
    name.textContent = row.moment ? `${row.clip} · ${row.moment}` : row.clip;
    const status = document.createElement("span");
    status.className = "queue-row-status";
    status.textContent = row.error ? `${row.status} · ${row.error}` : row.status;
    const flag = document.createElement("span");
    flag.className = `queue-row-flag chip ${flagLevel(row.flag)}`;
    flag.textContent = row.flag;
    item.append(name, status, flag);
    return item;
  });
  list.replaceChildren(...items);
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
