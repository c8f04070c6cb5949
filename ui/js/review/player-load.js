// What the player plays for the selected moment and how it gets it: a prepared preview, a proxy
// asked from the core, or the camera file itself after authorisation. Every load raises the
// token; an answer attaches only while its intent is still the current one.
const DIRECT_PLAYBACK_NAME = /\.(mp4|m4v|mov)$/i;
const DIRECT_MAX_WIDTH = 1920;
const PREVIEW_WINDOW_PAD = 5;
const PREVIEW_KIND_LABELS = { source: "Raw source", ramp: "Baked ramp", result: "Result" };

// What the player's screen shows over the video: the empty note, the loader with its label, a
// preview's error (null for none) and the reversed mark; drawn by drawPlayerScreen.
pageState.playerScreen = { empty: true, loader: false, loaderLabel: null, error: null, reversed: false };

function fileExtension(path) {
  const name = baseName(path);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1) : "";
}

// The whole-second window of the source asked for a source preview; null for the whole source.
function sourcePreviewWindow(row) {
  const inS = Number(row.inS);
  const outS = Number(row.outS);
  if (!Number.isFinite(inS) || !Number.isFinite(outS) || !(outS > inS)) return null;
  const duration = Number(row.duration) > 0 ? Number(row.duration) : 0;
  const start = Math.max(0, Math.floor(inS - PREVIEW_WINDOW_PAD));
  let end = Math.ceil(outS + PREVIEW_WINDOW_PAD);
  if (duration) end = Math.min(end, Math.ceil(duration));
  const span = Math.max(1, end - start);
  if (duration && start === 0 && end >= Math.floor(duration)) return null;
  return { start, span };
}

// The decision of a load, apart from the page: direct or proxy, window, window key, loader text
// and the fallback note.
function previewPlan(path, row, kind, prepared, options, quality, blocked) {
  const original = quality === "original";
  const wide = Number(row.width) > DIRECT_MAX_WIDTH;
  const reversed = kind === "source" && row.reversed === true && !options.fullSource;
  const directName = DIRECT_PLAYBACK_NAME.test(path);
  const direct = kind === "source" && original && directName && !wide && !blocked.has(path) && !reversed;
  const usePrepared = Boolean(prepared) && quality === "proxy" && !reversed;
  let window = null;
  if (kind === "source" && reversed) {
    const inS = Number(row.inS);
    const outS = Number(row.outS);
    window = Number.isFinite(inS) && Number.isFinite(outS) && outS > inS
      ? { start: Math.max(0, inS), span: Math.max(0.2, outS - inS) }
      : { start: 0, span: Math.max(1, Math.ceil(Number(row.duration) || 1)) };
  } else if (kind === "source" && !direct && !options.fullSource) {
    window = sourcePreviewWindow(row);
  }
  if (usePrepared) window = null;
  const where = direct ? "direct" : window ? `${window.start}|${window.span}` : "full";
  const windowKey = `${kind}:${where}${reversed ? ":rev" : ""}`;
  const ext = fileExtension(path).toUpperCase();
  const movie = /^(mp4|mov|m4v)$/i.test(ext);
  let loader;
  if (direct) loader = "Opening the original…";
  else if (original && wide) loader = "Above HD — preparing a proxy (once per clip)…";
  else if (original && movie) loader = "This camera format can't play directly — preparing a proxy (once per clip)…";
  else if (original) loader = `${ext} can't play directly — preparing a proxy (once per clip)…`;
  else loader = `Preparing ${quality} ${kind} preview…`;
  const fallbackNote = kind === "source" && original && !direct
    ? (movie ? "This camera format can't play directly in the player, so these clips use a proxy (built once, then cached)."
      : `${ext} files can't be opened by the player, so those clips use a proxy (built once, then cached).`)
    : null;
  return {
    direct, reversed, window, windowKey, usePrepared, loader, fallbackNote,
    showLoader: !usePrepared && !direct,
    proxyQuality: original ? "proxy" : quality,
  };
}

function setPlayerScreen(changes) {
  Object.assign(pageState.playerScreen, changes);
  drawPlayerScreen();
}

function drawPlayerScreen() {
  const screen = pageState.playerScreen;
  els.previewEmpty?.classList.toggle("hidden", !screen.empty);
  els.proxyLoader?.classList.toggle("hidden", !screen.loader);
  if (typeof screen.loaderLabel === "string") setText(els.proxyLoaderLabel, screen.loaderLabel);
  els.previewError?.classList.toggle("hidden", screen.error === null);
  if (screen.error !== null) {
    setText(els.previewErrorMessage, screen.error);
    if (els.previewError) els.previewError.title = "Preview unavailable";
  }
  els.previewReversed?.classList.toggle("hidden", !screen.reversed);
}

function showProxyLoader(label = null) {
  setPlayerScreen(typeof label === "string" ? { loader: true, loaderLabel: label } : { loader: true });
}

function showPreviewError(message) {
  setPlayerScreen({ error: String(message), loader: false });
}

function clearLoadedFields() {
  pageState.loadedRowKey = "";
  pageState.loadedPreviewPath = "";
  pageState.loadedPreviewKind = "";
  pageState.loadedPreviewQuality = "";
  pageState.loadedProxy = "";
  pageState.loadedWindowKey = "";
  pageState.loadedDirect = false;
  pageState.previewOffset = 0;
  pageState.previewSpan = 0;
}

function resetSeekState() {
  pageState.seekTarget = null;
  pageState.seekPending = false;
  pageState.seekToken = 0;
  if (pageState.seekFrame) cancelAnimationFrame(pageState.seekFrame);
  pageState.seekFrame = 0;
  pageState.queuedScrub = null;
}

function setPreviewKind(kind) {
  pageState.previewKind = kind;
  if (kind !== "source") resetSeekState();
  if (els.rawToggle) {
    els.rawToggle.classList.toggle("active", kind === "source");
    els.rawToggle.setAttribute("aria-pressed", kind === "source" ? "true" : "false");
  }
  if (els.previewMode) els.previewMode.textContent = PREVIEW_KIND_LABELS[kind] || PREVIEW_KIND_LABELS.result;
  drawInOutAvailability();
}

function unloadVideo() {
  const video = els.previewVideo;
  if (!video) return;
  pageState.playAfterSeek = false;
  video.pause();
  video.loop = false;
  video.autoplay = false;
  if (video.hasAttribute("src")) {
    video.removeAttribute("src");
    video.load();
  }
  // The reload drops the pause event the pause queued: the button is told here.
  refreshPlayButton();
}

function isCurrentIntent(intent, attachedToo = false) {
  if (!intent || intent !== pageState.playbackIntent || intent.token !== pageState.previewToken) return false;
  if (intent.rowKey !== pageState.selectedKey) return false;
  if (!attachedToo) return true;
  if (!intent.attached || pageState.loadedRowKey !== intent.rowKey) return false;
  const video = els.previewVideo;
  return !intent.mediaSrc || (video && video.getAttribute("src") === intent.mediaSrc);
}

function newIntent(row, path, kind, fields = {}) {
  pageState.previewToken += 1;
  return {
    token: pageState.previewToken, rowKey: row ? row.key : "", path, kind, offset: 0, span: 0, reversed: false,
    winKey: "", attached: false, mediaSrc: "", autoplay: false, ready: false, seekTo: null, seekFraction: null,
    ...fields,
  };
}

function resetPlaybackIntent(row, kind = "result") {
  const intent = newIntent(row, "", kind);
  resetSeekState();
  pageState.previewPath = "";
  pageState.playbackIntent = intent;
  unloadVideo();
  clearLoadedFields();
  drawPlayhead();
  if (els.previewClock) els.previewClock.textContent = "0:00 / 0:00";
  setPlayerScreen({ reversed: false });
  if (row) {
    setPreviewKind(kind);
    drawPlayerOverlays();
  }
  return intent;
}

function noteFallbackOnce(text) {
  if (!text || pageState.fallbackNoted) return;
  pageState.fallbackNoted = true;
  showToast(text);
}

function mutedFor(kind) {
  return !(kind === "source" && pageState.audioOn);
}

function loadPreview(path, row, kind, prepared = "", options = {}) {
  if (!path || !row) return;
  drawInOutAvailability();
  const quality = pageSettings.previewQuality || "proxy";
  const plan = previewPlan(path, row, kind, prepared, options, quality, pageState.directBlocked);
  const autoplay = options.autoplay ?? kind !== "source";
  const seekTo = kind === "source" ? Number(options.seekTo ?? 0) || 0 : null;
  const seekFraction = Number.isFinite(options.seekToFraction) ? options.seekToFraction : null;
  const video = els.previewVideo;
  const fields = {
    offset: plan.window ? plan.window.start : 0,
    span: plan.window ? plan.window.span : 0,
    reversed: plan.reversed, winKey: plan.windowKey, autoplay, seekTo, seekFraction,
  };
  if (pageState.loadedRowKey === row.key && pageState.loadedPreviewPath === path && pageState.loadedPreviewKind === kind &&
    pageState.loadedPreviewQuality === quality && pageState.loadedWindowKey === plan.windowKey &&
    video && video.getAttribute("src")) {
    const before = pageState.playbackIntent;
    const intent = newIntent(row, path, kind, {
      ...fields, offset: pageState.previewOffset, span: pageState.previewSpan, attached: true, ready: true,
      mediaSrc: video.getAttribute("src"),
    });
    if (before && before.attached) intent.mediaSrc = before.mediaSrc || intent.mediaSrc;
    pageState.playbackIntent = intent;
    pageState.previewPath = path;
    setPreviewKind(kind);
    video.muted = mutedFor(kind);
    video.loop = true;
    if (kind === "source") {
      queueScrub(seekTo);
    } else {
      const target = seekFraction !== null && video.duration > 0 ? seekFraction * video.duration : 0;
      if (Math.abs(video.currentTime - target) > 0.015) seekWhilePlaying(video, target);
    }
    applyPlaybackRate();
    if (autoplay && !pageState.scrubbing) playWhenSeeked(video);
    else {
      pageState.playAfterSeek = false;
      video.pause();
    }
    return;
  }
  resetSeekState();
  const intent = newIntent(row, path, kind, fields);
  pageState.previewPath = path;
  setPreviewKind(kind);
  pageState.playbackIntent = intent;
  scheduleReviewListRender();
  unloadVideo();
  if (kind === "source" && quality === "original" && !plan.direct) noteFallbackOnce(plan.fallbackNote);
  setPlayerScreen({ loaderLabel: plan.loader, loader: plan.showLoader, empty: false, error: null, reversed: plan.reversed });
  if (video) video.pause();
  let answer;
  if (plan.direct) answer = callCore("authorize_playback", { sourcePath: path }).then(() => path);
  else if (plan.usePrepared) answer = Promise.resolve(prepared);
  else {
    answer = callCore("get_proxy", {
      sourcePath: path, kind, quality: plan.proxyQuality,
      window: plan.window ? [plan.window.start, plan.window.span] : null, reversed: plan.reversed,
    });
  }
  answer.then((file) => {
    if (!isCurrentIntent(intent)) return;
    attachPreview(intent, row, String(file), quality, plan);
  }, (error) => {
    if (!isCurrentIntent(intent)) return;
    clearLoadedFields();
    intent.attached = false;
    const message = errorText(error);
    showPreviewError(message);
    showToast(message, true);
  });
}

function attachPreview(intent, row, file, quality, plan) {
  pageState.loadedRowKey = row.key;
  pageState.loadedPreviewPath = intent.path;
  pageState.loadedPreviewKind = intent.kind;
  pageState.loadedPreviewQuality = quality;
  pageState.loadedProxy = file;
  pageState.loadedWindowKey = plan.windowKey;
  pageState.loadedDirect = plan.direct;
  pageState.previewOffset = plan.direct ? 0 : intent.offset;
  pageState.previewSpan = plan.direct ? 0 : intent.span;
  const video = els.previewVideo;
  intent.mediaSrc = mediaUrl(file);
  intent.attached = true;
  if (!video) return;
  video.loop = true;
  video.muted = mutedFor(intent.kind);
  video.autoplay = false;
  video.setAttribute("src", intent.mediaSrc);
  video.load();
  applyPlaybackRate();
}

// The first metadata or can-play event of the attached intent: the start position, then play.
function onPreviewMediaReady() {
  const intent = pageState.playbackIntent;
  const video = els.previewVideo;
  if (!isCurrentIntent(intent, true) || intent.ready || !video) return;
  intent.ready = true;
  const duration = Number.isFinite(video.duration) ? video.duration : 0;
  if (intent.seekFraction !== null) seekWhilePlaying(video, intent.seekFraction * duration);
  else if (intent.kind === "source") {
    const target = sourceToVideoTime(intent.seekTo || 0, intent);
    seekWhilePlaying(video, Math.min(duration || target, Math.max(0, target)));
  }
  updateClock();
  if (intent.kind === "source") seekSource(pageState.seekTarget ?? intent.seekTo ?? 0);
  applyPlaybackRate();
  setPlayerScreen({ loader: false, error: null });
  if (intent.autoplay && !pageState.scrubbing) playCurrent();
}

function onPreviewMediaError() {
  const intent = pageState.playbackIntent;
  if (!isCurrentIntent(intent, true)) return;
  if (pageState.loadedDirect) {
    const row = pageState.rows.get(intent.rowKey);
    pageState.directBlocked.add(intent.path);
    clearLoadedFields();
    noteFallbackOnce(previewPlan(intent.path, row || {}, "source", "", {}, "original", pageState.directBlocked).fallbackNote);
    if (row) loadPreview(intent.path, row, intent.kind, "", { autoplay: true, seekTo: Number(row.inS) || 0 });
    return;
  }
  intent.ready = false;
  showPreviewError("This preview could not be opened. Click the clip to retry.");
}

// The prepared path of a row for a kind, as the batch events stored it.
function preparedPathFor(row, kind, path) {
  if (kind === "result") return row.previewPath || "";
  if (kind === "source") return row.sourcePreviewPath || "";
  const key = Object.keys(row.rampPaths || {}).find((k) => row.rampPaths[k] === path);
  return key && row.rampProxyPaths ? row.rampProxyPaths[key] || "" : "";
}

function onPreviewQualityChange() {
  const row = pageState.rows.get(pageState.selectedKey);
  const intent = pageState.playbackIntent;
  if (!row || !intent || !intent.path) return;
  loadPreview(intent.path, row, intent.kind, preparedPathFor(row, intent.kind, intent.path), {
    autoplay: !pageState.scrubbing, seekTo: intent.seekTo ?? Number(row.inS) ?? 0,
  });
}

// A prepared result arrived: the selected row waiting with an empty result intent plays it.
function playWaitingResult(row) {
  const intent = pageState.playbackIntent;
  if (!row || row.key !== pageState.selectedKey || !intent || intent.kind !== "result" || intent.path) return;
  if (row.dest) loadPreview(row.dest, row, "result", row.previewPath);
}

// ---- core events of the waiting intent ----

function waitingIntentFor(sourcePath) {
  const intent = pageState.playbackIntent;
  return intent && isCurrentIntent(intent) && !intent.attached && intent.path === sourcePath ? intent : null;
}

// ---- background prefetch ----

function endPrefetchLine() {
  const status = pageState.previewWarmStatus;
  if (!status) return;
  const subtitle = els.dropSubtitle;
  if (subtitle && /^Preparing (previews|full clips)…/.test(subtitle.textContent)) subtitle.textContent = status.restoreSubtitle;
  pageState.previewWarmStatus = null;
}

function prefetchable(row, waiting) {
  return row && row.file && !row.offline && row.flag !== "pending" && !waiting.has(row.file) &&
    row.status !== "needs proxies" && row.status !== "waiting for proxies";
}

function requestPreviewPrefetch(rows = []) {
  if (!hasBridge || pageState.phase !== "idle" || (pageSettings.previewQuality || "proxy") !== "proxy") return;
  const waiting = new Set(waitingProxyEntries().map((entry) => entry.file || entry.path));
  const targets = [];
  const full = [];
  const seenTargets = new Set();
  const seenFiles = new Set();
  for (const row of [...rows, ...visibleMoments(false)]) {
    if (!prefetchable(row, waiting)) continue;
    const window = sourcePreviewWindow(row);
    const start = window ? window.start : 0;
    const span = window ? window.span : 0;
    const key = `${row.file}\n${start}\n${span}`;
    if (!seenTargets.has(key)) {
      seenTargets.add(key);
      targets.push({ sourcePath: row.file, start, span });
    }
    if (!seenFiles.has(row.file)) {
      seenFiles.add(row.file);
      full.push({ sourcePath: row.file, duration: Number(row.duration) > 0 ? Number(row.duration) : 0 });
    }
  }
  if (targets.length === 0) return;
  pageState.previewWarmRequest += 1;
  const requestId = pageState.previewWarmRequest;
  const subtitle = els.dropSubtitle;
  const earlier = pageState.previewWarmStatus;
  const restoreSubtitle = earlier ? earlier.restoreSubtitle : subtitle ? subtitle.textContent : "";
  pageState.previewWarmStatus = { requestId, restoreSubtitle, total: targets.length };
  if (subtitle) subtitle.textContent = `Preparing previews… 0 of ${targets.length}`;
  callCore("prefetch_proxies", { targets, requestId, fullTargets: full }).catch(() => {
    if (pageState.previewWarmStatus && pageState.previewWarmStatus.requestId === requestId) endPrefetchLine();
  });
}

function handlePrefetchProgress(payload) {
  const data = payload || {};
  const status = pageState.previewWarmStatus;
  if (!status || data.requestId !== status.requestId) return;
  if (data.done) {
    endPrefetchLine();
    return;
  }
  const what = data.phase === "full" ? "Preparing full clips…" : "Preparing previews…";
  if (els.dropSubtitle) els.dropSubtitle.textContent = `${what} ${Number(data.completed) || 0} of ${Number(data.total) || 0}`;
}

// The proxy loader, or a preview's error, for the playback request that still waits for it.
function showProxyLoaderFor(intent) {
  if (waitingIntentFor(intent && intent.path)) showProxyLoader();
}

function showPreviewErrorFor(message, intent) {
  if (waitingIntentFor(intent && intent.path)) showPreviewError(message);
}

function initPlayerLoading() {
  const video = els.previewVideo;
  if (video) {
    video.addEventListener("loadedmetadata", onPreviewMediaReady);
    video.addEventListener("canplay", onPreviewMediaReady);
    video.addEventListener("error", onPreviewMediaError);
  }
  const quality = document.getElementById("quality-segments");
  if (quality) {
    applySegment("quality-segments", pageSettings.previewQuality || "proxy");
    bindSegment("quality-segments", "previewQuality", () => onPreviewQualityChange());
  }
}

initPlayerLoading();
