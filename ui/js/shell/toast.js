// The single toast. Plain toasts replace each other at once; a proxy toast (a notice that must
// be read, or a prompt) holds every later toast back until it is hidden, and the held toasts then
// come in the order they were raised. A held plain toast gives way to a later plain one (it would
// have been replaced at once); notices, prompts and errors always get their turn.
//
// Toasts belong to the job they were raised under: when the page leaves the job (Clear all, an
// open, a new project) its notices and prompts go and the toasts still waiting are dropped. A
// toast raised with `stillDue` goes as soon as that answers false (a notice about files that no
// longer wait, say), whether it shows or waits.
const TOAST_BORDER_ERROR = "rgba(255,77,86,.5)";
const TOAST_BORDER_PLAIN = "rgba(249,168,36,.45)";
const toastState = { timer: null, proxyShowing: false, waiting: [], shown: null, epoch: 0 };

function toastButton(label, onClick) {
  const button = document.createElement("button");
  button.type = "button";
  button.textContent = String(label);
  button.addEventListener("click", () => {
    try {
      if (onClick) onClick();
    } finally {
      hideToast();
    }
  });
  return button;
}

// The job a toast raised now belongs to; a toast raised later for work begun under an earlier
// job passes that job's value as its `epoch` option.
function toastEpoch() {
  return toastState.epoch;
}

function showToast(text, isError = false, options = null) {
  const opts = options || {};
  const entry = { call: [text, isError, options], epoch: Number.isInteger(opts.epoch) ? opts.epoch : toastState.epoch };
  if (!toastDue(entry)) return;
  if (toastState.proxyShowing) {
    toastState.waiting.push(entry);
    return;
  }
  toastState.proxyShowing = Boolean(opts.proxyNotice || opts.proxyPrompt);
  toastState.shown = entry;
  drawToast();
  clearTimeout(toastState.timer);
  toastState.timer = null;
  if (!opts.proxyPrompt) toastState.timer = setTimeout(hideToast, toastShowingMs(opts));
}

// The toast shown (toastState.shown): its text, its buttons and its border; hidden without one.
function drawToast() {
  const toast = els.toast;
  const entry = toastState.shown;
  if (!entry) {
    toast.classList.add("hidden");
    return;
  }
  const [text, isError, options] = entry.call;
  const opts = options || {};
  const message = document.createElement("span");
  message.className = "toast-message";
  message.textContent = String(text);
  toast.replaceChildren(message);
  if (opts.label && typeof opts.onClick === "function") {
    toast.append(toastButton(opts.label, opts.onClick));
  }
  toast.style.borderColor = isError ? TOAST_BORDER_ERROR : TOAST_BORDER_PLAIN;
  toast.classList.remove("hidden");
  if (opts.proxyNotice) toast.append(toastButton("Dismiss", null));
  if (opts.secondary && opts.secondary.label) {
    toast.append(toastButton(opts.secondary.label, opts.secondary.onClick));
  }
}

function toastShowingMs(opts) {
  return opts.proxyNotice ? 15000 : opts.label ? 12000 : 4200;
}

function isProxyToast(entry) {
  const opts = entry.call[2] || {};
  return Boolean(opts.proxyNotice || opts.proxyPrompt);
}

// Raised under the page's job and still about something that holds.
function toastDue(entry) {
  const opts = entry.call[2] || {};
  return entry.epoch === toastState.epoch && (!opts.stillDue || opts.stillDue() !== false);
}

// A held toast that is still worth showing now: due, and not a plain toast that a later plain
// toast would have replaced.
function toastStillDue(entry, later) {
  if (!toastDue(entry)) return false;
  if (entry.call[1] || isProxyToast(entry)) return true;
  return !later.some((other) => !other.call[1] && !isProxyToast(other));
}

function hideToast() {
  clearTimeout(toastState.timer);
  toastState.timer = null;
  toastState.proxyShowing = false;
  toastState.shown = null;
  drawToast();
  while (toastState.waiting.length > 0) {
    const next = toastState.waiting.shift();
    if (toastStillDue(next, toastState.waiting)) {
      showToast(...next.call);
      return;
    }
  }
}

// Withdraws what is no longer due: the shown toast goes (the next waiting one takes its place)
// and waiting ones are dropped.
function refreshToasts() {
  toastState.waiting = toastState.waiting.filter(toastDue);
  if (toastState.shown && !toastDue(toastState.shown)) hideToast();
}

// The page leaves its job: the job's notices and prompts go with it, and nothing raised under it
// waits any longer. A plain toast that shows runs out on its own.
function leaveJobToasts() {
  const shown = toastState.shown;
  toastState.epoch += 1;
  toastState.waiting = [];
  if (shown && isProxyToast(shown)) hideToast();
  else if (shown) shown.epoch = toastState.epoch;
}
