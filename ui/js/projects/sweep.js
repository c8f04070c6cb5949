// The sweep of rows whose clips are not part of the loaded project's working list, with Undo.
function sweepAllowed() {
  const loading = pageState.jobLoading;
  return hasBridge && pageState.rows.size > 0 && pageState.phase === "idle" &&
    !(loading && loading.active !== false && !loading.cancelled) && pageState.reanalyzeAllRunning !== true;
}

function sweptClipNames(rows) {
  return [...new Set(rows.map((row) => row.clip || baseName(row.file)))];
}

async function sweepLeftoverRows(reason = "") {
  if (!sweepAllowed()) return;
  const files = [...new Set([...pageState.rows.values()].map((row) => row.file))];
  let answer;
  try {
    answer = await callCore("working_list_membership", { files });
  } catch (_) {
    return;
  }
  if (!Array.isArray(answer) || answer.length !== files.length) return;
  const out = new Set(files.filter((_, at) => answer[at] === "out"));
  const inside = answer.filter((value) => value === "in").length;
  if (out.size === 0 || inside <= out.size || pageState.phase !== "idle") return;

  const kept = {
    rows: [...pageState.rows.entries()].filter(([, row]) => out.has(row.file)),
    approved: [...pageState.approvedKeys].filter((key) => out.has(key.slice(0, key.lastIndexOf("::")))),
    edited: [...pageState.edited].filter((key) => out.has(key.slice(0, key.lastIndexOf("::")))),
    modes: [...pageState.clipModes].filter(([file]) => out.has(file)),
    seqs: [...pageState.seqOverrides].filter(([file]) => out.has(file)),
    outputDir: pageState.outputDir,
  };
  for (const [key] of kept.rows) {
    pageState.rows.delete(key);
    if (pageState.selectedKey === key) {
      setPageState({ selectedKey: null });
      pageState.loadedRowKey = "";
    }
  }
  for (const key of [...kept.approved]) pageState.approvedKeys.delete(key);
  for (const key of [...kept.edited]) pageState.edited.delete(key);
  for (const file of out) {
    pageState.clipModes.delete(file);
    pageState.seqOverrides.delete(file);
  }
  redrawList();
  const outFiles = [...out];
  await Promise.all([callCore("note_swept_sources", { files: outFiles }).catch(() => { /* a record of the sweep only */ }), saveSession()]);
  const rows = kept.rows.map(([, row]) => row);
  const tail = reason ? ` — ${reason}` : "";
  showToast(`Removed ${rows.length} leftover ${rows.length === 1 ? "row" : "rows"} from another project ` +
    `(${namesWithMore(sweptClipNames(rows), 3)})${tail}.`, true, {
    label: "Undo",
    // After the toast hides itself, so that Undo's own answer stays on screen.
    onClick: () => { Promise.resolve().then(() => undoSweep(kept, outFiles)); },
  });
}

async function undoSweep(kept, outFiles) {
  if (normalizePath(pageState.outputDir) !== normalizePath(kept.outputDir) || pageState.phase !== "idle") {
    showToast("That project is no longer open, so the rows cannot be put back.", true);
    return;
  }
  let count;
  try {
    count = await callCore("readmit_job_sources", { files: outFiles });
  } catch (_) {
    count = -1;
  }
  if (!(Number(count) >= outFiles.length)) {
    showToast("Could not put the rows back: they are not clips this project held, so the project could not be saved with them.", true);
    return;
  }
  for (const [key, row] of kept.rows) pageState.rows.set(key, row);
  for (const key of kept.approved) pageState.approvedKeys.add(key);
  for (const key of kept.edited) pageState.edited.add(key);
  for (const [file, mode] of kept.modes) pageState.clipModes.set(file, mode);
  for (const [file, seq] of kept.seqs) pageState.seqOverrides.set(file, seq);
  redrawList();
  await saveSession();
  showToast(`Put back ${plural(kept.rows.length, "row", "rows")}.`);
}
