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
    pageState.pendingUserJobs = [];
  }
  if (clearWatchDir && pageSettings.watchDir) {
    pageSettings.watchDir = "";
    saveSettings();
    const input = document.getElementById("watch-dir-input");
    if (input) input.value = "";
  }
  return stopWatching();
}

fillSlot("buildWatchBatchRequest", watchItemRequest);
fillSlot("stopWatchingForJobChange", stopWatchingForJobChange);
