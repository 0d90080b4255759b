#!/usr/bin/env bash
# The real application on a first launch (no role.json) inside the display this test was started in:
#   1. it logs that it shows the first-run picker, opens the "first-run" window at 620 x 640 and draws its page;
#   2. KEELBAY_V2_SMOKE_EXIT_SECS ends it with code 0 after its log line.
# Usage: first_run_picker.sh APP SCREENSHOT
set -uo pipefail
app=$1
screenshot=$2
work=$(mktemp -d)
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; cat "$log"; } >&2
  done
  exit 1
}

# Each run gets a home of its own: no role, no saved windows.
start_app() {
  local name=$1 seconds=$2
  mkdir -p "$work/$name-home"
  HOME="$work/$name-home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never KEELBAY_V2_SMOKE_EXIT_SECS=$seconds \
    "$app" >"$work/$name.log" 2>&1 &
  app_pid=$!
}

wait_for_exit() {
  local status=0
  wait "$app_pid" || status=$?
  app_pid=
  return $status
}

# ---- 1: the window and its page ----------------------------------------------------------------------------
start_app window 30
window_id=
for _ in $(seq 1 200); do
  window_id=$(xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null | head -n 1)
  [ -n "$window_id" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the application ended before it showed a window"
  sleep 0.1
done
[ -n "$window_id" ] || fail "no visible window titled Ostrel within 20 s"
grep -q 'keel_bay_v2: no role chosen yet — showing the first-run picker' "$work/window.log" ||
  fail "the first-run picker line is missing"

info=$(xwininfo -id "$window_id")
width=$(awk '/^  Width:/ {print $2}' <<<"$info")
height=$(awk '/^  Height:/ {print $2}' <<<"$info")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$info")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")
[ "$width" = 620 ] && [ "$height" = 640 ] || fail "first-run window is ${width}x${height}, expected 620x640"

# The page is drawn once the window's area is no longer one flat colour.
drawn=
for _ in $(seq 1 100); do
  import -window root "$screenshot" 2>/dev/null
  deviation=$(convert "$screenshot" -crop "620x640+$x+$y" +repage -colorspace Gray \
                -format '%[fx:standard_deviation]' info: 2>/dev/null)
  if awk -v d="${deviation:-0}" 'BEGIN { exit !(d > 0.02) }'; then
    drawn=yes
    break
  fi
  sleep 0.2
done
[ -n "$drawn" ] || fail "the first-run window stayed blank (standard deviation ${deviation:-none})"
kill "$app_pid"
wait_for_exit

# ---- 2: the smoke exit -------------------------------------------------------------------------------------
started=$(date +%s)
start_app smoke 2
wait_for_exit
code=$?
elapsed=$(( $(date +%s) - started ))
[ "$code" = 0 ] || fail "smoke exit ended with code $code"
grep -q 'keel_bay_v2: smoke-exit hook firing after 2s' "$work/smoke.log" || fail "the smoke-exit line is missing"
grep -q 'keel_bay_v2: no role chosen yet — showing the first-run picker' "$work/smoke.log" ||
  fail "the first-run picker line is missing in the smoke run"
[ "$elapsed" -ge 2 ] || fail "the smoke exit came after ${elapsed}s, before its 2 s"

echo "first-run picker: window ${width}x${height} at ${x},${y}, page drawn; smoke exit after ${elapsed}s with code 0"
