#!/usr/bin/env python3
"""Update benchmarks: the install of a 50 MB package by the update client against a plain script doing the same
work with command-line tools (curl, minisign -V, tar, mv), its peak memory, and the check round trip.

Run it through bench/update/run (a loopback-only namespace whose CA bundle is a test CA). Needs a release build
folder holding tests/app/shell/updater/update_driver. Each figure is taken RUNS times (default 5), alternating the
client and the script, and printed as the median with the range beside it.

Peak memory is GNU time's maximum resident set of the measured program: of the update client itself, and of the
largest step of the script. GNU time forks a small process of its own for the program, so the figure does not carry
this harness's Python, as the rusage of a child forked from Python would.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
TEST_KEY = os.path.join(REPO, "tests/fixtures/update-signing/test-update-key.sec")
TEST_PUB = os.path.join(REPO, "tests/fixtures/update-signing/test-update-key.pub")
FEED_SERVER = os.path.join(REPO, "tests/app/shell/updater/feed_server.py")


def run_measured(argv, **kwargs):
    """Runs argv under GNU time; answers (seconds, peak resident memory in KiB) of that program alone (for a shell,
    of the largest of the programs it ran)."""
    with tempfile.NamedTemporaryFile("r", prefix="ostrel-bench-rss-") as report:
        begun = time.monotonic()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report.name, *argv], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, **kwargs)
        seconds = time.monotonic() - begun
        if done.returncode != 0:
            sys.exit(f"{argv[0]} failed: {done.stdout.decode()}")
        return seconds, int(report.read().split()[-1])


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def spread(values, unit, scale=1.0, digits=3):
    """"median UNIT (range low–high)" of values, each divided by scale."""
    shown = [value / scale for value in values]
    unit = f" {unit}" if unit else ""
    return f"{median(shown):.{digits}f}{unit} (range {min(shown):.{digits}f}–{max(shown):.{digits}f})"


def make_app_folder(folder, version, megabytes):
    os.makedirs(os.path.join(folder, "resources", "frontend"))
    with open(os.path.join(folder, "keel-bay-v2"), "w") as executable:
        executable.write(f"#!/bin/sh\necho {version}\n")
    os.chmod(os.path.join(folder, "keel-bay-v2"), 0o755)
    with open(os.path.join(folder, "resources", "version.txt"), "w") as marker:
        marker.write(version + "\n")
    generator = random.Random(7)
    for index in range(megabytes):
        with open(os.path.join(folder, "resources", f"blob{index:02}"), "wb") as blob:
            blob.write(generator.randbytes(1 << 20))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "build", "release")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    driver = os.path.join(build, "tests", "app", "shell", "updater", "update_driver")
    if not os.access(driver, os.X_OK):
        sys.exit(f"no {driver}: build the update_driver target of {build} first")
    tls = os.environ["OSTREL_TEST_FEED_TLS_DIR"]
    work = tempfile.mkdtemp(prefix="ostrel-update-bench-")
    try:
        feed = os.path.join(work, "feed")
        os.makedirs(os.path.join(feed, "updates"))
        source = os.path.join(work, "source")
        make_app_folder(source, "0.3.0", 50)
        package = os.path.join(feed, "package.tar.gz")
        subprocess.run(["tar", "-czf", package, "-C", source, "."], check=True)
        # The trusted comment names the version the package is for, as every release's must (README, Updates).
        subprocess.run(["minisign", "-S", "-s", TEST_KEY, "-m", package, "-t", "file:package.tar.gz version:0.3.0"],
                       check=True,
                       stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        server = subprocess.Popen(["python3", FEED_SERVER, feed, f"{tls}/server.pem", f"{tls}/server.key"],
                                  stdout=subprocess.PIPE)
        port = int(server.stdout.readline())
        base = f"https://127.0.0.1:{port}"
        with open(package + ".minisig") as signature:
            entry = {"url": f"{base}/package.tar.gz", "size": os.path.getsize(package), "signature": signature.read()}
        with open(os.path.join(feed, "updates", "latest.json"), "w") as manifest:
            json.dump({"version": "0.3.0", "platforms": {"linux-x86_64": entry, "linux-aarch64": entry}}, manifest)
        feed_url = f"{base}/updates/latest.json"

        def fresh_install(name):
            root = os.path.join(work, name)
            make_app_folder(os.path.join(root, "app"), "0.2.33", 1)
            return root

        def script_for(root):
            return f"""set -e
cd {root}
curl -sSf -o package.tar.gz {base}/package.tar.gz
curl -sSf -o package.tar.gz.minisig --url '{base}/package.tar.gz.minisig'
minisign -Vq -p {TEST_PUB} -m package.tar.gz
mkdir staging && tar -xzf package.tar.gz -C staging
mv app previous && mv staging app
rm -rf previous package.tar.gz package.tar.gz.minisig
"""

        client_seconds, client_kib, script_seconds, script_kib, check_ms = [], [], [], [], []
        check_rounds = 20
        for run in range(runs):
            root = fresh_install(f"client-{run}")
            seconds, kib = run_measured([driver, "install", feed_url, os.path.join(root, "app", "keel-bay-v2")])
            client_seconds.append(seconds)
            client_kib.append(kib)
            shutil.rmtree(root)

            root = fresh_install(f"script-{run}")
            seconds, kib = run_measured(["bash", "-c", script_for(root)])
            script_seconds.append(seconds)
            script_kib.append(kib)

            check = subprocess.run([driver, "check", feed_url, os.path.join(root, "app", "keel-bay-v2"),
                                    str(check_rounds)], check=True, capture_output=True, text=True)
            check_ms.append(int(check.stdout) / 1000)
            shutil.rmtree(root)
        server.kill()
        server.wait()
        size_mb = os.path.getsize(package) / 1e6
        ratios = [client / script for client, script in zip(client_seconds, script_seconds)]
        print(f"package: {size_mb:.1f} MB; medians of {runs} runs, ranges beside them")
        print(f"install by the update client: {spread(client_seconds, 's')}, "
              f"peak memory {spread(client_kib, 'MiB', 1024, 1)}")
        print(f"plain script (curl, minisign -V, tar, mv): {spread(script_seconds, 's')}, "
              f"peak memory of its largest step {spread(script_kib, 'MiB', 1024, 1)}")
        print(f"ratio client / script, run by run: {spread(ratios, '', digits=2)} (goal <= 1.1)")
        print(f"check round trip (fresh client, loopback HTTPS feed, mean of {check_rounds} per run): "
              f"{spread(check_ms, 'ms', digits=2)}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
