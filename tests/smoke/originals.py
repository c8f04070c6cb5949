#!/usr/bin/env python3
"""Camera originals in the real window: a dropped folder of proxies is analysed, the page asks
where the originals are, the user picks the sibling folder of originals in the desktop's own
folder chooser (typed through xdotool), reviews the match and confirms; the job's timelines then
name the originals. Then a RAW file dropped with a clip is reported, and its How opens the help.

    originals.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import end_session, failures, run_script, start_session, watch_toasts  # noqa: E402

CHOOSER_TITLE = "Choose the folder that holds the camera originals"


def make_footage(work):
    """The footage lies three levels inside WORK: the core looks for originals up to three folders
    above a clip's folder, and no search may reach the RAW files of others in the temporary folder."""
    clip = os.path.join(work, "source.mov")
    root = os.path.join(os.path.realpath(work), "Volume", "Footage")
    subprocess.run(["ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=s=320x180:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    "-timecode", "01:00:00:00", clip], check=True)
    paths = {}
    for key, rel in [("proxy", "Shoot/Proxy/A001.mov"), ("original", "Shoot/Originals/A001.mov"),
                     ("clip", "Card/C001.mov")]:
        target = os.path.join(root, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(clip, target)
        paths[key] = target
    paths["raw"] = os.path.join(root, "Card", "B001.R3D")
    with open(paths["raw"], "wb") as raw:
        raw.write(b"\0\0\0\x14RED2" + bytes(2048))
    return paths


def proxy_answer(job, folder):
    """The job's recorded answer about a folder of proxies, or None."""
    path = os.path.join(job or "", "data", "originals-decisions.json")
    try:
        with open(path) as answers:
            return json.load(answers).get(folder)
    except (OSError, ValueError):
        return None


def drop(driver, paths):
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: arguments[0]});", paths)


def toast_seen(driver, pattern):
    return driver.script("return window.__toasts.some((t) => new RegExp(arguments[0]).test(t));", pattern)


def choose_folder_in_chooser(folder):
    """Types the folder into the desktop's folder chooser once it is on screen."""
    deadline = time.monotonic() + 30
    window = ""
    while time.monotonic() < deadline and not window:
        found = subprocess.run(["xdotool", "search", "--name", f"^{CHOOSER_TITLE}$"], capture_output=True, text=True)
        window = found.stdout.split()[-1] if found.stdout.split() else ""
        time.sleep(0.3)
    if not window:
        failures.append("the folder chooser never appeared")
        return False
    time.sleep(1.0)
    # No window manager runs here: a click into the chooser gives it the pointer and the focus,
    # then the path is typed into its location field and accepted, through XTEST as a user would.
    steps = (["windowmap", "--sync", window], ["windowraise", window], ["mousemove", "--window", window, "100", "60"],
             ["click", "1"], ["windowfocus", "--sync", window], ["key", "ctrl+l"], ["type", "--delay", "15", folder],
             ["key", "Return"])
    for args in steps:
        subprocess.run(["xdotool", *args], check=False, capture_output=True)
        time.sleep(0.4)
    time.sleep(1.0)
    still = subprocess.run(["xdotool", "search", "--name", f"^{CHOOSER_TITLE}$"], capture_output=True, text=True)
    if still.stdout.strip():
        subprocess.run(["xdotool", "key", "alt+o"], check=False, capture_output=True)
    return True


def main(exe, work):
    footage = make_footage(work)
    driver, service = start_session(exe, work, "originals")
    try:
        if not driver.session:
            return
        driver.wait_for("the app page did not load in the driven window",
                        lambda: driver.script("return document.readyState === 'complete' && "
                                              "!!document.getElementById('file-recent-list').textContent;"), 60)
        watch_toasts(driver)

        # 1. The proxies are analysed, and the page asks where their originals are.
        drop(driver, [os.path.dirname(footage["proxy"])])
        if not driver.wait_for("the proxy batch never completed",
                               lambda: driver.script("return document.getElementById('drop-title').textContent === "
                                                     "'Batch complete';"), 300):
            return
        if not driver.wait_for("the proxy question was never asked",
                               lambda: toast_seen(driver, "^These look like proxies — where are the originals\\?"), 60):
            return
        # The folder is recorded as asked before the question shows.
        job = driver.script("return localStorage.getItem('velloran.loadedJob');")
        proxy_folder = os.path.dirname(footage["proxy"])
        asked = proxy_answer(job, proxy_folder)
        if asked != {"decision": "asked", "originalsFolders": []}:
            failures.append(f"the asked proxy folder is recorded as {asked!r}")
        driver.click("#toast button")
        if not driver.wait_for("Link originals… did not open the dialog with the proxy",
                               lambda: driver.script("const d = document.getElementById('originals-dialog');"
                                                     "return d.open && document.querySelectorAll("
                                                     "'#originals-rows .originals-row').length === 1;")):
            return

        # 2. The originals folder, chosen in the desktop's folder chooser.
        driver.click("#originals-add-folder")
        if not choose_folder_in_chooser(os.path.dirname(footage["original"])):
            return
        chosen = driver.wait_for("the chosen folder is not listed",
                                 lambda: driver.script("return document.getElementById('originals-folders').textContent;"))
        if not chosen:
            return

        # 3. Matched by name, reviewed, confirmed.
        driver.click("#originals-match")
        if not driver.wait_for("matching did not find the original",
                               lambda: driver.script("const c = document.querySelector('.originals-row input');"
                                                     "return c && c.checked && document.querySelector("
                                                     "'.originals-row select').value;"), 60):
            return
        choice = driver.script("return document.querySelector('.originals-row select').value;")
        if choice != footage["original"]:
            failures.append(f"the dialog offers {choice!r}, not the original")
        # The answer about the proxy folder now names the chosen originals folder.
        chosen_answer = proxy_answer(job, proxy_folder)
        if chosen_answer != {"decision": "asked", "originalsFolders": [os.path.dirname(footage["original"])]}:
            failures.append(f"after matching, the proxy folder is recorded as {chosen_answer!r}")
        driver.click("#originals-confirm")
        if not driver.wait_for("the link was never confirmed",
                               lambda: toast_seen(driver, "^1 clips linked to originals — manifest and XML updated\\.$"), 120):
            return
        check_timelines(job, footage)

        # 4. A RAW file dropped with a clip: one notice, whose How opens the camera RAW help.
        drop(driver, [footage["clip"], footage["raw"]])
        if driver.wait_for("the RAW file was not reported",
                           lambda: toast_seen(driver, "^1 RED REDCODE RAW \\(\\.R3D\\) file in 1 folder needs proxies"), 120):
            driver.script("[...document.querySelectorAll('#toast button')].find((b) => b.textContent === 'How').click();")
            driver.wait_for("How did not open the camera RAW help",
                            lambda: driver.script("return document.getElementById('help-dialog').open && "
                                                  "document.getElementById('help-content').textContent"
                                                  ".includes('Working with RED, BRAW, Canon RAW and ARRI');"))
    finally:
        end_session(driver, service)


def check_timelines(job, footage):
    if not job or not os.path.isdir(job):
        failures.append(f"no job folder: {job!r}")
        return
    original = urllib.parse.quote(footage["original"])
    proxy = urllib.parse.quote(footage["proxy"])
    # The data folder keeps backups of the replaced timelines.
    def own(pattern):
        return [p for p in glob.glob(os.path.join(job, "**", pattern), recursive=True)
                if not os.path.relpath(p, job).startswith("data" + os.sep)]
    xmeml = [p for p in own("*.xml") if "<xmeml" in open(p).read()]
    fcpxml = own("*.fcpxml")
    if not xmeml or not fcpxml:
        failures.append(f"the job holds {len(xmeml)} xmeml and {len(fcpxml)} FCPXML files")
    for path in xmeml:
        for url in re.findall(r"<pathurl>([^<]*)</pathurl>", open(path).read()):
            if not url.endswith(original) or url.endswith(proxy):
                failures.append(f"{os.path.basename(path)}: pathurl {url}")
    for path in fcpxml:
        for src in re.findall(r' src="([^"]*)"', open(path).read()):
            if not src.endswith(original) or src.endswith(proxy):
                failures.append(f"{os.path.basename(path)}: src {src}")


if __name__ == "__main__":
    run_script("originals", main)
