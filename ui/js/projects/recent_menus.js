// The recent projects menus and the header popover group: the registry's jobs listed under
// "Open Recent" in the File menu and in the Recent popover, each entry reopening its job; and the
// File, Recent and Output popovers opening and closing as one group.
const RECENT_EMPTY_TEXT = "No recent projects yet.";
const RECENT_MISSING_TEXT = "drive not connected / file moved";
const RECENT_MISSING_TOAST = "Drive not connected / file moved.";
const RECENT_NOT_A_PROJECT = "That recent entry is not a saved Velloran project.";
const POPOVER_MAX_HEIGHT = 360;
const HEADER_MENU_IDS = [
  ["file-menu-button", "file-menu-popover"],
  ["recent-jobs-button", "recent-jobs-popover"],
  ["output-menu-button", "output-menu-popover"],
];

// The last list the core answered is `pageState.recentJobs`, in the registry's order (the
// project dialog's recent locations read it too); `asked` numbers the requests so an older
// answer that arrives late never replaces a newer one.
const recentMenus = { asked: 0, wired: false };

function nonBlankText(value) {
  return typeof value === "string" && value.trim() !== "" ? value : "";
}

// Whole minutes since `updatedAt`, never negative, as "just now", "{m}m ago", "{h}h ago",
// "{d}d ago" or, from 30 days on, the date in the user's locale. An unreadable time gives "".
function recentAgeText(updatedAt, now = Date.now()) {
  const at = Date.parse(String(updatedAt ?? ""));
  if (!Number.isFinite(at)) return "";
  const minutes = Math.max(0, Math.floor((now - at) / 60000));
  if (minutes < 1) return "just now";
  if (minutes < 60) return `${minutes}m ago`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}h ago`;
  const days = Math.floor(hours / 24);
  if (days < 30) return `${days}d ago`;
  return new Date(at).toLocaleDateString();
}

function manifestPathParts(path) {
  return normalizePath(String(path ?? "")).split("/").filter((part) => part !== "");
}

// The last three parts of a manifest path behind "…/"; a short path as it came. `others`, the
// other listed manifests: while one of them ends in the same parts, one more part is shown, and
// the whole path when nothing shorter tells them apart.
function shortManifestPath(path, others = []) {
  const text = String(path ?? "");
  const parts = manifestPathParts(text);
  const whole = parts.join("/");
  const rivals = others.map(manifestPathParts).filter((other) => other.join("/") !== whole);
  const tail = (list, n) => list.slice(-n).join("/");
  let n = 3;
  while (n < parts.length && rivals.some((other) => other.length >= n && tail(other, n) === tail(parts, n))) n += 1;
  return parts.length > n ? `…/${tail(parts, n)}` : text;
}

function recentEntryName(job) {
  const manifest = String(job.manifestPath ?? "");
  return nonBlankText(job.projectName) || nonBlankText(job.jobLabel) ||
    projectNameOfManifest(manifest) || baseName(manifest);
}

// The second line: the missing reason, or "{age} · {n} moments · {path}"; `others`, the
// manifests of the whole list, which the path must be told apart from.
function recentEntryDetail(job, now = Date.now(), others = []) {
  if (job.missing === true) return nonBlankText(job.missingReason) || RECENT_MISSING_TEXT;
  const count = Number.isFinite(job.momentCount) ? job.momentCount : 0;
  const parts = [recentAgeText(job.updatedAt, now), `${count} moments`, shortManifestPath(job.manifestPath, others)];
  return parts.filter((part) => part !== "").join(" · ");
}

// One entry: registry text goes in as text only.
function recentEntryItem(job, now, others) {
  const item = document.createElement("button");
  item.type = "button";
  item.className = "recent-entry";
  item.setAttribute("role", "menuitem");
  item.title = String(job.manifestPath ?? "");
  const name = document.createElement("span");
  name.className = "recent-entry-name";
  name.textContent = recentEntryName(job);
  const detail = document.createElement("span");
  detail.className = "recent-entry-detail";
  detail.textContent = recentEntryDetail(job, now, others);
  if (job.missing === true) {
    item.classList.add("missing");
    item.setAttribute("aria-disabled", "true");
  }
  item.append(name, detail);
  item.addEventListener("click", () => openRecentEntry(job));
  return item;
}

function drawRecentList(list, jobs, now) {
  if (!list) return;
  if (jobs.length === 0) {
    const empty = document.createElement("div");
    empty.className = "recent-empty";
    empty.textContent = RECENT_EMPTY_TEXT;
    list.replaceChildren(empty);
    return;
  }
  const manifests = jobs.map((job) => job.manifestPath);
  list.replaceChildren(...jobs.map((job) => recentEntryItem(job, now, manifests)));
}

function drawRecentLists() {
  const now = Date.now();
  drawRecentList(document.getElementById("file-recent-list"), pageState.recentJobs, now);
  drawRecentList(document.getElementById("compact-recent-list"), pageState.recentJobs, now);
}

// Asks the core for the registry and redraws both lists; without the desktop core the lists
// stay empty. A failure empties them and is noted in the console only.
async function refreshRecentJobs() {
  if (!hasBridge) return;
  const ask = ++recentMenus.asked;
  let jobs = [];
  try {
    const reply = await callCore("recent_manifests", {});
    jobs = reply && Array.isArray(reply.jobs) ? reply.jobs.filter((job) => job && typeof job === "object") : [];
  } catch (error) {
    console.error("Recent jobs unavailable", error);
  }
  if (ask !== recentMenus.asked) return;
  pageState.recentJobs = jobs;
  drawRecentLists();
  placeOpenPopovers();
}

function refreshRecentJobsQuietly() {
  refreshRecentJobs().catch((error) => console.error("Recent jobs unavailable", error));
}

async function openRecentEntry(job) {
  closeHeaderPopovers();
  if (job.missing === true) {
    showToast(nonBlankText(job.missingReason) || RECENT_MISSING_TOAST, true);
    return;
  }
  if (refuseOpenWhileBusy()) return;
  pageSettings.ramps = [];
  saveSettings();
  const name = nonBlankText(job.projectName) || nonBlankText(job.jobLabel) || baseName(job.outputFolder);
  await openJobAt(String(job.manifestPath ?? ""), RECENT_NOT_A_PROJECT, undefined, name);
}

// The header popover group.
function headerMenus() {
  return HEADER_MENU_IDS
    .map(([button, popover]) => ({ button: document.getElementById(button), popover: document.getElementById(popover) }))
    .filter((menu) => menu.button && menu.popover);
}

// The header popover that is open (its element's id), "" for none.
pageState.headerMenuShown = "";

function headerMenuOpen(menu) {
  return pageState.headerMenuShown === menu.popover.id;
}

function drawHeaderMenus() {
  for (const menu of headerMenus()) {
    const open = headerMenuOpen(menu);
    menu.popover.classList.toggle("hidden", !open);
    menu.button.setAttribute("aria-expanded", open ? "true" : "false");
  }
}

function closeHeaderMenu(menu) {
  if (headerMenuOpen(menu)) pageState.headerMenuShown = "";
  drawHeaderMenus();
}

function closeHeaderPopovers() {
  pageState.headerMenuShown = "";
  drawHeaderMenus();
}

// The Recent and Output popovers live in scrolling panes that would clip them, so they float
// above the page, under their button (or above it when there is more room there).
function placeFloatingPopover(menu) {
  const popover = menu.popover;
  if (!popover.classList.contains("floating-popover") || !headerMenuOpen(menu)) return;
  const gap = 6;
  const margin = 8;
  const rect = menu.button.getBoundingClientRect();
  const left = Math.min(rect.left, window.innerWidth - popover.offsetWidth - margin);
  const below = window.innerHeight - rect.bottom - gap - margin;
  const above = rect.top - gap - margin;
  popover.style.left = `${Math.max(margin, left)}px`;
  if (Math.min(popover.scrollHeight, POPOVER_MAX_HEIGHT) <= below || below >= above) {
    popover.style.top = `${rect.bottom + gap}px`;
    popover.style.bottom = "auto";
    popover.style.maxHeight = `${Math.max(0, Math.min(POPOVER_MAX_HEIGHT, below))}px`;
  } else {
    popover.style.top = "auto";
    popover.style.bottom = `${window.innerHeight - rect.top + gap}px`;
    popover.style.maxHeight = `${Math.min(POPOVER_MAX_HEIGHT, above)}px`;
  }
}

function placeOpenPopovers() {
  for (const menu of headerMenus()) placeFloatingPopover(menu);
}

// Opens one popover, closes the others, scrolls it and its lists to the top and refreshes the
// recent list; the promise settles once the lists are redrawn.
function openHeaderMenu(menu) {
  pageState.headerMenuShown = menu.popover.id;
  drawHeaderMenus();
  placeFloatingPopover(menu);
  menu.popover.scrollTop = 0;
  for (const list of menu.popover.querySelectorAll(".file-recent-list, .compact-recent-list")) list.scrollTop = 0;
  return refreshRecentJobs().catch((error) => console.error("Recent jobs unavailable", error));
}

function toggleHeaderMenu(menu) {
  if (headerMenuOpen(menu)) closeHeaderMenu(menu);
  else openHeaderMenu(menu);
}

async function openHeaderMenuByKey(menu) {
  await openHeaderMenu(menu);
  if (!headerMenuOpen(menu)) return;
  const first = menu.popover.querySelector('[role="menuitem"]:not(.hidden)');
  if (first) first.focus();
}

function wireHeaderMenu(menu) {
  menu.button.addEventListener("click", () => toggleHeaderMenu(menu));
  menu.button.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && headerMenuOpen(menu)) {
      event.preventDefault();
      event.stopPropagation();
      closeHeaderMenu(menu);
      return;
    }
    if (event.key !== "ArrowDown") return;
    event.preventDefault();
    openHeaderMenuByKey(menu);
  });
  menu.popover.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    event.stopPropagation();
    closeHeaderMenu(menu);
    menu.button.focus();
  });
}

function wireMenuAction(popoverId, selector, action) {
  const popover = document.getElementById(popoverId);
  for (const item of popover ? popover.querySelectorAll(selector) : []) item.addEventListener("click", action);
}

function initHeaderMenus() {
  if (recentMenus.wired) return;
  recentMenus.wired = true;
  drawRecentLists();
  for (const id of ["recent-jobs-popover", "output-menu-popover"]) {
    const popover = document.getElementById(id);
    if (!popover) continue;
    popover.classList.add("floating-popover");
    document.body.append(popover);
  }
  for (const menu of headerMenus()) wireHeaderMenu(menu);
  window.addEventListener("resize", placeOpenPopovers);
  document.addEventListener("scroll", placeOpenPopovers, true);
  // A click outside a popover and its button closes that popover.
  document.addEventListener("click", (event) => {
    for (const menu of headerMenus()) {
      if (!headerMenuOpen(menu)) continue;
      if (menu.popover.contains(event.target) || menu.button.contains(event.target)) continue;
      closeHeaderMenu(menu);
    }
  }, true);
  wireMenuAction("file-menu-popover", '[data-action="project-settings"]', () => {
    closeHeaderPopovers();
    openProjectDialog();
  });
  wireMenuAction("file-menu-popover", '[data-action="new-project"]', () => {
    closeHeaderPopovers();
    startNewProject();
  });
  wireMenuAction("file-menu-popover", '[data-action="open-project"]', () => openProjectFolder());
  wireMenuAction("recent-jobs-popover", '[data-action="open-project"]', () => openProjectFolder());
  wireMenuAction("output-menu-popover", "#output-menu-change", () => openProjectDialog({ focus: "output" }));
  const output = document.getElementById("output-menu-popover");
  if (output) {
    output.addEventListener("click", (event) => {
      if (!event.target.closest('[role="menuitem"]')) return;
      closeHeaderPopovers();
    });
  }
  window.addEventListener("focus", refreshRecentJobsQuietly);
  refreshRecentJobsQuietly();
}
