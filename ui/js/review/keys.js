// The review keyboard map: one document handler runs the ramps popover's Escape, then review
// actions (A), edit history (B) and navigation and frames (C), so that each key has one owner.
const RAMP_KEY_SHAPES = { 1: "easein", 2: "easeout", 3: "middle", 4: "easeinout" };

function typingTarget(target, withSelect = false) {
  if (!target || !(target instanceof Element)) return false;
  if (target.isContentEditable) return true;
  const tag = target.tagName;
  if (tag === "TEXTAREA" || (withSelect && tag === "SELECT")) return true;
  if (tag !== "INPUT") return false;
  // Range inputs are the track's working values, not text.
  return !["range", "checkbox", "radio", "button"].includes(target.type);
}

function dialogOpen() {
  return Boolean(document.querySelector("dialog[open]"));
}

function rowMenuOpen() {
  return Boolean(document.querySelector(".row-context-menu"));
}

// Handler A: review actions. Answers whether the key was handled.
function reviewActionKey(event) {
  if (typingTarget(event.target)) return false;
  const key = event.key;
  if (isModalOpen()) {
    if (key === "Escape" && rowMenuOpen()) {
      closeMomentMenu();
      return true;
    }
    return false;
  }
  if (event.metaKey && !event.ctrlKey && !event.altKey && RAMP_KEY_SHAPES[key]) {
    queueRampForVisible(RAMP_KEY_SHAPES[key]);
    return true;
  }
  if (event.metaKey || event.ctrlKey || event.altKey) return false;
  const lower = key.length === 1 ? key.toLowerCase() : key;
  if (key === "Escape") {
    if (dialogOpen() || rampsPopoverOpen()) return false;
    clearSelection();
    return true;
  }
  if (key === "Backspace" || key === "Delete") {
    removeSelectedMoment();
    return true;
  }
  if (lower === "a") {
    toggleApproval();
    return true;
  }
  if (lower === "n" && pageSettings.corpusTools === true) {
    toggleWhyNote();
    return true;
  }
  if (lower === "e" && pageSettings.corpusTools === true) {
    markEditorial();
    return true;
  }
  if (RAMP_KEY_SHAPES[key] && pageState.selectedKey) {
    rampKeyPress(RAMP_KEY_SHAPES[key]);
    return true;
  }
  if (lower === "i" || lower === "o") {
    markAtPlayhead(lower === "i" ? "in" : "out");
    return true;
  }
  return false;
}

// Handler B: undo and redo of in/out edits.
function editHistoryKey(event) {
  if (typingTarget(event.target) || isModalOpen()) return false;
  if (!(event.metaKey || event.ctrlKey) || event.altKey || event.key.toLowerCase() !== "z") return false;
  if (event.shiftKey) redoEdit();
  else undoEdit();
  return true;
}

function onTrackHandle(target) {
  return Boolean(target && target instanceof Element && target.closest(".io-handle, .row-handle"));
}

// Handler C: stepping through moments and frames.
function navigationKey(event) {
  if (!pageState.selectedKey || isModalOpen() || typingTarget(event.target, true)) return false;
  const key = event.key;
  const plain = !event.metaKey && !event.ctrlKey && !event.altKey;
  if (key === "[" || key === "]") {
    stepSelection(key === "[" ? -1 : 1);
    return true;
  }
  if ((key === "ArrowLeft" || key === "ArrowRight") && !onTrackHandle(event.target)) {
    stepSelection(key === "ArrowLeft" ? -1 : 1);
    return true;
  }
  if ((key === "z" || key === "x") && plain) {
    stepSelection(key === "z" ? -1 : 1);
    return true;
  }
  if ((key === "," || key === ".") && !event.metaKey && !event.ctrlKey && attachedIntent()) {
    stepFrame(key === "," ? -1 : 1);
    return true;
  }
  return false;
}

function clearSelection() {
  cancelPointerWork();
  pageState.selectedKey = null;
  renderReviewList();
  updateInOutAvailability(null);
}

function onReviewKey(event) {
  if (event.defaultPrevented) return;
  if (event.key === "Escape" && rampsPopoverOpen()) {
    setRampsPopover(false);
    event.preventDefault();
    return;
  }
  if (reviewActionKey(event) || editHistoryKey(event) || navigationKey(event)) event.preventDefault();
}

function onSearchKey(event) {
  if (event.key !== "Enter") return;
  const first = visibleMoments(false)[0];
  if (first) selectMoment(first.key);
}

function initReviewKeys() {
  document.addEventListener("keydown", onReviewKey);
  if (els.searchInput) els.searchInput.addEventListener("keydown", onSearchKey);
}

initReviewKeys();
