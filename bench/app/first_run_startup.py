#!/usr/bin/env python3
"""The shell's first launch under Xvfb: time from process start to the first-run page loaded, against a plain
GTK + WebKit program that loads the same page, and the memory of the shell with the first-run window open.

Usage: first_run_startup.py BUILD_DIR [RUNS]

BUILD_DIR holds app/keel-bay-v2, bench/gtk/bench_gtk_plain_webview and the built pages in frontend/out (build
both targets first).
The plain program loads the shell's own built first-run page (the same bytes the shell serves, script and styles
included) in a window of the same size, once without and once with WebKit's web-process sandbox (the shell always
runs its web processes sandboxed).
Start-up: from just before the process is started to the moment its page has loaded, median of RUNS runs (default
10), the two programs taking turns. The shell says so in its debug line "first-run page loaded"; the plain program
prints "loaded". Each shell run has a fresh HOME, so it is a first launch every time.
Memory: the proportional set size (Pss) of the shell and every process below it (WebKit's web and network
processes), from /proc/PID/smaps_rollup, once the page has loaded and settled; the median of five readings.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from gui_session import RENDERING, in_virtual_display, memory_by_process, print_report, stop  # noqa: E402

TIMEOUT_S = 30
SETTLE_S = 1.5
MEMORY_RUNS = 5


class Run:
    """One started program; `loaded` is set (monotonic ns) when its marker line arrives on `stream`."""

    def __init__(self, argv, env, stream_name, marker):
        self.home = tempfile.mkdtemp(prefix="ostrel-bench-home-")
        env = dict(os.environ, **RENDERING, **env, HOME=self.home)
        pipes = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, stream_name: subprocess.PIPE}
        self.started = time.monotonic_ns()
        self.process = subprocess.Popen(argv, env=env, text=True, **pipes)
        self.loaded = None
        self.event = threading.Event()
        stream = getattr(self.process, stream_name)
        threading.Thread(target=self._watch, args=(stream, marker), daemon=True).start()

    def _watch(self, stream, marker):
        for line in stream:
            if self.loaded is None and marker in line:
                self.loaded = time.monotonic_ns()
                self.event.set()
        self.event.set()

    def wait_loaded(self):
        if not self.event.wait(TIMEOUT_S) or self.loaded is None:
            self.stop()
            raise RuntimeError(f"{self.process.args[0]} never reported a loaded page")
        return (self.loaded - self.started) / 1e9

    def stop(self):
        stop(self.process)
        shutil.rmtree(self.home, ignore_errors=True)


def shell_run(build):
    return Run([os.path.join(build, "app/keel-bay-v2")],
               {"SPDLOG_LEVEL": "keel_bay_v2::firstrun=debug", "OSTREL_LOG_STYLE": "never"},
               "stderr", "first-run page loaded")


FIRST_RUN_PAGE = "frontend/out/first-run.html"
FIRST_RUN_SIZE = "620x640"  # the picker's window


def plain_run(build, sandbox, hold=False):
    argv = [os.path.join(build, "bench/gtk/bench_gtk_plain_webview"), "--page", os.path.join(build, FIRST_RUN_PAGE),
            "--size", FIRST_RUN_SIZE]
    return Run(argv + (["--sandbox"] if sandbox else []) + (["--hold"] if hold else []), {}, "stdout", "loaded ")


def memory(run):
    try:
        run.wait_loaded()
        time.sleep(SETTLE_S)
        return memory_by_process(run.process.pid)
    finally:
        run.stop()


def median_reading(readings):
    """The reading whose total Pss is the median of `readings` (each a memory_by_process result)."""
    return sorted(readings, key=lambda parts: sum(kib for _, kib in parts))[len(readings) // 2]


def timed(make_run):
    run = make_run()
    try:
        return run.wait_loaded()
    finally:
        run.stop()


def main():
    in_virtual_display(__file__)
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    programs = [("shell first-run window", lambda: shell_run(build)),
                ("plain GTK + WebKit", lambda: plain_run(build, sandbox=False)),
                ("plain, sandboxed", lambda: plain_run(build, sandbox=True))]
    for path in ("app/keel-bay-v2", "bench/gtk/bench_gtk_plain_webview", FIRST_RUN_PAGE):
        if not os.path.isfile(os.path.join(build, path)):
            sys.exit(f"{os.path.join(build, path)} is missing: build keel-bay-v2 and bench_gtk_plain_webview first")

    for _, make_run in programs:  # unmeasured: the first start reads the libraries from disk
        timed(make_run)
    times = {name: [] for name, _ in programs}
    for _ in range(runs):
        for name, make_run in programs:
            times[name].append(timed(make_run))

    holders = {"shell first-run window": lambda: shell_run(build),
               "plain GTK + WebKit": lambda: plain_run(build, sandbox=False, hold=True),
               "plain, sandboxed": lambda: plain_run(build, sandbox=True, hold=True)}
    # Pss shares each library page among every process on the machine that maps it, so one reading moves with
    # whatever else runs: the programs take turns and each one's median reading is shown.
    samples = {name: [] for name, _ in programs}
    for _ in range(MEMORY_RUNS):
        for name, _ in programs:
            samples[name].append(memory(holders[name]()))
    print_report([(name, times[name], median_reading(samples[name])) for name, _ in programs], name_width=24)
    print(f"({runs} runs each; memory {SETTLE_S} s after the page loaded, the median of {MEMORY_RUNS} readings, in MiB)")


if __name__ == "__main__":
    main()
