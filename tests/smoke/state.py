#!/usr/bin/env python3
"""The page's state after a reset or a restart, and its texts, in the real window: controls drawn
from the state they follow (the recover buttons without a panel, Turbo, a header menu, the drop
overlay), the feedback form's Send and the recover buttons waiting through typing and status
readings while their calls are on their way, the header's undo only while there is an edit to
undo (also across a restart), the run summary back at Ready after Clear all and Start fresh, a
folder of damaged files told as such, the engine popover's pin matching the engine line, the
settings' output field naming the loaded job's folder, the help naming the feedback button as the
header shows it, a failed reopen's card in the compact window, and, with guided hints armed, a
hint from every control in both window modes.

    state.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import http.client
import json
import os
import socket
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import (end_session, failures, make_test_clip, press_first_row, quit_app, run_script,  # noqa: E402
                       start_app, start_session, watch_toasts)

ROWS = "return document.querySelectorAll('#queue-list article.queue-row').length;"
SUMMARY = "return document.getElementById('render-summary').textContent;"
HISTORY = "return ['undo-button', 'redo-button'].map((id) => document.getElementById(id).disabled ? 'off' : 'on').join(' ');"


def make_clip(folder, name, seconds=3):
    return make_test_clip(os.path.join(folder, name), seconds)


def drop(driver, paths):
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: arguments[0]});", paths)


def finish_batch(driver, clip, what):
    """Drops one clip and waits until its batch is complete and the run summary says so."""
    drop(driver, [clip])
    if not driver.wait_for(f"{what} never completed", lambda: driver.script(
            "return document.getElementById('drop-title').textContent === 'Batch complete'"
            " && document.querySelector('#queue-list .row-done, #queue-list .row-refresh') !== null;"), 300):
        return False
    return driver.wait_for(f"after {what} the run summary does not read Complete",
                           lambda: driver.script(SUMMARY) == "Complete", 30)


def hover(driver, css):
    element = {"element-6066-11e4-a52e-4f735466cecf": driver.element(css)}
    driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                               "actions": [{"type": "pointerMove", "origin": element, "x": 0, "y": 0}]}]})


def shows(driver, source, wanted):
    seen = driver.script(source)
    if seen != wanted:
        raise RuntimeError(repr(seen))
    return True


# Marks the controls the pointer can reach now (centre not under another element), within a
# popover or the whole page, and answers their names.
MARK_CONTROLS = r"""
for (const marked of document.querySelectorAll('[data-hint-probe]')) marked.removeAttribute('data-hint-probe');
const root = arguments[0] ? document.querySelector(arguments[0]) : document;
const names = [];
for (const el of root.querySelectorAll('button, input, select, summary, a[href], [role=slider], .row-handle, .io-ghost, .row-track-ghost, .playhead')) {
  // The toast's buttons come and go with their message: not controls of the window.
  if (!el.getClientRects().length || el.closest('dialog:not([open]), #toast')) continue;
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  if (r.width < 2 || r.height < 2 || x < 0 || y < 0 || x > innerWidth || y > innerHeight) continue;
  const top = document.elementFromPoint(x, y);
  if (!top || !(top === el || el.contains(top))) continue;
  el.dataset.hintProbe = String(names.length);
  names.push(el.id || `${el.className || el.tagName.toLowerCase()} "${(el.textContent || el.placeholder || '').trim().slice(0, 24)}"`);
}
return names;
"""
BUBBLE = "const b = document.getElementById('hint-bubble'); return b.classList.contains('hidden') ? '' : b.querySelector('span')?.textContent || '';"


def silent_controls(driver, scope=None):
    """Rests the real pointer on every reachable control and answers those that give no hint."""
    silent = []
    names = driver.script(MARK_CONTROLS, scope)
    for i, name in enumerate(names):
        try:
            hover(driver, f'[data-hint-probe="{i}"]')
        except RuntimeError as error:
            silent.append(f"{name} (could not be hovered: {str(error)[:80]})")
            continue
        deadline = time.monotonic() + 5
        said = ""
        while time.monotonic() < deadline and not said:
            time.sleep(0.15)
            said = driver.script(BUBBLE)
        if not said.strip():
            silent.append(name)
    return names, silent


def steady(driver, source, seconds=1.0):
    """Waits until the script's answer has not changed for the given time."""
    last, since = None, time.monotonic()
    deadline = since + 30
    while time.monotonic() < deadline:
        now = driver.script(source)
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= seconds:
            return
        time.sleep(0.1)


def hints_everywhere(driver, mode):
    # The window has taken its size (the compact one follows its content in a few steps).
    steady(driver, "return [innerWidth, innerHeight, document.querySelector('.workspace').scrollHeight];")
    names, silent = silent_controls(driver)
    if len(names) < 25:
        failures.append(f"{mode} window: only {len(names)} controls found to hover: {names!r}")
    for opener, popover in [("#file-menu-button", "#file-menu-popover"), ("#output-menu-button", "#output-menu-popover"),
                            ("#recent-jobs-button", "#recent-jobs-popover")]:
        driver.click(opener)
        if not driver.wait_for(f"{popover} did not open", lambda: driver.script(
                "return document.querySelector(arguments[0]).getClientRects().length > 0;", popover), 10):
            continue
        # The recent lists are drawn again once the registry answers: the popover settles first.
        steady(driver, f"return document.querySelector('{popover}').innerHTML;")
        silent += silent_controls(driver, popover)[1]
        driver.click(opener)
    if silent:
        failures.append(f"{mode} window with guided hints armed: these controls explain nothing: {silent!r}")


class HoldingProxy:
    """The web proxy the app's HTTPS calls go through (its https_proxy), on a loopback port: it
    notes the host of every tunnel asked for and refuses each with a 502, at once, or while hold()
    is on only at release(), so a call to the support service stays on its way until then."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.server.getsockname()[1]}"
        self.asked = []
        self.free = threading.Event()
        self.free.set()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            connection, _ = self.server.accept()
            threading.Thread(target=self.answer, args=(connection,), daemon=True).start()

    def answer(self, connection):
        with connection:
            head = b""
            while b"\r\n\r\n" not in head and len(head) < 65536:
                piece = connection.recv(4096)
                if not piece:
                    return
                head += piece
            words = head.split(b"\r\n", 1)[0].decode(errors="replace").split()
            self.asked.append(words[1] if len(words) > 1 and words[0] == "CONNECT" else " ".join(words))
            # Bounded, so that a check that never releases leaves no connection behind.
            self.free.wait(120)
            try:
                connection.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            except OSError:
                pass  # the app gave the call up first

    def hold(self):
        self.free.clear()

    def release(self):
        self.free.set()

    def tunnels_to(self, host):
        return self.asked.count(host)


SUPPORT = "support.invalid:443"
UNREACHED = "Couldn't reach Velloran support. Check your connection, or email us instead."


def type_into(driver, css, text):
    """Real typing into the element, after what it holds."""
    driver.s("POST", f"/element/{driver.element(css)}/value", {"text": text})


def feedback_send_waits(driver, proxy):
    """The feedback form while its message is on its way (the support service's tunnel held at
    the proxy): typing and another type leave Send waiting, a press on it sends nothing more, and
    once the proxy refuses, the form says so and one message went."""
    send = "const b = document.getElementById('fb-send'); return [b.disabled, b.textContent];"
    proxy.hold()
    try:
        driver.click("#ladybug-button")
        if not driver.wait_for("the feedback form did not open", lambda: driver.script(
                "return document.getElementById('ladybug-dialog').open"
                " && !document.getElementById('ladybug-form').classList.contains('hidden')"
                " && document.getElementById('fb-system').textContent.startsWith('App: ');"), 30):
            return
        driver.click("#ladybug-form [data-type='problem']")
        type_into(driver, "#fb-message", "The export stops.")
        type_into(driver, "#fb-email", "ann@example.co")
        if not driver.wait_for("the filled feedback form does not offer Send",
                               lambda: shows(driver, send, [False, "Send"]), 10):
            return
        driver.click("#fb-send")
        if not driver.wait_for("the feedback never asked for the support service's tunnel",
                               lambda: proxy.tunnels_to(SUPPORT) > 0, 60):
            return
        type_into(driver, "#fb-message", " at the second clip")
        driver.click("#ladybug-form [data-type='question']")
        waiting = driver.script(send)
        if waiting != [True, "Sending…"]:
            failures.append(f"typing while the feedback is on its way leaves Send at {waiting!r}")
        driver.script("document.getElementById('fb-send').click();")
    finally:
        proxy.release()
    refused = ("return [document.getElementById('fb-error').classList.contains('hidden') ? '' :"
               " document.getElementById('fb-error').textContent, document.getElementById('fb-send').textContent];")
    if driver.wait_for("the refused feedback was not told in the form", lambda: shows(driver, refused, [UNREACHED, "Send"]), 60):
        if proxy.tunnels_to(SUPPORT) != 1:
            failures.append(f"one feedback asked for the support service {proxy.tunnels_to(SUPPORT)} times: {proxy.asked!r}")
    driver.click("#ladybug-close")


RECOVER = "Recover Premiere panel"
RELOADING = "Reloading panel…"


def panel_call(home, method, path, body=None):
    """One request of the Premiere panel to the app's panel service, with the token of HOME's
    discovery file; answers (status, the reply's JSON)."""
    discovery = os.path.join(home, "Library", "Application Support", "com.dorwen.velloran.standalone",
                             "premiere-panel-service.json")
    try:
        with open(discovery) as f:
            service = json.load(f)
        connection = http.client.HTTPConnection("127.0.0.1", service["port"], timeout=10)
        connection.request(method, path, body=None if body is None else json.dumps(body),
                           headers={"Authorization": "Bearer " + service["token"], "Content-Type": "application/json"})
        reply = connection.getresponse()
        return reply.status, json.loads(reply.read() or b"null")
    except (OSError, ValueError, KeyError) as error:
        raise RuntimeError(f"{method} {path} to the panel service: {error}") from None


def recover_waits_through_a_reading(driver, home):
    """A connected panel (its requests made here) asked to reload from the settings: a status
    reading that lands before the panel answers leaves both recover buttons waiting, and the
    panel's acknowledgement gives them back with "Panel reloaded"."""
    buttons = ("const s = document.getElementById('settings-recover-panel'), r = document.getElementById('run-recover-panel');"
               "return [s.disabled, r.disabled, s.textContent, r.textContent, r.classList.contains('hidden')];")
    usable = [False, False, RECOVER, RECOVER, False]
    if not driver.wait_for("a connected panel does not make the recover buttons usable", lambda: panel_call(
            home, "GET", "/v1/ping")[0] == 200 and shows(driver, buttons, usable), 30):
        return
    # Every status reading writes the settings' service line.
    driver.script("window.__vlStatusReadings = 0; new MutationObserver(() => { window.__vlStatusReadings += 1; })"
                  ".observe(document.getElementById('panel-service-status'),"
                  " {childList: true, characterData: true, subtree: true});")
    driver.click("#settings-button")
    driver.click("#settings-recover-panel")

    def reload_asked():
        status, command = panel_call(home, "GET", "/v1/pending-command?consumer=panel")
        return status == 200 and command.get("command") == "reload-panel" and command
    command = driver.wait_for("the recover never asked the panel to reload", reload_asked, 10)
    if command:
        readings = driver.script("return window.__vlStatusReadings;")
        if driver.wait_for("no status reading landed while the panel was asked to reload",
                           lambda: driver.script("return window.__vlStatusReadings;") > readings, 8):
            waiting = driver.script(buttons)
            if waiting != [True, True, RELOADING, RELOADING, False]:
                failures.append(f"a status reading during a recover leaves the buttons at {waiting!r}; "
                                f"toasts {driver.script('return window.__toasts;')!r}")
        panel_call(home, "POST", "/v1/command-ack", {"id": command["id"]})
        if driver.wait_for("the acknowledged recover did not say Panel reloaded",
                           lambda: "Panel reloaded" in driver.script("return window.__toasts;"), 30):
            driver.wait_for("after the recover the buttons are not usable again", lambda: panel_call(
                home, "GET", "/v1/ping")[0] == 200 and shows(driver, buttons, usable), 30)
    driver.script("document.getElementById('settings-dialog').close();")


def controls_follow_state(driver):
    """Each control is drawn from the state it follows, here on the real core's answers."""
    recover = ("const s = document.getElementById('settings-recover-panel');"
               "return [s.disabled, s.title, document.getElementById('run-recover-panel').classList.contains('hidden')];")
    driver.wait_for("without a panel the recover buttons do not wait", lambda: shows(
        driver, recover, [True, "Open Velloran Link in Premiere first", True]), 30)
    turbo = "const b = document.getElementById('turbo-button'); return [b.getAttribute('aria-pressed'), b.disabled];"
    for pressed in ["true", "false"]:
        driver.click("#turbo-button")
        driver.wait_for(f"Turbo does not read {pressed} after its click", lambda: shows(driver, turbo, [pressed, False]), 30)
    menu = ("return [document.getElementById('file-menu-popover').classList.contains('hidden'),"
            "document.getElementById('file-menu-button').getAttribute('aria-expanded')];")
    for shown in [[False, "true"], [True, "false"]]:
        driver.click("#file-menu-button")
        driver.wait_for(f"the File menu does not read {shown} after its click", lambda: shows(driver, menu, shown), 10)
    overlay = "return document.getElementById('drop-overlay').classList.contains('hidden');"
    for kind, hidden in [("over", False), ("leave", True)]:
        driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: arguments[0], paths: []});", kind)
        driver.wait_for(f"a drag {kind} leaves the drop overlay hidden={not hidden}",
                        lambda: shows(driver, overlay, hidden), 10)


def main(exe, work):
    proxy = HoldingProxy()
    driver, service = start_session(exe, work, "state", {"https_proxy": proxy.url})
    try:
        if not driver.session:
            return
        watch_toasts(driver)
        # A fresh start: nothing to undo, the run summary at Ready.
        if driver.script(HISTORY) != "off off":
            failures.append(f"a fresh start offers undo and redo: {driver.script(HISTORY)!r}")
        controls_follow_state(driver)
        # Two calls that take their time: a feedback message and a panel recover.
        feedback_send_waits(driver, proxy)
        recover_waits_through_a_reading(driver, os.path.join(work, "state-home"))

        # The engine popover offers the count the engine line shows: a manual 3 in the settings.
        driver.click("#settings-button")
        driver.script("const s = document.getElementById('workers-select'); s.value = '3';"
                      "s.dispatchEvent(new Event('change', {bubbles: true}));"
                      "document.getElementById('settings-dialog').close();")
        hover(driver, "#engine-line")
        driver.wait_for("the engine popover does not offer the pin the engine line shows", lambda: shows(
            driver, "return [document.getElementById('engine-line').textContent,"
                    "[...document.querySelectorAll('#engine-diagnostic-popover .engine-diagnostic-advice li')]"
                    ".map((li) => li.textContent).find((t) => t.startsWith('Pin engines')) || null];",
            ["Engines 0 / 3 · Manual · target 3", "Pin engines at 3"]), 30)
        driver.s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
                                                   "actions": [{"type": "pointerMove", "origin": "viewport", "x": 5, "y": 5}]}]})

        # A plain drop: the batch completes; the settings' output field names the job's folder.
        clip = make_clip(os.path.join(work, "footage-state"), "state25.mov")
        if not finish_batch(driver, clip, "the first batch"):
            return
        job = driver.script("return localStorage.getItem('velloran.loadedJob');")
        driver.click("#settings-button")
        field = driver.script("return [document.getElementById('output-dir-input').value,"
                              "document.getElementById('output-menu-folder').textContent];")
        driver.script("document.getElementById('settings-dialog').close();")
        if not job or field != [job, os.path.basename(job)]:
            failures.append(f"the settings' output field and the Output button read {field!r}; the job is {job!r}")

        # The help names the feedback button as the header shows it.
        button = driver.script("const b = document.getElementById('ladybug-button');"
                               "return [...b.children].find((c) => getComputedStyle(c).display !== 'none').textContent;")
        driver.click("#help-button")
        driver.click('#help-nav [data-help-section="getting-started"]')
        bullet = driver.script("return [...document.querySelectorAll('#help-content li')].map((li) => li.textContent)"
                               ".find((t) => t.startsWith('Help:')) || '';")
        if f"the {button} button in the top bar sends a question, feedback or a problem report." not in bullet:
            failures.append(f"the help names the feedback button {bullet!r}; the header shows {button!r}")
        driver.click("#help-close")

        # An in/out edit can be undone; after a restart nothing can.
        if not driver.script("return document.getElementById('io-track').getClientRects().length > 0;"):
            driver.click("#view-toggle")
        if not press_first_row(driver):
            return
        driver.wait_for("the moment never became adjustable", lambda: driver.script(
            "return !document.getElementById('io-track').classList.contains('locked');"), 60)
        width = driver.script("return document.getElementById('io-track').getBoundingClientRect().width;") or 200
        driver.drag("#in-handle", max(20, int(width * 0.25)))
        driver.wait_for("the edit did not offer undo", lambda: driver.script(HISTORY) == "on off", 30)
        driver.wait_for("the edit's re-render never landed", lambda: driver.script(
            "return document.getElementById('drop-title').textContent === 'Batch complete' &&"
            " document.querySelector('#queue-list .row-done, #queue-list .row-refresh') !== null;"), 240)
        quit_app(driver)
        start_app(driver, exe)
        watch_toasts(driver)
        if driver.wait_for("the job did not reopen after the restart", lambda: driver.script(ROWS) > 0, 120):
            if driver.script(HISTORY) != "off off":
                failures.append(f"after a restart the header offers undo and redo: {driver.script(HISTORY)!r}")

        # A folder of damaged files is told as such.
        driver.click("#clear-button")
        driver.wait_for("Clear all did not empty the list", lambda: driver.script(ROWS) == 0, 30)
        damaged = os.path.join(work, "damaged")
        os.makedirs(damaged, exist_ok=True)
        open(os.path.join(damaged, "empty.mp4"), "wb").close()
        good = make_clip(os.path.join(work, "scratch"), "whole.mov")
        with open(good, "rb") as whole, open(os.path.join(damaged, "cut.mov"), "wb") as cut:
            cut.write(whole.read()[:3000])
        # No proxy helps a damaged file: the drop says so and nothing waits for proxies.
        watch_toasts(driver)
        drop(driver, [damaged])
        driver.wait_for("the damaged files are not told as damaged", lambda: any(
            "None of the 2 videos can be analysed: each is damaged or empty." in toast
            for toast in driver.script("return window.__toasts;")), 120)
        waiting = driver.script("return [document.querySelector('#folder-chips .needs-proxies-chip')?.textContent ?? null,"
                                "document.getElementById('queue-caption').textContent];")
        if waiting[0] is not None or "proxies" in waiting[1]:
            failures.append(f"damaged files are shown as waiting for proxies: {waiting!r}")

        # A batch completes, then Clear all: the run summary starts again at Ready.
        driver.click("#clear-button")
        finish_batch(driver, make_clip(os.path.join(work, "footage-again"), "again25.mov"), "the batch before Clear all")
        driver.click("#clear-button")
        driver.wait_for("Clear all did not empty the list", lambda: driver.script(ROWS) == 0, 30)
        if driver.script(SUMMARY) != "Ready":
            failures.append(f"after Clear all the run summary reads {driver.script(SUMMARY)!r}")

        # Hints in the full editor, then in the compact window.
        driver.click("#hint-toggle")
        driver.wait_for("the hints did not arm", lambda: driver.script(
            "return document.getElementById('hint-toggle').getAttribute('aria-pressed') === 'true';"), 10)
        hints_everywhere(driver, "full")
        driver.click("#view-toggle")
        driver.wait_for("the compact window did not come", lambda: driver.script(
            "return document.body.classList.contains('batch-mode');"), 10)
        hints_everywhere(driver, "compact")
        driver.click("#hint-toggle")

        # A batch completes in the compact window; then a failed reopen shows its card there, and
        # Start fresh starts again at Ready.
        finish_batch(driver, make_clip(os.path.join(work, "footage-third"), "third25.mov"), "the batch before the failed reopen")
        broken = os.path.join(work, "broken", "Broken")
        os.makedirs(os.path.join(broken, "data"), exist_ok=True)
        with open(os.path.join(broken, "data", "session.json"), "w") as session:
            session.write('{"rows":[')
        drop(driver, [broken])
        card = ("return [...document.querySelectorAll('#queue-list .queue-empty > button')].map((b) => {"
                "const r = b.getBoundingClientRect();"
                "return [b.textContent, r.bottom <= innerHeight && document.elementFromPoint(r.left + r.width / 2,"
                " r.top + r.height / 2) === b]; });")
        if driver.wait_for("the failed reopen's card is not in the compact window", lambda: shows(
                driver, card, [["Open another project", True], ["Start fresh", True]]), 60):
            driver.script("[...document.querySelectorAll('#queue-list .queue-empty > button')]"
                          ".find((b) => b.textContent === 'Start fresh').id = 'vl-start-fresh';")
            driver.press("#vl-start-fresh")
            driver.wait_for("Start fresh did not start again at Ready", lambda: shows(
                driver, "return [document.getElementById('queue-caption').textContent,"
                        "document.getElementById('render-summary').textContent];",
                ["Drop footage to begin", "Ready"]), 30)
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    run_script("state", main)
