#!/usr/bin/env python3
"""The real window driven through WebKitWebDriver: the staged app is started by the driver with
"--automation", and the checks click through the page as a user would: the File menu, a damaged
job, hostile calls, a batch of one short clip whose moment plays, seeks and takes an In handle drag,
the local media server's refusals, the top bar's choices across a restart, and the roads after a
job (Re-analyse all to its end; a failed reopen, then Start fresh; a batch paused and resumed; a
search without a match).

    webdriver.py <staged velloran> <work folder>

Runs inside the X server and session bus of tests/smoke/run.sh. Prints one line per failed check
and exits 1 when any failed.
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

EXE = WORK = ""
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

    # The bound of one WebDriver command; generous, since a loaded machine can take its time over
    # a command that starts the app or waits for a script.
    def call(self, method, path, body=None, timeout=240):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as reply:
                return json.loads(reply.read() or b"{}").get("value")
        except urllib.error.HTTPError as error:
            detail = error.read().decode(errors="replace")[:400]
            if "invalid session id" in detail:
                # Whether the app itself is gone or only its page tells a crash from a hung page.
                detail += f" (the service's apps still running: {app_children() or 'none'})"
            raise RuntimeError(f"{method} {path}: {error.code} {detail}") from None
        except TimeoutError:
            raise RuntimeError(f"{method} {path}: no answer within {timeout} s") from None

    def s(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def element(self, css):
        found = self.s("POST", "/element", {"using": "css selector", "value": css})
        return next(iter(found.values()))

    def click(self, css):
        self.s("POST", f"/element/{self.element(css)}/click", {})

    def script(self, source, *args):
        return self.s("POST", "/execute/sync", {"script": source, "args": list(args)})

    def press(self, css):
        """A real mouse click on the element's centre."""
        element = {"element-6066-11e4-a52e-4f735466cecf": self.element(css)}
        self.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                 "actions": [{"type": "pointerMove", "origin": element, "x": 0, "y": 0},
                                                             {"type": "pointerDown", "button": 0},
                                                             {"type": "pointerUp", "button": 0}]}]})

    def drag(self, css, dx, steps=4):
        """A real mouse drag: press on the element's centre, move dx pixels, release."""
        element = {"element-6066-11e4-a52e-4f735466cecf": self.element(css)}
        moves = [{"type": "pointerMove", "origin": element, "x": 0, "y": 0},
                 {"type": "pointerDown", "button": 0}]
        moves += [{"type": "pointerMove", "origin": "pointer", "x": round(dx / steps), "y": 0, "duration": 50}
                  for _ in range(steps)]
        moves.append({"type": "pointerUp", "button": 0})
        self.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse",
                                                 "parameters": {"pointerType": "mouse"}, "actions": moves}]})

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


def end_apps(driver, apps):
    """Kills the given apps of the service and waits until they are gone."""
    for pid in apps:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    driver.wait_for("an app of an unanswered session did not end",
                    lambda: not any(os.path.exists(f"/proc/{pid}") for pid in apps), 30)


def start_app(driver, exe=None):
    """Starts the app in a new session and waits until its page has booted. On a loaded machine
    WebKitWebDriver now and then never answers a new session although the app it started is up:
    that app is ended and the session asked for again, twice."""
    attempts = 3
    for attempt in range(attempts):
        try:
            reply = driver.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": exe or EXE, "args": ["--automation"]}}}}, timeout=90)
            break
        except RuntimeError as error:
            if "no answer" not in str(error) or attempt == attempts - 1:
                raise
            end_apps(driver, app_children())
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
        driver.call("DELETE", f"/session/{driver.session}", timeout=120)
    except (OSError, RuntimeError):
        pass  # the window may already be gone with the app
    driver.session = None
    driver.wait_for("the app did not quit when its session ended", lambda: not app_children(), 30)


def make_test_clip(path, seconds=3, size="320x180", extra=(), rate="25"):
    """An H.264 test-pattern clip at PATH (its folder made), 25 fps unless RATE says otherwise;
    EXTRA goes before the output (a filter, a timecode). Answers the path."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["/usr/bin/ffmpeg", "-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                    f"testsrc2=s={size}:r={rate}:d={seconds}", *extra, "-c:v", "libx264", "-preset", "ultrafast",
                    "-pix_fmt", "yuv420p", path], check=True)
    return path


def read_json(path):
    """The JSON in PATH, or None while it is missing or half written."""
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def make_25p_clip(name):
    """A 3-second 25 fps clip in a folder of its own; answers its path."""
    return make_test_clip(os.path.join(WORK, "footage-" + os.path.splitext(name)[0], name))


ACTIVE = "return [...document.querySelectorAll('#' + arguments[0] + ' button.active')].map((b) => b.dataset.value);"
ROWS = ("return [...document.querySelectorAll('#queue-list article.queue-row')].map((a) => ({"
        "clip: a.querySelector('.row-clip').textContent, keep: a.querySelector('.row-keep').textContent,"
        "done: !!a.querySelector('.row-done'), refresh: !!a.querySelector('.row-refresh'),"
        "mode: !!a.querySelector('.badge.mode')}));")


def drop_and_finish(driver, clip, what, seconds=240):
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", clip)
    return driver.wait_for(f"{what}: the batch never completed",
                           lambda: driver.script("return document.getElementById('drop-title').textContent === 'Batch complete'"
                                                 " && document.querySelector('#queue-list .row-done, #queue-list .row-refresh')"
                                                 " !== null;"), seconds)


def press_first_row(driver):
    """A real click on the list's first moment. The window grows to the full editor in a few
    steps, so a press can land where the row was a moment before; it is retried until the row
    reads selected. False (with the failure noted) when it never does."""
    selected = "return !!document.querySelector('#queue-list article.queue-row.selected');"
    error = None
    for attempt in range(10):
        try:
            driver.press("#queue-list article.queue-row .row-text")
            error = None
        except RuntimeError as press_error:
            error = press_error
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if driver.script(selected):
                return True
            time.sleep(0.2)
    failures.append(f"clicking the moment's row never selected it: {error or 'the press landed elsewhere'}")
    return False


def open_first_moment(driver):
    """The full editor, as a user opens it from the compact batch window, and the list's first
    moment selected in it; False (with the failure noted) when either never comes."""
    if not driver.script("return document.getElementById('io-track').getClientRects().length > 0;"):
        driver.click("#view-toggle")
    if not driver.wait_for("the full editor did not open",
                           lambda: driver.script("return document.getElementById('io-track').getClientRects()"
                                                 ".length > 0;"), 30):
        return False
    return press_first_row(driver)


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


def http_status(url, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=20) as reply:
            reply.read()
            return reply.status
    except urllib.error.HTTPError as error:
        return error.code


def review_playback(driver):
    """A batch of one short clip; its moment plays in the window's video element, seeks to its
    out point and takes a mouse drag of the In handle; the media server refuses what it must."""
    footage = os.path.join(WORK, "footage")
    os.makedirs(footage, exist_ok=True)
    clip = make_test_clip(os.path.join(footage, "clip1.mov"), 4, "640x360")
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", clip)
    done = driver.wait_for("the batch of one clip gave no prepared moment",
                           lambda: driver.script(
                               "const r = document.querySelector('#queue-list article.queue-row');"
                               "return document.getElementById('drop-title').textContent === 'Batch complete' && !!r;"), 180)
    if not done:
        return
    # The batch's figures as its events left them: one clip, rendered, and a full count line.
    driver.wait_for("the batch's figures did not read one clip rendered",
                    lambda: driver.script("return document.getElementById('stat-clips').textContent === '1'"
                                          " && document.getElementById('stat-rendered').textContent === '1'"
                                          " && document.getElementById('progress-count').textContent.startsWith('1 of 1 clip')"
                                          " && document.getElementById('progress-fill').style.width === '100%';"), 60)
    # The full editor shows the player: expand the compact batch window as a user would.
    if not driver.script("return document.getElementById('io-track').getClientRects().length > 0;"):
        driver.click("#view-toggle")
    if not driver.wait_for("the full editor with its player did not open",
                           lambda: driver.script("return document.getElementById('io-track').getClientRects().length > 0"
                                                 " && document.getElementById('preview-video').getClientRects().length > 0;"), 30):
        return
    if not press_first_row(driver):
        return
    video = "const v = document.getElementById('preview-video');"
    src = driver.wait_for("the selected moment's preview never got an address",
                          lambda: driver.script(video + "return v.getAttribute('src') || '';"), 60)
    if src and not src.startswith("http://127.0.0.1:"):
        failures.append(f"the preview's address is not the local media server's: {src!r}")
    # Playing: the moment starts on its own once loaded; press play only when it has not begun
    # within a bound generous enough for a loaded machine (a press after it began would pause it).
    driver.wait_for("the preview never loaded", lambda: driver.script(video + "return v.readyState >= 2 && !v.seeking;"), 60)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline and driver.script(video + "return v.paused;"):
        time.sleep(0.2)
    if driver.script(video + "return v.paused;"):
        driver.click("#play-toggle")
    first = driver.wait_for("the preview never started playing",
                            lambda: driver.script(video + "return !v.error && v.readyState >= 2 && !v.paused && v.currentTime > 0.2"
                                                  " && v.currentTime;"), 60)
    if not first:
        failures.append("the video: " + str(driver.script(
            video + "return JSON.stringify({src: v.getAttribute('src'), error: v.error && v.error.code, ready: v.readyState,"
            " network: v.networkState, paused: v.paused, time: v.currentTime, duration: v.duration,"
            " shown: v.getClientRects().length > 0, message: document.getElementById('preview-error').textContent});")))
    if first:
        driver.wait_for("the preview's current time does not advance",
                        lambda: driver.script(video + "return Math.abs(v.currentTime - arguments[0]) > 0.3;", first), 20)
    error = driver.script(video + "return v.error ? v.error.code + ' ' + v.error.message : '';")
    if error:
        failures.append(f"the preview failed: {error}")
    if not driver.script("return document.getElementById('preview-error').classList.contains('hidden');"):
        failures.append("the player shows its error: " +
                        str(driver.script("return document.getElementById('preview-error').textContent;")))
    # Seeking to the out point: a byte range further into the file.
    driver.script(video + "v.pause(); window.__vlSeeked = false;"
                  "v.addEventListener('seeked', () => { window.__vlSeeked = true; }, { once: true });"
                  "v.currentTime = Math.max(0, v.duration - 0.1);")
    driver.wait_for("seeking to the out point did not land",
                    lambda: driver.script(video + "return window.__vlSeeked && v.duration - v.currentTime < 0.3;"), 30)

    # The media server: the page's own file answers, anything else is refused.
    prefix = driver.script("return window.__VL_BRIDGE__.convertFileSrc('');")
    if src and prefix:
        if http_status(src, {"Range": "bytes=0-99"}) != 206:
            failures.append("the preview's address does not answer a byte range")
        for what, url, headers in [
                ("a path outside the scope", prefix + urllib.parse.quote("/etc/passwd", safe=""), {}),
                ("another page", src, {"Origin": "http://example.com"}),
                ("another token", src.replace(prefix, prefix[:-33] + "0" * 32 + "/"), {})]:
            status = http_status(url, headers)
            if status != 403:
                failures.append(f"the media server answered {status} to {what}")

    # The In handle takes a real mouse drag: the In point moves and the edit is committed.
    before = driver.script("return document.getElementById('preview-range').textContent;")
    box = driver.script("const b = document.getElementById('io-track').getBoundingClientRect(); return b.width;")
    try:
        driver.drag("#in-handle", max(20, int((box or 200) * 0.25)))
    except RuntimeError as error:
        failures.append(f"dragging the In handle: {error}")
        return
    driver.wait_for("dragging the In handle did not move the In point",
                    lambda: driver.script("return Number(document.getElementById('in-range').value) > 0.3 &&"
                                          " document.getElementById('preview-range').textContent !== arguments[0];",
                                          before), 20)
    driver.wait_for("releasing the In handle did not commit the edit through a re-render",
                    lambda: driver.script("return document.getElementById('toast').textContent.includes("
                                          "'Jumped the queue — this clip re-renders next.');"), 20)


CONTROLS = ("const usable = (e) => !!e && !e.disabled && !e.classList.contains('hidden');"
            "const choices = [...document.querySelectorAll('.preset-row button, .output-row button, .xml-choices button')]"
            ".filter((e) => !e.closest('.ramps-switch, .recent-jobs-menu, #stabilize-segments'));"
            "return {presets: choices.length > 0 && choices.every((e) => !e.disabled),"
            "clear: usable(document.getElementById('clear-button')),"
            "ramps: usable(document.querySelector('.ramps-switch > button')),"
            "projectSettings: usable(document.getElementById('drop-project-settings')),"
            "output: usable(document.getElementById('output-menu-button'))};")
PLAYER = ("const v = document.getElementById('preview-video');"
          "return {rows: document.querySelectorAll('#queue-list article.queue-row').length,"
          "caption: document.getElementById('queue-caption').textContent,"
          "source: v.getAttribute('src') || '', name: document.getElementById('preview-name').textContent,"
          "help: document.getElementById('io-help').textContent,"
          "render: !document.getElementById('apply-io').disabled,"
          "track: !document.getElementById('io-track').classList.contains('locked'),"
          "rendered: document.getElementById('stat-rendered').textContent,"
          "outputLine: document.getElementById('output-menu-folder').textContent};")
ALL_USABLE = {"presets": True, "clear": True, "ramps": True, "projectSettings": True, "output": True}


def shows(driver, source, wanted):
    """True when the script answers `wanted`; otherwise what it answered is the error kept as last seen."""
    seen = driver.script(source)
    if seen != wanted:
        raise RuntimeError(json.dumps(seen, ensure_ascii=False))
    return True


def roads_after_a_job(driver):
    """Two roads that once left the page wrong: re-analysing every stale clip gives the top bar,
    Clear all and the ramps switch back when it ends; a failed reopen, then Start fresh, empties
    the list, the tiles and the player and leaves every control usable."""
    if not driver.script("return document.getElementById('io-track').getClientRects().length > 0;"):
        driver.click("#view-toggle")
    clip = make_25p_clip("roads25.mov")
    if not drop_and_finish(driver, clip, "the job's clip"):
        return
    driver.click("#preset-segments [data-value='smooth']")
    if not driver.wait_for("choosing Smooth did not offer Re-analyse all",
                           lambda: driver.script("const b = document.getElementById('reanalyze-all-button');"
                                                 "return !b.classList.contains('hidden') && !b.disabled;")):
        return
    driver.click("#reanalyze-all-button")
    driver.wait_for("Re-analyse all never ended",
                    lambda: driver.script("return document.getElementById('toast').textContent.includes('Re-analysis complete');"),
                    240)
    driver.wait_for("after Re-analyse all the controls stay disabled",
                    lambda: shows(driver, CONTROLS, ALL_USABLE), 30)

    # A moment in the player, then a dropped job that cannot be reopened, then Start fresh.
    if not press_first_row(driver):
        return
    driver.wait_for("the selected moment never reached the player",
                    lambda: driver.script("return document.getElementById('preview-video').getAttribute('src') || '';"), 60)
    job = os.path.join(WORK, "roads-broken", "Broken")
    os.makedirs(os.path.join(job, "data"), exist_ok=True)
    with open(os.path.join(job, "data", "session.json"), "w") as f:
        f.write('{"rows":[')
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", job)
    if not driver.wait_for("the broken job did not fail its reopen",
                           lambda: driver.script("return document.getElementById('queue-caption').textContent"
                                                 ".startsWith('Couldn’t reopen');"), 60):
        return
    driver.script("[...document.querySelectorAll('#queue-list button')]"
                  ".find((b) => b.textContent === 'Start fresh').id = 'vl-start-fresh';")
    driver.press("#vl-start-fresh")
    empty = {"rows": 0, "caption": "Drop footage to begin", "source": "", "name": "No clip selected",
             "help": "Select a prepared moment", "render": False, "track": False, "rendered": "0",
             "outputLine": "Next to footage"}
    driver.wait_for("Start fresh did not empty the list and the player",
                    lambda: shows(driver, PLAYER, empty), 30)
    driver.wait_for("after Start fresh the controls stay disabled",
                    lambda: shows(driver, CONTROLS, ALL_USABLE), 30)
    paused_batch_and_search(driver)


def paused_batch_and_search(driver):
    """A batch paused mid-way reads "Paused" in the drop area and runs to its end on Resume; a
    search that matches no moment says so instead of reading as an empty list."""
    folder = os.path.join(WORK, "footage-pause")
    os.makedirs(folder, exist_ok=True)
    for n in range(4):
        make_test_clip(os.path.join(folder, f"pause{n}.mov"), 20)
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: [arguments[0]]});", folder)
    title = "return [document.getElementById('drop-title').textContent, document.getElementById('pause-button').textContent];"
    if not driver.wait_for("the dropped folder never started processing",
                           lambda: driver.script(title)[0] == "Processing…", 120):
        return
    driver.click("#pause-button")
    if not driver.wait_for("Pause did not show in the drop area",
                           lambda: shows(driver, title, ["Paused", "▶ Resume"]), 60):
        return
    driver.click("#pause-button")
    driver.wait_for("after Resume the drop area does not read Processing…",
                    lambda: driver.script(title)[0] in ("Processing…", "Batch complete"), 30)
    if not driver.wait_for("the resumed batch never completed",
                           lambda: driver.script(title)[0] == "Batch complete", 240):
        return
    driver.script("const input = document.getElementById('search-input'); input.value = 'no-such-clip';"
                  "input.dispatchEvent(new Event('input', {bubbles: true}));")
    found = ("return [document.getElementById('queue-caption').textContent,"
             "[...document.querySelectorAll('#queue-list .queue-empty > *')].map((e) => e.textContent)];")
    driver.wait_for("a search without a match reads as an empty list",
                    lambda: driver.script(found)[1] == ["No moments match “no-such-clip”",
                                                        "Clear the search to see every moment again."]
                    and driver.script(found)[0].startswith("0 of "), 30)


def start_session(exe, work, name="webdriver", env=None):
    """Starts WebKitWebDriver (its log in WORK/NAME.log) and the app under it with a fresh HOME
    (WORK/NAME-home) and the variables of ENV added to the environment; answers (driver, service),
    the driver without a session when the service never answered."""
    global SERVICE_PID
    home = os.path.join(work, f"{name}-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, **(env or {}), HOME=home)
    log = open(os.path.join(work, f"{name}.log"), "w")
    # Should the service itself stop answering new sessions, it is ended with its app and a fresh
    # one tried once.
    attempts = 2
    for attempt in range(attempts):
        port = free_port()
        service = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=log,
                                   start_new_session=True)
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
                        return driver, service
                    time.sleep(0.2)
            try:
                start_app(driver, exe)
            except RuntimeError as error:
                if "POST /session" not in str(error) or attempt == attempts - 1:
                    raise
                log.write(f"smoke: {error}; trying a fresh WebKitWebDriver\n")
                log.flush()
                apps = app_children()
                end_session(driver, service)
                end_apps(driver, apps)
                continue
        except BaseException:
            end_session(driver, service)
            raise
        return driver, service
    return driver, service


def end_session(driver, service):
    if driver.session:
        try:
            driver.call("DELETE", f"/session/{driver.session}", timeout=120)
        except (OSError, RuntimeError):
            pass
    os.killpg(service.pid, signal.SIGTERM)
    try:
        service.wait(timeout=10)
    except subprocess.TimeoutExpired:
        os.killpg(service.pid, signal.SIGKILL)
        service.wait()


def watch_toasts(driver):
    """Records every toast message the page shows from now on in window.__toasts."""
    driver.script("""
        window.__toasts = [];
        const toast = document.getElementById('toast');
        new MutationObserver(() => {
          const message = toast.querySelector('.toast-message');
          if (message && !toast.classList.contains('hidden')) window.__toasts.push(message.textContent);
        }).observe(toast, {childList: true, subtree: true, attributes: true});""")


def run_script(name, main):
    """The entry of a smoke script run as `script.py EXE`: it runs itself again inside a private
    session bus and X server, calls main(EXE, WORK) with a fresh WORK folder, prints the tail of
    WORK/NAME.log and every failure when there are any, and exits 1 on a failure."""
    if len(sys.argv) == 2:
        xserver = os.path.join(os.path.dirname(os.path.abspath(__file__)), "xserver.sh")
        sys.exit(subprocess.call(["dbus-run-session", "--", "bash", xserver,
                                  sys.executable, os.path.abspath(sys.argv[0]), sys.argv[1], "--inner"]))
    work = tempfile.mkdtemp(prefix=f"vl-smoke-{name}-")
    try:
        main(sys.argv[1], work)
    except (OSError, RuntimeError, KeyError, subprocess.CalledProcessError) as error:
        failures.append(f"{name}: {error}")
    finally:
        if failures:
            log = os.path.join(work, f"{name}.log")
            if os.path.exists(log):
                print(open(log).read()[-3000:], file=sys.stderr)
        shutil.rmtree(work, ignore_errors=True)
    for line in failures:
        print(line, file=sys.stderr)
    sys.exit(1 if failures else 0)


def in_session(name, checks):
    """Runs checks(driver) against the app in a session of its own with a fresh HOME."""
    driver, service = start_session(EXE, WORK, name)
    try:
        if driver.session:
            checks(driver)
    finally:
        end_session(driver, service)


def menus_and_hostile_calls(driver):
    """The File menu and its recent list, the project dialog, a damaged job and hostile calls."""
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

    # The native dialogs are commands of the core's table: arguments that do not decode are
    # refused there, an unknown dialog is an unknown command, and a message dialog opens on the
    # window and answers "Cancel" when it is dismissed.
    refused = call("window.__VL_BRIDGE__.invoke('plugin:dialog|message', {message: 5})")
    if refused != "invalid args `message` for command `plugin:dialog|message`: expected a string, found 5":
        failures.append(f"a message dialog without a text: {str(refused)[:300]!r}")
    unknown = call("window.__VL_BRIDGE__.invoke('plugin:dialog|nope', {})")
    if unknown != "command plugin:dialog|nope not found":
        failures.append(f"an unknown dialog: {str(unknown)[:300]!r}")
    driver.script("window.__vlDialogAnswer = null; window.__VL_BRIDGE__.invoke('plugin:dialog|message',"
                  " {title: 'Velloran check', message: 'Dismiss me', buttons: 'OkCancel'})"
                  ".then((a) => { window.__vlDialogAnswer = a; }, (e) => { window.__vlDialogAnswer = 'error: ' + e; });")

    def dialog_window():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Velloran check$"],
                               capture_output=True, text=True).stdout.split()
        return found[0] if found else None
    shown = driver.wait_for("the message dialog did not open", dialog_window)
    if shown:
        subprocess.run(["xdotool", "windowfocus", "--sync", shown], capture_output=True)
        subprocess.run(["xdotool", "key", "--window", shown, "Escape"], capture_output=True)
        driver.wait_for("the dismissed message dialog did not answer Cancel",
                        lambda: driver.script("return window.__vlDialogAnswer;") == "Cancel")



def main():
    in_session("webdriver", menus_and_hostile_calls)
    in_session("playback", review_playback)
    in_session("topbar", top_bar_checks)
    in_session("roads", roads_after_a_job)


if __name__ == "__main__":
    EXE, WORK = sys.argv[1], sys.argv[2]
    try:
        main()
    except (OSError, RuntimeError, KeyError) as error:
        failures.append(f"WebDriver: {error}")
    for line in failures:
        print(line, file=sys.stderr)
    sys.exit(1 if failures else 0)
