// Pure helpers of watch folders on the page: the batch request of one watch item and whether a
// folder lies in the watch folder.

// item: {path, ramp, pace, outputDir} as `watch-ready` lists it.
function watchItemRequest(item) {
  const overrides = {};
  if (item.ramp) {
    overrides.ramps = [item.ramp];
    overrides.rampAsIs = true;
    if (item.pace) overrides.rampPace = item.pace;
  }
  const options = {};
  if (item.outputDir) {
    overrides.outputDir = item.outputDir;
    options.autoOriginals = true;
    options.outputGuardChecked = true;
    options.reopenChecked = true;
  }
  return { paths: [item.path], overrides, options };
}

// True when `folder` is the watch folder or lies below it (backslashes read as "/").
function folderInWatchFolder(folder, watchDir) {
  const root = String(watchDir ?? "").replace(/\\/g, "/").replace(/\/+$/, "");
  const path = String(folder ?? "").replace(/\\/g, "/");
  if (!root) return false;
  return path === root || path.startsWith(`${root}/`);
}
