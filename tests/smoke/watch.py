#!/usr/bin/env python3
"""The watch folder in the real window: after a first batch (which starts the background watch
task), the user chooses a watch folder in the settings, presses Start watching and copies a clip
into the folder at once, before the task's next look; the clip is analysed. A clip that lay in
the folder before is not.

    watch.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from originals import choose_folder_in_chooser  # noqa: E402
from webdriver import ROWS, drop_and_finish, end_session, failures, make_test_clip, run_script, start_session, watch_toasts  # noqa: E402


def make_clip(path):
    make_test_clip(path)


def main(exe, work):
    root = os.path.realpath(work)
    first = os.path.join(root, "Footage", "Card", "A001.mov")
    make_clip(first)
    watched = os.path.join(root, "Footage", "Watched")
    make_clip(os.path.join(watched, "before.mov"))
    fresh = os.path.join(root, "fresh.mov")
    make_clip(fresh)
    driver, service = start_session(exe, work, "watch")
    try:
        if not driver.session:
            return
        watch_toasts(driver)
        # A first batch: the watch task runs from now on and looks every 5 seconds.
        if not drop_and_finish(driver, first, "the first clip"):
            return
        driver.script("document.getElementById('settings-button').click();")
        if not driver.wait_for("the settings did not open",
                               lambda: driver.script("return document.getElementById('settings-dialog').open;"), 30):
            return
        driver.script("document.getElementById('choose-watch').click();")
        if not choose_folder_in_chooser(driver, watched, "Choose watch folder"):
            return
        if not driver.wait_for("the watch folder was not taken",
                               lambda: driver.script("return document.getElementById('watch-dir-input').value;") == watched,
                               30):
            return
        driver.script("document.getElementById('watch-toggle').click();")
        if not driver.wait_for("watching did not start",
                               lambda: driver.script("return document.getElementById('watch-toggle').textContent;")
                               == "Stop watching", 30):
            return
        # Copied at once: it lands before the task's next look.
        shutil.copyfile(fresh, os.path.join(watched, "landed.mov"))
        driver.script("document.getElementById('settings-dialog').close();")
        if not driver.wait_for("the clip copied right after Start watching was never analysed",
                               lambda: any(r["clip"].startswith("landed") and (r["done"] or r["refresh"])
                                           for r in driver.script(ROWS)), 300):
            failures.append(f"toasts meanwhile: {driver.script('return window.__toasts;')!r}")
            return
        if any(r["clip"].startswith("before") for r in driver.script(ROWS)):
            failures.append("a clip that lay in the watch folder before watching started was analysed")
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    run_script("watch", main)
