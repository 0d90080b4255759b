"""What the GUI start-up benchmarks share: a virtual display of their own, the rendering settings of the GUI tests,
and the memory (Pss) of a program together with every process below it."""

import os
import signal
import statistics
import subprocess
import sys

# The same rendering settings as the GUI tests: no GPU under Xvfb.
RENDERING = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1", "LIBGL_ALWAYS_SOFTWARE": "1"}


def in_virtual_display(script):
    """Runs `script` again inside Xvfb and a private session bus, unless this already is that run.

    A display of its own and a private session bus, so that nothing of the machine's session takes part."""
    if os.environ.get("OSTREL_BENCH_WRAPPED") == "1":
        return True
    env = dict(os.environ, OSTREL_BENCH_WRAPPED="1")
    command = ["xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
               sys.executable, os.path.abspath(script)] + sys.argv[1:]
    sys.exit(subprocess.call(command, env=env))


def stop(process):
    """SIGTERM first so the program can take its helper processes down with it; SIGKILL if it does not go."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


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


def memory_by_process(root):
    """(command name, Pss in KiB) of `root` and every process below it (WebKit's web and network processes)."""
    return [(process_name(pid), pss_kib(pid)) for pid in process_tree(root)]


def print_report(rows, name_width):
    """One line per program: start-up samples in seconds and its memory by process. `rows` holds
    (name, samples, memory_by_process result) triples."""
    print(f"{'program':<{name_width}} {'start to loaded (median)':>25} {'min':>8} {'max':>8} {'Pss total':>11}  "
          "Pss by process")
    for name, samples, parts in rows:
        total = sum(kib for _, kib in parts)
        detail = ", ".join(f"{comm} {kib / 1024:.1f}" for comm, kib in parts)
        print(f"{name:<{name_width}} {statistics.median(samples):>24.3f}s {min(samples):>7.3f}s "
              f"{max(samples):>7.3f}s {total / 1024:>8.1f} MiB  {detail}")
