// Path functions; every path uses "/" once normalised.
function normalizePath(path) {
  return String(path ?? "").replace(/\\/g, "/").replace(/\/+$/, "");
}

function baseName(path) {
  const normal = normalizePath(path);
  const slash = normal.lastIndexOf("/");
  return slash >= 0 ? normal.slice(slash + 1) : normal;
}

function projectNameOfManifest(path) {
  const name = baseName(path);
  return /\.vlmoments$/i.test(name) ? name.slice(0, -".vlmoments".length) : "";
}

function parentPath(path) {
  const normal = normalizePath(path);
  const slash = normal.lastIndexOf("/");
  return slash > 0 ? normal.slice(0, slash) : "";
}

function joinPath(first, second) {
  return `${normalizePath(first)}/${String(second ?? "").replace(/^\/+/, "")}`;
}

function rampsFolderOf(outputDir) {
  const output = outputDir || pageState.outputDir || pageSettings.outputDir;
  return output ? joinPath(output, "Ramps") : "";
}

function middleEllipsis(text, max = 46) {
  const value = String(text ?? "");
  if (value.length <= max) return value;
  const keep = Math.max(8, Math.floor((max - 1) / 2));
  return `${value.slice(0, keep)}…${value.slice(value.length - keep)}`;
}
