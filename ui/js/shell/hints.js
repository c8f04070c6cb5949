// Guided hints: while armed, resting the pointer on a control for a moment shows what it does.
const HINT_DELAY_MS = 600;
const hintState = {
  armed: pageSettings.guidedHints === true,
  timer: null,
  hovered: null,
  stashed: null,
  stashedTitle: "",
  // The hint the bubble shows ({element, name, text}), or null.
  shown: null,
};
const hintBubble = document.getElementById("hint-bubble");
const hintToggle = document.getElementById("hint-toggle");

function reflectHintToggle() {
  if (!hintToggle) return;
  hintToggle.classList.toggle("hint-armed", hintState.armed);
  hintToggle.setAttribute("aria-pressed", String(hintState.armed));
}

function hideHint() {
  hintState.shown = null;
  drawHint();
  if (hintState.stashed) {
    hintState.stashed.setAttribute("title", hintState.stashedTitle);
    hintState.stashed = null;
    hintState.stashedTitle = "";
  }
}

function cancelHint() {
  clearTimeout(hintState.timer);
  hintState.timer = null;
  hintState.hovered = null;
  hideHint();
}

function hintName(element) {
  const bold = element.querySelector("b, strong");
  let name = "";
  if (bold) name = bold.textContent || "";
  else if (element.getAttribute("aria-label")) name = element.getAttribute("aria-label");
  else if (element.children.length === 0) name = element.textContent || "";
  return name.trim().slice(0, 40);
}

function placeHint(element) {
  const rect = element.getBoundingClientRect();
  const width = hintBubble.offsetWidth;
  const height = hintBubble.offsetHeight;
  const maxLeft = window.innerWidth - width - 8;
  const left = Math.max(8, Math.min(rect.left + rect.width / 2 - width / 2, maxLeft));
  const top = rect.top > height + 16 ? rect.top - height - 8 : rect.bottom + 8;
  hintBubble.style.left = `${Math.round(left)}px`;
  hintBubble.style.top = `${Math.round(top)}px`;
}

function showHint(element) {
  hintState.timer = null;
  const text = (element.getAttribute("title") || "").trim();
  if (!text || !hintBubble) {
    hideHint();
    return;
  }
  const name = hintName(element);
  hideHint();
  hintState.stashed = element;
  hintState.stashedTitle = element.getAttribute("title");
  element.setAttribute("title", "");
  hintState.shown = { element, name, text };
  drawHint();
}

function drawHint() {
  if (!hintBubble) return;
  const hint = hintState.shown;
  if (!hint) {
    hintBubble.classList.add("hidden");
    return;
  }
  hintBubble.innerHTML = `${hint.name ? `<b>${escapeHtml(hint.name)}</b>` : ""}<span>${escapeHtml(hint.text)}</span>`;
  hintBubble.classList.remove("hidden");
  placeHint(hint.element);
}

function setHintsArmed(armed) {
  hintState.armed = armed;
  pageSettings.guidedHints = armed;
  saveSettings();
  reflectHintToggle();
  showToast(armed ? "Guided hints on — hover any control for a moment and it explains itself." : "Guided hints off.");
  if (!armed) cancelHint();
}

// The element a hint is about: the nearest ancestor with a title, or the one whose title is
// stashed while its bubble shows.
function hintTarget(node) {
  if (!(node instanceof Element)) return null;
  if (hintState.stashed && hintState.stashed.contains(node)) return hintState.stashed;
  // An empty title explains nothing: the hint is the nearest ancestor's that says something.
  return node.closest('[title]:not([title=""])');
}

document.addEventListener("mouseover", (event) => {
  if (!hintState.armed) return;
  const target = hintTarget(event.target);
  if (target === hintState.hovered) return;
  cancelHint();
  if (!target) return;
  hintState.hovered = target;
  hintState.timer = setTimeout(() => showHint(target), HINT_DELAY_MS);
});

document.addEventListener("mouseout", (event) => {
  if (!hintState.armed || !hintState.hovered) return;
  const next = event.relatedTarget;
  if (next instanceof Node && hintState.hovered.contains(next)) return;
  cancelHint();
});

if (hintToggle) hintToggle.addEventListener("click", () => setHintsArmed(!hintState.armed));
reflectHintToggle();
