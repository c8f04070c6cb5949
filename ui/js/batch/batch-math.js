// Pure helpers of the batch page: counted nouns, footage folders, the cost model and
// the remaining-time estimate, the pace word of a file name and guard-dialog folder names.
// Nothing here touches the page; the path functions come from shell/paths.js.

// "{n} {noun}s", the noun without its "s" for a count of 1.
function countNoun(count, noun) {
  return `${count} ${noun}${count === 1 ? "" : "s"}`;
}

// A last path component with an extension of 2 to 8 letters or digits names a file.
function hasFileExtension(path) {
  return /\.[A-Za-z0-9]{2,8}$/.test(baseName(path));
}

// The folder a dropped path stands for: a file's parent, or the path itself.
function footageFolderOf(path) {
  return hasFileExtension(path) ? parentPath(path) : normalizePath(path);
}

// Cost units of one file: megabytes (at least 0.1) weighted by the work asked of it.
function fileCost(bytes, stabilizeActive, rampKinds) {
  const megabytes = Math.max(0.1, (Number(bytes) || 0) / 1000000);
  return megabytes * (1 + (stabilizeActive ? 0.7 : 0) + 0.4 * (Number(rampKinds) || 0));
}

// The estimate's average after one completed file (seconds per cost unit); unchanged without a
// positive elapsed time.
function nextEstimateAverage(average, elapsedSeconds, cost) {
  const elapsed = Number(elapsedSeconds);
  if (!Number.isFinite(elapsed) || elapsed <= 0) return average;
  const sample = elapsed / Math.max(0.1, Number(cost) || 0);
  return average === null || average === undefined ? sample : 0.72 * average + 0.28 * sample;
}

// Seconds left: from the average and the remaining units when there is an average, less the
// seconds the batch has run since those units were counted (`sinceCount`: the clips under way
// have been working meanwhile), else from the time per finished file; 0 before anything is done.
function remainingSeconds({ average, units, engines, elapsed, done, total, sinceCount = 0 }) {
  if (average !== null && average !== undefined) {
    return Math.max(0, (units * average) / Math.max(1, engines || 1) - Math.max(0, Number(sinceCount) || 0));
  }
  if (done > 0) return Math.max(0, (elapsed / done) * (total - done));
  return 0;
}

// The pace named by a file name's last underscore part (a trailing three-digit part skipped).
function paceOfFileName(path) {
  const stem = baseName(path).replace(/\.[^.]*$/, "");
  const parts = stem.split("_");
  if (parts.length > 1 && /^\d{3}$/.test(parts[parts.length - 1])) parts.pop();
  const last = parts.length > 1 ? parts[parts.length - 1] : "";
  return ["slow", "medium", "fast"].includes(last) ? last : "";
}

// The progress count line under the bar.
function progressCountText({ trimsReady, idle, trimsFirst, rampsRequested, done, total, previewsQueued }) {
  let text;
  if (trimsReady) text = `Trims ready — editable now · ramps ${done} of ${total}`;
  else if (!idle && trimsFirst && rampsRequested) text = `Trims ${done} of ${total} · ramps follow in background`;
  else text = `${done} of ${countNoun(total, "clip")}`;
  if (previewsQueued > 0) text += ` · preparing previews (${previewsQueued} queued)`;
  return text;
}
