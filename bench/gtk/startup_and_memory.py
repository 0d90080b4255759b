#!/usr/bin/env python3
"""Start-up time and memory of one framework window against a plain GTK + WebKit program, under Xvfb.

Usage: startup_and_memory.py BUILD_DIR [RUNS]

Start-up: from just before the process is started to the moment it reports that its page has loaded; median of
RUNS runs (default 10) each, the two programs taking turns so that a slow moment of the machine hits both.
Memory: the proportional set size (Pss) of the process and every process below it (WebKit's web and network
processes), read from /proc/PID/smaps_rollup once the page has loaded and settled.
"""

import os
import signal
import statistics
import subprocess
import sys
import time

PROGRAMS = [
    ("framework window", "bench/gtk/bench_gtk_framework_window"),
    ("plain GTK + WebKit", "bench/gtk/bench_gtk_plain_webview"),
]
# The same rendering settings as the GUI tests: no GPU under Xvfb.
ENVIRONMENT = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1"}
LOAD_TIMEOUT_S = 30
SETTLE_S = 1.5


def in_virtual_display():
    # A display of its own and a private session bus, so that nothing of the machine's session takes part.
    if os.environ.get("OSTREL_BENCH_WRAPPED") == "1":
        return True
    env = dict(os.environ, OSTREL_BENCH_WRAPPED="1")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
    sys.exit(subprocess.call(command, env=env))


def start(path, hold):
    env = dict(os.environ, **ENVIRONMENT)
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


def children_of():
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The command name may hold spaces and parentheses: the fields after it are what we need.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        tree.setdefault(int(fields[1]), []).append(int(entry))
    return tree


def process_tree(root):
    tree = children_of()
    found, queue = [], [root]
    while queue:
        pid = queue.pop()
        found.append(pid)
        queue.extend(tree.get(pid, []))
    return found


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def process_name(pid):
    try:
        with open(f"/proc/{pid}/comm") as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def memory(path):
    process, _ = start(path, hold=True)
    try:
        wait_loaded(process)
        time.sleep(SETTLE_S)
        parts = [(process_name(pid), pss_kib(pid)) for pid in process_tree(process.pid)]
    finally:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
    return parts


def main():
    in_virtual_display()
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

    print(f"{'program':<22} {'start to loaded (median)':>25} {'min':>8} {'max':>8} {'Pss total':>11}  Pss by process")
    for name, path in paths:
        parts = memory(path)
        total = sum(kib for _, kib in parts)
        detail = ", ".join(f"{comm} {kib / 1024:.1f}" for comm, kib in parts)
        samples = times[name]
        print(f"{name:<22} {statistics.median(samples):>24.3f}s {min(samples):>7.3f}s {max(samples):>7.3f}s "
              f"{total / 1024:>8.1f} MiB  {detail}")
    print(f"({runs} runs each; memory with one window open, {SETTLE_S} s after the page loaded; MiB)")


if __name__ == "__main__":
    main()
