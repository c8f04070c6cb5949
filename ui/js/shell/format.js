// Formatters shared by every page part.
function formatClock(seconds, fine = false) {
  const value = Number.isFinite(seconds) ? seconds : 0;
  const minutes = Math.floor(value / 60);
  const rest = value - minutes * 60;
  const secondsText = fine ? rest.toFixed(2).padStart(5, "0") : rest.toFixed(0).padStart(2, "0");
  return `${String(minutes).padStart(2, "0")}:${secondsText}`;
}

function formatDuration(seconds) {
  const total = Math.max(0, Math.round(Number(seconds) || 0));
  if (total >= 3600) {
    return `${Math.floor(total / 3600)}h ${Math.floor((total % 3600) / 60)}m`;
  }
  return `${Math.floor(total / 60)}m ${String(total % 60).padStart(2, "0")}s`;
}

function formatBytes(bytes) {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let value = Number(bytes) || 0;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const text = value < 10 && unit >= 2 ? value.toFixed(1) : String(Math.round(value));
  return `${text} ${units[unit]}`;
}

function formatRemaining(seconds) {
  if (!Number.isFinite(seconds) || seconds < 60) return "<1m";
  const minutes = Math.max(1, Math.ceil(seconds / 60));
  if (minutes < 60) return `${minutes}m`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  return rest === 0 ? `${hours}h` : `${hours}h ${rest}m`;
}

function engineCountParts(mode, running, target, ceiling) {
  const auto = mode === "auto";
  const shownRunning = Math.max(0, Number(running) || 0);
  const shownTarget = Math.max(1, Number(target) || 0);
  const cap = auto
    ? Math.max(1, Number(ceiling === undefined ? target : ceiling) || 0)
    : Math.max(shownTarget, shownRunning);
  return { auto, running: shownRunning, target: shownTarget, cap };
}

function engineCountLabel(mode, running, target, ceiling) {
  const parts = engineCountParts(mode, running, target, ceiling);
  return `Engines ${parts.running} / ${parts.cap} · ${parts.auto ? "Auto" : "Manual"} · target ${parts.target}`;
}

function engineCountShort(mode, running, target, ceiling) {
  const parts = engineCountParts(mode, running, target, ceiling);
  return `${parts.running} / ${parts.cap}`;
}

function engineModeLabel(mode, target) {
  return `${mode === "auto" ? "Auto" : "Manual"} · target ${target}`;
}

function flagLevel(grade) {
  if (grade === "ok") return "high";
  if (grade === "review") return "medium";
  return grade;
}

function escapeHtml(value) {
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/'/g, "&#39;")
    .replace(/"/g, "&quot;");
}

// The output rate entry of a rate text (default the setting `conformFps`; 25 when unknown).
const STANDARD_OUTPUT_RATES = [
  { label: "23.976", fps: 24000 / 1001, rational: "24000/1001" },
  { label: "24", fps: 24, rational: "24" },
  { label: "25", fps: 25, rational: "25" },
  { label: "29.97", fps: 30000 / 1001, rational: "30000/1001" },
  { label: "30", fps: 30, rational: "30" },
  { label: "50", fps: 50, rational: "50" },
  { label: "59.94", fps: 60000 / 1001, rational: "60000/1001" },
  { label: "60", fps: 60, rational: "60" },
];

function outputRate(text = pageSettings.conformFps) {
  const value = String(text ?? "");
  const number = Number(value);
  return STANDARD_OUTPUT_RATES.find((rate) => rate.label === value || rate.rational === value ||
    (Number.isFinite(number) && Math.abs(rate.fps - number) < 0.001)) || STANDARD_OUTPUT_RATES[2];
}

// Both rates positive and more than 0.02 apart.
function ratesDiffer(a, b) {
  return Number(a) > 0 && Number(b) > 0 && Math.abs(Number(a) - Number(b)) > 0.02;
}
