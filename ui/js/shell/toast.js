// The single toast. Plain toasts replace each other at once; a proxy toast (a notice that must
// be read, or a prompt) holds every later toast back until it is hidden.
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
    toastState.waiting.push([text, isError, options]);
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
  if (!opts.proxyPrompt) {
    const delay = opts.proxyNotice ? 15000 : opts.label ? 12000 : 4200;
    toastState.timer = setTimeout(hideToast, delay);
  }
}

function hideToast() {
  clearTimeout(toastState.timer);
  toastState.timer = null;
  els.toast.classList.add("hidden");
  toastState.proxyShowing = false;
  const next = toastState.waiting.shift();
  if (next) showToast(...next);
}
