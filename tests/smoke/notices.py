#!/usr/bin/env python3
"""Camera originals of several cameras and the notices of their jobs in the real window.

A BRAW dropped with a clip beside the originals of two other cameras and their proxies takes none
of those proxies and needs proxies of its own. Its proxy, made later, is found by Check for
proxies: the met needs notice goes as soon as the check answers, the find shows at once and the
batch's result follows. Linking writes the BRAW into the timelines of its proxy only, and the
proxy folder dropped into the job links each proxy to its own camera's original. Then the proxy
question of a lone proxy folder goes with Clear all, and a linked notice goes with a new project;
each next job's toasts show at once.

    notices.py <staged velloran>

Runs itself again inside a private session bus and X server. Prints one line per failed check
and exits 1 when any failed.
"""
import glob
import json
import os
import re
import subprocess
import sys
import urllib.parse

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webdriver import end_session, failures, make_test_clip, run_script, start_session  # noqa: E402

QUESTION = "These look like proxies — where are the originals?"
BRAW_NEEDS = "1 Blackmagic RAW (.BRAW) file in 1 folder needs proxies: drop full-length proxies to analyse it."
BRAW_FOUND = "Found 1 proxies for the BRAW folder — analysing them for the originals."


CLIPS_MADE = [0]


def make_clip(path, seconds=3):
    """A short clip whose picture differs from every other clip made here (a copy of another clip
    would be left out of the timelines as a duplicate)."""
    CLIPS_MADE[0] += 1
    make_test_clip(path, seconds, extra=("-vf", f"hue=h={CLIPS_MADE[0] * 37}"))


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(data)


def make_footage(work):
    """Each road's footage lies three folders inside a folder of its own: the core looks for
    originals up to three folders above a clip's folder, and no search may reach another road's."""
    root = os.path.realpath(work)
    shoot = os.path.join(root, "cameras", "Volume", "Shoot")
    raw = os.path.join(shoot, "raw")
    f = {"raw": raw, "proxies": os.path.join(raw, "Proxies"),
         "r3d": os.path.join(raw, "A001_C001.R3D"), "braw": os.path.join(raw, "B001_C002.BRAW"),
         "ari": os.path.join(raw, "C001_C003.ARI"), "clip": os.path.join(shoot, "Card", "X001.mov")}
    write_bytes(f["r3d"], b"\0\0\0\x14RED2" + bytes(2048))
    write_bytes(f["braw"], b"b" * 4096)
    write_bytes(f["ari"], b"a" * 4096)
    for name in ("A001_C001.mov", "C001_C003.mov"):
        make_clip(os.path.join(f["proxies"], name))
    make_clip(f["clip"])
    f["lonely"] = os.path.join(root, "lonely", "Volume", "Shoot", "Proxies")
    make_clip(os.path.join(f["lonely"], "L001.mov"))
    f["after_clear"] = os.path.join(root, "lonely", "Volume", "Shoot", "Card", "Y001.mov")
    make_clip(f["after_clear"])
    day = os.path.join(root, "red", "Volume", "Day")
    f["red_raw"], f["red_proxy"] = os.path.join(day, "RAW"), os.path.join(day, "Proxy")
    write_bytes(os.path.join(f["red_raw"], "D001.R3D"), b"\0\0\0\x14RED2" + bytes(2048))
    make_clip(os.path.join(f["red_proxy"], "D001_proxy.mov"), 1)
    f["after_new"] = os.path.join(day, "Card", "Z001.mov")
    make_clip(f["after_new"], 1)
    return f


def drop(driver, paths):
    driver.script("window.__VL_BRIDGE__.__dispatch('vl://drag-drop', {type: 'drop', paths: arguments[0]});", paths)


def watch_page(driver):
    """Records every toast the page shows (text and time, once per showing) and the moment the
    proxy check ends: its running line leaves the list when the check has answered."""
    driver.script("""
        window.__shown = [];
        const toast = document.getElementById('toast');
        let last = null;
        new MutationObserver(() => {
          const message = toast.querySelector('.toast-message');
          const text = message && !toast.classList.contains('hidden') ? message.textContent : null;
          if (text !== last && text !== null) window.__shown.push({text, at: Date.now()});
          last = text;
        }).observe(toast, {childList: true, subtree: true, attributes: true, characterData: true});
        window.__checkEnded = [];
        const list = document.getElementById('queue-list');
        let checking = false;
        new MutationObserver(() => {
          const now = [...list.querySelectorAll('button')].some((b) => b.textContent === 'Checking for proxies…');
          if (checking && !now) window.__checkEnded.push(Date.now());
          checking = now;
        }).observe(list, {childList: true, subtree: true, characterData: true});""")


def shown(driver):
    return driver.script("return window.__shown;")


def showing(driver):
    return driver.script("const t = document.getElementById('toast');"
                         "return t.classList.contains('hidden') ? null : t.querySelector('.toast-message').textContent;")


def batch_complete(driver, what, seconds=300):
    return driver.wait_for(f"{what}: the batch never completed",
                           lambda: driver.script("return document.getElementById('drop-title').textContent === "
                                                 "'Batch complete';"), seconds)


def originals_store(job):
    try:
        with open(os.path.join(job or "", "data", "originals.json")) as store:
            return json.load(store)
    except (OSError, ValueError):
        return {}


def xmeml_pathurls(job):
    """The pathurls of every clip in the job's own xmeml files (not the backups under data/)."""
    urls = {}
    for path in glob.glob(os.path.join(job, "**", "*.xml"), recursive=True):
        if os.path.relpath(path, job).startswith("data" + os.sep):
            continue
        text = open(path).read()
        if "<xmeml" in text:
            urls[path] = [urllib.parse.unquote(u) for u in re.findall(r"<pathurl>([^<]*)</pathurl>", text)]
    return urls


def braw_alone(driver, f):
    """Item: a BRAW dropped beside other cameras' originals takes none of their proxies."""
    drop(driver, [f["braw"], f["clip"]])
    if not batch_complete(driver, "the BRAW with a clip"):
        return None
    job = driver.script("return localStorage.getItem('velloran.loadedJob');")
    texts = [t["text"] for t in shown(driver)]
    if BRAW_NEEDS not in texts:
        failures.append(f"the BRAW was never said to need proxies: {texts!r}")
    if any(t.startswith("Found 2 proxies") for t in texts):
        failures.append(f"the BRAW took the other cameras' proxies: {texts!r}")
    rows = driver.script("return [...document.querySelectorAll('#queue-list article.queue-row .row-clip')]"
                         ".map((c) => c.textContent);")
    if any("A001_C001" in r or "C001_C003" in r for r in rows):
        failures.append(f"the other cameras' proxies were analysed: {rows!r}")
    store = originals_store(job)
    if store.get("links") or store.get("reviews"):
        failures.append(f"the job links or reviews proxies: {json.dumps({k: store.get(k) for k in ('links', 'reviews')})}")
    return job


def check_for_proxies(driver, f, job):
    """The road of a proxy check while the BRAW's needs notice shows: the notice goes as soon as
    the check answers, the find shows at once and the batch's result follows."""
    # The BRAW dropped again alone says once more that it needs proxies (the drop itself is refused).
    drop(driver, [f["braw"]])
    if not driver.wait_for("the needs notice did not show again", lambda: showing(driver) == BRAW_NEEDS, 120):
        return
    proxy = os.path.join(f["proxies"], "B001_C002.mov")
    make_clip(proxy)
    driver.script("window.__shown = []; window.__checkEnded = [];")
    # The chip of the files that wait opens their view, which offers the check.
    driver.script("const chip = document.querySelector('#folder-chips .needs-proxies-chip');"
                  "if (chip && !chip.classList.contains('active')) chip.click();")
    if not driver.wait_for("Check for proxies is not offered",
                           lambda: driver.script("return !![...document.querySelectorAll('.queue-waiting button')]"
                                                 ".find((b) => b.textContent === 'Check for proxies');"), 60):
        return
    driver.script("[...document.querySelectorAll('.queue-waiting button')]"
                  ".find((b) => b.textContent === 'Check for proxies').click();")
    if not driver.wait_for("the proxy check never answered", lambda: driver.script("return window.__checkEnded.length;"),
                           120):
        return
    still_up = showing(driver) == BRAW_NEEDS
    if not batch_complete(driver, "the BRAW's proxy"):
        return
    if not driver.wait_for("the proxy batch's result never showed",
                           lambda: any(t["text"].startswith("Prepared ") for t in shown(driver)), 60):
        return
    replied = driver.script("return window.__checkEnded[0];")
    seen = shown(driver)
    texts = [t["text"] for t in seen]
    found = next((t for t in seen if t["text"] == BRAW_FOUND), None)
    if found is None or still_up:
        failures.append(f"after the check answered the needs notice stayed ({still_up}); toasts: {texts!r}")
    elif found["at"] - replied > 3000:
        failures.append(f"the find showed {found['at'] - replied} ms after the check answered")
    # In the order of what happened: the find, then the batch's result; the met notice never again.
    if found is not None:
        later = texts[texts.index(BRAW_FOUND):]
        if BRAW_NEEDS in later or not later[-1].startswith("Prepared "):
            failures.append(f"the toasts came out of order: {texts!r}")
    links = originals_store(job).get("links", {})
    if set(links) != {proxy} or links[proxy].get("originalPath") != f["braw"]:
        failures.append(f"after the check the job links {json.dumps(links)}")


def link_and_timelines(driver, f, job):
    """Link originals… with the BRAW's proxy reviewed: the timelines name the BRAW for its clip's
    moments and no other camera's proxy or original appears."""
    proxy = os.path.join(f["proxies"], "B001_C002.mov")
    driver.script("document.querySelector('#folder-chips .originals-chip').click();")
    if not driver.wait_for("Link originals… did not open the dialog",
                           lambda: driver.script("return document.getElementById('originals-dialog').open && "
                                                 "document.querySelectorAll('#originals-rows .originals-row').length > 0;"),
                           60):
        return
    offered = driver.script("return [...document.querySelectorAll('#originals-rows .originals-row')].map((r) => ({"
                            "text: r.textContent, options: [...r.querySelectorAll('option')].map((o) => o.value)}));")
    for row in offered:
        if "B001_C002" in row["text"] and f["braw"] not in row["options"]:
            failures.append(f"the dialog does not offer the BRAW for its proxy: {row!r}")
        if any(name in row["text"] for name in ("A001_C001", "C001_C003")):
            failures.append(f"the dialog offers a row of another camera's proxy: {row!r}")
    driver.script("for (const r of document.querySelectorAll('#originals-rows .originals-row')) {"
                  "  if (!r.textContent.includes('B001_C002')) continue;"
                  "  const box = r.querySelector('input[type=checkbox]'); if (box && !box.checked) box.click(); }")
    driver.click("#originals-confirm")
    if not driver.wait_for("the link was never confirmed",
                           lambda: any(re.match(r"^1 clips linked to originals", t["text"]) for t in shown(driver)), 120):
        return
    # The timelines are written again after the link.
    named = lambda: any(url.endswith(f["braw"]) for list_ in xmeml_pathurls(job).values() for url in list_)  # noqa: E731
    driver.wait_for("no timeline named the BRAW after the link", named, 120)
    urls = xmeml_pathurls(job)
    if not urls:
        failures.append("the job holds no xmeml")
    for path, list_ in urls.items():
        for url in list_:
            if any(name in url for name in ("A001_C001", "C001_C003")):
                failures.append(f"{os.path.basename(path)} names another camera's clip: {url}")
            if "B001_C002" in url and not url.endswith(f["braw"]):
                failures.append(f"{os.path.basename(path)} names {url} for the BRAW's proxy")
    if not named():
        failures.append(f"the timelines: {json.dumps(urls)}; the dialog offered {offered!r}")
    proxy_store = originals_store(job).get("links", {}).get(proxy, {})
    if proxy_store.get("originalPath") != f["braw"]:
        failures.append(f"the BRAW's proxy links {proxy_store!r}")


def proxy_folder_into_job(driver, f, job):
    """The proxy folder dropped into the job: each proxy to its own camera's original by name."""
    drop(driver, [f["proxies"]])
    if not batch_complete(driver, "the proxy folder"):
        return
    links = originals_store(job).get("links", {})
    for proxy, original in (("A001_C001.mov", f["r3d"]), ("C001_C003.mov", f["ari"]), ("B001_C002.mov", f["braw"])):
        link = links.get(os.path.join(f["proxies"], proxy), {})
        if link.get("originalPath") != original or link.get("matchedBy") not in ("stem", "manual"):
            failures.append(f"{proxy} links {link!r}, not {original}")


def question_goes_with_clear_all(driver, f):
    drop(driver, [f["lonely"]])
    if not batch_complete(driver, "the lone proxy folder"):
        return
    if not driver.wait_for("the proxy question was never asked",
                           lambda: (showing(driver) or "").startswith(QUESTION), 60):
        return
    driver.click("#clear-button")
    if not driver.wait_for("the proxy question stayed after Clear all", lambda: showing(driver) is None, 30):
        return
    driver.script("window.__shown = [];")
    drop(driver, [f["after_clear"]])
    if not batch_complete(driver, "the clip after Clear all"):
        return
    if not driver.wait_for("the next job's result never showed",
                           lambda: any(t["text"].startswith("Prepared ") for t in shown(driver)), 30):
        return
    texts = [t["text"] for t in shown(driver)]
    if any(t.startswith(QUESTION) for t in texts):
        failures.append(f"the old job's question came back in the next job: {texts!r}")


def linked_notice_goes_with_a_new_project(driver, f):
    driver.script("window.__shown = [];")
    drop(driver, [f["red_proxy"]])
    linked = f"Linked 1 proxies to their RED originals in {f['red_raw']}."
    if not driver.wait_for("the linked notice never showed", lambda: showing(driver) == linked, 120):
        return
    # The batch is stopped while the notice shows, so that a new project can be made at once.
    driver.script("document.getElementById('stop-button').click();")
    if not driver.wait_for("the batch never stopped",
                           lambda: driver.script("return document.getElementById('stop-button')"
                                                 ".classList.contains('hidden');"), 120):
        return
    if showing(driver) != linked:
        return  # the notice ran out meanwhile: nothing left to take along
    driver.script("document.getElementById('drop-new-project').click();")
    if not driver.wait_for("the New project dialog did not open",
                           lambda: driver.script("return document.getElementById('new-project-dialog').open;"), 30):
        return
    driver.script("const f = document.getElementById('new-project-name'); f.value = 'Other';"
                  "f.dispatchEvent(new Event('input'));")
    driver.script("document.getElementById('new-project-create').click();")
    created = "Created Other with Ramps and data folders."
    if not driver.wait_for("the new project's toast did not show at once", lambda: showing(driver) == created, 30):
        failures.append(f"toasts meanwhile: {[t['text'] for t in shown(driver)]!r}")
        return
    drop(driver, [f["after_new"]])
    if not batch_complete(driver, "the new project's clip"):
        return
    texts = [t["text"] for t in shown(driver)]
    if texts[texts.index(created):].count(linked):
        failures.append(f"the old job's notice came back in the new project: {texts!r}")


def main(exe, work):
    f = make_footage(work)
    driver, service = start_session(exe, work, "notices")
    try:
        if not driver.session:
            return
        watch_page(driver)
        job = braw_alone(driver, f)
        if job:
            check_for_proxies(driver, f, job)
            link_and_timelines(driver, f, job)
            proxy_folder_into_job(driver, f, job)
        driver.click("#clear-button")
        driver.wait_for("Clear all did not empty the list",
                        lambda: not driver.script("return document.querySelectorAll('#queue-list article.queue-row')"
                                                  ".length;"), 60)
        question_goes_with_clear_all(driver, f)
        linked_notice_goes_with_a_new_project(driver, f)
    finally:
        end_session(driver, service)


if __name__ == "__main__":
    run_script("notices", main)
