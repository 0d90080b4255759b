#!/usr/bin/env python3
"""Start-up time and memory of one framework window against a plain GTK + WebKit program, under Xvfb.

Usage: startup_and_memory.py BUILD_DIR [RUNS]

Start-up: from just before the process is started to the moment it reports that its page has loaded; median of
RUNS runs (default 10) each, the two programs taking turns so that a slow moment of the machine hits both.
Memory: the proportional set size (Pss) of the process and every process below it (WebKit's web and network
processes), read from /proc/PID/smaps_rollup once the page has loaded and settled.
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gui_session import RENDERING, in_virtual_display, memory_by_process, print_report, stop  # noqa: E402

PROGRAMS = [
    ("framework window", "bench/gtk/bench_gtk_framework_window"),
    ("plain GTK + WebKit", "bench/gtk/bench_gtk_plain_webview"),
]
LOAD_TIMEOUT_S = 30
SETTLE_S = 1.5


def start(path, hold):
    env = dict(os.environ, **RENDERING)
    started = time.monotonic_ns()
    process = subprocess.Popen([path] + (["--hold"] if hold else []), stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, env=env, text=True)
    return process, started


def wait_loaded(process):
    # The programs print "loaded <CLOCK_MONOTONIC ns>" once; Python's monotonic clock is the same clock.
    deadline = time.monotonic() + LOAD_TIMEOUT_S
    while time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        if line.startswith("loaded "):
            return int(line.split()[1])
    process.kill()
    raise RuntimeError("the program never reported a loaded page")


def startup_seconds(path):
    process, started = start(path, hold=False)
    loaded = wait_loaded(process)
    process.wait(timeout=LOAD_TIMEOUT_S)
    return (loaded - started) / 1e9


def memory(path):
    process, _ = start(path, hold=True)
    try:
        wait_loaded(process)
        time.sleep(SETTLE_S)
        return memory_by_process(process.pid)
    finally:
        stop(process)


def main():
    in_virtual_display(__file__)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    paths = [(name, os.path.join(build, relative)) for name, relative in PROGRAMS]
    for _, path in paths:
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build the bench_gtk_* targets first")

    # One unmeasured run each: the first start reads the libraries from disk.
    for _, path in paths:
        startup_seconds(path)
    times = {name: [] for name, _ in paths}
    for _ in range(runs):
        for name, path in paths:
            times[name].append(startup_seconds(path))

    print_report([(name, times[name], memory(path)) for name, path in paths], name_width=22)
    print(f"({runs} runs each; memory with one window open, {SETTLE_S} s after the page loaded; MiB)")


if __name__ == "__main__":
    main()
