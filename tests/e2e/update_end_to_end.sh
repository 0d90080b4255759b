#!/usr/bin/env bash
# End to end: an installed tree of the application (from the install rules, with the program that trusts the
# test update key) runs the server role as the unprivileged account under Xvfb; the web client's "Check for
# updates" button checks the loopback HTTPS feed and installs the signed package, the services stop, the
# application restarts into the new folder (it carries the package's marker file) and its services come up again.
#
# Usage (as root, under tests/support/with-test-ca): update_end_to_end.sh BUILD_FOLDER OUTPUT_FOLDER
set -euo pipefail
build=$(cd "$1" && pwd)
out=$2
repo=$(cd "$(dirname "$0")/../.." && pwd)
tls=${OSTREL_TEST_FEED_TLS_DIR:?run under tests/support/with-test-ca}
mkdir -p "$out"

work=$(mktemp -d /tmp/ostrel-update-e2e.XXXXXX)
chmod 0755 "$work"
feed_pid=
cleanup() {
  [ -n "$feed_pid" ] && kill "$feed_pid" 2>/dev/null || true
  umount /etc/hosts 2>/dev/null || true
  umount /tmp/.X11-unix 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The feed's name resolves to loopback inside this namespace only.
printf '127.0.0.1 localhost updates.ostrel.app\n::1 localhost\n' >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

# The installed tree, then the new version's package: the same tree (links resolved, so that it stays inside its
# folder) with a marker file.
cmake --install "$build" --prefix "$work/installed" >/dev/null
# The test-key program has the release program's size and may share its time stamp, which the install would take
# for "up to date": the release program goes first.
rm "$work/installed/bin/keel-bay-v2"
cmake --install "$build" --prefix "$work/installed" --component update-test-key >/dev/null
cp -rL "$work/installed/bin" "$work/new"
echo "0.3.0" >"$work/new/resources/update-marker"
mkdir -p "$work/feed/updates"
tar -czf "$work/feed/package.tar.gz" -C "$work/new" .
# The trusted comment names the version the package is for, as every release's must (README, Updates).
minisign -S -s "$repo/tests/fixtures/update-signing/test-update-key.sec" -m "$work/feed/package.tar.gz" \
  -t "timestamp:$(date +%s) file:package.tar.gz version:0.3.0" </dev/null >/dev/null
python3 - "$work/feed" <<'PY'
import json, os, sys
feed = sys.argv[1]
package = os.path.join(feed, "package.tar.gz")
entry = {"url": "https://updates.ostrel.app/package.tar.gz", "size": os.path.getsize(package),
         "signature": open(package + ".minisig").read()}
json.dump({"version": "0.3.0", "notes": "End-to-end test package",
           "platforms": {"linux-x86_64": entry, "linux-aarch64": entry}},
          open(os.path.join(feed, "updates", "latest.json"), "w"))
PY
python3 "$repo/tests/app/shell/updater/feed_server.py" "$work/feed" "$tls/server.pem" "$tls/server.key" 443 >"$work/feed.port" &
feed_pid=$!
for _ in $(seq 600); do [ -s "$work/feed.port" ] && break; sleep 0.1; done
[ -s "$work/feed.port" ] || { echo "update end to end: the feed server did not start within 60 s" >&2; exit 1; }

home="$work/home"
mkdir -p "$home/Library/Application Support/KeelTwo"
printf '{\n  "role": "server",\n  "hub_api_url": "http://127.0.0.1:8000",\n  "api_port": 8000\n}' \
  >"$home/Library/Application Support/KeelTwo/role.json"
# Syncthing's first start finds a configuration that keeps it on loopback (no discovery, relays or NAT traversal).
mkdir -p "$home/Library/Application Support/KeelTwo/syncthing"
"$build/tests/tools/syncthing_seed/syncthing_seed" >"$home/Library/Application Support/KeelTwo/syncthing/config.xml"
# What the account runs comes from the test's own folder: the clone may lie where the account cannot pass (root's
# 0700 home).
install -d "$work/tools"
install -m 0755 "$repo/tests/e2e/update_end_to_end_inside.sh" "$work/tools/update_end_to_end_inside.sh"
install -m 0755 "$repo/tests/support/page-control" "$work/tools/page-control"
chown -R ostrel:ostrel "$work"
chmod 0644 "$work/hosts"

# A display of this test's own: X sockets in a private folder (other tests' displays are out of reach, so no click
# lands in another test's window), and a display number picked at random to keep clear of their lock files.
mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
display=$((200 + RANDOM % 800))

# Everything the application starts lives in a PID namespace of its own, so it all ends with the test. A shell is
# the namespace's first process (xvfb-run misses Xvfb's ready signal when it is process 1 itself).
status=0
unshare --pid --fork --mount-proc --kill-child -- bash -c '"$@" & wait $!' namespace-init \
  setpriv --reuid=ostrel --regid=ostrel --init-groups -- \
  env -u DBUS_SESSION_BUS_ADDRESS HOME="$home" USER=ostrel LOGNAME=ostrel XDG_RUNTIME_DIR="$work" \
  SPDLOG_LEVEL=info LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 \
  xvfb-run -a -n "$display" -s "-screen 0 1280x800x24" dbus-run-session -- \
  "$work/tools/update_end_to_end_inside.sh" "$work/installed/bin/keel-bay-v2" "$work/app.log" "$work" || status=$?
cp "$work"/*.png "$out/" 2>/dev/null || true
cp "$work/app.log" "$out/update-end-to-end.log" 2>/dev/null || true
exit "$status"
