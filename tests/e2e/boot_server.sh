#!/usr/bin/env bash
# The real application with a stored server role, in a loopback-only namespace with a PID namespace of its own, on
# its own Xvfb display, running as the unprivileged account:
#   1. cold boot: the stages in order, the splash shown then gone, PostgreSQL and hub-api healthy, main-0 shown at
#      its computed size, the credentials panel; SIGTERM ends it with code 0 and leaves no service running;
#   2. warm boot with the credentials acknowledged: no initdb, no panel; then it is killed with SIGKILL, and its
#      services outlive it;
#   3. the next launch ends what the killed run left (PostgreSQL through pg_ctl's fast shutdown), reaches the
#      workspace, and after SIGTERM nothing of either run is left;
#   4. SIGTERM in phases of the boot (before PostgreSQL, during initdb, while the API gets ready): code 0, no
#      failed start, the services stopped once, nothing left;
#   5. a warm launch with KEELBAY_V2_SMOKE_EXIT_SECS ends by itself after that time, with code 0 and nothing left
#      (and, when the boot was ready by then, after stopping every service).
# After every ordinary stop the data folder holds no record of started services.
# Usage: boot_server.sh BUILD_DIR WORK_DIR
set -uo pipefail
self=$(readlink -f "$0")
root=$(cd "$(dirname "$self")/../.." && pwd)
support="$root/tests/support"
build=$1
work=$2
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
e2e_enter_namespace BOOT_E2E_INSIDE "$@"

app="$build/app/keel-bay-v2"
e2e_fresh_work "$work"
home="$work/home"
data="$home/Library/Application Support/KeelTwo"
e2e_write_role "$data" server http://127.0.0.1:8000
# Syncthing's first start finds a configuration that keeps it on loopback (no discovery, relays or NAT traversal);
# the application gives its GUI a password.
mkdir -p "$data/syncthing"
"$build/tests/tools/syncthing_seed/syncthing_seed" >"$data/syncthing/config.xml" ||
  { echo "FAIL: cannot seed Syncthing" >&2; exit 1; }
[ "$(id -u)" -ne 0 ] || chown -R ostrel:ostrel "$home"

xvfb_pid='' app_pid='' watcher_pid=''
cleanup() {
  [ -n "$watcher_pid" ] && kill "$watcher_pid" 2>/dev/null
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  e2e_release_x_sockets
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  e2e_show_logs 'keel_bay_v2|hub_api:|FATAL|ERROR|cannot open display|bwrap' >&2
  exit 1
}

# X sockets in a private folder: the lock files in /tmp are shared with tests in other PID namespaces, where this
# server's id means nothing, so another test's server may take this display's number and replace its socket file.
e2e_private_x_sockets || fail "could not mount a private X socket folder"
e2e_start_xvfb || fail "no Xvfb display could be started"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

services='postgres|hub-api|keelbay-v2-agent|tailscaled-standin|tailscaled|syncthing'
service_processes() { pgrep -a -f "$services" | grep -v pgrep || true; }

# Records the sizes of the visible windows titled Ostrel, every 100 ms, into the named file.
watch_windows() {
  local out=$1 id
  while :; do
    for id in $(xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null); do
      xwininfo -id "$id" 2>/dev/null | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w "x" h}'
    done | sort -u | tr '\n' ' ' >>"$out"
    echo >>"$out"
    sleep 0.1
  done
}

visible_sizes() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w "x" h}'
  done | sort -u | tr '\n' ' '
}

# start_app NAME [SMOKE_EXIT_SECS]
start_app() {
  local name=$1 smoke_exit=${2:-}
  env ${smoke_exit:+KEELBAY_V2_SMOKE_EXIT_SECS=$smoke_exit} HOME="$home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never \
    "$support/as-unprivileged" dbus-run-session -- "$app" \
    >"$work/$name.log" 2>&1 &
  app_pid=$!
  : >"$work/$name.windows"
  watch_windows "$work/$name.windows" &
  watcher_pid=$!
}

wait_for_line() {
  local name=$1 line=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$line" "$work/$name.log" && return 0
    if ! kill -0 "$app_pid" 2>/dev/null; then
      local status=0
      wait "$app_pid" || status=$?
      app_pid=''
      fail "$name: the application ended (code $status) before \"$line\""
    fi
    sleep 0.1
  done
  fail "$name: no \"$line\" within ${seconds}s"
}

# The application process itself (the wrappers in front of it do not pass signals on).
app_process() { pgrep -n -x keel-bay-v2; }

stop_with() {
  local name=$1 signal=$2 status=0
  kill "-$signal" "$(app_process)" || fail "$name: no application process to signal"
  for _ in $(seq 600); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "$name: still running 60 s after SIG$signal"
  wait "$app_pid" || status=$?
  app_pid=
  kill "$watcher_pid" 2>/dev/null
  wait "$watcher_pid" 2>/dev/null
  watcher_pid=
  return $status
}

stages() { grep -oE 'boot stage → [a-z]+' "$work/$1.log" | awk '{print $4}' | tr '\n' ' '; }

# An ordinary stop leaves no record of the services it stopped, for a later launch to mistake a reused id by.
no_record_left() {
  [ -e "$data/service-groups" ] && fail "$1: the record of started services outlived the stop: $(cat "$data/service-groups")"
  return 0
}

# ---- 1: cold boot -------------------------------------------------------------------------------------------
start_app cold
wait_for_line cold 'keel_bay_v2::splash: boot stage → ready' 90
[ "$(stages cold)" = "services database api workspace ready " ] || fail "cold stages: $(stages cold)"
grep -qF 'keel_bay_v2::sidecars: running initdb in' "$work/cold.log" || fail "the cold boot ran no initdb"
curl -sf --max-time 5 http://127.0.0.1:8000/api/health | grep -q '"ok":true' || fail "hub-api is not healthy"
pg_isready -q -h 127.0.0.1 -p 54329 || fail "PostgreSQL does not accept connections"
# main-0 on a 1280 x 800 monitor: 48 units smaller each way, at least 1024 x 680.
for _ in $(seq 600); do [[ " $(visible_sizes) " == *" 1232x752 "* ]] && break; sleep 0.1; done
[[ " $(visible_sizes) " == *" 1232x752 "* ]] || fail "main-0 is not shown at 1232x752 (visible: $(visible_sizes))"
for _ in $(seq 600); do [[ " $(visible_sizes) " == *" 560x460 "* ]] && break; sleep 0.1; done
[[ " $(visible_sizes) " == *" 560x460 "* ]] || fail "no credentials panel on the first boot (visible: $(visible_sizes))"
grep -q '460x340' "$work/cold.windows" || fail "the splash was never seen"
[[ " $(visible_sizes) " == *" 460x340 "* ]] && fail "the splash is still there after the hand-off"
stop_with cold TERM || fail "SIGTERM ended the application with code $?"
grep -qF 'keel_bay_v2: stopping sidecars' "$work/cold.log" || fail "SIGTERM did not stop the services"
left=$(service_processes)
[ -z "$left" ] || fail "left running after SIGTERM: $left"
no_record_left cold

# ---- 2: warm boot, credentials acknowledged; then killed -------------------------------------------------
printf 'seen\n' >"$data/first-run-credentials.ack"
[ "$(id -u)" -ne 0 ] || chown ostrel:ostrel "$data/first-run-credentials.ack"
start_app warm
wait_for_line warm 'keel_bay_v2::splash: boot stage → ready' 60
[ "$(stages warm)" = "services database api workspace ready " ] || fail "warm stages: $(stages warm)"
grep -qF 'running initdb' "$work/warm.log" && fail "the warm boot ran initdb again"
for _ in $(seq 600); do [[ " $(visible_sizes) " == *" 1232x752 "* ]] && break; sleep 0.1; done
[[ " $(visible_sizes) " == *" 1232x752 "* ]] || fail "warm: main-0 is not shown (visible: $(visible_sizes))"
stop_with warm KILL
# The boot decides on the panel while it opens the workspace: the windows seen over the whole run, up to the kill,
# never held it.
grep -q '560x460' "$work/warm.windows" && fail "the credentials panel opened although acknowledged"
[ -n "$(pgrep -x hub-api)" ] || fail "hub-api did not outlive the killed application (the test needs it to)"

# ---- 3: the launch after the kill ---------------------------------------------------------------------------
start_app after-kill
wait_for_line after-kill 'keel_bay_v2::splash: boot stage → ready' 60
grep -qE 'left running by an earlier run|that an earlier run left running' "$work/after-kill.log" ||
  fail "the launch after SIGKILL found nothing left by the killed run"
curl -sf --max-time 5 http://127.0.0.1:8000/api/health | grep -q '"ok":true' || fail "after the kill: hub-api unhealthy"
grep -qE 'sidecar (HubApi|Postgres) exited' "$work/after-kill.log" && fail "a service of the new run died"
# The killed run's PostgreSQL still wrote to that run's log: it was shut down by pg_ctl (a fast shutdown), not only
# by the TERM its process group got (a smart one).
grep -qF 'received fast shutdown request' "$work/warm.log" ||
  fail "the PostgreSQL left by the killed run was not stopped through pg_ctl"
stop_with after-kill TERM || fail "after the kill: SIGTERM ended with code $?"
left=$(service_processes)
[ -z "$left" ] || fail "left running after the launch that followed SIGKILL: $left"
no_record_left after-kill

# ---- 4: SIGTERM in each phase of the boot -------------------------------------------------------------------
# sigterm_during NAME LINE STOPS: SIGTERM once LINE is logged; STOPS is how many "stopping sidecars" lines may
# come ("0-1" before the services' manager may exist).
sigterm_during() {
  local name=$1 line=$2 stops=$3 count
  start_app "$name"
  wait_for_line "$name" "$line" 90
  stop_with "$name" TERM || fail "$name: SIGTERM during the boot ended with code $?"
  # The process may end before the boot thread has seen the exit, so that line may be missing, never repeated.
  count=$(grep -cF 'bring-up stopped: the application is exiting' "$work/$name.log")
  [ "$count" -le 1 ] || fail "$name: $count lines say the bring-up stopped for the exit (at most one expected)"
  grep -qE 'bring-up failed|Startup failed' "$work/$name.log" && fail "$name: a quit during the boot read as a failed start"
  count=$(grep -cF 'keel_bay_v2: stopping sidecars' "$work/$name.log")
  case "$stops" in
    1) [ "$count" -eq 1 ] || fail "$name: the services were stopped $count times (once expected)" ;;
    *) [ "$count" -le 1 ] || fail "$name: the services were stopped $count times (at most once expected)" ;;
  esac
  left=$(service_processes)
  [ -z "$left" ] || fail "$name: left running after SIGTERM during the boot: $left"
  no_record_left "$name"
}
sigterm_during before-postgres 'keel_bay_v2::splash: boot stage → services' 0-1
# A cold start again, for initdb to run.
rm -rf "$data/pgdata" "$data/postgres-password"
sigterm_during during-initdb 'keel_bay_v2::sidecars: running initdb in' 1
# The stop ends initdb at once; it works in a folder of its own, so the cluster is either whole or not there.
if [ -e "$data/pgdata" ] && [ ! -e "$data/pgdata/PG_VERSION" ]; then
  fail "during-initdb: a half cluster was left in place of the data folder's pgdata"
fi
sigterm_during during 'keel_bay_v2::sidecars: sidecar HubApi started' 1

# ---- 5: the smoke exit stops every service ----------------------------------------------------------------
# A warm boot takes about a second on a quiet machine; the exit is due long after it. Its timer runs from the start
# of the process whatever the machine's speed, so on a machine busy enough to fire it before the workspace the run
# is judged as a quit during the boot (as in 4): code 0, no failed start, nothing left.
smoke_secs=30
started=$(date +%s)
start_app smoke "$smoke_secs"
# The exit is the application's own doing, never the test's: the only limit is far above the timer.
for _ in $(seq $(((smoke_secs + 120) * 10))); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "smoke: still running $((smoke_secs + 120)) s after the launch"
status=0
wait "$app_pid" || status=$?
app_pid=
kill "$watcher_pid" 2>/dev/null
wait "$watcher_pid" 2>/dev/null
watcher_pid=
[ "$status" -eq 0 ] || fail "smoke: the smoke exit ended the application with code $status"
[ $(($(date +%s) - started)) -ge "$smoke_secs" ] || fail "smoke: ended before its $smoke_secs s were up"
grep -qF "smoke-exit hook firing after ${smoke_secs}s" "$work/smoke.log" || fail "smoke: it did not end through the smoke exit"
grep -qE 'bring-up failed|Startup failed' "$work/smoke.log" && fail "smoke: the smoke exit read as a failed start"
# Whether the boot was ready when the timer fired is read from the log's order, not guessed from the clock.
ready_before_exit=$(awk '/keel_bay_v2::splash: boot stage → ready/ { ready = 1 } /smoke-exit hook firing/ { print ready + 0; exit }' \
  "$work/smoke.log")
if [ "$ready_before_exit" = 1 ]; then
  grep -qF 'sidecar Syncthing started' "$work/smoke.log" || fail "smoke: the services were never all started"
  grep -qF 'keel_bay_v2: stopping sidecars' "$work/smoke.log" || fail "smoke: the smoke exit did not stop the services"
else
  echo "smoke: the timer fired before the workspace was ready (a busy machine): judged as a quit during the boot"
fi
left=$(service_processes)
[ -z "$left" ] || fail "left running after the smoke exit: $left"
no_record_left smoke

echo "server boot: cold and warm stages in order, splash then main-0 at 1232x752, credentials panel once;" \
  "SIGTERM after and in each phase of the boot, a launch after SIGKILL and the smoke exit leave nothing running"
