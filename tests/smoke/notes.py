#!/usr/bin/env python3
"""Notes in the real window: with the note tools on, a clip is analysed, marked as an editorial
choice, and the job is opened again twice from the recent list; the note records the clip's real
duration and the clip stays online, never asking for the footage's new folder.

    notes.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import json
import os
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import end_session, failures, make_test_clip, press_first_row, run_script, start_session, watch_toasts  # noqa: E402

SUPPORT = os.path.join("Library", "Application Support", "com.dorwen.velloran.standalone")


def make_clip(work):
    """A 3-second 25 fps clip three levels inside WORK, so that no search leaves the test's folder."""
    folder = os.path.join(os.path.realpath(work), "Volume", "Footage", "Card")
    return make_test_clip(os.path.join(folder, "A001.mov"))


def lines_of(path):
    try:
        with open(path) as notes:
            return [json.loads(line) for line in notes if line.strip()]
    except (OSError, ValueError):
        return []


def session_rows(job):
    try:
        with open(os.path.join(job, "data", "session.json")) as session:
            return json.load(session).get("rows", [])
    except (OSError, ValueError):
        return []


def reopen_from_recent(driver, when):
    """Opens the loaded job again from the File menu's recent list; False when it never settled."""
    driver.click("#file-menu-button")
    if not driver.wait_for(f"{when}: the recent list holds no job",
                           lambda: driver.script("return !!document.querySelector('#file-recent-list button.recent-entry');"),
                           60):
        return False
    driver.script("window.__titles = []; document.querySelector('#file-recent-list button.recent-entry').click();")
    if not driver.wait_for(f"{when}: the job never finished opening",
                           lambda: driver.script("const t = document.getElementById('drop-title').textContent;"
                                                 "return window.__titles.some((s) => s.startsWith('Reopening')) && "
                                                 "!t.startsWith('Reopening') && "
                                                 "document.querySelectorAll('#queue-list article.queue-row').length > 0;"),
                           120):
        return False
    title = driver.script("return document.getElementById('drop-title').textContent;")
    if "sources not found" in title:
        failures.append(f"{when}: the job asks for the footage's new folder: {title!r}")
    conflicts = driver.script("return window.__toasts.filter((t) => t.includes('Identity conflict'));")
    if conflicts:
        failures.append(f"{when}: {conflicts!r}")
    return True


def main(exe, work):
    clip = make_clip(work)
    # The note tools, as this run's override words turn them on.
    support = os.path.join(work, "notes-home", SUPPORT)
    os.makedirs(support, exist_ok=True)
    with open(os.path.join(support, ".zivazor"), "w") as words:
        words.write("notes\n")
    driver, service = start_session(exe, work, "notes")
    try:
        if not driver.session:
            return
        watch_toasts(driver)
        driver.script("""
            window.__titles = [];
            const title = document.getElementById('drop-title');
            new MutationObserver(() => window.__titles.push(title.textContent))
              .observe(title, {childList: true, subtree: true, characterData: true});""")
        driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", clip)
        if not driver.wait_for("the batch never completed",
                               lambda: driver.script("return document.getElementById('drop-title').textContent === "
                                                     "'Batch complete' && document.querySelector("
                                                     "'#queue-list .row-done, #queue-list .row-refresh') !== null;"), 300):
            return
        job = driver.script("return localStorage.getItem('velloran.loadedJob');")
        if not driver.wait_for("the note tools never showed",
                               lambda: driver.script("return !document.getElementById('editorial-mark')"
                                                     ".classList.contains('hidden');"), 30):
            return

        # The editorial mark on the analysed moment.
        # The full editor, as a user opens it from the compact batch window, and the moment's row.
        if not driver.script("return document.getElementById('io-track').getClientRects().length > 0;"):
            driver.click("#view-toggle")
        if not driver.wait_for("the full editor did not open",
                               lambda: driver.script("return document.getElementById('io-track').getClientRects()"
                                                     ".length > 0;"), 30):
            return
        if not press_first_row(driver):
            return
        # The button takes a click once the moment can be adjusted (its batch work has ended).
        if not driver.wait_for("the Editorial button never showed enabled",
                               lambda: driver.script("const b = document.getElementById('editorial-mark');"
                                                     "return b.getClientRects().length > 0 && !b.disabled;"), 60):
            return
        driver.click("#editorial-mark")
        if not driver.wait_for("the editorial mark was never saved",
                               lambda: any(t.endswith(": marked as editorial choice.")
                                           for t in driver.script("return window.__toasts;")), 60):
            failures.append(f"the toasts shown meanwhile: {driver.script('return window.__toasts;')!r}")
            return
        notes = lines_of(os.path.join(job or "", "data", "correction-notes.jsonl"))
        rows = session_rows(job or "")
        recorded = [row.get("durationSeconds") or row.get("srcDuration") for row in rows]
        if len(notes) != 1 or not recorded:
            failures.append(f"the job holds {len(notes)} note lines and {len(rows)} session rows")
        else:
            duration = notes[0].get("durationSeconds")
            if not isinstance(duration, (int, float)) or duration <= 0 or abs(duration - recorded[0]) > 0.05:
                failures.append(f"the note records duration {duration!r}, the session {recorded[0]!r}")

        # Opened again twice: the clip stays online.
        for when in ("first reopen", "second reopen"):
            if not reopen_from_recent(driver, when):
                return
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    run_script("notes", main)
