#!/usr/bin/env bash
# A second launch on the data folder of a running server, with the real application in a loopback-only namespace
# with a PID namespace of its own, on its own Xvfb display, as the unprivileged account; both launches share one
# session bus:
#   1. the first launch boots to its workspace; its main window is then taken off the screen;
#   2. a second launch ends with code 0 once the first has shown its window again; the first's services are the
#      same processes as before, still healthy, and the second started, stopped and touched none of them;
#   3. a launch without any session bus ends with a non-zero code and one line naming the data folder, and the
#      services are still untouched;
#   4. SIGTERM ends the first launch with code 0, and nothing is left running.
# Usage: second_launch.sh BUILD_DIR WORK_DIR
set -uo pipefail
self=$(readlink -f "$0")
root=$(cd "$(dirname "$self")/../.." && pwd)
support="$root/tests/support"
build=$1
work=$2
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
e2e_enter_namespace SECOND_LAUNCH_E2E_INSIDE "$@"

app="$build/app/keel-bay-v2"
e2e_fresh_work "$work"
# A short home folder: the Tailscale daemon's socket path in the data folder must fit a socket address.
home=$(mktemp -d /tmp/ostrel-second-XXXXXX)
data="$home/Library/Application Support/KeelTwo"
e2e_write_role "$data" server http://127.0.0.1:8000
printf 'seen\n' >"$data/first-run-credentials.ack"

xvfb_pid='' app_pid='' bus_pid=''
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  rm -rf "$home"
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  e2e_release_x_sockets
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; grep -vE '^\s*$' "$log" | grep -vE 'hub_api: (GET|POST)' | tail -40; } >&2
  done
  exit 1
}

# Syncthing's first start finds a configuration that keeps it on loopback (no discovery, relays or NAT traversal).
mkdir -p "$data/syncthing"
"$build/tests/tools/syncthing_seed/syncthing_seed" >"$data/syncthing/config.xml" || fail "cannot seed Syncthing"
[ "$(id -u)" -ne 0 ] || chown -R ostrel:ostrel "$home"

# X sockets in a private folder: the lock files in /tmp are shared with tests in other PID namespaces, where this
# server's id means nothing, so another test's server may take this display's number and replace its socket file.
e2e_private_x_sockets || fail "could not mount a private X socket folder"
e2e_start_xvfb || fail "no Xvfb display could be started"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

# One session bus of the account for every launch, as in a desktop session.
"$support/as-unprivileged" dbus-daemon --session --nofork --print-address=3 3>"$work/bus.address" \
  >"$work/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [ -s "$work/bus.address" ] && break; sleep 0.1; done
[ -s "$work/bus.address" ] || fail "the session bus did not start"
bus_address=$(head -n1 "$work/bus.address")

launch() {
  env HOME="$home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never "$@"
}

services='postgres|hub-api|keelbay-v2-agent|tailscaled|syncthing'
app_process=''
# "pid command" of every service the first launch started (its children; what they start in turn comes and goes),
# sorted: the same text later means the very same processes.
service_table() { ps -eo ppid=,pid=,args= | awk -v app="$app_process" '$1 == app' | grep -E "$services" | sort; }
# Every service process left, whoever started it.
service_processes() { pgrep -a -f "$services" | grep -v pgrep; }

main_window() {
  local id
  for id in $(xdotool search --name '^Ostrel$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | grep -q 'Width: 1232' && { echo "$id"; return 0; }
  done
  return 1
}
main_window_visible() { xwininfo -id "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }

wait_for_line() {
  local line=$1 seconds=$2
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$line" "$work/first.log" && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the first launch ended before \"$line\""
    sleep 0.1
  done
  fail "no \"$line\" within ${seconds}s"
}

# Name, size, mode, change time and modification time of every file at the top of the data folder.
data_files() { find "$data" -maxdepth 1 -type f -printf '%f %s %m %C@ %T@\n' | sort; }

healthy() {
  curl -sf --max-time 5 http://127.0.0.1:8000/api/health | grep -q '"ok":true' || fail "$1: hub-api is not healthy"
  pg_isready -q -h 127.0.0.1 -p 54329 || fail "$1: PostgreSQL does not accept connections"
}

# ---- 1: the first launch ----------------------------------------------------------------------------------------
launch DBUS_SESSION_BUS_ADDRESS="$bus_address" "$support/as-unprivileged" "$app" >"$work/first.log" 2>&1 &
app_pid=$!
wait_for_line 'keel_bay_v2::splash: boot stage → ready' 120
wait_for_line 'sidecar Syncthing started' 30
healthy "before the second launch"
app_process=$(pgrep -n -x keel-bay-v2)
before=$(service_table)
files_before=$(data_files)
grep -q '^role.json ' <<<"$files_before" || fail "no role.json among the data folder's files: $files_before"
[ "$(wc -l <<<"$before")" -eq 5 ] || fail "not the five services: $before"
window=
for _ in $(seq 100); do window=$(main_window) && main_window_visible "$window" && break; sleep 0.1; done
if [ -z "$window" ] || ! main_window_visible "$window"; then fail "main-0 is not on the screen"; fi
xdotool windowunmap --sync "$window"
main_window_visible "$window" && fail "main-0 could not be taken off the screen"

# ---- 2: the second launch ------------------------------------------------------------------------------------
status=0
timeout 60 env DBUS_SESSION_BUS_ADDRESS="$bus_address" HOME="$home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never \
  "$support/as-unprivileged" "$app" >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with code $status"
# The first answered only after showing its windows, so main-0 is back by the time the second has ended.
main_window_visible "$window" || fail "the second launch ended, but main-0 is not back on the screen"
grep -qF "Ostrel is already running for $data" "$work/second.log" || fail "the second launch did not say what it did"
grep -qE 'sidecar|stopping|boot stage|left running|postgres|initdb' "$work/second.log" &&
  fail "the second launch touched the services"
healthy "after the second launch"
[ "$(service_table)" = "$before" ] || fail "the services changed: before: $before; after: $(service_table)"
grep -qE 'sidecar [A-Za-z]+ (exited|crashed)|left running|bring-up failed|crash-looping' "$work/first.log" &&
  fail "the first launch's services were disturbed"
[ "$(data_files)" = "$files_before" ] ||
  fail "files of the data folder changed: before: $files_before; after: $(data_files)"

# ---- 3: a launch without any session bus --------------------------------------------------------------------
status=0
timeout 60 env -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work" HOME="$home" OSTREL_LOG_STYLE=never \
  "$support/as-unprivileged" "$app" >"$work/no-bus.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "the launch without a session bus ended with code 0"
[ "$(wc -l <"$work/no-bus.log")" -eq 1 ] || fail "the launch without a session bus said more than one line"
grep -qF "Ostrel is already running for the data folder $data, and this launch cannot reach it" "$work/no-bus.log" ||
  fail "the launch without a session bus did not name the data folder"
grep -qF 'there is no session bus' "$work/no-bus.log" || fail "the launch without a session bus did not say why"
healthy "after the launch without a session bus"
[ "$(service_table)" = "$before" ] ||
  fail "the services changed after the launch without a bus: before: $before; after: $(service_table)"

# ---- 4: the first launch ends the ordinary way --------------------------------------------------------------
kill -TERM "$app_process" || fail "no application process to signal"
for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "still running 60 s after SIGTERM"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "SIGTERM ended the first launch with code $status"
left=$(service_processes)
[ -z "$left" ] || fail "left running after SIGTERM: $left"

echo "second launch: the first showed its window again and kept its services; without a session bus, one line" \
  "naming the data folder and code $(($(wc -l <"$work/no-bus.log") > 0 ? 1 : 0))"
