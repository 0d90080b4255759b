#!/usr/bin/env python3
"""Update benchmarks: the install of a 50 MB package by the update client against a plain script doing the same
work with command-line tools (curl, minisign -V, tar, mv), its peak memory, and the check round trip.

Run it through bench/update/run (a loopback-only namespace whose CA bundle is a test CA). Needs a release build
folder holding tests/app/shell/updater/update_driver. One run of each install, as the goal asks; the check is averaged.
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
    """Runs argv; answers (seconds, peak resident memory in KiB) of that process alone."""
    begun = time.monotonic()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    _, status, usage = os.wait4(process.pid, 0)
    seconds = time.monotonic() - begun
    output = process.stdout.read().decode()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv[0]} failed: {output}")
    return seconds, usage.ru_maxrss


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
    driver = os.path.join(build, "tests", "update", "update_driver")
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

        root = fresh_install("client")
        client_seconds, client_kib = run_measured([driver, "install", feed_url, os.path.join(root, "app", "keel-bay-v2")])

        root = fresh_install("script")
        script = f"""set -e
cd {root}
curl -sSf -o package.tar.gz {base}/package.tar.gz
curl -sSf -o package.tar.gz.minisig --url '{base}/package.tar.gz.minisig'
minisign -Vq -p {TEST_PUB} -m package.tar.gz
mkdir staging && tar -xzf package.tar.gz -C staging
mv app previous && mv staging app
rm -rf previous package.tar.gz package.tar.gz.minisig
"""
        script_seconds, script_kib = run_measured(["bash", "-c", script])

        check_rounds = 50
        check = subprocess.run([driver, "check", feed_url, os.path.join(root, "app", "keel-bay-v2"), str(check_rounds)],
                               check=True, capture_output=True, text=True)
        server.kill()
        size_mb = os.path.getsize(package) / 1e6
        print(f"package: {size_mb:.1f} MB")
        print(f"install by the update client: {client_seconds:.3f} s, peak memory {client_kib / 1024:.1f} MiB")
        print(f"plain script (curl, minisign -V, tar, mv): {script_seconds:.3f} s, "
              f"peak memory of its largest step {script_kib / 1024:.1f} MiB")
        print(f"ratio client / script: {client_seconds / script_seconds:.2f} (goal <= 1.1)")
        print(f"check round trip (fresh client, loopback HTTPS feed): {int(check.stdout) / 1000:.2f} ms "
              f"(mean of {check_rounds})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
