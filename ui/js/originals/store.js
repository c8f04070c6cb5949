// Camera RAW originals and their proxies on the page: the files that wait for proxies, each job's
// originals store as the core keeps it (maps keyed by path), the notices of the originals pass
// and the question about folders that look like proxies.
pageState.originalsStores = new Map();
pageState.checkingProxies = false;

const PROXY_QUESTION = "These look like proxies — where are the originals?";
const UNREADABLE_FORMATS = new Set(["Empty file", "Unreadable video"]);

function storeMembers(map) {
  return map && typeof map === "object" && !Array.isArray(map) ? Object.values(map).filter((v) => v && typeof v === "object") : [];
}

// A store as the core sends it, with every member present; anything else gives null.
function normalizedOriginalsStore(store) {
  if (!store || typeof store !== "object" || Array.isArray(store)) return null;
  const object = (value) => (value && typeof value === "object" && !Array.isArray(value) ? value : {});
  const texts = (value) => (Array.isArray(value) ? value.filter((item) => typeof item === "string") : []);
  return {
    version: Number.isInteger(store.version) ? store.version : 2,
    originals: object(store.originals),
    links: object(store.links),
    reviews: object(store.reviews),
    proxySets: object(store.proxySets),
    searchNotes: texts(store.searchNotes),
    manualFolders: texts(store.manualFolders),
  };
}

function sameFolder(a, b) {
  return normalizePath(a) === normalizePath(b);
}

function isCurrentJob(outputDir) {
  return Boolean(pageState.outputDir) && sameFolder(pageState.outputDir, outputDir);
}

// Keeps a job's store; the loaded job's store is also the page's current one.
function keepOriginalsStore(outputDir, store) {
  const kept = normalizedOriginalsStore(store);
  if (!kept || !outputDir) return null;
  pageState.originalsStores.set(normalizePath(outputDir), kept);
  if (isCurrentJob(outputDir)) pageState.originalsStore = kept;
  return kept;
}

function originalsStoreOf(outputDir) {
  if (isCurrentJob(outputDir)) return normalizedOriginalsStore(pageState.originalsStore);
  return pageState.originalsStores.get(normalizePath(outputDir)) || null;
}

// ---- files waiting for proxies ----

function rememberProxyNeed(entry) {
  if (!entry || typeof entry !== "object" || typeof entry.file !== "string" || !entry.file) return;
  if (!(pageState.proxyNeeds instanceof Map)) pageState.proxyNeeds = new Map();
  pageState.proxyNeeds.set(entry.file, {
    file: entry.file,
    folder: typeof entry.folder === "string" ? entry.folder : parentPath(entry.file),
    format: typeof entry.format === "string" ? entry.format : "",
  });
}

function waitingProxyEntries() {
  const needs = pageState.proxyNeeds;
  if (!needs) return [];
  return [...(needs instanceof Map ? needs.values() : Object.values(needs))].filter((entry) => entry && typeof entry === "object");
}

// The notice of one format: how many distinct files in how many folders.
function proxyNeedsToastText(format, group) {
  const entries = Array.isArray(group) ? group : [];
  const files = new Set(entries.map((entry) => String(entry.file ?? "")));
  const folders = new Set(entries.map((entry) => String(entry.folder ?? parentPath(entry.file))));
  const n = files.size;
  const where = `in ${countNoun(folders.size, "folder")}`;
  if (format === "Empty file") {
    return `${n} empty ${n === 1 ? "file" : "files"} ${where} ${n === 1 ? "was" : "were"} skipped: there is nothing to analyse.`;
  }
  if (format === "Unreadable video") {
    return `${n} unreadable ${n === 1 ? "video" : "videos"} ${where} ${n === 1 ? "was" : "were"} skipped: ${n === 1 ? "it is" : "they are"} damaged or cut short.`;
  }
  const label = format || "camera RAW";
  return `${n} ${label} ${n === 1 ? "file" : "files"} ${where} ${n === 1 ? "needs" : "need"} proxies: drop full-length proxies to analyse ${n === 1 ? "it" : "them"}.`;
}

// ---- originals waiting for a decision ----

// Reviews without a linked original, or with an ambiguous one.
function waitingOriginalReviews(store = pageState.originalsStore) {
  const kept = normalizedOriginalsStore(store);
  if (!kept) return [];
  return storeMembers(kept.reviews).filter((review) => {
    const link = kept.links[review.analysedPath];
    return !link || !link.originalPath || review.confidence === "ambiguous";
  });
}

function hasOriginalsReviews(store = pageState.originalsStore) {
  const kept = normalizedOriginalsStore(store);
  return Boolean(kept) && storeMembers(kept.reviews).length > 0;
}

function waitingCounts() {
  const entries = waitingProxyEntries();
  const unreadable = entries.filter((entry) => UNREADABLE_FORMATS.has(entry.format)).length;
  return { proxies: entries.length - unreadable, unreadable, originals: waitingOriginalReviews().length };
}

// ---- the core's reports ----

// The originals pass of a batch (also the report of a proxy check).
function applyOriginalsState(payload) {
  if (!payload || typeof payload !== "object") return;
  const outputDir = typeof payload.outputDir === "string" ? payload.outputDir : "";
  if (!outputDir) return;
  if (!pageState.outputDir || pageState.rows.size === 0) setPageState({ outputDir });
  const store = keepOriginalsStore(outputDir, payload.store);
  if (isCurrentJob(outputDir)) writeLoadedJob(outputDir);
  if (!(pageState.proxyNeeds instanceof Map)) pageState.proxyNeeds = new Map();
  if (store) for (const file of Object.keys(store.originals)) pageState.proxyNeeds.delete(file);
  for (const entry of Array.isArray(payload.needs) ? payload.needs : []) rememberProxyNeed(entry);
  // A notice about files that have their proxies now goes before the news of them shows.
  refreshToasts();
  // Notices wait to be read: a later toast (a search note) follows once they are dismissed.
  for (const notice of Array.isArray(payload.notices) ? payload.notices : []) {
    if (typeof notice !== "string" || !notice) continue;
    showToast(notice, false, { label: "Review", onClick: () => openOriginalsDialog({ outputDir }), proxyNotice: true });
  }
  if (store) for (const note of store.searchNotes) showToast(note);
  redrawList();
}

// The store alone, as `originals_review` answers it after a batch: kept, then every folder of
// proxies without an answer is asked about.
function applyOriginalsReview(outputDir, review) {
  const store = keepOriginalsStore(outputDir, review);
  if (!store) return;
  redrawList();
  askAboutProxyFolders(outputDir, store);
}

function handleOriginalsState(payload, outputDir) {
  if (!payload || typeof payload !== "object") return;
  if (typeof payload.outputDir === "string" && payload.store && typeof payload.store === "object") {
    applyOriginalsState(payload);
  } else if (typeof outputDir === "string" && outputDir) {
    applyOriginalsReview(outputDir, payload);
  }
}

// ---- the question about folders of proxies ----

function unansweredProxyFolders(store) {
  return storeMembers(store && store.proxySets)
    .filter((set) => typeof set.folder === "string" && set.folder && !set.answer && !isInsideWatchFolder(set.folder))
    .map((set) => set.folder);
}

function answerProxySet(outputDir, folder, decision, originalsFolders = []) {
  return callCore("answer_proxy_set", { outputDir, folder, decision, originalsFolders });
}

// Marks the answer in the page's copy of the store as the core now holds it.
function noteProxySetAnswer(outputDir, folder, decision) {
  const store = originalsStoreOf(outputDir);
  if (!store) return;
  const set = store.proxySets[folder];
  if (set) set.answer = decision;
  if (decision === "originals") {
    for (const [key, review] of Object.entries(store.reviews)) {
      if (sameFolder(parentPath(review.analysedPath || key), folder)) delete store.reviews[key];
    }
  }
  keepOriginalsStore(outputDir, store);
}

// One prompt per folder; the folder counts as asked before the prompt shows, so it is asked once.
// A prompt whose answer comes back after the page left the job is not shown.
async function askAboutProxyFolders(outputDir, store) {
  const epoch = toastEpoch();
  for (const folder of unansweredProxyFolders(store)) {
    if (toastEpoch() !== epoch) return;
    try {
      await answerProxySet(outputDir, folder, "asked", []);
    } catch (error) {
      showToast(errorText(error), true);
      continue;
    }
    noteProxySetAnswer(outputDir, folder, "asked");
    showToast(`${PROXY_QUESTION} ${middleEllipsis(folder, 60)}`, false, {
      proxyPrompt: true,
      epoch,
      label: "Link originals…",
      onClick: () => openOriginalsDialog({ outputDir, folder }),
      secondary: {
        label: "They're the originals",
        onClick: () => {
          answerProxySet(outputDir, folder, "originals", [])
            .then(() => {
              noteProxySetAnswer(outputDir, folder, "originals");
              redrawList();
            })
            .catch((error) => showToast(errorText(error), true));
        },
      },
    });
  }
}

// The "How" button of a needs-proxies notice opens the help centre at its camera RAW section.
function dispatchHelpEvent(name) {
  window.dispatchEvent(new Event(String(name)));
}
