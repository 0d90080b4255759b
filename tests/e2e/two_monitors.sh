#!/usr/bin/env bash
# The real application with a stored server role on a display with two monitors side by side (1920x1080 at the
# origin, 1280x1024 to its right), in a loopback-only namespace with a PID namespace of its own:
#   1. no saved state: main-0 at the computed size, centred on the first monitor; main-1 undecorated over the whole
#      second monitor; SIGTERM saves both frames to window-state.json;
#   2. a saved frame of main-0 on the display is restored; one of main-1 off every display is ignored (and logged);
#   3. the other way round: main-1's saved frame is restored, main-0's off-display one is ignored.
# The display is Xorg with the dummy driver, whose outputs xrandr switches on and places; Xvfb has a single output.
# Xorg needs root here, so the test is skipped (77) without it.
# Usage: two_monitors.sh BUILD_DIR WORK_DIR
set -uo pipefail
self=$(readlink -f "$0")
root=$(cd "$(dirname "$self")/../.." && pwd)
support="$root/tests/support"
build=$1
work=$2
if [ "$(id -u)" -ne 0 ]; then
  echo "two monitors: needs root to start Xorg with the dummy driver; skipped"
  exit 77
fi
# shellcheck source=tests/e2e/lib.sh
source "$root/tests/e2e/lib.sh"
e2e_enter_namespace TWO_MONITORS_INSIDE "$@"

app="$build/app/keel-bay-v2"
e2e_fresh_work "$work"
home="$work/home"
data="$home/Library/Application Support/KeelTwo"
e2e_write_role "$data" server http://127.0.0.1:8000
# The credentials panel is another test's business; acknowledged, it keeps out of the window count.
printf 'seen\n' >"$data/first-run-credentials.ack"
chown -R ostrel:ostrel "$home"

xorg_pid='' app_pid=''
cleanup() {
  [ -n "$app_pid" ] && kill -KILL "$app_pid" 2>/dev/null
  [ -n "$xorg_pid" ] && kill "$xorg_pid" 2>/dev/null && wait "$xorg_pid" 2>/dev/null
  e2e_release_x_sockets
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  e2e_show_logs 'keel_bay_v2|FATAL|ERROR|\(EE\)' >&2
  exit 1
}

# X sockets in a private folder (this namespace has its own mounts), so no other test's display is in reach.
e2e_private_x_sockets || fail "could not mount a private X socket folder"
cat >"$work/xorg.conf" <<'EOF'
Section "Device"
  Identifier "dummy"
  Driver "dummy"
  VideoRam 65536
EndSection
Section "Monitor"
  Identifier "monitor"
  HorizSync 5.0-1000.0
  VertRefresh 5.0-200.0
  Modeline "1920x1080" 173.00 1920 2048 2248 2576 1080 1083 1088 1120
  Modeline "1280x1024" 108.00 1280 1328 1440 1688 1024 1025 1028 1066
EndSection
Section "Screen"
  Identifier "screen"
  Device "dummy"
  Monitor "monitor"
  DefaultDepth 24
  SubSection "Display"
    Depth 24
    Virtual 3200 1080
  EndSubSection
EndSection
EOF
e2e_start_display xorg-output Xorg -config "$work/xorg.conf" -logfile "$work/xorg.log" -noreset -nolisten tcp -ac \
  -novtswitch -sharevts || fail "no Xorg display could be started (see $work/xorg.log)"
xorg_pid=$display_pid
if ! xrandr --addmode DUMMY1 1280x1024 ||
  ! xrandr --output DUMMY0 --mode 1920x1080 --pos 0x0 --primary --output DUMMY1 --mode 1280x1024 --pos 1920x0; then
  fail "xrandr could not set up the two outputs"
fi
monitors=$(xrandr --listmonitors | awk 'NR > 1 {print $3}' | tr '\n' ' ')
[ "$monitors" = "1920/508x1080/286+0+0 1280/339x1024/271+1920+0 " ] || fail "the display's monitors: $monitors"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1

# "WIDTHxHEIGHT+X+Y DECORATED" for every visible window titled Ostrel, sorted. There is no window manager, so no
# frame is drawn around a window: the X window's position is the outer position the application asked for and its
# size is the inner size it asked for, which are the two numbers a frame is made of. Whether a window wants a title
# bar and border shows in the Motif hints it sets (a decorations field of 0 means none).
visible_frames() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null); do
    xwininfo -id "$id" 2>/dev/null | awk '/Absolute upper-left X:/ {x=$4} /Absolute upper-left Y:/ {y=$4}
      /^  Width:/ {w=$2} /^  Height:/ {h=$2} END {printf "%sx%s+%s+%s ", w, h, x, y}'
    if xprop -id "$id" _MOTIF_WM_HINTS 2>/dev/null | grep -qE '= 0x[0-9a-f]+, 0x[0-9a-f]+, 0x0,'; then
      echo undecorated
    else
      echo decorated
    fi
  done | sort | tr '\n' ';'
}

start_app() {
  local name=$1
  HOME="$home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never "$support/as-unprivileged" dbus-run-session -- "$app" \
    >"$work/$name.log" 2>&1 &
  app_pid=$!
  for _ in $(seq 600); do
    grep -sqF 'keel_bay_v2::splash: boot stage → ready' "$work/$name.log" && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "$name: the application ended before the workspace"
    sleep 0.1
  done
  fail "$name: no workspace within 60 s"
}

# Compares the visible windows with the expected frames, given in any order, each ending in ";".
expect_frames() {
  local name=$1 expected
  expected=$(tr ';' '\n' <<<"$2" | grep -v '^$' | sort | tr '\n' ';')
  for _ in $(seq 50); do [ "$(visible_frames)" = "$expected" ] && return 0; sleep 0.1; done
  fail "$name: visible windows $(visible_frames), expected $expected"
}

stop_app() {
  local name=$1 status=0
  kill -TERM "$(pgrep -n -x keel-bay-v2)" || fail "$name: no application process to signal"
  for _ in $(seq 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "$name: still running 30 s after SIGTERM"
  wait "$app_pid" || status=$?
  app_pid=
  [ "$status" -eq 0 ] || fail "$name: SIGTERM ended the application with code $status"
}

save_state() {
  printf '%s' "$1" >"$data/window-state.json"
  chown ostrel:ostrel "$data/window-state.json"
}

# Monitor 0 is 1920 x 1080: 48 less each way is capped at 1440 x 900, centred at (240, 90). Monitor 1's window
# covers its whole frame.
computed_main_0='1440x900+240+90 decorated'
whole_main_1='1280x1024+1920+0 undecorated'

# ---- 1: no saved state --------------------------------------------------------------------------------------
start_app defaults
expect_frames defaults "$computed_main_0;$whole_main_1;"
stop_app defaults
saved=$(python3 -c 'import json, sys; m = json.load(open(sys.argv[1]))
print(" ".join("{}={w:g}x{h:g}+{x:g}+{y:g}".format(k, **v) for k, v in sorted(m.items())))' \
  "$data/window-state.json") || fail "no readable window-state.json after SIGTERM"
[ "$saved" = "main-0=1440x900+240+90 main-1=1280x1024+1920+0" ] || fail "saved frames: $saved"

# ---- 2: main-0's saved frame restored, main-1's off every display ignored -----------------------------------
save_state '{"main-0": {"x": 300.0, "y": 120.0, "w": 1100.0, "h": 700.0},
  "main-1": {"x": 5000.0, "y": 3000.0, "w": 800.0, "h": 600.0}}'
start_app saved-0
expect_frames saved-0 "1100x700+300+120 decorated;$whole_main_1;"
grep -qF 'saved frame for main-1 is off every current display — using default' "$work/saved-0.log" ||
  fail "saved-0: the off-display frame of main-1 was not logged"
grep -qF 'saved frame for main-0 is off' "$work/saved-0.log" && fail "saved-0: main-0's frame was called off-display"
stop_app saved-0

# ---- 3: main-1's saved frame restored, main-0's off every display ignored -----------------------------------
save_state '{"main-0": {"x": -3000.0, "y": 100.0, "w": 1200.0, "h": 800.0},
  "main-1": {"x": 2000.0, "y": 100.0, "w": 1000.0, "h": 800.0}}'
start_app saved-1
expect_frames saved-1 "$computed_main_0;1000x800+2000+100 undecorated;"
grep -qF 'saved frame for main-0 is off every current display — using default' "$work/saved-1.log" ||
  fail "saved-1: the off-display frame of main-0 was not logged"
stop_app saved-1

echo "two monitors: main-0 at 1440x900+240+90 with decorations, main-1 undecorated over 1280x1024+1920+0;" \
  "both saved at exit; a saved frame on the display restored and one off every display ignored, for each window"
