#!/usr/bin/env python3
"""How the real window looks and answers on a machine set up from the README: every glyph the page
shows is drawn by some installed font (none is the missing-glyph box), Ctrl+1 reaches the review
keys, and in both window modes, at their default and smallest sizes, the header is not cut and the
toast leaves the run status and progress bar free while a batch runs (in the compact window the
progress bar stays in the window and the toast sits at the bottom right, just above it).
Screenshots of each size go to the folder named by VL_LOOK_SHOTS (kept), else to the work folder
(removed).

    look.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import base64
import os
import subprocess
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import end_session, failures, make_test_clip, run_script, start_session  # noqa: E402

# Every character of the page's skeleton and script: the script sets some (the view toggle's
# "⛶" and "◧", the audio chip's "🔇" and "🔊") only in one state or another.
UI = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui")


def page_characters():
    text = open(os.path.join(UI, "index.html"), encoding="utf-8").read()
    for folder, _, names in os.walk(os.path.join(UI, "js")):
        for name in names:
            if name.endswith(".js"):
                text += open(os.path.join(folder, name), encoding="utf-8").read()
    return "".join(sorted(set(text)))


# Every character outside ASCII in the page's text, titles and the glyphs above, with the ones that
# draw the same pixels as a codepoint no font has (the missing-glyph box) or draw nothing at all.
GLYPH_CHECK = r"""
const extra = arguments[0];
const seen = new Set([...extra]);
const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let n = walk.nextNode(); n; n = walk.nextNode()) for (const ch of n.textContent) seen.add(ch);
for (const el of document.querySelectorAll('[title], [placeholder], [aria-label]'))
  for (const ch of (el.title || '') + (el.placeholder || '') + (el.getAttribute('aria-label') || '')) seen.add(ch);
const glyphs = [...seen].filter((ch) => ch.codePointAt(0) > 127 && !/\s/u.test(ch) && !/\p{Cf}/u.test(ch));
const font = `32px ${getComputedStyle(document.body).fontFamily}`;
const canvas = document.createElement('canvas');
canvas.width = 64; canvas.height = 48;
const ctx = canvas.getContext('2d', { willReadFrequently: true });
const draw = (text) => {
  ctx.clearRect(0, 0, 64, 48);
  ctx.font = font;
  ctx.fillStyle = '#fff';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, 8, 24);
  return ctx.getImageData(0, 0, 64, 48).data.join(',');
};
const blank = draw('');
const boxes = new Set(['\u{10FFFD}', '\u{E0FFF}', '\u{FFFFE}'].map(draw));
const missing = glyphs.filter((ch) => { const px = draw(ch); return px === blank || boxes.has(px); });
return { count: glyphs.length, missing, font };
"""

# Header pieces cut by the header's edge, and the toast's overlap with the run status and progress.
LAYOUT = r"""
const rect = (el) => el.getBoundingClientRect();
const header = document.querySelector('.app-header');
const h = rect(header);
const cut = [...header.querySelectorAll('button, .brand-mark, .version-chip, .save-state, input')]
  .filter((el) => el.getClientRects().length > 0)
  .filter((el) => { const r = rect(el); return r.top < h.top - 1 || r.bottom > h.bottom + 1; })
  .map((el) => el.id || el.className || el.tagName);
const toast = document.getElementById('toast');
const shown = !toast.classList.contains('hidden') && toast.getClientRects().length > 0;
const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
const covered = shown ? ['.render-status', '.progress-line', '.engine-row']
  .map((css) => document.querySelector(css)).filter((el) => el && el.getClientRects().length > 0)
  .filter((el) => overlaps(rect(toast), rect(el))).map((el) => el.className) : [];
const progress = document.querySelector('.progress-line');
const where = shown ? rect(toast) : null;
const line = progress && progress.getClientRects().length > 0 ? rect(progress) : null;
return { cut, covered, toast: shown, width: innerWidth, height: innerHeight,
  batch: document.body.classList.contains('batch-mode'),
  toastRight: where && Math.round(innerWidth - where.right), toastBottom: where && Math.round(where.bottom),
  progressTop: line && Math.round(line.top), progressBottom: line && Math.round(line.bottom) };
"""


def shoot(driver, folder, name):
    png = base64.b64decode(driver.s("GET", "/screenshot"))
    with open(os.path.join(folder, f"{name}.png"), "wb") as out:
        out.write(png)


def press_chord(driver, modifier, key):
    keys = [{"type": "keyDown", "value": modifier}, {"type": "keyDown", "value": key},
            {"type": "keyUp", "value": key}, {"type": "keyUp", "value": modifier}]
    driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": keys}]})
    driver.s("DELETE", "/actions")


def toast_text(driver):
    return driver.script("const t = document.getElementById('toast');"
                         "return t.classList.contains('hidden') ? '' : t.textContent;")


def make_clips(work, count):
    folder = os.path.join(work, "footage")
    os.makedirs(folder, exist_ok=True)
    clips = []
    for i in range(count):
        clips.append(make_test_clip(os.path.join(folder, f"look{i}.mov"), 8, "640x360"))
    return clips


def check_layout(driver, shots, name):
    """Waits for the page to settle at its size, then checks and photographs it."""
    # The compact sizing pass settles over a few frames: wait until two looks agree.
    last = [None]

    def steady():
        now = driver.script(LAYOUT)
        same = now == last[0]
        last[0] = now
        return now if same and now["toast"] else None
    seen = driver.wait_for(f"{name}: the window never settled with its toast shown", steady, 30)
    if not seen:
        return None
    shoot(driver, shots, f"{name}-{seen['width']}x{seen['height']}")
    if seen["cut"]:
        failures.append(f"{name} ({seen['width']}x{seen['height']}): the header cuts {seen['cut']}")
    if seen["covered"]:
        failures.append(f"{name} ({seen['width']}x{seen['height']}): the toast covers {seen['covered']}")
    if seen["batch"]:
        # The compact window: the progress bar in the window, the toast at the bottom right just above it.
        if seen["progressBottom"] is None or seen["progressBottom"] > seen["height"]:
            failures.append(f"{name} ({seen['width']}x{seen['height']}): the progress bar ends at {seen['progressBottom']}")
        elif seen["toastRight"] != 22 or not seen["progressTop"] - 12 <= seen["toastBottom"] <= seen["progressTop"]:
            failures.append(f"{name} ({seen['width']}x{seen['height']}): the toast is {seen['toastRight']} px from the right"
                            f" and ends at {seen['toastBottom']}, the progress bar begins at {seen['progressTop']}")
    return seen


def set_size(driver, width, height):
    driver.s("POST", "/window/rect", {"width": width, "height": height})


def main(exe, work, shots):
    driver, service = start_session(exe, work, "look")
    try:
        if not driver.session:
            return
        # 1. No glyph is a box.
        glyphs = driver.script(GLYPH_CHECK, page_characters())
        if glyphs["missing"]:
            names = " ".join(f"{ch} U+{ord(ch):04X}" for ch in glyphs["missing"])
            failures.append(f"{len(glyphs['missing'])} of {glyphs['count']} glyphs draw the missing-glyph box: {names}")

        # 2. Ctrl+1 reaches the review keys (a toast either way); Super+2 does not, which shows once
        #    the Ctrl+3 pressed after it has answered.
        driver.script("""
            window.__toasts = [];
            const toast = document.getElementById('toast');
            new MutationObserver(() => { if (!toast.classList.contains('hidden')) window.__toasts.push(toast.textContent); })
              .observe(toast, {childList: true, subtree: true, attributes: true});""")
        press_chord(driver, "\ue009", "1")
        if not driver.wait_for("Ctrl+1 did nothing in the real window",
                               lambda: toast_text(driver).startswith("Ease In "), 10):
            return
        press_chord(driver, "\ue03d", "2")
        press_chord(driver, "\ue009", "3")
        driver.wait_for("Ctrl+3 did nothing in the real window", lambda: toast_text(driver).startswith("Middle "), 10)
        if driver.script("return window.__toasts.some((t) => t.startsWith('Ease Out '));"):
            failures.append("Super+2 acted as the primary modifier; only Ctrl should")

        # 3. A native chooser carries its own title (not the program's name).
        driver.script("document.getElementById('choose-watch').click();")
        chooser = driver.wait_for("the watch-folder chooser did not open with its title", lambda: subprocess.run(
            ["xdotool", "search", "--name", "^Choose watch folder$"], capture_output=True, text=True).stdout.split(), 30)
        # No window manager runs here: a click gives the chooser the pointer and the focus, then
        # Escape cancels it as a user would (destroying its window under GTK would end the app).
        for window in (chooser or [])[-1:]:
            for args in (["windowraise", window], ["mousemove", "--window", window, "100", "60"], ["click", "1"],
                         ["windowfocus", "--sync", window], ["key", "Escape"]):
                subprocess.run(["xdotool", *args], capture_output=True)
        driver.wait_for("the chooser did not close", lambda: not subprocess.run(
            ["xdotool", "search", "--name", "^Choose watch folder$"], capture_output=True, text=True).stdout.strip(), 30)

        # 4. A batch runs in the compact window: the header and the toast at the default size.
        clips = make_clips(work, 4)
        driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: arguments[0]});", clips)
        if not driver.wait_for("the batch never showed Pause and Stop",
                               lambda: driver.script("return !document.getElementById('pause-button').classList.contains('hidden');"),
                               120):
            return
        press_chord(driver, "\ue009", "1")
        driver.wait_for("no toast during the batch", lambda: toast_text(driver), 10)
        check_layout(driver, shots, "batch-default")
        # The smallest compact window: the page keeps 880 wide and at least 380 high.
        set_size(driver, 880, 380)
        press_chord(driver, "\ue009", "1")
        check_layout(driver, shots, "batch-smallest")

        # 5. The full editor at its default size and at its minimum.
        driver.click("#view-toggle")
        driver.wait_for("the full editor did not open",
                        lambda: not driver.script("return document.body.classList.contains('batch-mode');"), 10)
        press_chord(driver, "\ue009", "1")
        check_layout(driver, shots, "full-default")
        set_size(driver, 1120, 720)
        press_chord(driver, "\ue009", "1")
        check_layout(driver, shots, "full-smallest")
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    def in_work(exe, work):
        shots = os.environ.get("VL_LOOK_SHOTS") or work
        os.makedirs(shots, exist_ok=True)
        main(exe, work, shots)

    run_script("look", in_work)
