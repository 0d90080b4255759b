#!/usr/bin/env bash
# The real application with a stored client role against scripted hubs on loopback, in a loopback-only namespace
# with a PID namespace of its own, on a display of its own, running as the unprivileged account:
#   1. another commit: the exact REFUSING line, the first-run window at 600 x 460, no main window, and still no
#      main window nor safety-net hand-off after the safety net's delay;
#   2. the same commit: the stages in order, main-0 shown at its computed size, loaded from "{hub}/?monitor=0";
#   3. the hub reports the commit "unknown": the inconclusive warning, then the workspace;
#   4. nothing listening at the hub's address: "could not reach …" in the failure line, the startup-failed dialog,
#      and code 1 once the dialog is answered;
#   5. a hub that answers `ok` false until the deadline: the failure text, attempts 750 ms apart, the dialog, code 1.
# 4 and 5 wait out the hub deadline (20 s), so they run side by side while 1 waits out the safety net.
# Usage: boot_client.sh BUILD_DIR WORK_DIR   (needs root for the private X socket folder; exits 77 without it)
set -uo pipefail
self=$(readlink -f "$0")
root=$(cd "$(dirname "$self")/../.." && pwd)
support="$root/tests/support"
build=$1
work=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: needs root (a private X socket folder and the unprivileged account)"
  exit 77
fi
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
e2e_enter_namespace BOOT_CLIENT_E2E_INSIDE "$@"

app="$build/app/keel-bay-v2"
# "Same commit" is the stamp the build compiled in; a build without one cannot tell a mismatch.
commit=$(sed -n 's/.*kCommit = "\(.*\)";/\1/p' "$build/generated/build_stamp.h")
if [ -z "$commit" ] || [ "$commit" = unknown ]; then
  echo "skipped: this build carries no commit stamp"
  exit 77
fi
other_commit=0123456789abcdef0123456789abcdef01234567
[ "$commit" != "$other_commit" ] || other_commit=fedcba9876543210fedcba9876543210fedcba98

e2e_fresh_work "$work"

declare -A app_pids=()
hub_pids=()
xvfb_pid=
cleanup() {
  local pid
  for pid in "${app_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${hub_pids[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  e2e_release_x_sockets
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  # The web process's own lines too: a sandbox that failed to start names its cause just before WebKit's error.
  e2e_show_logs 'keel_bay_v2|GET |FATAL|ERROR|cannot open display|bwrap|WebKit|Gtk-' >&2
  exit 1
}

# A display of this test's own: X sockets in a private folder, so no key press lands in another test's window.
e2e_private_x_sockets || fail "could not mount a private X socket folder"
e2e_start_xvfb || fail "no Xvfb display could be started"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

# A scripted hub: /api/health answers `ok` as told, /api/version the commit as told, anything else a small page.
# Every request is logged with its wall-clock time in seconds.
cat >"$work/hub.py" <<'PY'
import http.server, json, sys, time
port, ok, commit, log = int(sys.argv[1]), sys.argv[2] == "true", sys.argv[3], sys.argv[4]
class Hub(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as out:
            out.write(f"{time.time():.3f} GET {self.path}\n")
        if self.path == "/api/health":
            body, kind = json.dumps({"ok": ok, "service": "hub-api", "version": "0.3.0"}), "application/json"
        elif self.path == "/api/version":
            body, kind = json.dumps({"commit": commit, "branch": "main"}), "application/json"
        else:
            body, kind = "<!doctype html><title>hub</title><p>workspace</p>", "text/html"
        data = body.encode()
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Hub)
server.daemon_threads = True
server.serve_forever()
PY

start_hub() {
  local name=$1 port=$2 ok=$3 hub_commit=$4
  : >"$work/$name.hub.log"
  python3 "$work/hub.py" "$port" "$ok" "$hub_commit" "$work/$name.hub.log" 2>"$work/$name.hub.err" &
  hub_pids+=($!)
  for _ in $(seq 600); do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$port/api/version" && return 0; sleep 0.1; done
  fail "$name: the scripted hub on port $port did not start"
}

# Each run has its own home with the client role stored as the application writes it.
start_app() {
  local name=$1 port=$2 home="$work/$1-home"
  local data="$home/Library/Application Support/KeelTwo"
  mkdir -p "$data"
  e2e_write_role "$data" client "http://127.0.0.1:$port"
  chown -R ostrel:ostrel "$home"
  HOME="$home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never "$support/as-unprivileged" dbus-run-session -- "$app" \
    >"$work/$name.log" 2>&1 &
  app_pids[$name]=$!
}

# The application process itself: the session bus wrapper's child.
app_process() {
  local pid
  for _ in $(seq 600); do
    pid=$(pgrep -x -P "${app_pids[$1]}" keel-bay-v2) && { echo "$pid"; return 0; }
    sleep 0.1
  done
  return 1
}

wait_for_line() {
  local name=$1 line=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$line" "$work/$name.log" && return 0
    kill -0 "${app_pids[$name]}" 2>/dev/null || fail "$name: the application ended before \"$line\""
    sleep 0.1
  done
  fail "$name: no \"$line\" within ${seconds}s"
}

# The sizes of the visible windows of one run with the given title.
visible_sizes() {
  local pid=$1 title=$2 id
  for id in $(xdotool search --all --onlyvisible --pid "$pid" --name "$title" 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | awk '/^  Width:/ {w=$2} /^  Height:/ {h=$2} END {print w "x" h}'
  done | sort -u | tr '\n' ' '
}

wait_for_size() {
  local name=$1 pid=$2 size=$3
  for _ in $(seq 600); do [[ " $(visible_sizes "$pid" '^Ostrel$') " == *" $size "* ]] && return 0; sleep 0.1; done
  fail "$name: no window of $size shown (visible: $(visible_sizes "$pid" '^Ostrel$'))"
}

stop_app() {
  local name=$1 status=0 pid
  pid=$(app_process "$name") || fail "$name: no application process to stop"
  kill -TERM "$pid"
  for _ in $(seq 1200); do kill -0 "${app_pids[$name]}" 2>/dev/null || break; sleep 0.1; done
  kill -0 "${app_pids[$name]}" 2>/dev/null && fail "$name: still running 120 s after SIGTERM"
  wait "${app_pids[$name]}" || status=$?
  unset "app_pids[$name]"
  [ "$status" -eq 0 ] || fail "$name: SIGTERM ended it with code $status"
}

# Waits for the failure, answers the startup-failed dialog with Return and expects code 1.
answer_failure() {
  local name=$1 pid id status=0
  wait_for_line "$name" 'keel_bay_v2::boot: bring-up failed: ' 40
  pid=$(app_process "$name") || fail "$name: no application process"
  for _ in $(seq 600); do
    id=$(xdotool search --all --onlyvisible --pid "$pid" --name '^Ostrel — startup failed$' 2>/dev/null | head -1)
    [ -n "$id" ] && break
    sleep 0.1
  done
  [ -n "$id" ] || fail "$name: no \"Ostrel — startup failed\" dialog"
  kill -0 "${app_pids[$name]}" 2>/dev/null || fail "$name: ended before its dialog was answered"
  # Escape is the dialog's Quit (its default button is the way out to another hub). A dialog just mapped may not
  # take keys yet: Escape again until the process ends (a second one reaches no dialog once the first was taken),
  # within one overall limit.
  local tries
  for tries in $(seq 60); do
    xdotool windowfocus --sync "$id" key Escape 2>/dev/null
    for _ in $(seq 20); do kill -0 "${app_pids[$name]}" 2>/dev/null || break 2; sleep 0.1; done
  done
  kill -0 "${app_pids[$name]}" 2>/dev/null && fail "$name: still running after the dialog was answered ($tries presses)"
  wait "${app_pids[$name]}" || status=$?
  unset "app_pids[$name]"
  [ "$status" -eq 1 ] || fail "$name: ended with code $status after the failure, not 1"
}

stages() { grep -oE 'boot stage → [a-z]+' "$work/$1.log" | awk '{print $4}' | tr '\n' ' '; }

start_hub mismatch 8001 true "$other_commit"
start_hub same 8002 true "$commit"
start_hub unknown 8003 true unknown
start_hub unhealthy 8005 false "$commit"

# ---- 1: a hub of another commit ------------------------------------------------------------------------------
start_app mismatch 8001
wait_for_line mismatch 'REFUSING to open a workspace' 40
grep -qF "keel_bay_v2::boot: REFUSING to open a workspace: this app is $commit but the hub at http://127.0.0.1:8001 is $other_commit (main)" \
  "$work/mismatch.log" || fail "mismatch: not the expected REFUSING line: $(grep REFUSING "$work/mismatch.log")"
mismatch_pid=$(app_process mismatch) || fail "mismatch: no application process"
wait_for_size mismatch "$mismatch_pid" 600x460
refused_at=$(date +%s)

# ---- 2: the same commit --------------------------------------------------------------------------------------
start_app same 8002
wait_for_line same 'keel_bay_v2::splash: boot stage → ready' 40
[ "$(stages same)" = "services database api workspace ready " ] || fail "same: stages $(stages same)"
grep -qF 'keel_bay_v2::boot: build check: app and hub are the same commit' "$work/same.log" ||
  fail "same: the build check did not find the same commit"
same_pid=$(app_process same) || fail "same: no application process"
wait_for_size same "$same_pid" 1232x752
grep -qE '^[0-9.]+ GET /\?monitor=0$' "$work/same.hub.log" || fail "same: main-0 never loaded {hub}/?monitor=0"
stop_app same

# ---- 3: a hub that reports the commit "unknown" --------------------------------------------------------------
start_app unknown 8003
wait_for_line unknown 'keel_bay_v2::splash: boot stage → ready' 40
grep -qF 'keel_bay_v2::boot: build check inconclusive — the hub at http://127.0.0.1:8003 reports an unknown commit; continuing' \
  "$work/unknown.log" || fail "unknown: no inconclusive warning"
unknown_pid=$(app_process unknown) || fail "unknown: no application process"
wait_for_size unknown "$unknown_pid" 1232x752
stop_app unknown

# ---- 4 and 5: nothing listening, and `ok` false until the deadline -------------------------------------------
start_app unreachable 8004
start_app unhealthy 8005
answer_failure unreachable
grep -qF 'keel_bay_v2::boot: bring-up failed: could not reach the Ostrel server at http://127.0.0.1:8004 — ' \
  "$work/unreachable.log" || fail "unreachable: not the expected failure line"
answer_failure unhealthy
grep -qF "keel_bay_v2::boot: bring-up failed: could not reach the Ostrel server at http://127.0.0.1:8005 — http://127.0.0.1:8005 answered but is not healthy. Check that the server Mac is awake and on the same network/tailnet, or choose another hub." \
  "$work/unhealthy.log" || fail "unhealthy: not the expected failure line"
grep -q 'boot stage → api' "$work/unhealthy.log" && fail "unhealthy: the boot went past the hub probe"
# The attempts: 750 ms apart (plus the request itself), over the 20 s deadline.
awk '$3 == "/api/health" {print $1}' "$work/unhealthy.hub.log" >"$work/attempts"
# Only the lower bounds are exact: a busy machine makes a request slower (a longer gap, fewer attempts, a later
# last one), never a pause shorter or a deadline earlier. The upper bounds are far above a quiet machine's figures.
awk 'NR > 1 { gap = $1 - last; if (gap < 0.73 || gap > 6) bad = bad " " gap; sum += gap; n++ }
     NR == 1 { first = $1 } { last = $1 }
     END {
       span = last - first
       if (n < 3 || bad != "" || span < 19 || span > 30) {
         printf "attempts: %d gaps, mean %.3f s, span %.3f s, gaps out of range:%s\n", n, sum / n, span, bad; exit 1
       }
       printf "unhealthy hub: %d attempts, mean gap %.3f s, span %.3f s\n", n + 1, sum / n, span
     }' "$work/attempts" || fail "unhealthy: the attempts were not 750 ms apart over the deadline"

# ---- 1, later: the safety net's delay has passed, the refused run still shows no workspace ---------------------
for _ in $(seq 150); do [ $(($(date +%s) - refused_at)) -ge 14 ] && break; sleep 0.1; done
kill -0 "${app_pids[mismatch]}" 2>/dev/null || fail "mismatch: the application ended"
grep -qF 'safety-net' "$work/mismatch.log" && fail "mismatch: the safety net ran after the refusal"
grep -q 'boot stage → \(workspace\|ready\)' "$work/mismatch.log" && fail "mismatch: the boot went on to the workspace"
grep -qE 'GET /\?monitor=' "$work/mismatch.hub.log" && fail "mismatch: a main window loaded the hub's page"
sizes=$(visible_sizes "$mismatch_pid" '^Ostrel$')
[ "$sizes" = "600x460 " ] || fail "mismatch: the visible windows are \"$sizes\", not just the first-run window"
stop_app mismatch

echo "client boot: another commit refused with the first-run window and no workspace; same commit and an" \
  "unknown one reach main-0 on {hub}/?monitor=0; unreachable and unhealthy hubs fail with the dialog and code 1"
