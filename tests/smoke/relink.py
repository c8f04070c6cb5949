#!/usr/bin/env python3
"""Moved footage relinked in the real window. A folder holding a clip and two byte copies of it
in a sub-folder (one under the clip's own name, one renamed) is analysed into a job kept
elsewhere, whose manifest writes the shared footage once; the footage folder is moved while the
app is closed, the next start asks for the footage's new parent folder, and the folder chosen in
the desktop's chooser brings back every row, each on its own file. A start after that reopens
the job without asking. The engines notice of a start's settings load comes before the start
waits for the user.

    relink.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import os
import shutil
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import webdriver  # noqa: E402
from originals import choose_folder_in_chooser  # noqa: E402
from project_rate import drop_and_settle  # noqa: E402
from webdriver import end_session, failures, make_test_clip, quit_app, read_json, start_app, start_session  # noqa: E402

# Each row as the list shows it: its clip name, folder and status.
ROWS = ("return [...document.querySelectorAll('#queue-list article.queue-row')].map((a) => ["
        "a.querySelector('.row-clip').textContent, (a.querySelector('.row-folder') || {}).textContent || '',"
        "a.querySelector('.row-status').textContent]).sort();")
DROP = "return [document.getElementById('drop-title').textContent, document.getElementById('drop-subtitle').textContent];"


def reopened(driver):
    """The drop area's lines once the start-up reopen has ended (None while it runs)."""
    shown = driver.script(DROP)
    return shown if shown[0] == "Project reopened" else None


def drop_reads(driver, title):
    """True once the drop area's title is TITLE; until then the lines it shows, as the last seen."""
    shown = driver.script(DROP)
    if shown[0] != title:
        raise RuntimeError(f"the drop area reads {shown!r}")
    return True


def main(exe, work):
    work = os.path.realpath(work)
    webdriver.EXE = exe
    shoot = os.path.join(work, "Volume", "Shoot")
    # Bytes of this run's own: the start-up search also looks beside the job's ancestors (here
    # the temporary folder, where other tests keep the same test pattern under the same name),
    # and an identical file found there would rightly be taken as the moved footage.
    clip = make_test_clip(os.path.join(shoot, "A001.mov"), extra=("-metadata", f"comment={os.path.basename(work)}"))
    os.makedirs(os.path.join(shoot, "sub"))
    for copy in ("A001.mov", "A001 copy.mov"):
        shutil.copyfile(clip, os.path.join(shoot, "sub", copy))
    names = ["A001.mov", "sub/A001.mov", "sub/A001 copy.mov"]
    job = os.path.join(work, "Projects", "Shoot")
    os.makedirs(job)
    driver, service = start_session(exe, work, "relink")
    try:
        if not driver.session:
            return
        # The output folder chosen earlier in Settings: the job lives apart from its footage.
        driver.script("const s = JSON.parse(localStorage.getItem('velloran.settings') || '{}');"
                      "s.outputDir = arguments[0]; localStorage.setItem('velloran.settings', JSON.stringify(s));", job)
        quit_app(driver)
        start_app(driver)
        driver.click("#view-toggle")
        if not drop_and_settle(driver, shoot, "the folder with the copies"):
            return
        if not driver.wait_for("the job's manifest and its three saved rows were never written",
                               lambda: len((read_json(os.path.join(job, "data", "session.json")) or {}).get("rows", [])) == 3
                               and read_json(os.path.join(job, "Shoot.vlmoments")), 120):
            return
        manifest = [m["source"] for m in read_json(os.path.join(job, "Shoot.vlmoments"))["moments"]]
        if manifest != [clip]:
            failures.append(f"the manifest names {manifest!r}, not the shared footage once from {clip}")
        before = driver.script(ROWS)

        # Moved while the app is closed: the next start asks where the footage went. Its settings
        # are of a version whose load sets the engines to Auto: that notice is on the page while
        # the start-up still waits for the user's choice, not after it.
        driver.script("const s = JSON.parse(localStorage.getItem('velloran.settings'));"
                      "s.settingsVersion = 9; localStorage.setItem('velloran.settings', JSON.stringify(s));")
        quit_app(driver)
        moved = os.path.join(work, "Other", "Drive", "Shoot")
        os.makedirs(os.path.dirname(moved))
        os.rename(shoot, moved)
        start_app(driver)
        if not driver.wait_for("the start-up reopen never asked for the moved footage",
                               lambda: drop_reads(driver, "3 of 3 sources not found"), 120):
            return
        # The toast keeps its last text once it hides.
        notice = driver.script("const m = document.querySelector('#toast .toast-message'); return m ? m.textContent : null;")
        if not (notice or "").startswith("Engines set to Auto (up to "):
            failures.append(f"while the start-up asks for the footage, the last notice shown is {notice!r}")
        if not choose_folder_in_chooser(driver, moved, "3 sources missing — choose the footage's new parent folder"):
            return
        if driver.wait_for("the job was never reopened with the chosen folder", lambda: reopened(driver), 120):
            # Every row back, none offline (the drop area's count moves on to the preview warm-up).
            driver.wait_for(f"after the relink the rows read otherwise than {before!r}",
                            lambda: driver.script(ROWS) == before, 30)
        cache = (read_json(os.path.join(job, "data", "resolution-cache.json")) or {}).get("resolvedPaths")
        want = {os.path.join(shoot, name): os.path.join(moved, name) for name in names}
        if cache != want:
            failures.append(f"the relink remembers {cache!r}, not each copy in its own place {want!r}")

        # The next start finds the footage where it was relinked, without asking.
        quit_app(driver)
        start_app(driver)
        if driver.wait_for("the relinked job did not reopen at the next start", lambda: reopened(driver), 120):
            driver.wait_for(f"at the next start the rows read otherwise than {before!r}",
                            lambda: driver.script(ROWS) == before, 30)
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    webdriver.run_script("relink", main)
