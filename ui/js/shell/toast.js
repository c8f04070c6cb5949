// The single toast. Plain toasts replace each other at once; a proxy toast (a notice that must
// be read, or a prompt) holds every later toast back until it is hidden. A held plain toast
// whose moment has passed meanwhile (its own showing time, or a later plain toast that would have
// replaced it) is dropped; notices, prompts and errors always get their turn.
const TOAST_BORDER_ERROR = "rgba(255,77,86,.5)";
const TOAST_BORDER_PLAIN = "rgba(249,168,36,.45)";
const toastState = { timer: null, proxyShowing: false, waiting: [] };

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

function showToast(text, isError = false, options = null) {
  if (toastState.proxyShowing) {
    toastState.waiting.push({ call: [text, isError, options], at: Date.now() });
    return;
  }
  const opts = options || {};
  toastState.proxyShowing = Boolean(opts.proxyNotice || opts.proxyPrompt);
  const toast = els.toast;
  const message = document.createElement("span");
  message.className = "toast-message";
  message.textContent = String(text);
  toast.replaceChildren(message);
  if (opts.label && typeof opts.onClick === "function") {
    toast.append(toastButton(opts.label, opts.onClick));
  }
  toast.style.borderColor = isError ? TOAST_BORDER_ERROR : TOAST_BORDER_PLAIN;
  toast.classList.remove("hidden");
  clearTimeout(toastState.timer);
  toastState.timer = null;
  if (opts.proxyNotice) toast.append(toastButton("Dismiss", null));
  if (opts.secondary && opts.secondary.label) {
    toast.append(toastButton(opts.secondary.label, opts.secondary.onClick));
  }
  if (!opts.proxyPrompt) toastState.timer = setTimeout(hideToast, toastShowingMs(opts));
}

function toastShowingMs(opts) {
  return opts.proxyNotice ? 15000 : opts.label ? 12000 : 4200;
}

// A held toast that is still worth showing now.
function toastStillDue(entry, later) {
  const [, isError, options] = entry.call;
  const opts = options || {};
  if (isError || opts.proxyNotice || opts.proxyPrompt) return true;
  const replaced = later.some((other) => {
    const [, otherError, otherOptions] = other.call;
    return !otherError && !(otherOptions && (otherOptions.proxyNotice || otherOptions.proxyPrompt));
  });
  return !replaced && Date.now() - entry.at < toastShowingMs(opts);
}

function hideToast() {
  clearTimeout(toastState.timer);
  toastState.timer = null;
  els.toast.classList.add("hidden");
  toastState.proxyShowing = false;
  while (toastState.waiting.length > 0) {
    const next = toastState.waiting.shift();
    if (toastStillDue(next, toastState.waiting)) {
      showToast(...next.call);
      return;
    }
  }
}
