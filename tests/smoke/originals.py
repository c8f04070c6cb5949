#!/usr/bin/env python3
"""Camera originals in the real window: a dropped folder of proxies is analysed, the page asks
where the originals are, the user picks the sibling folder of originals in the desktop's own
folder chooser (typed through xdotool), reviews the match and confirms; the job's timelines then
name the originals. Then a RAW file dropped with a clip is reported, and its How opens the help.

    originals.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import ctypes
import ctypes.util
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
from webdriver import end_session, failures, make_test_clip, run_script, start_session, watch_toasts  # noqa: E402

CHOOSER_TITLE = "Choose the folder that holds the camera originals"


def make_footage(work):
    """The footage lies three levels inside WORK: the core looks for originals up to three folders
    above a clip's folder, and no search may reach the RAW files of others in the temporary folder."""
    clip = os.path.join(work, "source.mov")
    root = os.path.join(os.path.realpath(work), "Volume", "Footage")
    make_test_clip(clip, 4, extra=("-timecode", "01:00:00:00"))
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


def xdotool(*args):
    return subprocess.run(["xdotool", *args], check=False, capture_output=True, text=True).stdout.split()


class XSelectionEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class XEvent(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xselection", XSelectionEvent), ("pad", ctypes.c_long * 24)]


def primary_selection(seconds=10):
    """The text the X server's PRIMARY selection holds (what is selected in the focused field),
    or None when nobody owns it or its owner never answers."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XCreateSimpleWindow.restype = ctypes.c_ulong
    x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 3 + \
        [ctypes.c_ulong] * 2
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
    x11.XCheckTypedWindowEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.POINTER(XEvent)]
    x11.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                       ctypes.c_int, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_ulong),
                                       ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
    for name in ("XFlush", "XCloseDisplay"):
        getattr(x11, name).argtypes = [ctypes.c_void_p]
    x11.XFree.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        return None
    try:
        window = x11.XCreateSimpleWindow(display, x11.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
        utf8 = x11.XInternAtom(display, b"UTF8_STRING", 0)
        target = x11.XInternAtom(display, b"VL_SELECTION", 0)
        x11.XConvertSelection(display, 1, utf8, target, window, 0)  # 1: PRIMARY, 0: CurrentTime
        x11.XFlush(display)
        event = XEvent()
        deadline = time.monotonic() + seconds
        while not x11.XCheckTypedWindowEvent(display, window, 31, ctypes.byref(event)):  # 31: SelectionNotify
            if time.monotonic() > deadline:
                return None
            time.sleep(0.05)
        if event.xselection.property == 0:
            return None
        kind, size, count, left, data = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        if x11.XGetWindowProperty(display, window, target, 0, 1 << 20, 1, 0, ctypes.byref(kind), ctypes.byref(size),
                                  ctypes.byref(count), ctypes.byref(left), ctypes.byref(data)) != 0 or not data:
            return None
        text = ctypes.string_at(data.value, count.value).decode("utf-8", "replace")
        x11.XFree(data)
        return text
    finally:
        x11.XCloseDisplay(display)  # with the window made here


def choose_folder_in_chooser(driver, folder, title=CHOOSER_TITLE):
    """Types the folder into the desktop's folder chooser titled TITLE, each step once the
    chooser shows the one before it done. The X server hands the chooser its keys in order, so
    once it has the focus the keys that open its location field reach the field."""
    window = driver.wait_for("the folder chooser never appeared",
                             lambda: (xdotool("search", "--onlyvisible", "--name", f"^{title}$") or [""])[-1], 60)
    if not window:
        return False
    # No window manager runs here: a click into the chooser gives it the pointer and the focus.
    xdotool("windowraise", window)
    xdotool("mousemove", "--window", window, "100", "60")
    xdotool("click", "1")
    xdotool("windowfocus", "--sync", window)
    if not driver.wait_for("the folder chooser never took the keyboard focus",
                           lambda: xdotool("getwindowfocus") == [window], 60):
        return False
    # Its location field, emptied, then the path typed into it through XTEST as a user would, and
    # selected: the selection shows what the field holds.
    for keys in (["key", "ctrl+l"], ["key", "ctrl+a"], ["key", "BackSpace"], ["type", "--delay", "15", folder],
                 ["key", "shift+Home"]):
        xdotool(*keys)
    # The field may complete the name with a slash of its own.
    if not driver.wait_for(f"the folder chooser's location field never showed {folder}",
                           lambda: (primary_selection() or "").rstrip("/") == folder, 60):
        return False
    # Return accepts the folder as selected. Leaving the selection first would take what the field
    # completes after it: the folder's only sub-folder, where one is.
    xdotool("key", "Return")
    return bool(driver.wait_for("the folder chooser never closed",
                                lambda: not xdotool("search", "--name", f"^{title}$"), 60))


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
        if not choose_folder_in_chooser(driver, os.path.dirname(footage["original"])):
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
