// Watch folders on the page: watch items become batch requests, and watching stops when the page
// loads or clears a job.

// True while watching and `folder` is the watch folder or lies inside it.
function isInsideWatchFolder(folder) {
  return pageState.watchActive === true && folderInWatchFolder(folder, pageSettings.watchDir);
}

function showWatchToggle() {
  const button = document.getElementById("watch-toggle");
  if (button) button.textContent = pageState.watchActive ? "Stop watching" : "Start watching";
}

async function stopWatching() {
  if (!pageState.watchActive) return;
  pageState.watchActive = false;
  showWatchToggle();
  try {
    await callCore("stop_watch");
  } catch (error) {
    showToast(errorText(error), true);
  }
}

// A job is loaded or cleared: the queues are emptied (unless only the output folder changed)
// and watching stops; clearing without a new job forgets the watch folder too.
function stopWatchingForJobChange({ clearQueues = true, clearWatchDir = false } = {}) {
  if (clearQueues) {
    pageState.pendingDrops = [];
    pageState.watchPending = [];
    setPageState({ pendingUserJobs: [] });
  }
  if (clearWatchDir && pageSettings.watchDir) {
    pageSettings.watchDir = "";
    saveSettings();
    const input = document.getElementById("watch-dir-input");
    if (input) input.value = "";
  }
  return stopWatching();
}

// A proxy found near the loaded job's originals runs only when the job has not analysed it yet:
// results stay until the user asks for a re-analysis.
function watchBatchRequest(item) {
  if (item && item.outputDir && isCurrentJob(item.outputDir) && proxiesToAnalyse([item.path]).length === 0) return undefined;
  return watchItemRequest(item);
}
