#!/usr/bin/env python3
"""The player and in/out edits in the real window, on a 29.97p clip in a 25p job: a ramp the
window cannot hold says so and leaves the pill and the grade as they were; nudging the out point
leaves the in point exactly where it was and makes the window the user's (high, and the row says
why); Undo renders the window it shows and gives the grade back; after a move of the project the
moved preview opens; after Re-analyse all the player shows the new window; after Clear all the
player shows no clip.

    player_edits.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import json
import os
import sys
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from originals import choose_folder_in_chooser  # noqa: E402
from webdriver import (drop_and_finish, end_session, failures, make_test_clip, open_first_moment,  # noqa: E402
                       press_first_row, run_script, start_session, watch_toasts)

SHIFT = "\ue008"
ARROW_LEFT = "\ue012"
ROW = "#queue-list article.queue-row"
VIDEO = "const v = document.getElementById('preview-video');"
PLAYER = """
    const $ = (id) => document.getElementById(id);
    const row = document.querySelector('#queue-list article.queue-row');
    return {name: $('preview-name').textContent, range: $('preview-range').textContent,
            inspector: $('inspector-range').textContent, score: $('inspector-score').textContent,
            play: $('play-toggle').textContent, kind: $('preview-mode').textContent,
            sourcePressed: $('raw-toggle').getAttribute('aria-pressed') === 'true',
            error: $('preview-error').classList.contains('hidden') ? '' : $('preview-error').textContent,
            rowRange: row ? row.querySelector('.row-range').textContent : '',
            grade: row ? row.querySelector('.badge.grade').textContent : ''};"""


def make_clip(work):
    """A 4-second 29.97 fps clip three levels inside WORK, so that no search leaves the test's folder."""
    folder = os.path.join(os.path.realpath(work), "Volume", "Footage", "Card")
    return make_test_clip(os.path.join(folder, "C2997.mov"), 4, rate="30000/1001")


def click(driver, css):
    """A click on the element, retried while the window, still growing into the full editor, leaves
    it hidden or covered; the error names the element when it never takes the click."""
    deadline = time.monotonic() + 30
    while True:
        try:
            driver.click(css)
            return
        except RuntimeError as error:
            if "not interactable" not in str(error) or time.monotonic() > deadline:
                raise RuntimeError(f"a click on {css}: {error}") from None
            time.sleep(0.3)


def holds(value, test):
    """The value when it passes the test; otherwise what was seen is the error kept as last seen."""
    if not test(value):
        raise RuntimeError(json.dumps(value, ensure_ascii=False))
    return value


def range_text(row):
    """A saved row's window as the list shows it: "00:02.34 → 00:04.00"."""
    clock = lambda seconds: f"{int(seconds // 60):02d}:{seconds - 60 * int(seconds // 60):05.2f}"
    return f"{clock(row['inS'])} → {clock(row['outS'])}"


def saved_row(driver):
    """The clip's row as the job's session file holds it (None when unreadable)."""
    job = driver.script("return localStorage.getItem('velloran.loadedJob');") or ""
    try:
        with open(os.path.join(job, "data", "session.json")) as session:
            rows = json.load(session).get("rows", [])
    except (OSError, ValueError):
        return None
    return rows[0] if len(rows) == 1 else None


def prepared(driver):
    return len([t for t in driver.script("return window.__toasts;") if t.startswith("Prepared ")])


def after_render(driver, what, start, wanted):
    """Runs start() (a user act that re-renders the moment), waits for its batch to end and for the
    session to hold `wanted` (a test on the saved row); answers that row, or None."""
    before = prepared(driver)
    start()

    def finished():
        # What the page shows is the error kept as last seen, so a render that never came says why.
        page = driver.script("const row = document.querySelector('#queue-list article.queue-row');"
                             "return {title: document.getElementById('drop-title').textContent,"
                             " done: !!document.querySelector('#queue-list .row-done, #queue-list .row-refresh'),"
                             " row: row ? row.className : '', toasts: window.__toasts.slice(-4)};")
        page["prepared"] = [before, prepared(driver)]
        return holds(page, lambda p: p["prepared"][1] > before and p["title"] == "Batch complete" and p["done"])
    if not driver.wait_for(f"{what}: the re-render never finished", finished, 240):
        return None
    # The session as saved after the render: the window the row holds, as the track has it.
    track = "return [Number(document.getElementById('in-range').value), Number(document.getElementById('out-range').value)];"
    return driver.wait_for(f"{what}: the saved window", lambda: holds(saved_row(driver), lambda row: bool(row) and wanted(row) and
                                                                      [row["inS"], row["outS"]] == driver.script(track)), 30)


def keys(driver, *values):
    """A real key chord on the focused element: every key down in order, then up in reverse."""
    actions = [{"type": "keyDown", "value": v} for v in values] + [{"type": "keyUp", "value": v} for v in reversed(values)]
    driver.s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})


def show_source(driver):
    """The Source button pressed until the player shows the raw source (a press on a shown source
    goes back to the result)."""
    for _ in range(3):
        if driver.script(PLAYER)["kind"] != "Raw source":
            click(driver, "#raw-toggle")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if driver.script(PLAYER)["kind"] == "Raw source":
                return True
            time.sleep(0.2)
    failures.append(f"the source never showed: {driver.script(PLAYER)!r}")
    return False


def player_matches_row(driver, what):
    """The player's title lines show the row's window."""
    return driver.wait_for(f"{what}: the player does not show the row's window", lambda: holds(
        driver.script(PLAYER), lambda p: p["range"] == p["rowRange"] and p["inspector"].startswith(p["rowRange"] + "   keep ")),
        30)


def main(exe, work):
    clip = make_clip(work)
    driver, service = start_session(exe, work, "player-edits")
    try:
        if not driver.session:
            return
        watch_toasts(driver)
        click(driver, "#conform-fps-select option[value='25']")
        if not drop_and_finish(driver, clip, "the 29.97p clip", 300):
            return
        if not open_first_moment(driver):
            return
        # Re-analyse all under another setting (before any correction, which it would ask about): the
        # player shows the new window of the moment it showed.
        click(driver, "#preset-segments [data-value='smooth']")
        if driver.wait_for("choosing Smooth did not offer Re-analyse all",
                           lambda: driver.script("const b = document.getElementById('reanalyze-all-button');"
                                                 "return !b.classList.contains('hidden') && !b.disabled;"), 30):
            click(driver, "#reanalyze-all-button")
            if driver.wait_for("Re-analyse all never ended", lambda: any(
                    "Re-analysis complete" in t for t in driver.script("return window.__toasts;")), 240):
                shown = player_matches_row(driver, "after Re-analyse all")
                if shown and shown["name"] != "C2997.mov":
                    failures.append(f"after Re-analyse all the player shows {shown['name']!r}")
        if not driver.script("return !!document.querySelector('#queue-list article.queue-row.selected');") and \
                not press_first_row(driver):
            return
        # The pick as saved once the session holds what the row shows.
        engine = driver.wait_for("the session never held the engine's pick", lambda: holds(
            saved_row(driver), lambda row: bool(row) and range_text(row) == driver.script(PLAYER)["rowRange"]), 60)
        if not engine:
            return
        grade = driver.script(PLAYER)["grade"]

        # The in handle dragged to about 1.2 s before the out point: the window renders as dragged,
        # its in point off the 25p timeline's frames.
        box = driver.script("const r = document.getElementById('io-track').getBoundingClientRect();"
                            "return [r.width, Number(document.getElementById('in-range').max)];")
        target = engine["outS"] - 1.2
        dragged_at = {}

        def drag_in():
            # A press that lands while the page still settles the re-analysed job is not taken as a
            # drag (the track does not move): it is pressed again until the in point moves.
            deadline = time.monotonic() + 60
            while True:
                driver.drag("#in-handle", round((target - engine["inS"]) / box[1] * box[0]), steps=6)
                dragged_at["in"] = driver.script("return Number(document.getElementById('in-range').value);")
                if abs(dragged_at["in"] - engine["inS"]) > 0.1 or time.monotonic() > deadline:
                    return
                time.sleep(0.5)
        dragged = after_render(driver, "the dragged in point", drag_in, lambda row: abs(row["inS"] - engine["inS"]) > 0.1)
        if dragged is None:
            return
        if [dragged["inS"], dragged["outS"]] != [dragged_at["in"], engine["outS"]]:
            failures.append(f"the in point dragged to {dragged_at['in']} rendered {dragged['inS']}–{dragged['outS']} "
                            f"(the out point was {engine['outS']})")
        player_matches_row(driver, "after the drag")
        if [dragged["flag"], driver.script(PLAYER)["score"]] != ["ok", "● your in/out · high"]:
            failures.append(f"the user's window reads {driver.script(PLAYER)['score']!r} (saved {dragged['flag']!r})")

        # Shift+← on the out handle, with the source shown: only the out point moves.
        if not show_source(driver):
            return
        driver.script("document.getElementById('out-handle').focus();")
        nudged = after_render(driver, "the nudged out point", lambda: keys(driver, SHIFT, ARROW_LEFT),
                              lambda row: abs(row["outS"] - (dragged["outS"] - 0.2)) < 0.0015)
        if nudged is None:
            return
        if nudged["inS"] != dragged["inS"]:
            failures.append(f"nudging the out point moved the in point {dragged['inS']} → {nudged['inS']}")
        player_matches_row(driver, "after the nudge")

        # Undo renders the window it shows: the dragged one, still the user's.
        undone = after_render(driver, "Undo", lambda: click(driver, "#undo-button"),
                              lambda row: abs(row["outS"] - dragged["outS"]) < 0.0015)
        if undone is None:
            return
        if [undone["inS"], undone["outS"], undone["flag"]] != [dragged["inS"], dragged["outS"], "ok"]:
            failures.append(f"Undo rendered {undone['inS']}–{undone['outS']} ({undone['flag']}), "
                            f"the window before was {dragged['inS']}–{dragged['outS']} (ok)")
        player_matches_row(driver, "after Undo")

        # A ramp the window cannot hold: one sentence; the pill and the grade stay as they were.
        chosen = driver.script(PLAYER)["grade"]
        click(driver, "#ramps-master")
        pill = ROW + " .ramp-pill[data-shape='easein']"
        if not driver.wait_for("the Ease In pill never showed",
                               lambda: driver.script(f"const p = document.querySelector(\"{pill}\");"
                                                     "return !!p && p.textContent === '+In' && !p.disabled;"), 30):
            return
        refused = after_render(driver, "Ease In", lambda: click(driver, pill), lambda row: True)
        if refused is not None:
            sentences = [t for t in driver.script("return window.__toasts;") if "Ease In can't be made" in t]
            if len(sentences) != 1:
                failures.append(f"the refused Ease In: {driver.script('return window.__toasts;')!r}")
            shown = [driver.script(f"return document.querySelector(\"{pill}\").textContent;"), driver.script(PLAYER)["grade"],
                     refused["flag"], refused["inS"]]
            if shown != ["+In", chosen, "ok", dragged["inS"]]:
                failures.append(f"after the refused Ease In the pill, grade, saved flag and in point are {shown!r}, "
                                f"were ['+In', {chosen!r}, 'ok', {dragged['inS']!r}]")

        # Undo again: the engine's pick, with the engine's grade.
        picked = after_render(driver, "the second Undo", lambda: click(driver, "#undo-button"),
                              lambda row: abs(row["inS"] - engine["inS"]) < 0.0015)
        if picked is not None:
            if [picked["inS"], picked["outS"], picked["flag"], driver.script(PLAYER)["grade"]] != \
                    [engine["inS"], engine["outS"], engine["flag"], grade]:
                failures.append(f"the second Undo rendered {picked['inS']}–{picked['outS']} ({picked['flag']}, "
                                f"{driver.script(PLAYER)['grade']}), the engine's pick was {engine['inS']}–{engine['outS']} "
                                f"({engine['flag']}, {grade})")
            player_matches_row(driver, "after the second Undo")

        # The project moved: the moved preview opens.
        destination = os.path.join(os.path.realpath(work), "Moved")
        os.makedirs(destination)
        click(driver, "#drop-project-settings")
        driver.wait_for("the project dialog did not open",
                        lambda: driver.script("return document.getElementById('project-dialog').open;"), 30)
        click(driver, "#project-output-change")
        if not choose_folder_in_chooser(driver, destination, "Choose the project’s new output folder"):
            return
        driver.wait_for("the move question did not open",
                        lambda: driver.script("return document.getElementById('output-change-dialog').open;"), 30)
        click(driver, "#output-change-move")
        if driver.wait_for("the project was never moved",
                           lambda: any(t.startswith("Project moved to ") for t in driver.script("return window.__toasts;")), 60):
            driver.script("document.getElementById('project-dialog').close();")
            driver.wait_for("after the move the preview does not play from the moved folder", lambda: driver.script(
                VIDEO + "return !v.error && v.readyState >= 2 && decodeURIComponent(v.getAttribute('src') || '')"
                ".includes(arguments[0]) && document.getElementById('preview-error').classList.contains('hidden');",
                destination), 60)
            if driver.script(PLAYER)["error"]:
                failures.append(f"after the move the player says {driver.script(PLAYER)['error']!r}")

        # Clear all while the moment plays: no clip, nothing playing, no source.
        if not press_first_row(driver):
            return
        driver.wait_for("the moment never played before Clear all", lambda: driver.script(
            VIDEO + "if (v.paused && v.readyState >= 2) v.play(); return !v.paused && "
            "document.getElementById('play-toggle').textContent === 'Ⅱ';"), 60)
        click(driver, "#clear-button")
        empty = {"name": "No clip selected", "play": "▶", "kind": "Result", "sourcePressed": False}
        driver.wait_for("after Clear all the player still shows a clip", lambda: holds(
            {k: v for k, v in driver.script(PLAYER).items() if k in empty}, lambda p: p == empty), 30)
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    run_script("player-edits", main)
