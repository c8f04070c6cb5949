#!/usr/bin/env python3
"""The real window driven through WebKitWebDriver: the staged app is started by the driver with
"--automation", and the checks click through the page as a user would.

    webdriver.py <staged velloran> <work folder>

Runs inside the X server and session bus of tests/smoke/run.sh. Prints one line per failed check
and exits 1 when any failed.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

EXE, WORK = sys.argv[1], sys.argv[2]
failures = []
SERVICE_PID = 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")[:400]
            raise RuntimeError(f"{method} {path}: {error.code} {detail}") from None

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def element(self, css):
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.s("POST", f"/element/{self.element(css)}/click", {})

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def wait_for(self, what, check, seconds=30):
        deadline = time.monotonic() + seconds
        last = None
        while time.monotonic() < deadline:
            try:
                last = check()
                if last:
                    return last
            except RuntimeError as error:
                last = str(error)
            time.sleep(0.2)
        failures.append(f"{what} (last seen: {str(last)[:300]!r})")
        return None


def start_app(driver):
    """Starts the app in a new session and waits until its page has booted."""
    reply = driver.call("POST", "/session", {"capabilities": {"alwaysMatch": {
        "webkitgtk:browserOptions": {"binary": EXE, "args": ["--automation"]}}}}, timeout=120)
    driver.session = reply["sessionId"]
    # The page has booted when its File menu is wired and the recent list has been drawn.
    driver.wait_for("the app page did not load in the driven window",
                    lambda: driver.script("return document.readyState === 'complete' && "
                                          "!!document.getElementById('file-menu-button');"), 60)
    driver.wait_for("the recent list was never drawn",
                    lambda: driver.script("return document.getElementById('file-recent-list').textContent;"))
    driver.wait_for("the start-up chain never ended",
                    lambda: driver.script("return document.documentElement.getAttribute('data-velloran-ready') === 'true'"
                                          " && document.getElementById('drop-preset-cue').textContent.startsWith('Top bar: ');"))


def app_children():
    """The pids of the apps the WebKitWebDriver service started (its children running EXE)."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as status:
                ppid = next(line.split()[1] for line in status if line.startswith("PPid:"))
            if int(ppid) == SERVICE_PID and os.path.realpath(f"/proc/{entry}/exe") == os.path.realpath(EXE):
                pids.append(int(entry))
        except (OSError, StopIteration, ValueError):
            continue
    return pids


def quit_app(driver):
    """Ends the session (closing the window quits the app) and waits until the app has exited."""
    try:
        driver.call("DELETE", f"/session/{driver.session}", timeout=30)
    except (OSError, RuntimeError):
        pass  # the window may already be gone with the app
    driver.session = None
    driver.wait_for("the app did not quit when its session ended", lambda: not app_children(), 30)


def make_25p_clip(name):
    """A 3-second 25 fps clip in a folder of its own; answers its path."""
    folder = os.path.join(WORK, "footage-" + os.path.splitext(name)[0])
    os.makedirs(folder, exist_ok=True)
    clip = os.path.join(folder, name)
    subprocess.run(["/usr/bin/ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    "testsrc2=s=320x180:r=25:d=3", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                    clip], check=True)
    return clip


ACTIVE = "return [...document.querySelectorAll('#' + arguments[0] + ' button.active')].map((b) => b.dataset.value);"
ROWS = ("return [...document.querySelectorAll('#queue-list article.queue-row')].map((a) => ({"
        "clip: a.querySelector('.row-clip').textContent, keep: a.querySelector('.row-keep').textContent,"
        "done: !!a.querySelector('.row-done'), refresh: !!a.querySelector('.row-refresh'),"
        "mode: !!a.querySelector('.badge.mode')}));")


def drop_and_finish(driver, clip, what):
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", clip)
    return driver.wait_for(f"{what}: the batch never completed",
                           lambda: driver.script("return document.getElementById('drop-title').textContent === 'Batch complete'"
                                                 " && document.querySelector('#queue-list .row-done, #queue-list .row-refresh')"
                                                 " !== null;"), 240)


def top_bar_checks(driver):
    """The top bar in the real window: choices survive a restart and reach the batch; a new clip
    after Clear all is not marked for a refresh."""
    quit_app(driver)
    start_app(driver)
    driver.click("#preset-segments [data-value='loose']")
    driver.click("#output-mode-segments [data-value='both']")
    stored = driver.script("const s = JSON.parse(localStorage.getItem('velloran.settings'));"
                           "return [s.preset, s.outputMode];")
    if stored != ["loose", "both"]:
        failures.append(f"the top bar choices were not stored: {stored!r}")
    quit_app(driver)

    start_app(driver)
    shown = [driver.script(ACTIVE, "preset-segments"), driver.script(ACTIVE, "output-mode-segments"),
             driver.script("return document.getElementById('drop-preset-cue').textContent;")]
    if shown != [["loose"], ["both"], "Top bar: SHAKY mode — near-everything acceptance"]:
        failures.append(f"after a restart the top bar shows {shown!r}")
    # XML only keeps the runs short; the list is seen in the full editor.
    driver.click("#output-mode-segments [data-value='xml']")
    driver.click("#conform-fps-select option[value='25']")
    if driver.script("return JSON.parse(localStorage.getItem('velloran.settings')).conformFps;") != "25":
        failures.append("choosing the 25 timeline rate was not stored")
    driver.click("#view-toggle")
    first = make_25p_clip("first25.mov")
    if drop_and_finish(driver, first, "the 25p clip"):
        rows = driver.script(ROWS)
        if not rows or any("@" in row["keep"] for row in rows) or any(row["refresh"] or row["mode"] for row in rows):
            failures.append(f"the 25p clip's rows on a 25 timeline: {rows!r}")

    driver.click("#clear-button")
    driver.wait_for("Clear all did not empty the list",
                    lambda: driver.script("return document.querySelectorAll('#queue-list article.queue-row').length === 0;"))
    second = make_25p_clip("second25.mov")
    if drop_and_finish(driver, second, "a clip after Clear all"):
        rows = driver.script(ROWS)
        if not rows or any(row["refresh"] or row["mode"] or not row["done"] for row in rows):
            failures.append(f"a new clip after Clear all: {rows!r}")


def main():
    port = free_port()
    home = os.path.join(WORK, "webdriver-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home)
    log = open(os.path.join(WORK, "webdriver.log"), "w")
    service = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=log,
                               start_new_session=True)
    global SERVICE_PID
    SERVICE_PID = service.pid
    driver = Driver(port)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                driver.call("GET", "/status", timeout=5)
                break
            except (OSError, RuntimeError):
                if time.monotonic() > deadline:
                    failures.append("WebKitWebDriver did not answer within 30 s")
                    return
                time.sleep(0.2)
        start_app(driver)

        # File menu: "Open Recent" and the (empty) recent list.
        driver.click("#file-menu-button")
        # The heading is drawn in capitals; its text is "Open Recent".
        menu = driver.wait_for("the File menu did not open with Open Recent",
                               lambda: driver.script(
                                   "const p = document.getElementById('file-menu-popover');"
                                   "return !p.classList.contains('hidden') && p.getClientRects().length > 0"
                                   " && p.textContent.includes('Open Recent') && p.textContent;"))
        if menu and "No recent projects yet." not in menu:
            failures.append(f"the File menu's recent list: {menu!r}")
        if driver.script("return document.getElementById('file-menu-button').getAttribute('aria-expanded');") != "true":
            failures.append("the File button does not say it is expanded")

        # Project settings… with no job loaded opens the dialog in its New project set-up.
        driver.click("#file-menu-popover [data-action='project-settings']")
        driver.wait_for("the project dialog did not open as New project",
                        lambda: driver.script("const d = document.getElementById('project-dialog');"
                                              "return d.open && d.innerText.includes('New project');"))
        if driver.script("return document.getElementById('file-menu-popover').classList.contains('hidden');") is not True:
            failures.append("choosing Project settings… left the File menu open")

        # A dropped job whose session file is damaged opens from its backup, and one toast says so.
        driver.script("document.getElementById('project-dialog').close();")
        job = os.path.join(WORK, "damaged-session", "Damaged")
        os.makedirs(os.path.join(job, "data"), exist_ok=True)
        with open(os.path.join(job, "data", "session.json"), "w") as f:
            f.write('{"rows":[')
        with open(os.path.join(job, "data", "session-20260101-101010-000.bak.json"), "w") as f:
            f.write('{"projectName":"Damaged","rows":[]}')
        driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", job)
        toast = driver.wait_for("a damaged session file was not told in a toast",
                                lambda: driver.script(
                                    "const t = document.getElementById('toast');"
                                    "return !t.classList.contains('hidden') && t.textContent.includes('was damaged')"
                                    " && t.textContent;"))
        if toast and "data/session.json was damaged" not in toast:
            failures.append(f"the damaged-file toast: {toast!r}")
        with open(os.path.join(job, "data", "session.json")) as f:
            if f.read() != '{"projectName":"Damaged","rows":[]}':
                failures.append("the damaged session file was not replaced by its backup")

        # Hostile calls through the real bridge: nesting beyond the app's bound and a path with a
        # NUL byte each answer one sentence, and the app lives on.
        def call(source):
            return driver.s("POST", "/execute/async", {"script": (
                "const done = arguments[arguments.length - 1];"
                "Promise.resolve().then(() => " + source + ").then(() => done('ok'), (e) => done(String(e)));"),
                "args": []})
        deep = call("{ let v = []; for (let i = 0; i < 300; i++) v = [v];"
                    " return window.__VL_BRIDGE__.invoke('save_session', {outputDir: '/nowhere', snapshot: v}); }")
        if deep != "The JSON is nested more than 256 levels deep.":
            failures.append(f"a call nested 300 deep: {str(deep)[:300]!r}")
        nul = call("window.__VL_BRIDGE__.invoke('reveal_path', {path: '/tmp/made\\u0000cut'})")
        if not str(nul).startswith("invalid args `path` for command `reveal_path`: expected a string without NUL"):
            failures.append(f"a path with a NUL byte: {str(nul)[:300]!r}")
        if call("window.__VL_BRIDGE__.invoke('ui_overrides', {})") != "ok":
            failures.append("the app did not answer after the hostile calls")

        top_bar_checks(driver)
    finally:
        if driver.session:
            try:
                driver.call("DELETE", f"/session/{driver.session}", timeout=30)
            except (OSError, RuntimeError):
                pass
        os.killpg(service.pid, signal.SIGTERM)
        try:
            service.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(service.pid, signal.SIGKILL)
            service.wait()


try:
    main()
except (OSError, RuntimeError, KeyError) as error:
    failures.append(f"WebDriver: {error}")
for line in failures:
    print(line, file=sys.stderr)
sys.exit(1 if failures else 0)
