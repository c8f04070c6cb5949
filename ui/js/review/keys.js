// The review keyboard map: one document handler runs the ramps popover's Escape, then review
// actions (A), edit history (B) and navigation and frames (C), so that each key has one owner.
// The keys themselves are one data table, REVIEW_KEY_MAP, which the handler dispatches from and
// the Help Center shows as its key tables.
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

// The modifier rules of the map, on the platform's primary modifier (shell/modifier.js): "none"
// no primary, other (Super) or Alt modifier (Shift is ignored); "primary" the primary alone among
// the three; "primaryOrOther" either, without Alt or Shift; "primaryOrOtherShift" the same with
// Shift; "noPrimary" neither the primary nor the other; "any" whatever is held.
const REVIEW_KEY_MODIFIERS = {
  none: (e) => !PRIMARY_MODIFIER.held(e) && !PRIMARY_MODIFIER.otherHeld(e) && !e.altKey,
  primary: (e) => PRIMARY_MODIFIER.held(e) && !PRIMARY_MODIFIER.otherHeld(e) && !e.altKey,
  primaryOrOther: (e) => (PRIMARY_MODIFIER.held(e) || PRIMARY_MODIFIER.otherHeld(e)) && !e.altKey && !e.shiftKey,
  primaryOrOtherShift: (e) => (PRIMARY_MODIFIER.held(e) || PRIMARY_MODIFIER.otherHeld(e)) && !e.altKey && e.shiftKey,
  noPrimary: (e) => !PRIMARY_MODIFIER.held(e) && !PRIMARY_MODIFIER.otherHeld(e),
  any: () => true,
};

const withNoteTools = () => pageSettings.corpusTools === true;

// One row per documented key: the `event.key` values it answers, its modifiers, the stage that
// owns it (A "action", B "history", C "navigation"), its help table and the label and text the
// help shows, an optional condition and the action. Rows of one help table keep the help's order.
const REVIEW_KEY_MAP = [
  { keys: ["[", "]"], modifiers: "any", stage: "navigation", table: "review", label: "[ / ]",
    description: "Previous or next visible moment (wraps around)", action: (e) => stepSelection(e.key === "[" ? -1 : 1) },
  { keys: ["ArrowLeft", "ArrowRight"], modifiers: "any", stage: "navigation", table: "review", label: "← / →",
    description: "Previous or next visible moment", when: (e) => !onTrackHandle(e.target),
    action: (e) => stepSelection(e.key === "ArrowLeft" ? -1 : 1) },
  { keys: ["z", "x"], modifiers: "none", stage: "navigation", table: "review", label: "Z / X",
    description: "Previous or next visible moment", action: (e) => stepSelection(e.key === "z" ? -1 : 1) },
  { keys: ["a", "A"], modifiers: "none", stage: "action", table: "review", label: "A",
    description: "Approve the selected moment, or remove its approval", action: () => toggleApproval() },
  { keys: ["Backspace", "Delete"], modifiers: "none", stage: "action", table: "review", label: "Delete",
    description: "Remove the selected moment", action: () => removeSelectedMoment() },
  { keys: ["Escape"], modifiers: "none", stage: "action", table: "review", label: "Esc", description: "Clear the selection",
    when: () => !dialogOpen() && !rampsPopoverOpen(), action: () => clearSelection() },
  { keys: [",", "."], modifiers: "noPrimary", stage: "navigation", table: "review", label: ", / .",
    description: "Step one frame back or forward", when: () => attachedIntent(), action: (e) => stepFrame(e.key === "," ? -1 : 1) },
  { keys: ["i", "I"], modifiers: "none", stage: "action", table: "inout", label: "I", description: "Mark in at the playhead",
    action: () => markAtPlayhead("in") },
  { keys: ["o", "O"], modifiers: "none", stage: "action", table: "inout", label: "O", description: "Mark out at the playhead",
    action: () => markAtPlayhead("out") },
  { keys: ["z", "Z"], modifiers: "primaryOrOther", stage: "history", table: "inout", label: primaryChord("Z"),
    description: "Undo the last in/out edit", action: () => undoEdit() },
  { keys: ["z", "Z"], modifiers: "primaryOrOtherShift", stage: "history", table: "inout",
    label: primaryChord("Z", { shift: true }),
    description: "Redo", action: () => redoEdit() },
  { keys: ["n", "N"], modifiers: "none", stage: "action", table: "notes", label: "N",
    description: "Show or hide the why-note (note tools on)", when: withNoteTools, action: () => toggleWhyNote() },
  { keys: ["e", "E"], modifiers: "none", stage: "action", table: "notes", label: "E",
    description: "Mark the moment as an editorial choice (note tools on)", when: withNoteTools, action: () => markEditorial() },
  ...["Ease In", "Ease Out", "Middle", "Ease In+Out"].map((name, at) => ({
    keys: [String(at + 1)], modifiers: "none", stage: "action", table: "ramps", label: String(at + 1),
    description: `${name} for the selected moment`, when: () => Boolean(pageState.selectedKey),
    action: (e) => rampKeyPress(RAMP_KEY_SHAPES[e.key]),
  })),
  { keys: ["1", "2", "3", "4"], modifiers: "primary", stage: "action", table: "ramps",
    label: `${primaryChord("1")} – ${primaryChord("4")}`,
    description: "The same shape for every visible moment", action: (e) => queueRampForVisible(RAMP_KEY_SHAPES[e.key]) },
];

// The rows of one help table as [label, description] pairs.
function reviewKeyTable(table) {
  return REVIEW_KEY_MAP.filter((row) => row.table === table).map((row) => [row.label, row.description]);
}

// Runs the first row of a stage that answers the event; answers whether one did.
function runReviewKeyStage(stage, event) {
  for (const row of REVIEW_KEY_MAP) {
    if (row.stage !== stage || !row.keys.includes(event.key)) continue;
    if (!REVIEW_KEY_MODIFIERS[row.modifiers](event)) continue;
    if (row.when && !row.when(event)) continue;
    row.action(event);
    return true;
  }
  return false;
}

// Handler A: review actions. Answers whether the key was handled. While a dialog or menu is
// open only the row menu's Escape acts.
function reviewActionKey(event) {
  if (typingTarget(event.target)) return false;
  if (isModalOpen()) {
    if (event.key === "Escape" && rowMenuOpen()) {
      closeMomentMenu();
      return true;
    }
    return false;
  }
  return runReviewKeyStage("action", event);
}

// Handler B: undo and redo of in/out edits.
function editHistoryKey(event) {
  if (typingTarget(event.target) || isModalOpen()) return false;
  return runReviewKeyStage("history", event);
}

function onTrackHandle(target) {
  return Boolean(target && target instanceof Element && target.closest(".io-handle, .row-handle"));
}

// Handler C: stepping through moments and frames.
function navigationKey(event) {
  if (!pageState.selectedKey || isModalOpen() || typingTarget(event.target, true)) return false;
  return runReviewKeyStage("navigation", event);
}

function clearSelection() {
  cancelPointerWork();
  setPageState({ selectedKey: null });
  renderReviewList();
  drawInOutAvailability(null);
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
