// The proxy check: the core looks near the job's originals (and in the folders the user named)
// for proxies made after the analysis; the page applies its report and analyses the new ones.
const PROXY_CHECK_LABEL = "Checking for proxies…";

// The summary of a check: the new proxies, else the folders that were searched.
function proxyCheckSummary(reply) {
  const paths = Array.isArray(reply && reply.paths) ? reply.paths.length : 0;
  if (paths > 0) return `Found ${paths} new ${paths === 1 ? "proxy" : "proxies"} — analysing ${paths === 1 ? "it" : "them"} for the originals.`;
  const folders = Number(reply && reply.folders) || 0;
  if (folders === 0) return "No proxies found: no originals folder is known for this job yet.";
  return `No new proxies in ${countNoun(folders, "folder")} searched.`;
}

// The new proxies worth a batch: not waiting in a queue, not in the running batch, and never a
// clip the job has already analysed (its results stay until the user asks for a re-analysis).
function proxiesToAnalyse(paths) {
  const list = Array.isArray(paths) ? paths.filter((path) => typeof path === "string" && path) : [];
  const busy = new Set();
  for (const queue of [pageState.pendingDrops, pageState.watchPending]) {
    for (const request of queue || []) for (const path of request.paths || []) busy.add(path);
  }
  for (const entry of pageState.batchFiles || []) busy.add(entry && typeof entry === "object" ? entry.file : entry);
  for (const row of pageState.rows.values()) busy.add(row.file);
  return [...new Set(list)].filter((path) => !busy.has(path));
}

// Runs one check for the loaded job; `announce` shows the running line and a summary even when
// nothing was found (the user asked), otherwise only news is shown.
async function runProxyCheck(options = {}) {
  const announce = options.announce !== false;
  const outputDir = pageState.outputDir || pageSettings.outputDir || "";
  if (pageState.checkingProxies || !outputDir) return;
  pageState.checkingProxies = true;
  // The running line says nothing once the check has answered.
  if (announce) showToast(PROXY_CHECK_LABEL, false, { stillDue: () => pageState.checkingProxies === true });
  redrawList();
  let reply;
  try {
    reply = await callCore("check_original_proxies", { outputDir });
  } catch (error) {
    // The check after a reopen runs unasked: its failure is not the user's to read.
    if (announce) showToast(errorText(error), true);
    return;
  } finally {
    pageState.checkingProxies = false;
    redrawList();
  }
  // Another job was loaded meanwhile: this report is not about the page's job.
  if (!sameFolder(pageState.outputDir, outputDir)) return;
  if (reply && reply.report) applyOriginalsState(reply.report);
  const fresh = proxiesToAnalyse(reply && reply.paths);
  if (announce || fresh.length > 0) showToast(proxyCheckSummary({ ...(reply || {}), paths: fresh }));
  if (fresh.length > 0) requestBatch(fresh, {}, { recordedOriginals: true, reopenChecked: true });
}
