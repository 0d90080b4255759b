#!/usr/bin/env python3
"""How long the shell's windows stand on screen blank, against a plain GTK + WebKit window showing the same page.

Usage: blank_windows.py BUILD_DIR [RUNS] [OTHER_SHELL]

For each page, the time from the window's map to its first non-blank frame, watched from outside the program by
bench_gtk_first_frame_watch (it reads the window's pixels from the X server as fast as it answers; non-blank: not
all one colour). Pages:
  - the splash: the shell as a client whose hub does not answer, so that the splash stays up;
  - the first-run picker: the shell with a fresh HOME.
The plain program loads the shell's own built page (frontend/out) in a window of the same size, sandboxed as the
shell's web processes are. OTHER_SHELL, when given, is a second build of keel-bay-v2 measured in the same rounds
(e.g. the build before a change). Runs take turns so that a slow moment of the machine hits all of them; medians
and ranges in milliseconds, and the ratio of the medians to the plain program's.
Build keel-bay-v2, ostrel_resources, bench_gtk_plain_webview and bench_gtk_first_frame_watch first.
"""

import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gui_session import RENDERING, in_virtual_display, stop  # noqa: E402

TIMEOUT_S = 60
TITLE = "Ostrel"
# A loopback port nothing listens on: the client's hub never answers and its splash stays up.
SILENT_HUB = "http://127.0.0.1:9"
PAGES = {
    "splash": {"file": "frontend/out/splash.html", "size": "460x340", "role": "client"},
    "first-run picker": {"file": "frontend/out/first-run.html", "size": "620x640", "role": None},
}


def make_home(role):
    home = tempfile.mkdtemp(prefix="ostrel-blank-bench-")
    if role is not None:
        data = os.path.join(home, "Library", "Application Support", "KeelTwo")
        os.makedirs(data)
        with open(os.path.join(data, "role.json"), "w") as out:
            json.dump({"role": role, "hub_api_url": SILENT_HUB, "api_port": 8000, "external_db_url": None}, out)
    return home


def blank_ms(build, argv, env):
    """Starts the watcher, then the program; returns the watcher's figure and stops both."""
    watcher = subprocess.Popen([os.path.join(build, "bench/gtk/bench_gtk_first_frame_watch"), TITLE,
                                str(TIMEOUT_S)], stdout=subprocess.PIPE, text=True)
    if watcher.stdout.readline().strip() != "watching":
        raise RuntimeError("the watcher did not start")
    program = subprocess.Popen(argv, env=dict(os.environ, **RENDERING, **env), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        line = watcher.stdout.readline()
        watcher.wait(timeout=TIMEOUT_S)
        if not line.startswith("blank_ms "):
            raise RuntimeError(f"{argv[0]}: no window titled {TITLE} painted within {TIMEOUT_S} s")
        return float(line.split()[1])
    finally:
        stop(program)
        stop(watcher)


def run_plain(build, page):
    spec = PAGES[page]
    argv = [os.path.join(build, "bench/gtk/bench_gtk_plain_webview"), "--sandbox", "--hold", "--title", TITLE,
            "--page", os.path.join(build, spec["file"]), "--size", spec["size"]]
    home = tempfile.mkdtemp(prefix="ostrel-blank-bench-")
    try:
        return blank_ms(build, argv, {"HOME": home})
    finally:
        shutil.rmtree(home, ignore_errors=True)


def run_shell(build, shell, page):
    home = make_home(PAGES[page]["role"])
    try:
        return blank_ms(build, [shell], {"HOME": home, "SPDLOG_LEVEL": "off", "OSTREL_LOG_STYLE": "never"})
    finally:
        shutil.rmtree(home, ignore_errors=True)


def describe(values):
    return f"{statistics.median(values):7.1f} ({min(values):.0f}–{max(values):.0f})"


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    shells = {"shell": os.path.join(build, "app/keel-bay-v2")}
    if len(sys.argv) > 3:
        shells["other shell"] = os.path.abspath(sys.argv[3])
    results = {page: {name: [] for name in ["plain GTK + WebKit", *shells]} for page in PAGES}
    for _ in range(runs):
        for page in PAGES:
            results[page]["plain GTK + WebKit"].append(run_plain(build, page))
            for name, shell in shells.items():
                results[page][name].append(run_shell(build, shell, page))
    print(f"map to first non-blank frame, ms: median (range) of {runs} runs")
    for page, by_program in results.items():
        plain = statistics.median(by_program["plain GTK + WebKit"])
        for name, values in by_program.items():
            ratio = statistics.median(values) / plain if plain > 0 else float("inf")
            print(f"  {page:17} {name:19} {describe(values)}   × {ratio:.2f}")
    return 0


if __name__ == "__main__":
    if in_virtual_display(__file__):
        sys.exit(main())
