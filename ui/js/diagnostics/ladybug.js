// The lady-beetle dialog: problem reports (send or save sealed) and feature requests when the
// build has a usable intake, otherwise a question-and-feedback form for the support service.
const FEEDBACK_TYPES = { problem: "Problem", feature: "Feature idea", question: "Question" };
const ladybugState = { feedbackType: "", feedbackSystem: {}, opener: null };
// The support address, asked once at start-up ("" when the call fails or there is no bridge).
let supportContact = "";

async function loadSupportContact() {
  if (!hasBridge) return;
  try {
    const answer = await callCore("support_contact");
    supportContact = typeof answer === "string" ? answer : "";
  } catch (_) {
    supportContact = "";
  }
}

function setButtonBusy(button, busy, text) {
  if (!button) return;
  if (button.dataset.label === undefined) button.dataset.label = button.textContent;
  button.disabled = Boolean(busy);
  button.textContent = busy ? text : button.dataset.label;
}

function ladybugDialog() {
  return byId("ladybug-dialog");
}

function openLadybugDialog() {
  const dialog = ladybugDialog();
  if (dialog && !dialog.open) dialog.showModal();
}

function closeLadybugDialog() {
  const dialog = ladybugDialog();
  if (dialog && dialog.open) dialog.close();
}

function showLadybugTab(which) {
  const feature = which === "feature";
  byId("ladybug-problem")?.classList.toggle("hidden", feature);
  byId("ladybug-feature")?.classList.toggle("hidden", !feature);
  for (const [id, on] of [["ladybug-problem-tab", !feature], ["ladybug-feature-tab", feature]]) {
    const tab = byId(id);
    if (!tab) continue;
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", on ? "true" : "false");
  }
}

function openProblemReport() {
  showLadybugTab("problem");
  openLadybugDialog();
  setTimeout(() => byId("ladybug-comment")?.focus(), 40);
}

// Today as the user's own calendar names it (year-month-day), not the UTC day, which near
// midnight is another one.
function todayLocalStamp() {
  const now = new Date();
  const two = (n) => String(n).padStart(2, "0");
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

function systemInfoLines(system) {
  const labels = [["appVersion", "App"], ["coreVersion", "Core"], ["macos", "macOS"], ["model", "Mac"], ["chip", "Chip"], ["ram", "RAM"]];
  const lines = [];
  for (const [key, label] of labels) {
    const value = system && typeof system[key] === "string" ? system[key] : "";
    if (value) lines.push(`${label}: ${value}`);
  }
  return lines;
}

function feedbackReady() {
  if (!Object.prototype.hasOwnProperty.call(FEEDBACK_TYPES, ladybugState.feedbackType)) return false;
  const message = (byId("fb-message")?.value || "").trim();
  if (message.length < 10) return false;
  const email = (byId("fb-email")?.value || "").trim();
  return /^[^\s@]+@[^\s@]+\.[^\s@]{2,}$/.test(email);
}

function feedbackMailLink(system) {
  const to = supportContact.includes("@") ? supportContact : "";
  const subject = `Velloran feedback (v${(system && system.appVersion) || ""})`;
  const message = (byId("fb-message")?.value || "").trim();
  const body = [
    `Type: ${FEEDBACK_TYPES[ladybugState.feedbackType] || ""}`,
    "",
    message || "What happened / what you’d like:",
    "",
    ...systemInfoLines(system),
  ].join("\n");
  return `mailto:${to}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

// Hands the mail link to the desktop (the shell passes mailto: navigations to the mail program).
function openMailLink(link) {
  window.location.href = link;
}

function refreshFeedbackSend() {
  const send = byId("fb-send");
  if (send) send.disabled = !feedbackReady();
}

async function openFeedbackForm() {
  byId("fb-error")?.classList.add("hidden");
  byId("fb-mail")?.classList.add("hidden");
  try {
    const info = await callCore("feedback_system_info");
    ladybugState.feedbackSystem = info && typeof info === "object" ? info : {};
  } catch (_) {
    ladybugState.feedbackSystem = {};
  }
  const box = byId("fb-system");
  if (box) box.textContent = systemInfoLines(ladybugState.feedbackSystem).join("\n");
  refreshFeedbackSend();
  openLadybugDialog();
  setTimeout(() => {
    const target = ladybugState.feedbackType
      ? byId("fb-message")
      : document.querySelector("#ladybug-form [data-type]");
    target?.focus();
  }, 40);
}

function switchToFeedbackForm() {
  byId("ladybug-problem")?.classList.add("hidden");
  byId("ladybug-feature")?.classList.add("hidden");
  document.querySelector("#ladybug-dialog .ladybug-tabs:not(.ladybug-types)")?.classList.add("hidden");
  byId("ladybug-form")?.classList.remove("hidden");
  const title = byId("ladybug-title");
  if (title) title.textContent = "Questions & feedback";
  const typeButtons = [...document.querySelectorAll("#ladybug-form [data-type]")];
  for (const button of typeButtons) {
    button.addEventListener("click", () => {
      ladybugState.feedbackType = button.dataset.type;
      for (const other of typeButtons) other.setAttribute("aria-checked", other === button ? "true" : "false");
      refreshFeedbackSend();
    });
  }
  byId("fb-message")?.addEventListener("input", refreshFeedbackSend);
  byId("fb-email")?.addEventListener("input", refreshFeedbackSend);
  byId("fb-mail")?.addEventListener("click", () => openMailLink(feedbackMailLink(ladybugState.feedbackSystem)));
  const send = byId("fb-send");
  send?.addEventListener("click", async () => {
    if (!feedbackReady()) return;
    send.disabled = true;
    send.textContent = "Sending…";
    byId("fb-error")?.classList.add("hidden");
    try {
      await callCore("send_feedback", {
        input: {
          type: ladybugState.feedbackType,
          message: (byId("fb-message")?.value || "").trim(),
          email: (byId("fb-email")?.value || "").trim(),
          system: ladybugState.feedbackSystem,
        },
      });
      closeLadybugDialog();
      const message = byId("fb-message");
      if (message) message.value = "";
      showToast("Thanks. Your message is with Velloran support; we reply by email.");
    } catch (error) {
      const line = byId("fb-error");
      if (line) {
        line.textContent = errorText(error);
        line.classList.remove("hidden");
      }
      byId("fb-mail")?.classList.remove("hidden");
    } finally {
      send.textContent = "Send";
      refreshFeedbackSend();
    }
  });
}

// Runs a busy button's call and restores the button whatever happens.
async function withBusyButton(button, text, work) {
  setButtonBusy(button, true, text);
  try {
    await work();
  } catch (error) {
    showToast(errorText(error), true);
  } finally {
    setButtonBusy(button, false);
  }
}

async function initLadybugDialog() {
  const button = byId("ladybug-button");
  const dialog = ladybugDialog();
  if (!button || !dialog) return;
  ladybugState.opener = openProblemReport;
  button.addEventListener("click", () => ladybugState.opener());
  byId("ladybug-close")?.addEventListener("click", closeLadybugDialog);
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeLadybugDialog();
  });
  // Keys typed into the dialog stay in it (the review's keys do not act behind it).
  dialog.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") event.stopPropagation();
  });
  byId("ladybug-problem-tab")?.addEventListener("click", () => showLadybugTab("problem"));
  byId("ladybug-feature-tab")?.addEventListener("click", () => showLadybugTab("feature"));

  const comment = () => ({ comment: byId("ladybug-comment")?.value || "" });
  const send = byId("ladybug-send");
  send?.addEventListener("click", () =>
    withBusyButton(send, "Encrypting & sending…", async () => {
      const receipt = await callCore("send_problem_report", { input: comment() });
      closeLadybugDialog();
      const delivery = receipt && receipt.deliveryId ? ` · ${receipt.deliveryId}` : "";
      showToast(`Problem report delivered · ${receipt.reportId}${delivery}`);
    }));
  const save = byId("ladybug-save");
  save?.addEventListener("click", () =>
    withBusyButton(save, "Encrypting…", async () => {
      const path = await callCore("plugin:dialog|save", {
        options: {
          title: "Save encrypted Velloran diagnostic",
          defaultPath: `Velloran-${todayLocalStamp()}.vldiagnostic`,
          filters: [{ name: "Velloran encrypted diagnostic", extensions: ["vldiagnostic"] }],
        },
      });
      if (!path) return;
      const answer = await callCore("save_problem_report", { input: comment(), path });
      closeLadybugDialog();
      showToast(`Encrypted diagnostic saved · ${answer.reportId}`);
    }));
  const feature = byId("feature-send");
  feature?.addEventListener("click", () =>
    withBusyButton(feature, "Sending…", async () => {
      const email = byId("feature-email")?.value || "";
      const receipt = await callCore("send_feature_request", {
        input: {
          tryingToDo: byId("feature-do")?.value || "",
          slowsYouDown: byId("feature-slow")?.value || "",
          desiredChange: byId("feature-change")?.value || "",
          howOften: byId("feature-often")?.value || "",
          email: email === "" ? null : email,
          includeCompatibility: Boolean(byId("feature-compat")?.checked),
        },
      });
      closeLadybugDialog();
      showToast(`Feature request delivered · ${receipt.reportId}`);
    }));

  if (!hasBridge) return;
  let status;
  try {
    status = await callCore("ladybug_status");
  } catch (_) {
    button.classList.add("hidden");
    return;
  }
  const enabled = Boolean(status && status.enabled);
  const configured = Boolean(status && status.configured);
  if (enabled && !configured) {
    switchToFeedbackForm();
    ladybugState.opener = openFeedbackForm;
  }
  button.classList.toggle("hidden", !enabled);
  const area = byId("ladybug-comment");
  if (area) area.maxLength = Number(status && status.commentMaxChars) || 2000;
  const note = byId("ladybug-config-note");
  if (note) {
    note.classList.toggle("hidden", configured);
    note.textContent = configured
      ? ""
      : "Sending and encrypted export need the intake address and the diagnostics public key in this build.";
  }
  if (enabled) await listenCore("ladybug-open", () => ladybugState.opener());
}
