// Small static pictures of the interface for help entries (trusted markup; names illustrative).
const HELP_CURVES = [
  ["Ease In", "M3 2 C10 2 16 9 27 9"],
  ["Ease Out", "M3 9 C16 9 22 2 29 2"],
  ["Middle", "M3 12 C10 12 10 3 16 3 S22 12 29 12"],
  ["In+Out", "M3 3 C8 3 9 12 14 12 H18 C23 12 24 3 29 3"],
];

const HELP_MOCKS = {
  stats: () => `<div class="help-mock mock-stats">
    <div class="mock-tile"><b>18</b><span>Clips</span></div><div class="mock-tile"><b>7</b><span>Rendered</span></div>
    <div class="mock-tile"><b>42m</b><span>Footage</span></div><div class="mock-tile"><b>6.4 GB</b><span>Est. Output</span></div></div>`,
  guard: () => `<div class="help-mock mock-guard"><p>Output folder holds a previous session</p>
    <div class="mock-buttons"><span class="mock-button">Cancel</span><span class="mock-button amber">Add to this session</span><span class="mock-button primary">New output folder</span></div></div>`,
  presets: () => `<div class="help-mock mock-presets">
    <span class="mock-chip active">Smooth <i>gimbal</i></span><span class="mock-chip">Moderate <i>steady</i></span>
    <span class="mock-chip">Action <i>fast</i></span><span class="mock-chip">Shaky <i>handheld</i></span><span class="mock-chip">Custom <i>yours</i></span></div>`,
  queue: () => `<div class="help-mock mock-queue"><div class="mock-row"><span class="mock-thumb"></span>
    <span class="mock-name">CAMERA_014 · A</span><span class="mock-badge high">high</span><span class="mock-time">00:04.20–00:09.84</span></div>
    <div class="mock-pills"><span>+ In</span><span>▶ Out</span><span>… Mid</span><span>— I+O</span></div><div class="mock-rail"><span style="width:62%"></span></div></div>`,
  player: () => `<div class="help-mock mock-player"><div class="mock-screen"></div>
    <div class="mock-chips"><span>A</span><span class="active">B</span><span>C</span></div>
    <div class="mock-modes"><span class="active">Result</span><span>Source</span><span>Ramp</span></div><div class="mock-time">Result · 00:03 / 00:06</div></div>`,
  handles: () => `<div class="help-mock mock-handles"><div class="mock-rail"><span class="ghost in"></span><span class="ghost out"></span>
    <span class="handle in"></span><span class="handle out"></span></div><div class="mock-time">IN 00:04.20 → OUT 00:09.84</div></div>`,
  curves: () => `<div class="help-mock mock-curves">${HELP_CURVES.map(([name, d]) =>
    `<figure><svg viewBox="0 0 32 15" aria-hidden="true"><path d="${d}" fill="none" stroke="currentColor" stroke-width="1.6"/></svg><figcaption>${name}</figcaption></figure>`).join("")}</div>`,
  outputs: () => `<div class="help-mock mock-outputs"><div class="mock-folder">Velloran Output</div>
    <ul><li>footage/</li><li>data/</li><li>selects.xml</li><li>session.vlmoments</li></ul></div>`,
  xmlflow: () => `<div class="help-mock mock-flow"><span>Premiere sequence</span>→<span>XML</span>→<span>Velloran rows</span>→<span>pills</span>→<span>Ramp renders</span></div>`,
  bins: () => `<div class="help-mock mock-bins"><div class="mock-bin">Velloran Moments<ul><li>Source Masters</li><li>CAMERA_014 · A</li><li>CAMERA_021 · B</li></ul></div><div class="mock-bin">Velloran Selects</div></div>`,
  watch: () => `<div class="help-mock mock-watch"><span class="mock-dot"></span> Watching <code>/Volumes/Card/DCIM</code> <span class="mock-chip">Route by ramp folder</span></div>`,
  session: () => `<div class="help-mock mock-session"><div class="mock-folder">data/</div>
    <ul><li>session.json <i>current</i></li><li>session.backup.json <i>protected</i></li><li>report.csv</li></ul></div>`,
  about: () => `<div class="help-mock mock-about"><div class="mock-wordmark">Velloran</div>
    <span id="help-live-app" class="version-chip">app —</span><span id="help-live-core" class="version-chip">core —</span></div>`,
};

// The markup of a named mock, or nothing for an unknown name.
function helpMock(name) {
  const make = Object.prototype.hasOwnProperty.call(HELP_MOCKS, name) ? HELP_MOCKS[name] : null;
  return make ? make() : "";
}
