// Start-up clock: read first, so the shell timing covers the whole page script.
const scriptStartMs = performance.now();
const nativePageMs = (() => {
  const value = Number(globalThis.__VELLORAN_NATIVE_PAGE_MS__);
  return Number.isFinite(value) ? value : 0;
})();
const startupTiming = { shell: 0, settings: 0, reopen: 0, firstRows: 0 };

// Whole milliseconds since the process started (native offset plus page time since script start).
function elapsedSinceProcessStart() {
  return Math.round(nativePageMs + performance.now() - scriptStartMs);
}

// Ends at the next animation frame, or after 250 ms when no frame comes (hidden window).
function nextPaint() {
  return new Promise((resolve) => {
    let done = false;
    let fallback = null;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(fallback);
      resolve();
    };
    fallback = setTimeout(finish, 250);
    requestAnimationFrame(finish);
  });
}

const shellPainted = nextPaint().then(() => {
  startupTiming.shell = elapsedSinceProcessStart();
});
