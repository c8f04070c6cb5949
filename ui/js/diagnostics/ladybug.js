// The lady-beetle dialog: problem reports (send or save sealed) and feature requests when the
// build has a usable intake, otherwise a question-and-feedback form for the support service.
const FEEDBACK_TYPES = { problem: "Problem", feature: "Feature idea", question: "Question" };
// What drawLadybugDialog draws from: the intake's status (null until it is read, and when the
// call failed), the report tab shown, the report buttons whose call runs (id → busy text), and
// the feedback form's send with its failure.
const ladybugState = {
  feedbackType: "", feedbackSystem: {}, opener: null,
  status: null, tab: "problem", busy: {}, feedbackSending: false, feedbackError: "", mailOffered: false,
};
const LADYBUG_BUSY_BUTTONS = ["ladybug-send", "ladybug-save", "feature-send"];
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

// Without a usable intake an enabled build asks questions and feedback in a form instead.
function feedbackFormMode() {
  const status = ladybugState.status;
  return Boolean(status && status.enabled && !status.configured);
}

// The button, the panes and tabs, the busy buttons and the feedback form, from ladybugState.
function drawLadybugDialog() {
  const status = ladybugState.status;
  byId("ladybug-button")?.classList.toggle("hidden", !(status && status.enabled));
  const form = feedbackFormMode();
  const feature = ladybugState.tab === "feature";
  byId("ladybug-problem")?.classList.toggle("hidden", form || feature);
  byId("ladybug-feature")?.classList.toggle("hidden", form || !feature);
  document.querySelector("#ladybug-dialog .ladybug-tabs:not(.ladybug-types)")?.classList.toggle("hidden", form);
  byId("ladybug-form")?.classList.toggle("hidden", !form);
  setText(byId("ladybug-title"), form ? "Questions & feedback" : "Help improve Velloran");
  for (const [id, on] of [["ladybug-problem-tab", !feature], ["ladybug-feature-tab", feature]]) {
    const tab = byId(id);
    if (!tab) continue;
    tab.classList.toggle("active", on);
    tab.setAttribute("aria-selected", on ? "true" : "false");
  }
  for (const id of LADYBUG_BUSY_BUTTONS) {
    const button = byId(id);
    if (!button) continue;
    if (button.dataset.label === undefined) button.dataset.label = button.textContent;
    const busy = ladybugState.busy[id];
    button.disabled = busy !== undefined;
    setText(button, busy !== undefined ? busy : button.dataset.label);
  }
  const note = byId("ladybug-config-note");
  if (note && status) {
    note.classList.toggle("hidden", Boolean(status.configured));
    setText(note, status.configured
      ? ""
      : "Sending and encrypted export need the intake address and the diagnostics public key in this build.");
  }
  const send = byId("fb-send");
  if (send) {
    send.disabled = ladybugState.feedbackSending || !feedbackReady();
    setText(send, ladybugState.feedbackSending ? "Sending…" : "Send");
  }
  const error = byId("fb-error");
  if (error) {
    error.classList.toggle("hidden", !ladybugState.feedbackError);
    if (ladybugState.feedbackError) setText(error, ladybugState.feedbackError);
  }
  byId("fb-mail")?.classList.toggle("hidden", !ladybugState.mailOffered);
}

function setLadybugState(changes) {
  Object.assign(ladybugState, changes);
  drawLadybugDialog();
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
  setLadybugState({ tab: which === "feature" ? "feature" : "problem" });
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

async function openFeedbackForm() {
  setLadybugState({ feedbackError: "", mailOffered: false });
  try {
    const info = await callCore("feedback_system_info");
    ladybugState.feedbackSystem = info && typeof info === "object" ? info : {};
  } catch (_) {
    ladybugState.feedbackSystem = {};
  }
  const box = byId("fb-system");
  if (box) box.textContent = systemInfoLines(ladybugState.feedbackSystem).join("\n");
  drawLadybugDialog();
  openLadybugDialog();
  setTimeout(() => {
    const target = ladybugState.feedbackType
      ? byId("fb-message")
      : document.querySelector("#ladybug-form [data-type]");
    target?.focus();
  }, 40);
}

function wireFeedbackForm() {
  const typeButtons = [...document.querySelectorAll("#ladybug-form [data-type]")];
  for (const button of typeButtons) {
    button.addEventListener("click", () => {
      for (const other of typeButtons) other.setAttribute("aria-checked", other === button ? "true" : "false");
      setLadybugState({ feedbackType: button.dataset.type });
    });
  }
  byId("fb-message")?.addEventListener("input", drawLadybugDialog);
  byId("fb-email")?.addEventListener("input", drawLadybugDialog);
  byId("fb-mail")?.addEventListener("click", () => openMailLink(feedbackMailLink(ladybugState.feedbackSystem)));
  byId("fb-send")?.addEventListener("click", async () => {
    if (ladybugState.feedbackSending || !feedbackReady()) return;
    setLadybugState({ feedbackSending: true, feedbackError: "" });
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
      ladybugState.feedbackError = errorText(error);
      ladybugState.mailOffered = true;
    } finally {
      setLadybugState({ feedbackSending: false });
    }
  });
}

// Runs a report button's call, the button busy until it ends whatever happens.
async function withBusyButton(id, text, work) {
  setLadybugState({ busy: { ...ladybugState.busy, [id]: text } });
  try {
    await work();
  } catch (error) {
    showToast(errorText(error), true);
  } finally {
    const busy = { ...ladybugState.busy };
    delete busy[id];
    setLadybugState({ busy });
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
  byId("ladybug-send")?.addEventListener("click", () =>
    withBusyButton("ladybug-send", "Encrypting & sending…", async () => {
      const receipt = await callCore("send_problem_report", { input: comment() });
      closeLadybugDialog();
      const delivery = receipt && receipt.deliveryId ? ` · ${receipt.deliveryId}` : "";
      showToast(`Problem report delivered · ${receipt.reportId}${delivery}`);
    }));
  byId("ladybug-save")?.addEventListener("click", () =>
    withBusyButton("ladybug-save", "Encrypting…", async () => {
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
  byId("feature-send")?.addEventListener("click", () =>
    withBusyButton("feature-send", "Sending…", async () => {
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
    // The button stays hidden: without the intake's status there is nothing to offer.
    return;
  }
  const enabled = Boolean(status && status.enabled);
  const configured = Boolean(status && status.configured);
  if (enabled && !configured) {
    wireFeedbackForm();
    ladybugState.opener = openFeedbackForm;
  }
  const area = byId("ladybug-comment");
  if (area) area.maxLength = Number(status && status.commentMaxChars) || 2000;
  setLadybugState({ status: { enabled, configured } });
  if (enabled) await listenCore("ladybug-open", () => ladybugState.opener());
}
