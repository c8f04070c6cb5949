// The Help Center's content: one table of sections and entries. Placeholders in body and bullet
// texts: {{support}} (the support address) and {{feedback}} (where feedback lives). An entry's
// `keys` names one of the review keyboard map's tables (review/keys.js), shown as a key table.
const HELP_TOOL_ICONS = {
  cycle: "M4 12a8 8 0 0 1 14-5.3M20 12a8 8 0 0 1-14 5.3M18 3v4h-4M6 21v-4h4",
  shuffle: "M3 7h4l10 10h4M3 17h4l10-10h4M18 4l3 3-3 3M18 14l3 3-3 3",
  swap: "M4 8h14l-4-4M20 16H6l4 4",
  split: "M12 3v18M5 8l-3 4 3 4M19 8l3 4-3 4",
  fill: "M4 12h16M8 8v8M16 8v8",
  reject: "M6 6l12 12M18 6L6 18",
  warp: "M3 12c3-6 6 6 9 0s6 6 9 0",
  fit: "M4 4h16v16H4zM8 8h8v8H8z",
  zoomIn: "M11 4a7 7 0 1 1 0 14 7 7 0 0 1 0-14zM11 8v6M8 11h6M16 16l5 5",
  zoomOut: "M11 4a7 7 0 1 1 0 14 7 7 0 0 1 0-14zM8 11h6M16 16l5 5",
  reverse: "M20 12H5M10 6l-6 6 6 6",
  raw: "M4 6h16v12H4zM8 10h3M8 14h8",
};

const HELP_SECTIONS = [
  {
    id: "getting-started", icon: "↥", title: "Getting started",
    lede: "From a folder of clips to a reviewed set of moments in a few steps.",
    entries: [
      { title: "Start a batch", steps: ["Set the top bar first: a preset that describes how the footage moves, and what to deliver (XML, Renders or Both).", "Drop footage folders, clips or Premiere XML on the window, or use Choose files or Choose folder.", "The batch starts as soon as the footage arrives: Velloran analyses each clip, grades its steady moments and writes what you chose to deliver. Pause and Stop sit in the top bar while it runs."], mock: "stats" },
      { title: "Name your project", body: ["The project name labels the output folder, the timelines and the recent-jobs list; it is shown beside Project above the drop area.", "To change it, open Project settings (the button in the drop area, or File → Project settings…), type the new name and press Enter or Save. Closing the dialog saves a name you typed."] },
      { title: "Read the status tiles", bullets: ["Clips: how many clips the batch holds.", "Rendered: moments already written to disk.", "Engines: how many engines run now and how many the batch may use; click the tile to see why.", "Footage Duration: the running time of the source clips; click it to see the time remaining, elapsed, the finish time and the average per clip.", "Est. Output: the space the renders will take."] },
      { title: "Choose a destination", body: ["Renders, timelines and the session go into one project folder. Choose it in Project settings, or with Change output folder… in the drop area's output menu; without one, the project folder is made next to the first footage you drop.", "When a folder already holds a session, Velloran asks whether to add to it or to use a new folder."], mock: "guard", note: "Velloran never overwrites a good render with a failed one." },
      { title: "Turbo, hints and help", bullets: ["Turbo: analyses at 1280 pixels wide instead of 1080p, which is faster; moments analysed this way carry a TURBO badge.", "Hints: arm ✦ and hover any control for a moment to learn what it does.", "Help: ? opens this guide; {{feedback}}"] },
    ],
  },
  {
    id: "licensed-raw", icon: "▱", title: "Working with RED, BRAW, Canon RAW and ARRI",
    lede: "Camera RAW originals are analysed through proxies and linked back afterwards.",
    entries: [
      { title: "Make full-length proxies", body: ["Export proxies that cover each clip from start to end, with the same names as the originals, in your editor or the camera maker's tool."], note: "Proxies cut shorter than the original cannot be linked back." },
      { title: "Analyse, then link", body: ["Drop the proxies, run the batch, then use Link originals… so that timelines point at the camera originals again.", "Matches by metadata or timecode are confirmed; matches by file name or folder are probable. When several originals qualify, the nearest one is suggested but nothing is linked until you choose; a choice of your own is recorded as manual."] },
    ],
  },
  {
    id: "presets", icon: "◫", title: "Presets",
    lede: "A preset tells Velloran how much movement a usable moment may have.",
    entries: [
      { title: "Describe the footage, not the rig", body: ["Choose by what the shot looks like: a gimbal walk that wobbles is Moderate, a tripod pan is Smooth."], mock: "presets" },
      { title: "Smooth", body: ["Keeps only calm, gliding shots: tripod, slider and careful gimbal work."] },
      { title: "Moderate", body: ["Accepts gentle sway and breathing, typical of a steady handheld operator."] },
      { title: "Action", body: ["Accepts fast movement as long as it is intentional, such as tracking a runner."] },
      { title: "Shaky", body: ["Finds the least shaky stretches in rough handheld footage."] },
      { title: "Auto", body: ["Tries the presets you allow for each clip and keeps the best-graded result."] },
      { title: "Shortest moment", body: ["Velloran never proposes a moment shorter than 2 seconds; drone clips keep at least 3 seconds."] },
      { title: "Custom", body: ["Set the Wobble and Direction sliders yourself when no preset fits."] },
    ],
  },
  {
    id: "reviewing", icon: "▶", title: "Reviewing moments",
    lede: "Check each proposed moment, keep the good ones and fix the rest.",
    entries: [
      { title: "Read the list", body: ["Each row is one moment: its clip, its grade, and its in and out."], mock: "queue" },
      { title: "Use the player", body: ["The player shows the moment's result. Source shows the source around it, and a ramp pill plays a baked ramp; the chip on the picture says which one is playing."], mock: "player" },
      { title: "Re-analyse a clip in place", body: ["Re-analysis runs the clip again with the current settings and keeps your approvals where the moment still exists."] },
      { title: "Curate the list", bullets: ["Approve: marks a moment as kept (A).", "Remove: takes a moment out of the list (Delete).", "Duplicate: the row's menu adds a second moment from the same clip."] },
      { title: "Review keys", keys: "review" },
    ],
  },
  {
    id: "adjusting", icon: "↔", title: "Adjusting in/out",
    lede: "Move a moment's edges when the grade is right but the cut is not.",
    entries: [
      { title: "Move or reset an edge", body: ["Drag a handle on the rail, or focus it and nudge it with ← and →. The ghost marks show where the engine placed the edges; Reset, or a double-click on a row's track, puts both edges back."], mock: "handles" },
      { title: "Mark from the frame on screen", keys: "inout" },
      { title: "Leave a note", body: ["Notes record why a moment was changed, for your own review."], keys: "notes" },
    ],
  },
  {
    id: "ramps", icon: "⌁", title: "Ramps & speed",
    lede: "Speed ramps turn a steady moment into a slow-motion accent.",
    entries: [
      { title: "Turn ramps on", body: ["Press Ramps in the top bar; each moment then offers its ramp shapes as pills."] },
      { title: "Choose a ramp shape", body: ["Ease In slows down at the end, Ease Out at the start, Middle in the centre, In+Out at both ends."], mock: "curves" },
      { title: "Make ramps", steps: ["Select a moment.", "Press a shape's key or pill.", "The ramp renders in the background and plays when ready."], mock: "queue", note: "A window that is too short for a ramp says so; extend the in/out to unlock it." },
      { title: "Reverse for ramps", body: ["A row's Rev plays the moment backwards before the ramp is applied. Edits that need forward playback ask you to switch it off first."] },
      { title: "Ramp keys", keys: "ramps" },
    ],
  },
  {
    id: "outputs", icon: "▤", title: "Outputs & formats",
    lede: "What Velloran writes, and at which rate.",
    entries: [
      { title: "Choose what to deliver", body: ["XML writes timelines that point at your sources, Renders writes the trimmed renders, Both writes the two."], mock: "outputs" },
      { title: "Project and media rate", body: ["The timeline rate is the project's; media keeps its own rate unless you conform it."] },
      { title: "Stringout, selects on V2", body: ["The stringout holds every moment in order; approved selects sit on the track above."] },
      { title: "A timeline for each folder", body: ["With several footage folders, each gets its own timeline as well as the combined one."] },
      { title: "Media integrity", body: ["Each render is checked after it is written; a failed check keeps the previous good file."] },
    ],
  },
  {
    id: "confidence", icon: "◑", title: "High, Medium and Low picks",
    lede: "Every moment carries a grade that says how sure Velloran is.",
    entries: [
      { title: "What High, Medium and Low mean", table: { headers: ["Badge", "What it means", "What to do"], rows: [["High", "Steady throughout, clean edges", "Use as is"], ["Medium", "Mostly steady, one weak spot", "Check the edges"], ["Low", "Usable only in part", "Trim or skip"]] } },
      { title: "The three sets", table: { headers: ["Set", "What’s in it", "Use it when"], rows: [["High", "High moments only", "You need a fast first cut"], ["High + Medium", "Everything worth a look", "You review in your editor"], ["All", "Every moment found", "You want every option"]] } },
      { title: "Where the sets are", body: ["Each set is a timeline file in the output folder, named after the project and the set."] },
      { title: "Import into DaVinci Resolve", steps: ["File → Import → Timeline.", "Choose the set's XML file.", "Keep the source clips' folders where they were analysed."] },
      { title: "Import into Final Cut Pro", steps: ["File → Import → XML.", "Choose the set's FCPXML file.", "Relink if the media moved."] },
      { title: "Import into Premiere Pro", body: ["Use the Link panel's import, or File → Import with the set's XML file."] },
      { title: "Change your mind at any time", body: ["Approvals and edits are saved with the session; write the sets again whenever you like."] },
    ],
  },
  {
    id: "xml-drop", icon: "XML", title: "XML round trips",
    lede: "Bring an editor's timeline back into Velloran as rows.",
    entries: [
      { title: "Ramps-only round trip (any editor)", body: ["Export a timeline as XML, drop it on Velloran, add ramps, and import the renders back."] },
      { title: "Bring timeline windows into Velloran", steps: ["Export the sequence as XML.", "Drop the XML on the window.", "Each clip window becomes a row you can ramp."], mock: "xmlflow" },
      { title: "Rate and retime handling", body: ["Clip windows keep the sequence's rate; speed changes in the timeline are read and kept."] },
      { title: "Automatic ramps on import", body: ["With ramps on, imported windows get the chosen shape as soon as they arrive."] },
    ],
  },
  {
    id: "premiere-link", icon: "Pr", title: "Premiere: Link panel",
    lede: "The companion panel brings moments straight into Premiere Pro.",
    entries: [
      { title: "Install on macOS or Windows", bullets: ["Panel: copy the panel folder into the CEP extensions folder.", "Debug mode: unsigned panels need the host's debug switch once."], code: ["defaults write com.adobe.CSXS.11 PlayerDebugMode 1", "reg add HKCU\\Software\\Adobe\\CSXS.11 /v PlayerDebugMode /t REG_SZ /d 1 /f"], table: { headers: ["Premiere", "Version", "CSXS key"], rows: [["Premiere Pro 2022", "22", "CSXS.11"], ["Premiere Pro 2023", "23", "CSXS.11"], ["Premiere Pro 2024", "24", "CSXS.11"], ["Premiere Pro 2025", "25", "CSXS.12"]] } },
      { title: "Import your moments", steps: ["Open the panel from Window → Extensions.", "Choose a recent job.", "Press Import."], bullets: ["Bins: moments arrive in their own bins.", "Selects: approved moments get a sequence."] },
      { title: "What the panel creates", body: ["A bin of source masters, one item per moment, and a selects bin."], mock: "bins" },
      { title: "Frame placement, Set vs Scale", body: ["Set to Frame Size resamples the clip; Scale to Frame Size keeps its pixels. The panel follows your project's default."] },
      { title: "Color management", body: ["Imported renders carry the colour tags of their source; keep the sequence's working space as it is."] },
      { title: "Clear caches…", body: ["Settings → Clear caches… opens the project's cache section: Free up space removes its previews, Forget relink choices forgets the relinks it remembers."] },
      { title: "Troubleshooting", bullets: ["Not connected: make sure Velloran runs and Premiere panel service is switched on in Settings.", "Stuck import: press Recover Premiere panel in Settings to reload the panel."] },
    ],
  },
  {
    id: "premiere-ramps", icon: "⌁", title: "Premiere: Ramps tab",
    lede: "Ramp clips from inside Premiere Pro.",
    entries: [
      { title: "Ramp a timeline clip", steps: ["Select a clip in the timeline.", "Choose a shape and pace.", "Press Ramp: the result replaces the clip when it is ready."] },
      { title: "Ramp anything, including nests", body: ["Nested sequences are rendered flat first, then ramped."] },
      { title: "Lock ramps to the beat", steps: ["Select the music clip.", "Let the panel find its tempo.", "Ramps land on the beat."] },
      { title: "Media, destination and placement", bullets: ["Media: ramps render from the original media.", "Destination: the Panel Ramps folder.", "Placement: on a free track above the clip."] },
    ],
  },
  {
    id: "premiere-tools", icon: "⚒", title: "Premiere: Tools tab",
    lede: "Editing helpers that act on the selected timeline clips.",
    entries: [
      { title: "Using a tool", steps: ["Select clips in the timeline.", "Press the tool's button."], note: "Every tool is one undo step in Premiere Pro." },
      { title: "Rearrange the cut", tools: [
        { name: "Cycle", color: "#f9a825", icon: HELP_TOOL_ICONS.cycle, text: "Replace the clip with the next moment from the same source." },
        { name: "Shuffle", color: "#ec699b", icon: HELP_TOOL_ICONS.shuffle, text: "Put the selected clips in a new random order." },
        { name: "Swap", color: "#ec699b", icon: HELP_TOOL_ICONS.swap, text: "Exchange two selected clips." },
        { name: "Split+Fill", color: "#f9a825", icon: HELP_TOOL_ICONS.split, text: "Split at the playhead and fill the gap with another moment." },
        { name: "Fill gap", color: "#43d16f", icon: HELP_TOOL_ICONS.fill, text: "Fill an empty stretch with a moment that fits it." },
        { name: "Reject", color: "#ff5d6e", icon: HELP_TOOL_ICONS.reject, text: "Remove the clip and close the gap." },
      ] },
      { title: "Choose where Cycle looks", bullets: ["Same clip: other moments of the same source.", "Same folder: moments of its neighbours."] },
      { title: "Stabilise", tools: [
        { name: "Warp 100% PSR", color: "#9a6bff", icon: HELP_TOOL_ICONS.warp, text: "Full stabilisation with position, scale and rotation." },
        { name: "Warp 50%", color: "#4cc8d0", icon: HELP_TOOL_ICONS.warp, text: "Half-strength smoothing that keeps some life." },
        { name: "Warp 3%", color: "#5b8def", icon: HELP_TOOL_ICONS.warp, text: "A light touch for nearly steady shots." },
        { name: "Warp All", color: "#5b8def", icon: HELP_TOOL_ICONS.warp, text: "Stabilise every selected clip." },
        { name: "Re-analyse", color: "#5b8def", icon: HELP_TOOL_ICONS.cycle, text: "Analyse the stabiliser again after a trim." },
      ] },
      { title: "The stabiliser problem, handled", body: ["A trimmed clip keeps a stale stabiliser analysis; the panel notices and analyses it again."] },
      { title: "Framing, direction and source", tools: [
        { name: "Fit", color: "#5b8def", icon: HELP_TOOL_ICONS.fit, text: "Fit the clip to the sequence frame." },
        { name: "In 5%", color: "#43d16f", icon: HELP_TOOL_ICONS.zoomIn, text: "Push in by five percent." },
        { name: "Out 5%", color: "#ff5d6e", icon: HELP_TOOL_ICONS.zoomOut, text: "Pull out by five percent." },
        { name: "Reverse", color: "#9a6bff", icon: HELP_TOOL_ICONS.reverse, text: "Play the clip backwards." },
        { name: "Reveal Raw", color: "#f9a825", icon: HELP_TOOL_ICONS.raw, text: "Show the clip's original in the project." },
      ] },
      { title: "Give a tool a keyboard shortcut", steps: ["Open the panel's hotkey list.", "Press Learn beside a tool.", "Press the keys you want."] },
    ],
  },
  {
    id: "watch-sessions", icon: "◉", title: "Watch folders & sessions",
    lede: "Let Velloran pick up new footage, and come back to earlier work.",
    entries: [
      { title: "Run a watch folder", body: ["In Settings, choose a Watch folder and press Start watching: new clips copied into it are analysed as they arrive. Route by ramp folder gives each ramp shape and pace a folder of its own."], mock: "watch" },
      { title: "Reopen a session", body: ["File → Open Recent reopens a job with its rows, approvals and edits. A protected backup is kept beside the session."], mock: "session" },
    ],
  },
  {
    id: "troubleshooting", icon: "!", title: "Troubleshooting",
    lede: "When something looks wrong.",
    entries: [
      { title: "Preview looks different from the render", body: ["Previews are small proxies made for smooth playback; the render is made from the original at full quality."], mock: "player" },
      { title: "Storage and cache", body: ["Previews live in the job's data/cache folder. To free the space, open Project settings and press Free up space."] },
      { title: "Formats and diagnostics", bullets: ["Formats: H.264, HEVC, ProRes and DNx in MP4, MOV or MXF.", "Reports: {{feedback}}", "Support: write to {{support}} with what you expected and what happened."] },
    ],
  },
  {
    id: "about", icon: "i", title: "About",
    lede: "Velloran finds the steady moments in camera footage.",
    entries: [
      { title: "Velloran", body: ["Velloran grades steady moments, renders trims and ramps, and writes timelines for your editor. Questions go to {{support}}."], mock: "about", note: "The badges show the versions that are running now." },
    ],
  },
];

// The header's feedback button as the page draws it now: the word "Feedback" in the native
// look, the lady beetle in the classic one.
function feedbackButtonName() {
  const glyph = document.querySelector("#ladybug-button .ladybug-glyph");
  return glyph && getComputedStyle(glyph).display !== "none" ? glyph.textContent.trim() : "Feedback";
}

// A body or bullet text with its placeholders filled.
function helpText(text) {
  return String(text)
    .replaceAll("{{support}}", supportContact || "support")
    .replaceAll("{{feedback}}", `the ${feedbackButtonName()} button in the top bar sends a question, feedback or a problem report.`);
}
