// The review list's model: moment rows keyed "{file}::{moment}", families of a clip's moments,
// the filters (search text, folder, hide low), the folder groups and the captions' texts.
pageState.listRedraws = 0;
pageState.listRowRedraws = 0;
pageState.listDirtyRows = new Set();
pageState.listRowsFrame = 0;
pageState.listFrameQueued = false;
pageState.listFrame = 0;
pageState.seqOverrides = new Map();
pageState.waitingView = false;

const FAMILY_COLOURS = 5;

function momentKey(file, moment) {
  return `${file}::${moment ?? ""}`;
}
// Older page parts call the key by this name.
const rowKey = momentKey;

// The rows of every file, kept beside the rows map so that a change to one clip finds its rows
// without walking the list. The map's own set, delete and clear keep it current, and `version`
// counts rows that appeared or left. A map the index cannot follow in order (a key given to
// another row) has its index built again at the next look-up.
const rowIndexes = new WeakMap();

function buildRowIndex(rows, index) {
  index.byFile = new Map();
  for (const row of Map.prototype.values.call(rows)) addToRowIndex(index, row);
  index.exact = true;
}

function addToRowIndex(index, row) {
  const file = row ? row.file : undefined;
  let rows = index.byFile.get(file);
  if (!rows) index.byFile.set(file, (rows = new Set()));
  rows.add(row);
}

function removeFromRowIndex(index, row) {
  const file = row ? row.file : undefined;
  const rows = index.byFile.get(file);
  if (!rows) return;
  rows.delete(row);
  if (rows.size === 0) index.byFile.delete(file);
}

function rowIndexOf(rows) {
  let index = rowIndexes.get(rows);
  if (index) {
    if (!index.exact) buildRowIndex(rows, index);
    return index;
  }
  index = { byFile: null, exact: false, version: 0 };
  buildRowIndex(rows, index);
  rowIndexes.set(rows, index);
  Object.defineProperties(rows, {
    set: {
      configurable: true,
      value(key, row) {
        const had = Map.prototype.has.call(this, key);
        const before = had ? Map.prototype.get.call(this, key) : undefined;
        Map.prototype.set.call(this, key, row);
        if (had && before === row) return this;
        index.version += 1;
        if (had) index.exact = false;
        else if (index.exact) addToRowIndex(index, row);
        return this;
      },
    },
    delete: {
      configurable: true,
      value(key) {
        if (!Map.prototype.has.call(this, key)) return false;
        const row = Map.prototype.get.call(this, key);
        Map.prototype.delete.call(this, key);
        index.version += 1;
        if (index.exact) removeFromRowIndex(index, row);
        return true;
      },
    },
    clear: {
      configurable: true,
      value() {
        Map.prototype.clear.call(this);
        index.version += 1;
        index.byFile = new Map();
        index.exact = true;
      },
    },
  });
  return index;
}

// How many times rows appeared in or left this map since it was first indexed.
function rowsVersion(rows = pageState.rows) {
  return rowIndexOf(rows).version;
}

function rowsOfFile(file) {
  const index = rowIndexOf(pageState.rows);
  const found = index.byFile.get(file);
  if (!found) return [];
  const rows = [...found];
  // A row moved to another file by hand: the index is built again.
  if (rows.some((row) => row.file !== file)) {
    buildRowIndex(pageState.rows, index);
    return rowsOfFile(file);
  }
  return rows;
}

function finiteOr(value, fallback) {
  const number = Number(value);
  return value !== null && value !== undefined && value !== "" && Number.isFinite(number) ? number : fallback;
}

function newMomentRow(file, moment, info, seq) {
  const duration = finiteOr(info.duration, 0);
  const width = info.analysisWidth;
  const row = {
    key: momentKey(file, moment),
    file,
    clip: info.clip || baseName(file),
    moment,
    seq,
    relativeDir: info.relativeDir || "",
    duration,
    srcFps: finiteOr(info.fps ?? info.srcFps, 0),
    width: finiteOr(info.width, 0),
    height: finiteOr(info.height, 0),
    bytes: finiteOr(info.bytes, 0),
    analysisWidth: width === undefined || width === null ? null : (Number(width) === 1280 ? 1280 : 1920),
    inS: 0,
    outS: duration,
    keepSrc: 0,
    outDur: 0,
    score: 0,
    flag: "pending",
    confident: false,
    dest: "",
    status: "pending",
    stagesDone: 0,
    stagesTotal: defaultStageCount(),
    ramps: [],
    rampPaths: {},
    rampProxyPaths: {},
    rampSkipped: {},
    rampCreating: new Set(),
    stabilized: false,
    previewPath: "",
    sourcePreviewPath: "",
    previewPending: new Set(),
    startedAt: 0,
    error: "",
    originalInS: undefined,
    originalOutS: undefined,
    xmlImported: false,
    queueSkipped: false,
    statusBeforeQueueSkip: "",
    thumbPath: null,
    thumbFailed: false,
  };
  // Fields a caller sets beyond the clip facts (stage count, status) are taken as given.
  const facts = new Set(["clip", "relativeDir", "duration", "fps", "srcFps", "width", "height", "bytes", "analysisWidth", "seq"]);
  for (const [name, value] of Object.entries(info)) if (!facts.has(name) && value !== undefined) row[name] = value;
  return row;
}

// The playback fields that name a row follow it when its key changes.
function followRenamedKey(from, to) {
  if (pageState.selectedKey === from) setPageState({ selectedKey: to });
  if (pageState.loadedRowKey === from) pageState.loadedRowKey = to;
  if (pageState.playbackIntent && pageState.playbackIntent.rowKey === from) pageState.playbackIntent.rowKey = to;
}

// The row of a file and moment, created when missing. A pending placeholder row of the file
// (empty label) becomes its first moment in place, so selection and playback stay on it.
function ensureMomentRow(file, moment = "", info = {}) {
  const label = moment ?? "";
  if (isJobLoading()) {
    cancelJobLoad();
    setPageState({ jobLoading: null });
  }
  const key = momentKey(file, label);
  const existing = pageState.rows.get(key);
  if (existing) return existing;
  if (label) {
    const placeholderKey = momentKey(file, "");
    const placeholder = pageState.rows.get(placeholderKey);
    if (placeholder && placeholder.flag === "pending") {
      const rebuilt = new Map();
      for (const [k, row] of pageState.rows) rebuilt.set(k === placeholderKey ? key : k, row);
      pageState.rows = rebuilt;
      placeholder.moment = label;
      placeholder.key = key;
      if (!placeholder.relativeDir && info.relativeDir) placeholder.relativeDir = info.relativeDir;
      followRenamedKey(placeholderKey, key);
      return placeholder;
    }
  }
  let seq = finiteOr(info.seq, null);
  if (seq === null) {
    const sibling = rowsOfFile(file).find((row) => Number.isFinite(row.seq));
    if (sibling) seq = sibling.seq;
  }
  if (seq === null && pageState.seqOverrides.has(file)) {
    seq = pageState.seqOverrides.get(file);
    pageState.seqOverrides.delete(file);
  }
  if (seq === null) {
    pageState.rowSeq += 1;
    seq = pageState.rowSeq;
  }
  const row = newMomentRow(file, label, info, seq);
  pageState.rows.set(key, row);
  return row;
}
// Older page parts create rows by this name.
const ensureRow = ensureMomentRow;

// The incoming rows whose key is not among the present ones.
function newMomentsOnly(present, incoming) {
  const keys = new Set();
  for (const row of present instanceof Map ? present.values() : present || []) {
    if (row) keys.add(row.key || momentKey(row.file, row.moment));
  }
  return (incoming || []).filter((row) => row && !keys.has(row.key || momentKey(row.file, row.moment)));
}

// Saved numbers a reopened row takes back, 0 when absent.
const RESTORED_NUMBER_FIELDS = ["srcFps", "width", "height", "inS", "outS", "keepSrc", "outDur", "score"];
const RESTORED_BOOLEAN_FIELDS = ["confident", "stabilized", "xmlImported", "offline", "reversed"];
const RESTORED_TEXT_FIELDS = ["fingerprint", "fullFingerprintSha256", "sourceRelative"];
const RESTORED_RAMP_PACES = ["slow", "medium", "fast", "tempo"];

function finiteNumber(value, fallback) {
  return typeof value === "number" && Number.isFinite(value) ? value : fallback;
}

// The Auto choice of a saved row, only for a known preset.
function restoredAutoChoice(choice) {
  if (!choice || typeof choice !== "object") return undefined;
  const known = typeof AUTO_PRESETS !== "undefined" && AUTO_PRESETS.some((preset) => preset.key === choice.preset);
  if (!known) return undefined;
  return { preset: choice.preset, steppedUp: choice.steppedUp === true, allowed: choice.allowed };
}

// Family numbers for saved rows that lack some: in folder, clip and moment order, each source
// takes the next number and all rows of one source share it.
function renumberSavedRows(entries) {
  const text = (value) => (typeof value === "string" ? value : "");
  const ordered = entries.map((entry, index) => ({ entry, index })).sort((a, b) =>
    text(a.entry.relativeDir).localeCompare(text(b.entry.relativeDir)) ||
    text(a.entry.clip).localeCompare(text(b.entry.clip)) ||
    compareMomentLabels(a.entry.moment, b.entry.moment) || a.index - b.index);
  const numbers = new Map();
  let number = 0;
  let previous;
  ordered.forEach(({ entry }, at) => {
    if (at > 0 && entry.file !== previous) number += 1;
    previous = entry.file;
    numbers.set(entry, number);
  });
  return numbers;
}

// Fills a page row from a saved row.
function fillRestoredRow(row, entry) {
  for (const field of RESTORED_NUMBER_FIELDS) row[field] = finiteNumber(entry[field], 0);
  row.clip = typeof entry.clip === "string" && entry.clip ? entry.clip : row.clip;
  row.relativeDir = typeof entry.relativeDir === "string" ? entry.relativeDir : "";
  row.duration = finiteNumber(entry.srcDuration, 0);
  row.analysisWidth = Number(entry.analysisWidth) === 1280 ? 1280 : 1920;
  if (typeof entry.primary === "boolean") row.primary = entry.primary;
  if (typeof entry.momentMin === "number" && Number.isFinite(entry.momentMin)) row.momentMin = entry.momentMin;
  if (entry.drone === true) row.drone = true;
  if (entry.extra === true) row.extra = true;
  if (entry.userWindow === true) row.userWindow = true;
  const choice = restoredAutoChoice(entry.autoChoice);
  if (choice) row.autoChoice = choice;
  else delete row.autoChoice;
  for (const field of RESTORED_BOOLEAN_FIELDS) row[field] = entry[field] === true;
  row.flag = typeof entry.flag === "string" && entry.flag ? entry.flag : "ok";
  row.dest = typeof entry.dest === "string" ? entry.dest : "";
  row.ramps = Array.isArray(entry.ramps) ? entry.ramps : [];
  row.rampPaths = rewriteRampKeys(entry.rampPaths && typeof entry.rampPaths === "object" ? entry.rampPaths : {});
  const waitsForRender = row.xmlImported && !row.dest;
  row.status = row.offline ? "offline" : waitsForRender ? "ready" : "done";
  row.stagesTotal = 1;
  row.stagesDone = waitsForRender ? 0 : 1;
  for (const field of RESTORED_TEXT_FIELDS) row[field] = typeof entry[field] === "string" ? entry[field] : "";
  if (typeof entry.sizeBytes === "number" && Number.isFinite(entry.sizeBytes)) row.sizeBytes = entry.sizeBytes;
  row.durationSeconds = finiteNumber(entry.durationSeconds, finiteNumber(entry.srcDuration, 0));
  row.originalSource = typeof entry.originalSource === "string" && entry.originalSource ? entry.originalSource : row.file;
  row.originalInS = finiteNumber(entry.originalInS, finiteNumber(entry.inS, 0));
  row.originalOutS = finiteNumber(entry.originalOutS, finiteNumber(entry.outS, 0));
  if (ENGINE_GRADES.includes(entry.originalFlag)) row.originalFlag = entry.originalFlag;
  if (RESTORED_RAMP_PACES.includes(entry.rampPace)) row.rampPace = entry.rampPace;
  if (row.previewPending instanceof Set) row.previewPending.clear();
}

// The rows of a reopened session (or, merging, its moments the list does not hold yet), made
// through the one row operation; approvals and edited marks of the reply's files come back
// with them. Answers the rows made and the names of the clips that could not be relinked.
function restoreSessionRows(session, merge = false) {
  const saved = (Array.isArray(session && session.rows) ? session.rows : [])
    .filter((entry) => entry && typeof entry === "object");
  if (!merge) {
    pageState.rows = new Map();
    pageState.approvedKeys = new Set();
    pageState.edited = new Set();
  }
  const incoming = merge ? newMomentsOnly(pageState.rows, saved) : saved;
  const numbers = incoming.some((entry) => !Number.isFinite(entry.seq)) ? renumberSavedRows(incoming) : null;
  const restored = [];
  const notRelinked = [];
  for (const entry of incoming) {
    const file = typeof entry.file === "string" ? entry.file : "";
    if (!file) {
      notRelinked.push(typeof entry.clip === "string" && entry.clip ? entry.clip : "unknown clip");
      continue;
    }
    if (entry.offline === true) notRelinked.push((typeof entry.clip === "string" && entry.clip) || baseName(file) || "unknown clip");
    if (entry.flag === "pending") continue;
    const moment = typeof entry.moment === "string" ? entry.moment : "";
    if (merge && pageState.rows.has(momentKey(file, moment))) continue;
    const seq = numbers ? numbers.get(entry) : entry.seq;
    const row = ensureMomentRow(file, moment, { clip: entry.clip, relativeDir: entry.relativeDir, seq });
    row.seq = seq;
    fillRestoredRow(row, entry);
    restored.push(row);
  }
  const files = new Set(saved.map((entry) => entry.file).filter((file) => typeof file === "string"));
  const ofReplyFile = (key) => typeof key === "string" && key.includes("::") && files.has(key.slice(0, key.lastIndexOf("::")));
  for (const key of Array.isArray(session && session.approvedKeys) ? session.approvedKeys : []) {
    if (ofReplyFile(key)) pageState.approvedKeys.add(key);
  }
  for (const key of Array.isArray(session && session.editedKeys) ? session.editedKeys : []) {
    if (ofReplyFile(key)) pageState.edited.add(key);
  }
  // A session saved before the engine's grade was kept apart: an unedited moment's grade is it.
  for (const row of restored) {
    if (row.originalFlag === undefined && !pageState.edited.has(row.key) && ENGINE_GRADES.includes(row.flag)) {
      row.originalFlag = row.flag;
    }
  }
  scheduleReviewListRender();
  return { restored, notRelinked };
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

// Shorter label first, then character order: "", "A" … "Z", "AA".
function compareMomentLabels(a, b) {
  const x = String(a ?? "");
  const y = String(b ?? "");
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

function inFolder(relativeDir, filter) {
  if (filter === null || filter === undefined) return true;
  const dir = relativeDir || "";
  if (filter === "") return dir === "";
  return dir === filter || dir.startsWith(`${filter}/`) || dir.startsWith(`${filter}\\`);
}

function searchText() {
  return typedSearch().toLowerCase();
}

// The search box's text as typed, trimmed.
function typedSearch() {
  return els.searchInput ? els.searchInput.value.trim() : "";
}

function matchesSearch(clip, relativeDir, text) {
  return !text || String(clip || "").toLowerCase().includes(text) || String(relativeDir || "").toLowerCase().includes(text);
}

function isHiddenLow(row) {
  return pageSettings.hideLow === true && row.flag === "low" && !row.queueSkipped;
}

// Every file's rows share the smallest family number among them.
function unifyFamilyNumbers() {
  const least = new Map();
  for (const row of pageState.rows.values()) {
    const seq = Number.isFinite(row.seq) ? row.seq : Infinity;
    least.set(row.file, Math.min(least.has(row.file) ? least.get(row.file) : Infinity, seq));
  }
  for (const row of pageState.rows.values()) {
    const seq = least.get(row.file);
    if (Number.isFinite(seq)) row.seq = seq;
  }
}

function compareListOrder(a, b) {
  const sa = Number.isFinite(a.seq) ? a.seq : 0;
  const sb = Number.isFinite(b.seq) ? b.seq : 0;
  return sa - sb || compareMomentLabels(a.moment, b.moment);
}

// The rows the list shows, in list order; `withHiddenLow` keeps the rows hide low takes out.
function visibleMoments(withHiddenLow = false) {
  unifyFamilyNumbers();
  const text = searchText();
  const rows = [];
  for (const row of pageState.rows.values()) {
    if (!matchesSearch(row.clip, row.relativeDir, text)) continue;
    if (!inFolder(row.relativeDir, pageState.folderFilter)) continue;
    if (!withHiddenLow && isHiddenLow(row)) continue;
    rows.push(row);
  }
  return rows.sort(compareListOrder);
}

function folderParts(dir) {
  return String(dir).split(/[\\/]/).filter(Boolean);
}

// The folder groups of the rows: every folder holding rows, and the ancestors that cover at
// least two folders and not every row; sorted by folder.
function folderGroups(dirs) {
  const perFolder = new Map();
  for (const dir of dirs) {
    const key = dir || "";
    perFolder.set(key, (perFolder.get(key) || 0) + 1);
  }
  const candidates = new Set(perFolder.keys());
  for (const dir of perFolder.keys()) {
    const parts = folderParts(dir);
    const joiner = dir.includes("\\") ? "\\" : "/";
    for (let n = 1; n < parts.length; n += 1) candidates.add(parts.slice(0, n).join(joiner));
  }
  const total = dirs.length;
  const groups = [];
  for (const dir of candidates) {
    let count = 0;
    let covered = 0;
    for (const [folder, rows] of perFolder) {
      if (dir === "" ? folder === "" : inFolder(folder, dir)) {
        count += rows;
        covered += 1;
      }
    }
    const own = perFolder.has(dir);
    if (!own && (covered < 2 || count >= total)) continue;
    groups.push({ dir, count, parent: covered > 1 });
  }
  return groups.sort((a, b) => a.dir.localeCompare(b.dir));
}

function folderLabel(dir) {
  if (!dir) return "ungrouped";
  const parts = folderParts(dir);
  return parts.length > 0 ? parts[parts.length - 1] : dir;
}

// A folder filter that no longer names a folder group goes back to every folder.
function checkFolderFilter() {
  if (pageState.folderFilter === null) return;
  const groups = folderGroups([...pageState.rows.values()].map((row) => row.relativeDir || ""));
  if (!groups.some((group) => group.dir === pageState.folderFilter)) pageState.folderFilter = null;
}

// ---- captions ----

function pluralWord(n, one, many) {
  return n === 1 ? one : many;
}

// The caption text of the list as it stands.
function queueCaptionText(visible, all, hiddenLow) {
  if (pageState.rows.size === 0 && waitingProxyEntries().length === 0 && pageState.reanalysing.size === 0) {
    return "Drop footage to begin";
  }
  const lowText = hiddenLow > 0 ? ` · ${hiddenLow} low hidden` : "";
  // A search counts what it leaves of the list, never as if the list were that short.
  const typed = typedSearch();
  const matching = typed ? ` matching “${typed}”` : "";
  if (pageState.folderFilter !== null) {
    return `${visible} of ${all} moments · ${folderLabel(pageState.folderFilter)}${matching ? ` ·${matching}` : ""}${lowText}`;
  }
  if (typed) return `${visible} of ${all} moments${matching}${lowText}`;
  return `${visible} ${pluralWord(visible, "moment", "moments")} in the working list${lowText}`;
}

// Only files that can't be read wait: no proxy and no original can help them.
function waitingOnlyUnreadable(counts) {
  return counts.unreadable > 0 && counts.proxies + counts.originals === 0;
}

// The waiting view's caption: files that can't be read are counted as such, never as files
// waiting for proxies.
function waitingCaption(counts) {
  const waiting = `${counts.proxies} waiting for proxies · ${counts.originals} waiting for originals`;
  if (counts.unreadable === 0) return waiting;
  const unreadable = `${counts.unreadable} can't be read`;
  return waitingOnlyUnreadable(counts) ? unreadable : `${waiting} · ${unreadable}`;
}
