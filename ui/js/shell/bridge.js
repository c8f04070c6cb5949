// The one bridge to the core. Without the desktop bridge the page runs as a browser preview.
const coreBridge = globalThis.__VL_BRIDGE__;
const hasBridge = Boolean(coreBridge && typeof coreBridge.invoke === "function");
const PREVIEW_REFUSAL = "Desktop bridge unavailable in browser preview.";

// The text to show for a failure: the error's message, or its own text when it has none.
function errorText(error) {
  return (error && error.message) || String(error);
}

function callCore(command, args = {}) {
  if (!hasBridge) return Promise.reject(new Error(PREVIEW_REFUSAL));
  try {
    return Promise.resolve(coreBridge.invoke(command, args));
  } catch (error) {
    return Promise.reject(error);
  }
}

// The chosen path, list of paths, or nothing when the dialog was cancelled.
function openPathDialog(options) {
  return callCore("plugin:dialog|open", { options });
}

// A folder from the platform's folder dialog; "" when cancelled, when the dialog failed (the
// error is shown) and in the browser preview.
async function chooseFolderWithDialog(title) {
  if (!hasBridge) {
    showToast("Folder browsing is available in the desktop build.");
    return "";
  }
  let chosen;
  try {
    chosen = await openPathDialog({ title, directory: true, multiple: false, recursive: true, canCreateDirectories: true });
  } catch (error) {
    showToast(errorText(error), true);
    return "";
  }
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  return typeof path === "string" ? path : "";
}

async function confirmWithDialog(message) {
  if (!hasBridge) return window.confirm(message);
  try {
    const answer = await callCore("plugin:dialog|message", {
      title: "Velloran",
      message,
      buttons: "OkCancel",
    });
    return answer === "Ok";
  } catch (_) {
    return false;
  }
}

function mediaUrl(path) {
  const text = String(path);
  const url = hasBridge && typeof coreBridge.convertFileSrc === "function" ? coreBridge.convertFileSrc(text) : text;
  return String(url).replace(/'/g, "%27");
}

// Subscribes to a core event; resolves with the unlisten function. Nothing in preview.
function listenCore(name, handler) {
  if (!hasBridge) return Promise.resolve(() => { /* nothing was listened to */ });
  return Promise.resolve(coreBridge.listen(name, handler));
}
