#!/usr/bin/env python3
"""The project's rate and name in the real window. A project made with File → New project… while
the top bar says 24p writes 24p timelines and a manifest at 24, and a restart shows 24p with its
rows current; after Clear all, a dropped folder names the next job, and every file of that job
carries the name the page shows; that job's selects, handed back from outside it, bring back
its moments on their frames with their letters and grades, in a job named after their footage.

    project_rate.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import glob
import json
import os
import re
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from webdriver import ROWS, end_session, failures, make_test_clip, quit_app, read_json, start_app, start_session, watch_toasts  # noqa: E402


def make_clip(folder, name):
    """A 3-second 25 fps clip; answers its path."""
    return make_test_clip(os.path.join(folder, name))


def premiere_timebases(job):
    """The sequence timebase of each Premiere selects file of the job."""
    found = {}
    for path in glob.glob(os.path.join(job, "XML", "*", "Premiere Pro", "*.xml")):
        with open(path) as f:
            match = re.search(r'<sequence id="sequence-1">.*?<timebase>(\d+)</timebase>', f.read(), re.S)
        found[os.path.relpath(path, job)] = match.group(1) if match else None
    return found


def exports_settled(driver):
    """The job's XML files are written: the batch is over and nothing is being saved."""
    return driver.script("return document.getElementById('drop-title').textContent === 'Batch complete'"
                         " && !/Saving/.test(document.getElementById('exports-mark').textContent);")


def drop_and_settle(driver, path, what):
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", path)
    return driver.wait_for(f"{what}: the batch never completed",
                           lambda: exports_settled(driver) and driver.script(
                               "return document.querySelector('#queue-list .row-done, #queue-list .row-refresh') !== null;"),
                           300)


def new_project_at_24p(driver, parent):
    """File → New project… in a folder of the recent locations; answers the job folder."""
    if driver.script("return document.getElementById('conform-fps-select').value;") != "24":
        failures.append("a fresh app's top bar does not say 24p")
    driver.click("#file-menu-button")
    driver.click("#file-menu-popover [data-action='new-project']")
    if not driver.wait_for("File → New project… did not open the project set-up",
                           lambda: driver.script("const d = document.getElementById('project-dialog');"
                                                 "return d.open && [...document.querySelectorAll("
                                                 "'#project-output-choice option')].some((o) => o.value === arguments[0]);",
                                                 parent), 30):
        return None
    driver.script("const s = document.getElementById('project-output-choice'); s.value = arguments[0];"
                  "s.dispatchEvent(new Event('change', {bubbles: true}));", parent)
    driver.s("POST", f"/element/{driver.element('#project-dialog-name')}/value", {"text": "Rate Job"})
    driver.wait_for("the project set-up never offered Create project",
                    lambda: driver.script("const b = document.getElementById('project-dialog-main');"
                                          "return b.textContent === 'Create project' && !b.disabled;"), 30)
    driver.click("#project-dialog-main")
    if not driver.wait_for("the new project was never ready",
                           lambda: driver.script("return document.getElementById('drop-title').textContent === 'Project ready';"),
                           180):
        seen = driver.script("return [document.getElementById('drop-title').textContent, window.__toasts,"
                             " document.getElementById('project-dialog').open];")
        failures.append(f"after Create project the drop area, toasts and dialog read {seen!r}")
        return None
    return os.path.join(parent, "Rate Job")


def main(exe, work):
    parent = os.path.join(os.path.realpath(work), "Projects")
    os.makedirs(parent, exist_ok=True)
    webdriver.EXE = exe
    driver, service = start_session(exe, work, "rate")
    try:
        if not driver.session:
            return
        # The folder the project goes in is one of the recent locations, as after an earlier project.
        driver.script("const s = JSON.parse(localStorage.getItem('velloran.settings') || '{}');"
                      "s.lastProjectParent = arguments[0]; localStorage.setItem('velloran.settings', JSON.stringify(s));",
                      parent)
        quit_app(driver)
        start_app(driver)
        watch_toasts(driver)
        job = new_project_at_24p(driver, parent)
        if not job:
            return
        driver.click("#view-toggle")
        # Trimmed renders too: the page saves when the trims are ready, before the batch's own export.
        driver.click("#output-mode-segments [data-value='both']")
        if not drop_and_settle(driver, make_clip(os.path.join(work, "footage"), "A001.mov"), "the 25p clip"):
            return
        # The batch's own export and the page's save after it (its rows in the session), both at
        # the chosen rate.
        if not driver.wait_for("the job's manifest, timelines and saved rows were never written",
                               lambda: read_json(os.path.join(job, "Rate Job.vlmoments")) and premiere_timebases(job)
                               and (read_json(os.path.join(job, "data", "session.json")) or {}).get("rows")
                               and exports_settled(driver), 120):
            return
        manifest = read_json(os.path.join(job, "Rate Job.vlmoments"))
        if manifest.get("conformFps") != 24:
            failures.append(f"New project at 24p: the manifest says conformFps {manifest.get('conformFps')!r}")
        bases = premiere_timebases(job)
        if set(bases.values()) != {"24"}:
            failures.append(f"New project at 24p: the Premiere sequences' timebases are {bases!r}")
        timeline = (read_json(os.path.join(job, "data", "session.json")) or {}).get("timeline")
        if timeline != {"conformFps": "24", "mediaRate": "conform"}:
            failures.append(f"New project at 24p: the session records the timeline {timeline!r}")

        # A restart reopens the job at its rate, its rows current.
        quit_app(driver)
        start_app(driver)
        if driver.wait_for("the job did not reopen after the restart",
                           lambda: driver.script("return document.querySelectorAll('#queue-list article.queue-row').length > 0"
                                                 " && !document.getElementById('drop-title').textContent.startsWith('Reopening');"),
                           120):
            shown = driver.script("return document.getElementById('conform-fps-select').value;")
            rows = driver.script(ROWS)
            if shown != "24" or any(row["refresh"] for row in rows):
                failures.append(f"after a restart the top bar shows {shown!r} and the rows {rows!r}")

        # Clear all, then a folder dropped: the job takes the folder's name, on the page and on disk.
        watch_toasts(driver)
        driver.click("#clear-button")
        driver.wait_for("Clear all did not empty the list",
                        lambda: driver.script("return document.querySelectorAll('#queue-list article.queue-row').length === 0"
                                              " && !document.getElementById('output-guard-dialog').open;"), 60)
        four = os.path.join(os.path.realpath(work), "four")
        make_clip(four, "B001.mov")
        if not drop_and_settle(driver, four, "the folder four"):
            return
        named = driver.script("return document.getElementById('project-name-display').textContent;")
        out = os.path.join(four, "Velloran Output")
        driver.wait_for("the folder's job never wrote its manifest",
                        lambda: glob.glob(os.path.join(out, "*.vlmoments")) and premiere_timebases(out), 120)
        written = sorted(os.path.relpath(p, out) for p in glob.glob(os.path.join(out, "**", "*"), recursive=True)
                         if os.path.isfile(p) and (p.endswith(".vlmoments") or p.endswith(".xml") or p.endswith(".fcpxml")))
        wrong = [name for name in written if not os.path.basename(name).startswith("four")]
        if named != "four" or not written or wrong:
            failures.append(f"the page names the job {named!r}; its files not named so: {wrong!r} (of {written!r})")
        driver.click("#file-menu-button")
        names = "return [...document.querySelectorAll('#file-recent-list .recent-entry-name')].map((b) => b.textContent);"
        if driver.wait_for("the recent list never named the folder's job",
                           lambda: len(driver.script(names)) == 2, 30) and sorted(driver.script(names)) != ["Rate Job", "four"]:
            failures.append(f"the recent list names {driver.script(names)!r}")

        # The job's own selects, copied outside it with their footage and dropped after Clear all:
        # the moments come back with their letters and grades, and the job takes the footage's name.
        four_rows = sorted((r["moment"], r["flag"], r["inS"], r["outS"])
                           for r in (read_json(os.path.join(out, "data", "session.json")) or {}).get("rows", []))
        selects = glob.glob(os.path.join(out, "XML", "High + Medium + Low", "Premiere Pro", "*_selects-only_*.xml"))
        if not four_rows or not selects:
            failures.append(f"the folder's job left no rows or selects to hand back: {four_rows!r} {selects!r}")
            return
        five = os.path.join(os.path.realpath(work), "five")
        os.makedirs(five)
        with open(os.path.join(four, "B001.mov"), "rb") as src, open(os.path.join(five, "B001.mov"), "wb") as dst:
            dst.write(src.read())
        with open(selects[0]) as f:
            text = f.read().replace("/four/B001.mov", "/five/B001.mov")
        returned = os.path.join(os.path.realpath(work), "returned.xml")
        with open(returned, "w") as f:
            f.write(text)
        driver.click("#clear-button")
        driver.wait_for("Clear all did not empty the list before the import",
                        lambda: driver.script("return document.querySelectorAll('#queue-list article.queue-row').length === 0;"), 60)
        driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", returned)
        session = os.path.join(five, "Velloran Output", "data", "session.json")
        if not driver.wait_for("the returned selects were never imported and saved",
                               lambda: driver.script("return document.getElementById('drop-title').textContent"
                                                     " === 'XML ramp mode ready';")
                               and (read_json(session) or {}).get("rows"), 120):
            return
        back = sorted((r["moment"], r["flag"], r["inS"], r["outS"]) for r in read_json(session)["rows"])
        # On the frames of the 25 fps clip, where the timeline cut it.
        frames = [(m, f, round(i * 25), round(o * 25)) for m, f, i, o in four_rows]
        if [(m, f, round(i * 25, 6), round(o * 25, 6)) for m, f, i, o in back] != frames:
            failures.append(f"the returned selects came back as {back!r}, the job held {four_rows!r}")
        named = driver.script("return document.getElementById('project-name-display').textContent;")
        if named != "five" or read_json(session).get("projectName") != "five":
            failures.append(f"the imported job is named {named!r} on the page and "
                            f"{read_json(session).get('projectName')!r} in its session")
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    webdriver.run_script("rate", main)
