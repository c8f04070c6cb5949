// The review list's views around its rows, drawn from the list's model: the folder chips with
// their right-click menu, the list's empty, reopening and waiting views, and the hide-low button.

// ---- folder chips ----

function folderChipElement(label, count, classes, title) {
  const chip = document.createElement("button");
  chip.type = "button";
  chip.className = ["folder-chip", ...classes].join(" ");
  chip.title = title;
  const name = document.createElement("span");
  name.textContent = label;
  chip.append(name);
  if (count !== null) {
    const number = document.createElement("b");
    number.textContent = String(count);
    chip.append(number);
  }
  return chip;
}

function chooseFolder(dir) {
  pageState.waitingView = false;
  pageState.folderFilter = pageState.folderFilter === dir ? null : dir;
  renderReviewList();
  const selected = pageState.selectedKey && reviewListElement(pageState.selectedKey);
  if (selected) selected.scrollIntoView({ block: "nearest" });
  else if (els.queueList) els.queueList.scrollTop = 0;
}

function drawFolderChips() {
  const strip = els.folderChips;
  if (!strip) return;
  const counts = waitingCounts();
  const waiting = counts.proxies + counts.unreadable + counts.originals;
  if (pageState.rows.size === 0 && waiting === 0) {
    strip.replaceChildren();
    strip.classList.add("hidden");
    pageState.folderFilter = null;
    return;
  }
  strip.classList.remove("hidden");
  const scroll = strip.scrollLeft;
  const selected = pageState.rows.get(pageState.selectedKey);
  const currentDir = selected ? selected.relativeDir || "" : undefined;
  const chips = [];
  let current = null;
  for (const group of folderGroups([...pageState.rows.values()].map((row) => row.relativeDir || ""))) {
    const active = pageState.folderFilter === group.dir;
    const classes = [];
    if (group.parent) classes.push("parent");
    if (active) classes.push("active");
    if (currentDir !== undefined && currentDir === group.dir) classes.push("current");
    const hint = active ? "click to show every folder again"
      : group.parent ? "click to show this folder and its subfolders" : "click to show only this folder";
    const chip = folderChipElement(folderLabel(group.dir), group.count, classes,
      [group.dir || "clips dropped without a folder", `${group.count} moments`, hint].join(" · "));
    chip.dataset.dir = group.dir;
    chip.addEventListener("click", () => chooseFolder(group.dir));
    chip.addEventListener("contextmenu", (event) => openChipMenu(event, group.dir, false));
    if (classes.includes("current")) current = chip;
    chips.push(chip);
  }
  if (hasOriginalsReviews()) {
    const chip = folderChipElement("Review originals…", null, ["originals-chip"], "Review originals");
    chip.addEventListener("click", () => openOriginalsDialog());
    chip.addEventListener("contextmenu", (event) => openChipMenu(event, null, false));
    chips.push(chip);
  }
  if (waiting > 0) {
    const parts = [];
    if (counts.proxies > 0) parts.push(`Needs proxies (${counts.proxies})`);
    if (counts.unreadable > 0) parts.push(`Can't read (${counts.unreadable})`);
    if (counts.originals > 0) parts.push(`Originals to check (${counts.originals})`);
    const onlyUnreadable = waitingOnlyUnreadable(counts);
    const chip = folderChipElement(parts.join(" · "), null, ["needs-proxies-chip", pageState.waitingView ? "active" : ""].filter(Boolean),
      onlyUnreadable ? "Files that can't be read: damaged or empty" : "Files waiting for proxies or originals");
    chip.addEventListener("click", () => {
      pageState.waitingView = !pageState.waitingView;
      renderReviewList();
    });
    // Linking and the proxy check cannot help a file that can't be read: no menu for those alone.
    chip.addEventListener("contextmenu", (event) => {
      if (onlyUnreadable) event.preventDefault();
      else openChipMenu(event, null, true);
    });
    chips.push(chip);
  }
  strip.replaceChildren(...chips);
  strip.scrollLeft = scroll;
  if (current && currentDir !== pageState.lastCurrentDir) {
    const left = current.offsetLeft - (strip.clientWidth - current.offsetWidth) / 2;
    strip.scrollLeft = Math.max(0, Math.min(left, strip.scrollWidth - strip.clientWidth));
  }
  pageState.lastCurrentDir = currentDir;
}

function closeChipMenu() {
  const menu = document.querySelector(".chip-menu");
  if (menu) menu.remove();
  document.removeEventListener("pointerdown", onChipMenuOutside, true);
  document.removeEventListener("keydown", onChipMenuKey, true);
}

function onChipMenuOutside(event) {
  if (!event.target.closest(".chip-menu")) closeChipMenu();
}

function onChipMenuKey(event) {
  if (event.key === "Escape") closeChipMenu();
}

// The right-click menu of a chip: link originals for its folder (every folder on the special
// chips) and, on the needs-proxies chip, the proxy check.
function openChipMenu(event, folder, withProxyCheck) {
  event.preventDefault();
  closeChipMenu();
  const menu = document.createElement("div");
  menu.className = "row-context-menu chip-menu";
  menu.setAttribute("role", "menu");
  const entry = (label, act) => {
    const button = document.createElement("button");
    button.type = "button";
    button.setAttribute("role", "menuitem");
    button.textContent = label;
    button.addEventListener("click", () => {
      closeChipMenu();
      act();
    });
    menu.append(button);
  };
  entry("Link originals…", () => openOriginalsDialog({ folder }));
  if (withProxyCheck) entry("Check for proxies", () => runProxyCheck());
  document.body.append(menu);
  const box = menu.getBoundingClientRect();
  menu.style.left = `${Math.max(8, Math.min(event.clientX, innerWidth - box.width - 8))}px`;
  menu.style.top = `${Math.max(8, Math.min(event.clientY, innerHeight - box.height - 8))}px`;
  document.addEventListener("pointerdown", onChipMenuOutside, true);
  document.addEventListener("keydown", onChipMenuKey, true);
}

// ---- empty, reopening and waiting views ----

function listEmptyState(lines, button = null) {
  const box = document.createElement("div");
  box.className = "queue-empty";
  for (const [tag, text] of lines) {
    const line = document.createElement(tag);
    line.textContent = text;
    box.append(line);
  }
  if (button) box.append(button);
  return box;
}

function listTextButton(label, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "text-button";
  button.textContent = label;
  button.addEventListener("click", onClick);
  return button;
}

// The caption while a project reopens, with the failure's buttons; null when none reopens.
function reopeningState() {
  const loading = pageState.jobLoading;
  if (!loading || loading.cancelled || loading.active === false && !loading.error) return null;
  const name = loading.name || "project";
  if (loading.error) {
    const box = listEmptyState([["b", "Project could not be reopened"], ["span", String(loading.error)]]);
    box.append(listTextButton("Open another project", () => openSession(null)),
      listTextButton("Start fresh", () => {
        setPageState({ jobLoading: null });
        clearWorkingList();
      }));
    return { caption: `Couldn’t reopen ${name}`, body: box, failed: true };
  }
  const lines = [["b", `Reopening ${name}…`]];
  if (loading.showStep && loading.step) lines.push(["span", String(loading.step)]);
  const box = listEmptyState(lines);
  const spinner = document.createElement("span");
  spinner.className = "spinner";
  box.prepend(spinner);
  return { caption: `Reopening ${name}…`, body: box };
}

function drawWaitingView() {
  const counts = waitingCounts();
  const box = document.createElement("div");
  box.className = "queue-waiting";
  if (!waitingOnlyUnreadable(counts)) {
    const check = listTextButton(pageState.checkingProxies ? PROXY_CHECK_LABEL : "Check for proxies", () => runProxyCheck());
    check.disabled = pageState.checkingProxies === true;
    box.append(check, listTextButton("Link originals…", () => openOriginalsDialog()));
  }
  if (counts.unreadable > 0) {
    const note = document.createElement("div");
    note.className = "queue-waiting-note";
    note.textContent = "Damaged or empty files can't be analysed: copy them again from the card, then drop them.";
    box.append(note);
  }
  for (const entry of waitingProxyEntries()) {
    const line = document.createElement("div");
    line.className = "queue-waiting-file";
    const file = entry.file || entry.path || "";
    line.textContent = `${baseName(file)} · ${entry.format || ""}`;
    if (UNREADABLE_FORMATS.has(entry.format) && file) {
      const reveal = listTextButton("Reveal", () => {
        callCore("reveal_path", { path: file }).catch((error) => showToast(errorText(error), true));
      });
      reveal.title = `Show ${baseName(file)} in its folder`;
      line.append(" ", reveal);
    }
    box.append(line);
  }
  for (const review of waitingOriginalReviews()) {
    const line = document.createElement("div");
    line.className = "queue-waiting-file";
    line.textContent = `${baseName(review.analysedPath || "")} · original to check`;
    box.append(line);
  }
  return { caption: waitingCaption(counts), body: box };
}

// ---- hide low ----

function refreshHideLowButton() {
  const button = document.getElementById("hide-low");
  if (!button) return;
  button.classList.toggle("on", pageSettings.hideLow === true);
  button.setAttribute("aria-pressed", pageSettings.hideLow === true ? "true" : "false");
}

function toggleHideLow() {
  const before = visibleMoments(false).map((row) => row.key);
  const selectedAt = before.indexOf(pageState.selectedKey);
  pageSettings.hideLow = !pageSettings.hideLow;
  saveSettings();
  refreshHideLowButton();
  const staying = new Set(visibleMoments(false).map((row) => row.key));
  let replacement = pageState.selectedKey;
  if (selectedAt >= 0 && !staying.has(pageState.selectedKey)) {
    replacement = before.slice(selectedAt + 1).find((key) => staying.has(key)) ||
      before.slice(0, selectedAt).reverse().find((key) => staying.has(key)) || null;
  }
  const anchor = scrollAnchor(replacement, staying);
  if (replacement !== pageState.selectedKey && replacement) selectMoment(replacement);
  else renderReviewList();
  if (anchor) {
    const element = reviewListElement(anchor.key);
    const list = els.queueList;
    if (element && list) list.scrollTop += element.getBoundingClientRect().top - list.getBoundingClientRect().top - anchor.offset;
  }
}

// The row that keeps its place on the screen across a change of the list: the selected row
// when it is in view, else the first staying row in view, else the first staying row below the top.
function scrollAnchor(replacement, staying) {
  const list = els.queueList;
  if (!list) return null;
  const top = list.getBoundingClientRect().top;
  const bottom = top + list.clientHeight;
  const selected = pageState.selectedKey && reviewListElement(pageState.selectedKey);
  if (selected) {
    const box = selected.getBoundingClientRect();
    // The replacement of a hidden selected row takes the selected row's place on the screen.
    if (box.bottom > top && box.top < bottom && replacement) {
      return { key: staying.has(pageState.selectedKey) ? pageState.selectedKey : replacement, offset: box.top - top };
    }
  }
  let below = null;
  for (const element of list.querySelectorAll("article.queue-row")) {
    const key = element.dataset.key;
    if (!staying.has(key)) continue;
    const box = element.getBoundingClientRect();
    if (box.bottom > top && box.top < bottom) return { key, offset: box.top - top };
    if (!below && box.top >= top) below = { key, offset: 0 };
  }
  return below;
}
