// Names typed on the page or taken from disk, cleaned as the core cleans file names (with the
// page's own set of removed characters), and the short lists of names the page's texts show.
const PROJECT_NAME_MAX = 80;
const PROJECT_NAME_FALLBACK = "Velloran";

function sanitizeProjectName(text) {
  const cleaned = String(text ?? "")
    .replace(/[\u0000-\u001f\u007f/:\\*?"<>|]/g, "")
    .replace(/\s+/g, " ")
    .trim()
    .replace(/^\.+/, "")
    .trim();
  const kept = Array.from(cleaned).slice(0, PROJECT_NAME_MAX).join("").trim();
  return kept || PROJECT_NAME_FALLBACK;
}

// "a, b, c, +2 more": the first `shown` names, then the count of the rest.
function namesWithMore(names, shown) {
  const list = names.map((name) => String(name));
  const head = list.slice(0, shown).join(", ");
  return list.length > shown ? `${head}, +${list.length - shown} more` : head;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}
