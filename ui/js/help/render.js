// The Help Center dialog: section list, search, rendering of entries, copy buttons and openers.
const helpState = { current: HELP_SECTIONS[0].id };
const HELP_DEFAULT_TOOL_COLOR = "#f9a825";
const HELP_BOLD_LABEL = /^([^:/]{1,32}): /;

function helpToolColor(color) {
  return /^#[0-9a-fA-F]{6}$/.test(String(color)) ? color : HELP_DEFAULT_TOOL_COLOR;
}

function helpBullet(text) {
  const filled = helpText(text);
  const label = HELP_BOLD_LABEL.exec(filled);
  if (!label) return `<li>${escapeHtml(filled)}</li>`;
  return `<li><b>${escapeHtml(label[1])}:</b> ${escapeHtml(filled.slice(label[0].length))}</li>`;
}

function renderHelpEntry(entry) {
  const parts = [`<article class="help-entry"><h4>${escapeHtml(entry.title)}</h4>`];
  if (entry.steps) parts.push(`<ol class="help-steps">${entry.steps.map((s) => `<li>${escapeHtml(s)}</li>`).join("")}</ol>`);
  if (entry.body) parts.push(entry.body.map((p) => `<p>${escapeHtml(helpText(p))}</p>`).join(""));
  if (entry.bullets) parts.push(`<ul>${entry.bullets.map(helpBullet).join("")}</ul>`);
  if (entry.tools) {
    parts.push(`<div class="help-tools">${entry.tools.map((tool) => `<div class="help-tool" style="--tc:${helpToolColor(tool.color)}">
      <span class="help-tool-icon"><svg viewBox="0 0 24 24" aria-hidden="true"><path d="${tool.icon}" fill="none" stroke="currentColor" stroke-width="2"/></svg></span>
      <span><b>${escapeHtml(tool.name)}</b> ${escapeHtml(tool.text)}</span></div>`).join("")}</div>`);
  }
  if (entry.mock) parts.push(helpMock(entry.mock));
  if (entry.code) {
    parts.push(`<div class="help-code-list">${entry.code.map((line) => `<div class="help-code"><code>${escapeHtml(line)}</code>
      <button type="button" class="help-copy" data-help-copy="${escapeHtml(line)}" title="Copy command">Copy</button></div>`).join("")}</div>`);
  }
  if (entry.table) {
    const head = entry.table.headers.map((h) => `<th>${escapeHtml(h)}</th>`).join("");
    const rows = entry.table.rows.map((row) => `<tr>${row.map((c) => `<td>${escapeHtml(c)}</td>`).join("")}</tr>`).join("");
    parts.push(`<div class="help-table-wrap"><table><thead><tr>${head}</tr></thead><tbody>${rows}</tbody></table></div>`);
  }
  if (entry.keys) {
    const rows = reviewKeyTable(entry.keys).map(([key, action]) => `<tr><td><kbd>${escapeHtml(key)}</kbd></td><td>${escapeHtml(action)}</td></tr>`).join("");
    parts.push(`<table class="shortcut-table"><thead><tr><th>Key</th><th>Action</th></tr></thead><tbody>${rows}</tbody></table>`);
  }
  if (entry.note) parts.push(`<aside>${escapeHtml(entry.note)}</aside>`);
  parts.push("</article>");
  return parts.join("");
}

// What search sees of an entry: its JSON with tool cards reduced to name and text.
function helpSearchText(entry) {
  const plain = { ...entry };
  if (entry.tools) plain.tools = entry.tools.map((tool) => ({ name: tool.name, text: tool.text }));
  if (entry.keys) plain.keys = reviewKeyTable(entry.keys);
  return JSON.stringify(plain).toLowerCase();
}

function helpKeptSections(query) {
  const kept = [];
  for (const section of HELP_SECTIONS) {
    const entries = query ? section.entries.filter((entry) => helpSearchText(entry).includes(query)) : section.entries;
    if (!query || section.title.toLowerCase().includes(query) || entries.length) kept.push({ section, entries });
  }
  return kept;
}

function fillHelpLiveVersions() {
  const app = byId("help-live-app");
  const core = byId("help-live-core");
  const appText = (byId("app-version")?.textContent || "").trim();
  const coreText = (byId("core-version")?.textContent || "").trim();
  if (app) app.textContent = appText ? `app ${appText}` : "app —";
  if (core) core.textContent = coreText || "core —";
}

function renderHelp() {
  const nav = byId("help-nav");
  const content = byId("help-content");
  if (!nav || !content) return;
  const query = (byId("help-search")?.value || "").trim().toLowerCase();
  const kept = helpKeptSections(query);
  if (!kept.some(({ section }) => section.id === helpState.current) && kept.length) helpState.current = kept[0].section.id;
  nav.innerHTML = kept.map(({ section }) => {
    const active = section.id === helpState.current;
    return `<button type="button" class="help-nav-item${active ? " active" : ""}" data-help-section="${escapeHtml(section.id)}">
      <span class="help-icon ${active ? "amber" : "blue"}">${escapeHtml(section.icon)}</span><span>${escapeHtml(section.title)}</span></button>`;
  }).join("");
  const shown = kept.find(({ section }) => section.id === helpState.current);
  if (!shown) {
    content.innerHTML = `<div class="help-empty"><h3>No help entries match.</h3><p>Try a feature name, format, or shortcut.</p></div>`;
  } else {
    const { section, entries } = shown;
    content.innerHTML = `<section class="help-section" data-help-rendered="${escapeHtml(section.id)}">
      <header><span class="help-icon amber">${escapeHtml(section.icon)}</span><div><div class="help-kicker">HELP CENTER</div>
      <h3>${escapeHtml(section.title)}</h3></div></header>
      ${section.lede ? `<p class="help-lede">${escapeHtml(section.lede)}</p>` : ""}
      ${entries.map(renderHelpEntry).join("")}</section>`;
  }
  fillHelpLiveVersions();
  content.scrollTop = 0;
}

function open_help(sectionId) {
  const dialog = byId("help-dialog");
  if (!dialog) return;
  if (sectionId && HELP_SECTIONS.some((s) => s.id === sectionId)) helpState.current = sectionId;
  const search = byId("help-search");
  if (search) search.value = "";
  renderHelp();
  if (!dialog.open) dialog.showModal();
  requestAnimationFrame(() => search?.focus());
}

async function copyHelpLine(button) {
  const line = button.dataset.helpCopy || "";
  let copied = false;
  try {
    await navigator.clipboard.writeText(line);
    copied = true;
  } catch (_) {
    const area = document.createElement("textarea");
    area.value = line;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    try {
      copied = document.execCommand("copy");
    } catch (_) {
      copied = false;
    }
    area.remove();
  }
  if (!copied) return;
  button.textContent = "Copied";
  setTimeout(() => { button.textContent = "Copy"; }, 1200);
}

async function initHelpCentre() {
  await loadSupportContact();
  const dialog = byId("help-dialog");
  if (!dialog) return;
  byId("help-button")?.addEventListener("click", () => open_help());
  byId("drop-help")?.addEventListener("click", (event) => {
    event.preventDefault();
    event.stopPropagation();
    open_help("getting-started");
  });
  window.addEventListener("help-licensed-raw", () => open_help("licensed-raw"));
  byId("help-close")?.addEventListener("click", () => dialog.close());
  byId("help-search")?.addEventListener("input", renderHelp);
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    dialog.close();
  });
  // Keys stop at the dialog: the review's keys never act behind it.
  dialog.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      dialog.close();
    }
    event.stopPropagation();
  });
  byId("help-nav")?.addEventListener("click", (event) => {
    const button = event.target.closest("[data-help-section]");
    if (!button) return;
    helpState.current = button.dataset.helpSection;
    renderHelp();
    byId("help-content")?.focus();
  });
  byId("help-content")?.addEventListener("click", (event) => {
    const button = event.target.closest("[data-help-copy]");
    if (button) copyHelpLine(button);
  });
  renderHelp();
}
