// Demonstration rows for the browser preview, so the page shows what a finished batch looks like.
function demoRow(seq, fields) {
  const stagesDone = fields.status === "done" ? 3 : 1;
  return {
    key: `demo-${seq}`,
    seq,
    file: `/demo/${fields.clip}`,
    clip: fields.clip,
    relativeDir: "",
    moment: fields.moment,
    status: fields.status,
    flag: fields.flag,
    score: fields.score,
    inS: fields.inS,
    outS: fields.outS,
    keptSourceSeconds: fields.kept,
    fps: fields.fps ?? null,
    width: fields.width ?? null,
    height: fields.height ?? null,
    ramps: fields.ramps,
    stagesDone,
    stagesTotal: 3,
    dest: "",
    previewPath: "",
  };
}

function showDemoRows() {
  const rows = [
    demoRow(1, { clip: "STREET_001.MP4", moment: "", status: "done", flag: "ok", score: 0.22, inS: 2.3, outS: 6.9,
      kept: 4.6, fps: 50, width: 3840, height: 2160, ramps: ["easein", "middle"] }),
    demoRow(2, { clip: "STREET_004.MP4", moment: "A", status: "done", flag: "review", score: 1.12, inS: 12.8,
      outS: 15.1, kept: 2.3, ramps: ["easeout"] }),
    demoRow(3, { clip: "STREET_004.MP4", moment: "B", status: "processing", flag: "pending", score: 0, inS: 22.1,
      outS: 26.7, kept: 4.6, ramps: [] }),
  ];
  pageState.rows = new Map(rows.map((row) => [row.key, row]));
  pageState.rowSeq = rows.length;
  pageState.total = 3;
  pageState.completed = 2;
  pageState.summary = { files: 2, footageSeconds: 53, estimatedOutputBytes: 1280000000 };
  renderStats();
  refreshProgress();
  redrawList();
}
