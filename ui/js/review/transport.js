// The player's transport: play and pause, the clock, the loop of the moment's window, precise and
// coalesced seeking, the playhead, the playback rate that shows conformed timing, the Raw button,
// returning to the result, audio, frame steps and the playing reports to the core.
const LOOP_JUMP_GAP_MS = 300;
const PLAYING_REPORT_MS = 1500;
const RETURN_TO_RESULT_MS = 2000;
let lastPlayingReportAt = 0;
let playingReported = false;
let returnTimer = null;
let playheadFrame = 0;

// ---- time mapping (pure) ----

function sourceToVideoTime(seconds, intent) {
  const s = Number(seconds) || 0;
  if (intent.reversed) return Math.max(0, intent.offset + intent.span - s);
  return Math.max(0, s - intent.offset);
}

// The source second of a video time; null for a ramp preview.
function videoToSourceTime(t, intent, row, rate = { mediaRate: "conform", outputFps: 25 }) {
  if (intent.kind === "ramp") return null;
  if (intent.kind === "source") {
    return intent.reversed ? Math.max(0, intent.offset + intent.span - t) : Math.max(0, t + intent.offset);
  }
  const src = Number(row && row.srcFps) || 0;
  const conformed = rate.mediaRate !== "original" && ratesDiffer(src, rate.outputFps);
  return (Number(row && row.inS) || 0) + (conformed ? t * rate.outputFps / src : t);
}

function conformedRate(row, intent, loopOn, rate) {
  if (!intent || intent.kind !== "source" || !loopOn || rate.mediaRate === "original") return 1;
  const src = Number(row && row.srcFps) || 0;
  if (!ratesDiffer(src, rate.outputFps)) return 1;
  return Math.min(4, Math.max(0.25, rate.outputFps / src));
}

// The moment's window in video time.
function loopWindowOf(intent, row) {
  return { start: (Number(row.inS) || 0) - intent.offset, end: (Number(row.outS) || 0) - intent.offset };
}

// Where playback starts from a position: the window start when outside it.
function loopStartBeforePlay(position, win) {
  return position < win.start - 0.05 || position >= win.end - 0.05 ? win.start : null;
}

function loopJumpWhilePlaying(position, win) {
  return position >= win.end - 0.03 || position < win.start - 0.35 ? win.start : null;
}

function clockParts(intent, row, videoTime, videoDuration) {
  const offset = intent ? intent.offset : 0;
  const source = intent && intent.kind === "source";
  const current = !source ? videoTime : intent.reversed ? Math.max(0, offset + intent.span - videoTime) : videoTime + offset;
  const duration = Number(row && row.duration) || 0;
  const total = source && offset > 0 && duration > 0 ? duration : (Number(videoDuration) || 0) + (source ? offset : 0);
  return `${formatClock(current)} / ${formatClock(total)}`;
}

// The playhead's share of the in/out track for an intent.
function playheadRange(intent, row, length) {
  if (intent.kind === "source") {
    if (intent.span > 0) return { start: intent.offset / length, end: (intent.offset + intent.span) / length };
    return { start: 0, end: 1 };
  }
  const inS = Number(row.inS) || 0;
  return { start: inS / length, end: Math.max(inS + 0.05, Number(row.outS) || 0) / length };
}

function rateSettings() {
  return { mediaRate: pageSettings.mediaRate, outputFps: outputRate().fps };
}

// ---- current intent helpers ----

function currentRow() {
  const intent = pageState.playbackIntent;
  return intent ? pageState.rows.get(intent.rowKey) || null : null;
}

function attachedIntent() {
  const intent = pageState.playbackIntent;
  return intent && isCurrentIntent(intent, true) ? intent : null;
}

function loopApplies(intent, row) {
  return pageState.sourceLoop && intent && row && intent.kind === "source" && intent.path === row.file &&
    Number(row.outS) > Number(row.inS);
}

function updateClock() {
  const video = els.previewVideo;
  if (!els.previewClock || !video) return;
  const intent = attachedIntent();
  if (!intent) return;
  els.previewClock.textContent = clockParts(intent, currentRow(), video.currentTime || 0, video.duration);
}

function applyPlaybackRate() {
  const video = els.previewVideo;
  if (!video) return;
  const rate = conformedRate(currentRow(), pageState.playbackIntent, pageState.sourceLoop, rateSettings());
  if (Math.abs(video.playbackRate - rate) <= 0.001) return;
  if (video.paused || !SEEK_PAUSED) {
    video.playbackRate = rate;
    return;
  }
  // A new rate is a seek for WebKitGTK's player: set it paused, seek in place, play on.
  const at = video.currentTime;
  pauseForSeek(video);
  video.playbackRate = rate;
  video.currentTime = at;
}

function refreshPlayButton() {
  const video = els.previewVideo;
  if (els.playToggle) els.playToggle.textContent = video && !video.paused ? "Ⅱ" : "▶";
}

// ---- play, pause, loop ----

// WebKitGTK's media player stalls when it seeks while playing, or is told to play while a seek
// is still under way: the player seeks paused and plays on once the seek has landed.
// Only the app's own web view (WebKit without Chrome in its user agent) needs this; in other
// engines seeks and rate changes go straight to the element. A pause of anyone else (the user, a
// load) cancels the resumption.
const SEEK_PAUSED = /AppleWebKit/.test(navigator.userAgent) && !/Chrome\//.test(navigator.userAgent);
pageState.playAfterSeek = false;
pageState.pausingForSeek = false;

function pauseForSeek(video) {
  pageState.playAfterSeek = true;
  pageState.pausingForSeek = true;
  video.pause();
}

function onVideoPaused() {
  if (pageState.pausingForSeek) pageState.pausingForSeek = false;
  else pageState.playAfterSeek = false;
}

function seekWhilePlaying(video, seconds) {
  if (SEEK_PAUSED && !video.paused) pauseForSeek(video);
  video.currentTime = seconds;
}

function playWhenSeeked(video) {
  if (SEEK_PAUSED && video.seeking) {
    pageState.playAfterSeek = true;
    return;
  }
  pageState.playAfterSeek = false;
  // A play cut short by a pause or a new source rejects; the media events tell the rest.
  video.play().catch(() => { /* interrupted */ });
}

function playCurrent() {
  const video = els.previewVideo;
  const intent = attachedIntent();
  if (!video || !intent) return;
  const row = currentRow();
  if (loopApplies(intent, row)) {
    const start = loopStartBeforePlay(video.currentTime, loopWindowOf(intent, row));
    if (start !== null) video.currentTime = Math.max(0, start);
  }
  playWhenSeeked(video);
}

function togglePlay() {
  const video = els.previewVideo;
  if (!video || !attachedIntent()) return;
  if (video.paused && pageState.playAfterSeek) pageState.playAfterSeek = false;
  else if (video.paused) playCurrent();
  else video.pause();
}

function loopTick() {
  const video = els.previewVideo;
  const intent = attachedIntent();
  const row = currentRow();
  if (!video || video.paused || !loopApplies(intent, row)) return;
  if (pageState.playheadDrag || pageState.playerScrubbing || pageState.scrubbing || pageState.ioDrag) return;
  if (video.seeking || pageState.seekPending) return;
  const now = performance.now();
  if (now - pageState.lastLoopSeekAt < LOOP_JUMP_GAP_MS) return;
  const jump = loopJumpWhilePlaying(video.currentTime, loopWindowOf(intent, row));
  if (jump === null) return;
  pageState.lastLoopSeekAt = now;
  const end = Number.isFinite(video.duration) ? video.duration - 0.01 : jump;
  seekWhilePlaying(video, Math.max(0, Math.min(jump, end)));
}

function onPreviewEnded() {
  const video = els.previewVideo;
  const intent = attachedIntent();
  if (!video || !intent) return;
  if (pageState.playerScrubbing) {
    video.loop = false;
    video.pause();
    video.currentTime = Math.max(0, video.duration - 0.04);
    return;
  }
  const row = currentRow();
  video.currentTime = loopApplies(intent, row) ? Math.max(0, loopWindowOf(intent, row).start) : 0;
  playWhenSeeked(video);
}

// ---- seeking ----

function seekSource(seconds) {
  const video = els.previewVideo;
  const intent = pageState.playbackIntent;
  if (!video || !intent) return;
  if (pageState.scrubbing && !video.paused) video.pause();
  pageState.seekTarget = Math.max(0, Number(seconds) || 0);
  if (!intent.attached || pageState.loadedPreviewKind !== "source") return;
  if (pageState.seekPending || video.readyState < 1) return;
  const target = Math.min(Number.isFinite(video.duration) ? video.duration : Infinity, sourceToVideoTime(pageState.seekTarget, intent));
  if (Math.abs(video.currentTime - target) <= 0.004) {
    pageState.seekTarget = null;
    updateClock();
    return;
  }
  pageState.seekPending = true;
  pageState.seekToken = intent.token;
  seekWhilePlaying(video, target);
}

function onPreviewSeeked() {
  settleSeek();
  const video = els.previewVideo;
  if (!pageState.playAfterSeek || video.seeking) return;
  if (!attachedIntent() || pageState.scrubbing || pageState.playerScrubbing) pageState.playAfterSeek = false;
  else playWhenSeeked(video);
}

function settleSeek() {
  updateClock();
  drawPlayhead();
  if (pageState.playheadPending) {
    const pending = pageState.playheadPending;
    pageState.playheadPending = null;
    if (pending.token === pageState.previewToken) seekWhilePlaying(els.previewVideo, pending.target);
  }
  if (!pageState.seekPending) return;
  pageState.seekPending = false;
  const intent = pageState.playbackIntent;
  if (!intent || pageState.seekToken !== intent.token) {
    pageState.seekTarget = null;
    return;
  }
  if (pageState.seekTarget === null) return;
  const wanted = sourceToVideoTime(pageState.seekTarget, intent);
  if (Math.abs(els.previewVideo.currentTime - wanted) > 0.015) seekSource(pageState.seekTarget);
  else pageState.seekTarget = null;
}

// The newest scrub target, sought at most once per animation frame.
function queueScrub(seconds) {
  const intent = pageState.playbackIntent;
  if (!intent) return;
  pageState.queuedScrub = { seconds, token: intent.token, rowKey: intent.rowKey };
  if (pageState.seekFrame) return;
  pageState.seekFrame = requestAnimationFrame(() => {
    pageState.seekFrame = 0;
    const scrub = pageState.queuedScrub;
    pageState.queuedScrub = null;
    const now = pageState.playbackIntent;
    if (!scrub || !now || now.token !== scrub.token || now.rowKey !== scrub.rowKey) return;
    seekSource(scrub.seconds);
  });
}

function playheadSourceTime(row) {
  const video = els.previewVideo;
  const intent = attachedIntent();
  if (!video || !intent || !row || intent.rowKey !== row.key) return null;
  return videoToSourceTime(video.currentTime || 0, intent, row, rateSettings());
}

function requireForward(action) {
  const intent = pageState.playbackIntent;
  if (!intent || !intent.reversed) return true;
  showToast(`${action} — toggle ⟲ Reverse off first.`, true);
  return false;
}

// ---- playhead ----

function trackLengthOf(row) {
  return Number(row && row.duration) > 0 ? Number(row.duration) : pageState.trackLength || 1;
}

function drawPlayhead() {
  const playhead = els.playhead;
  const video = els.previewVideo;
  if (!playhead || !video) return;
  const intent = attachedIntent();
  const row = currentRow();
  if (!intent || !row || !(video.duration > 0)) {
    playhead.classList.add("hidden");
    return;
  }
  const range = playheadRange(intent, row, trackLengthOf(row));
  let fraction = Math.min(1, Math.max(0, video.currentTime / video.duration));
  if (intent.reversed) fraction = 1 - fraction;
  playhead.style.left = percentText(range.start + fraction * (range.end - range.start));
  playhead.classList.remove("hidden");
}

function playheadLoop() {
  playheadFrame = 0;
  const video = els.previewVideo;
  if (!video || video.paused || video.ended) return;
  if (!pageState.playheadDrag) drawPlayhead();
  // Time updates come only every quarter second or so; the frame check keeps the loop tight.
  loopTick();
  playheadFrame = requestAnimationFrame(playheadLoop);
}

function seekVideoTo(time) {
  const video = els.previewVideo;
  if (video.seeking) {
    pageState.playheadPending = { target: time, token: pageState.previewToken, rowKey: pageState.selectedKey };
    return;
  }
  if (!video.paused) seekWhilePlaying(video, time);
  else if (typeof video.fastSeek === "function") video.fastSeek(time);
  else video.currentTime = time;
}

function onPlayheadDown(event) {
  const intent = attachedIntent();
  const video = els.previewVideo;
  if (!intent || !video) return;
  if (!requireForward("Timeline scrubbing needs forward playback")) return;
  event.preventDefault();
  pageState.playheadDrag = { pointerId: event.pointerId, wasPlaying: !video.paused, token: intent.token, rowKey: intent.rowKey };
  video.pause();
  if (els.playhead.setPointerCapture) els.playhead.setPointerCapture(event.pointerId);
}

function onPlayheadMove(event) {
  const drag = pageState.playheadDrag;
  const video = els.previewVideo;
  const intent = attachedIntent();
  if (!drag || drag.pointerId !== event.pointerId || !intent || intent.token !== drag.token) return;
  const row = currentRow();
  const box = els.ioTrack.getBoundingClientRect();
  const range = playheadRange(intent, row, trackLengthOf(row));
  const at = Math.min(range.end, Math.max(range.start, (event.clientX - box.left) / box.width));
  let fraction = range.end > range.start ? (at - range.start) / (range.end - range.start) : 0;
  if (intent.reversed) fraction = 1 - fraction;
  els.playhead.style.left = percentText(at);
  if (!(video.duration > 0)) {
    pageState.playheadPendingFraction = { fraction, token: intent.token, rowKey: intent.rowKey };
    return;
  }
  seekVideoTo(fraction * video.duration);
}

function onPlayheadUp(event) {
  const drag = pageState.playheadDrag;
  if (!drag || drag.pointerId !== event.pointerId) return;
  pageState.playheadDrag = null;
  const intent = attachedIntent();
  if (drag.wasPlaying && intent && intent.token === drag.token) playCurrent();
  drawPlayhead();
}

// ---- click-to-scrub on the in/out track ----

// The source second a click on the track names, and whether it falls inside the moment's loop
// (0.02 s of tolerance; a reversed preview keeps the second 0.01 s inside its window).
function trackClickTarget(fraction, row, length, reversed) {
  const inS = Number(row.inS) || 0;
  const outS = Number(row.outS) || 0;
  let seconds = Math.min(1, Math.max(0, fraction)) * length;
  if (reversed) seconds = Math.min(outS - 0.01, Math.max(inS + 0.01, seconds));
  const inside = reversed || (seconds >= inS - 0.02 && seconds <= outS + 0.02);
  return { seconds, inside };
}

function scrubTrackAt(fraction, pointerId = null) {
  const row = pageState.rows.get(pageState.selectedKey);
  if (!row || row.offline) return;
  const intent = pageState.playbackIntent;
  const reversed = Boolean(intent && intent.reversed);
  const { seconds, inside } = trackClickTarget(fraction, row, trackLengthOf(row), reversed);
  const inS = Number(row.inS) || 0;
  const outS = Number(row.outS) || 0;
  if (inside && !reversed && row.dest && row.previewPath) {
    const span = outS - inS;
    loadPreview(row.dest, row, "result", row.previewPath, {
      autoplay: false, seekToFraction: span > 0 ? Math.min(1, Math.max(0, (seconds - inS) / span)) : 0,
    });
  } else if (inside) {
    loadPreview(row.file, row, "source", row.sourcePreviewPath, { autoplay: false, seekTo: seconds });
  } else {
    pageState.sourceLoop = false;
    pageState.returnToResult = false;
    cancelReturnToResult();
    loadPreview(row.file, row, "source", "", { autoplay: false, seekTo: seconds, fullSource: true });
  }
  applyPlaybackRate();
  if (pointerId !== null) {
    pageState.playheadDrag = { pointerId, wasPlaying: false, token: pageState.previewToken, rowKey: row.key };
  }
}

function onTrackPointerDown(event) {
  if (event.target.closest(".io-handle, .playhead")) return;
  const box = els.ioTrack.getBoundingClientRect();
  if (!(box.width > 0)) return;
  scrubTrackAt((event.clientX - box.left) / box.width, event.pointerId);
}

// ---- Raw button, return to result, audio, frame step ----

function loadResultOf(row, options = {}) {
  if (!row || !row.dest || !row.previewPath) return false;
  loadPreview(row.dest, row, "result", row.previewPath, options);
  return true;
}

function toggleRaw() {
  const row = pageState.rows.get(pageState.selectedKey);
  const intent = attachedIntent();
  if (!row) return;
  if (intent && intent.kind === "source" && intent.path === row.file) {
    if (!loadResultOf(row)) showToast("XML-only batch — there is no rendered result to switch to.");
    return;
  }
  cancelReturnToResult();
  pageState.sourceLoop = false;
  applyPlaybackRate();
  loadPreview(row.file, row, "source", "", { fullSource: true, autoplay: true, seekTo: 0 });
}

function cancelReturnToResult() {
  if (returnTimer) clearTimeout(returnTimer);
  returnTimer = null;
}

function armReturnToResult() {
  cancelReturnToResult();
  const intent = pageState.playbackIntent;
  if (!intent || intent.kind !== "source") return;
  returnTimer = setTimeout(() => {
    returnTimer = null;
    if (pageState.playbackIntent !== intent || !isCurrentIntent(intent, true)) return;
    if (pageState.playheadDrag || pageState.ioDrag || pageState.playerScrubbing || pageState.scrubbing) {
      armReturnToResult();
      return;
    }
    loadResultOf(pageState.rows.get(intent.rowKey), { autoplay: true });
  }, RETURN_TO_RESULT_MS);
}

function refreshAudioButton() {
  const button = els.audioToggle;
  if (!button) return;
  button.textContent = pageState.audioOn ? "🔊 Audio" : "🔇 Audio";
  button.title = pageState.audioOn ? "Audio on — source previews play sound" : "Audio off — click to hear source audio";
  button.classList.toggle("on", pageState.audioOn);
}

function toggleAudio() {
  pageState.audioOn = !pageState.audioOn;
  refreshAudioButton();
  const intent = pageState.playbackIntent;
  if (els.previewVideo && intent) els.previewVideo.muted = mutedFor(intent.kind);
}

function stepFrame(direction) {
  const video = els.previewVideo;
  if (!video || !attachedIntent()) return;
  video.pause();
  video.currentTime = Math.max(0, video.currentTime + direction / outputRate().fps);
}

// ---- playing reports ----

function reportPlaying(playing) {
  if (playing) {
    const now = Date.now();
    if (playingReported && now - lastPlayingReportAt < PLAYING_REPORT_MS) return;
    lastPlayingReportAt = now;
    playingReported = true;
  } else {
    if (!playingReported) return;
    playingReported = false;
    lastPlayingReportAt = 0;
  }
  callCore("set_preview_playing", { playing }).catch(() => { /* a hint to the core only */ });
}

function onPreviewTimeUpdate() {
  const video = els.previewVideo;
  updateClock();
  if (!pageState.playheadDrag) drawPlayhead();
  loopTick();
  if (video && !video.paused && !video.ended) reportPlaying(true);
}

// ---- native scrubbing on the video ----

function onVideoPointerDown() {
  pageState.playerPointerDown = true;
}

function onVideoSeeking() {
  if (!pageState.playerPointerDown || pageState.playerScrubbing) return;
  pageState.playerScrubbing = true;
  els.previewVideo.loop = false;
  els.previewVideo.pause();
}

function onPointerReleased() {
  if (!pageState.playerPointerDown) return;
  pageState.playerPointerDown = false;
  if (!pageState.playerScrubbing) return;
  pageState.playerScrubbing = false;
  const video = els.previewVideo;
  if (video.duration > 0 && video.currentTime >= video.duration - 0.001) video.currentTime = Math.max(0, video.duration - 0.04);
  video.loop = true;
  video.pause();
  updateClock();
}

function initTransport() {
  const video = els.previewVideo;
  if (video) {
    video.addEventListener("timeupdate", onPreviewTimeUpdate);
    video.addEventListener("durationchange", updateClock);
    video.addEventListener("loadedmetadata", () => { drawPlayhead(); applyPlaybackRate(); });
    video.addEventListener("seeked", onPreviewSeeked);
    video.addEventListener("seeking", onVideoSeeking);
    video.addEventListener("ended", () => { onPreviewEnded(); reportPlaying(false); });
    video.addEventListener("playing", () => {
      reportPlaying(true);
      refreshPlayButton();
      if (!playheadFrame) playheadFrame = requestAnimationFrame(playheadLoop);
    });
    video.addEventListener("play", refreshPlayButton);
    video.addEventListener("pause", () => { onVideoPaused(); reportPlaying(false); refreshPlayButton(); });
    video.addEventListener("emptied", () => { reportPlaying(false); drawPlayhead(); });
    video.addEventListener("error", () => reportPlaying(false));
    video.addEventListener("click", togglePlay);
    video.addEventListener("pointerdown", onVideoPointerDown);
  }
  window.addEventListener("pointerup", onPointerReleased);
  if (els.playToggle) els.playToggle.addEventListener("click", togglePlay);
  if (els.rawToggle) els.rawToggle.addEventListener("click", toggleRaw);
  if (els.audioToggle) els.audioToggle.addEventListener("click", toggleAudio);
  refreshAudioButton();
  if (els.playhead) {
    els.playhead.addEventListener("pointerdown", onPlayheadDown);
    els.playhead.addEventListener("pointermove", onPlayheadMove);
    els.playhead.addEventListener("pointerup", onPlayheadUp);
    els.playhead.addEventListener("pointercancel", onPlayheadUp);
  }
  if (els.ioTrack) {
    els.ioTrack.addEventListener("pointerdown", onTrackPointerDown);
    els.ioTrack.addEventListener("pointermove", onPlayheadMove);
    els.ioTrack.addEventListener("pointerup", onPlayheadUp);
  }
  const panel = document.querySelector(".preview-panel");
  if (panel) {
    panel.addEventListener("pointerleave", armReturnToResult);
    panel.addEventListener("pointerenter", cancelReturnToResult);
  }
}

initTransport();
