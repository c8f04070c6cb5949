#!/usr/bin/env python3
"""A staged file staged again while it is read: at every look it is there, whole, the old
version or the new (cmake/stage_file.cmake). Tests start the staged app while a build may stage
it again; a missing app would make the test driver resolve its tools from outside the bundle.

    restage.py <cmake> <stage_file.cmake>

Prints what it saw and exits 1 when the file was ever missing or partly written.
"""
import os
import subprocess
import sys
import tempfile
import threading


def main(cmake, script):
    with tempfile.TemporaryDirectory(prefix="vl-restage-") as work:
        sources = {}
        for name, size in (("one", 4 << 20), ("two", 3 << 20)):
            path = os.path.join(work, name)
            with open(path, "wb") as f:
                f.write(os.urandom(size))
            sources[name] = path
        staged = os.path.join(work, "Velloran.app", "Contents", "MacOS", "velloran")
        sizes = {os.path.getsize(path) for path in sources.values()}

        def stage(name):
            subprocess.run([cmake, f"-DSOURCE={sources[name]}", f"-DDESTINATION={staged}", "-P", script], check=True)

        stage("one")
        failed = []

        def restage():
            try:
                for _ in range(30):
                    for name in ("two", "one"):
                        stage(name)
            except subprocess.CalledProcessError as error:
                failed.append(str(error))

        stager = threading.Thread(target=restage)
        stager.start()
        looks = missing = partial = 0
        while stager.is_alive():
            looks += 1
            try:
                partial += os.stat(staged).st_size not in sizes
            except FileNotFoundError:
                missing += 1
        stager.join()
        with open(staged, "rb") as f, open(sources["one"], "rb") as last:
            whole = f.read() == last.read()
        leftovers = sorted(set(os.listdir(os.path.dirname(staged))) - {"velloran"})
        print(f"{looks} looks while staging 60 times: missing {missing} times, partly written {partial} times")
        if failed or missing or partial or not whole or leftovers:
            print(f"FAIL: staging failed {failed!r}, the last copy whole {whole}, left beside it {leftovers!r}")
            return 1
        return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
