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

failures = []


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


def start_session(exe, work, name="webdriver"):
    """Starts WebKitWebDriver (its log in WORK/NAME.log) and the app under it with a fresh HOME
    (WORK/NAME-home); answers (driver, service), the driver without a session when the service
    never answered."""
    port = free_port()
    home = os.path.join(work, f"{name}-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home)
    log = open(os.path.join(work, f"{name}.log"), "w")
    service = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=log, stderr=log,
                               start_new_session=True)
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
        reply = driver.call("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": exe, "args": ["--automation"]}}}}, timeout=120)
        driver.session = reply["sessionId"]
    except BaseException:
        end_session(driver, service)
        raise
    return driver, service


def end_session(driver, service):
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


def main():
    driver, service = start_session(EXE, WORK)
    try:
        if not driver.session:
            return

        # The page has booted when its File menu is wired and the recent list has been drawn.
        driver.wait_for("the app page did not load in the driven window",
                        lambda: driver.script("return document.readyState === 'complete' && "
                                              "!!document.getElementById('file-menu-button');"), 60)
        driver.wait_for("the recent list was never drawn",
                        lambda: driver.script("return document.getElementById('file-recent-list').textContent;"))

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
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    EXE, WORK = sys.argv[1], sys.argv[2]
    try:
        main()
    except (OSError, RuntimeError, KeyError) as error:
        failures.append(f"WebDriver: {error}")
    for line in failures:
        print(line, file=sys.stderr)
    sys.exit(1 if failures else 0)
