#!/usr/bin/env bash
# The first run of two machines, for real: two network namespaces joined by a veth pair (192.0.2.1 and
# 192.0.2.2, nothing else reachable), each with its own system bus and avahi-daemon (tests/support/with-avahi),
# its own Xvfb display, session bus and throwaway HOME, the application running as the unprivileged account.
# Everything is driven through the first-run page the way assistive software does it: its cards, rows and buttons
# pressed by name through the accessibility tree (tests/support/page-control), which also waits for each to be
# shown and enabled, and the pairing code typed on the keyboard into the field given the focus.
#
#   A  launches without a role, picks Server and Continue, reaches the workspace, gets the credentials panel and
#      closes it with Done for good (the acknowledgement file).
#   B  launches without a role, picks Client and Continue, finds A's hub as "Local network", presses it (the check
#      passes), types A's pairing code, Connect: it reaches the workspace on A's hub, and A's database lists B's
#      node.
#   B' (a fresh home) does the same with a wrong code: a workspace without a node agent and the
#      "node agent not started — …" line.
#
# Usage (as root): first_run_two_machines.sh BUILD_DIR OUT_DIR
set -uo pipefail
build=$(readlink -f "$1")
out=$2
here=$(cd "$(dirname "$0")" && pwd)
support=$(cd "$here/../support" && pwd)
app=$build/app/keel-bay-v2
probe=$build/tests/tools/discover_probe/discover_probe
mkdir -p "$out"
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (namespaces, a veth pair, the unprivileged account)"; exit 77; }

tag=fr$$
work=$(mktemp -d /tmp/ostrel-two-machines-XXXXXX)
chmod 0755 "$work"
# Run as the unprivileged account, so from the test's own folder (the clone may lie where the account cannot pass).
install -m 0755 "$support/page-control" "$work/page-control"
machine_pids=()

# stop_namespaces NS...: ends every process of the named network namespaces (TERM, then KILL after 30 s).
stop_namespaces() {
  local ns pid left
  for ns in "$@"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  for _ in $(seq 300); do
    left=
    for ns in "$@"; do left+=$(ip netns pids "$ns" 2>/dev/null); done
    [ -z "$left" ] && return 0
    sleep 0.1
  done
  for ns in "$@"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
}

cleanup() {
  local pid
  # Everything left in a namespace of this test is one of its own processes. They get SIGTERM first, so that each
  # with-avahi stops its daemons and removes its folder; what is still there after a generous while is killed.
  stop_namespaces "$tag-a" "$tag-b"
  for pid in "${machine_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  # The displays are started inside command substitutions, so their ids come back through a file, not a variable.
  if [ -f "$work/xvfb.pids" ]; then
    while read -r pid; do kill -TERM "$pid" 2>/dev/null; done <"$work/xvfb.pids"
    while read -r pid; do
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$pid" 2>/dev/null
    done <"$work/xvfb.pids"
  fi
  ip netns del "$tag-a" 2>/dev/null
  ip netns del "$tag-b" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local log
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 60 "$log"; } >&2
  done
  exit 1
}

step() { echo "[$(date +%T)] $*"; }

# ---- the network: two namespaces and a cable --------------------------------------------------------------
ip netns add "$tag-a" && ip netns add "$tag-b" || fail "cannot create network namespaces"
ip link add "$tag-va" type veth peer name "$tag-vb" || fail "cannot create the veth pair"
ip link set "$tag-va" netns "$tag-a"
ip link set "$tag-vb" netns "$tag-b"
ip -n "$tag-a" addr add 192.0.2.1/24 dev "$tag-va"
ip -n "$tag-b" addr add 192.0.2.2/24 dev "$tag-vb"
for side in a b; do
  ip -n "$tag-$side" link set lo up
  ip -n "$tag-$side" link set "$tag-v$side" up
done

# ---- one display per machine ------------------------------------------------------------------------------
# Reached through its socket file, which every network namespace sees (the abstract socket is per namespace).
start_display() {
  local number
  for number in $(seq 140 199); do
    [ -e "/tmp/.X$number-lock" ] && continue
    Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp -ac >"$work/xvfb-$number.log" 2>&1 &
    echo "$!" >>"$work/xvfb.pids"
    for _ in $(seq 600); do [ -S "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
    if [ -S "/tmp/.X11-unix/X$number" ]; then
      echo ":$number"
      return 0
    fi
  done
  return 1
}

# ---- one machine: its namespace, responder, display, session bus and home ----------------------------------
# start_machine NAME SIDE HOSTNAME DISPLAY: the application runs until the test ends; its log is $work/NAME.log.
start_machine() {
  local name=$1 side=$2 host=$3 display=$4
  local home=$work/$name-home runtime=$work/$name-runtime
  install -d -o ostrel -g ostrel -m 0755 "$home"
  install -d -o ostrel -g ostrel -m 0700 "$runtime"
  # Syncthing's first start finds a configuration that keeps it on loopback: no discovery, relays or NAT.
  local data="$home/Library/Application Support/KeelTwo"
  install -d -o ostrel -g ostrel -m 0755 "$home/Library" "$home/Library/Application Support" "$data" "$data/syncthing"
  "$build/tests/tools/syncthing_seed/syncthing_seed" >"$data/syncthing/config.xml" || fail "cannot seed Syncthing"
  chown ostrel:ostrel "$data/syncthing/config.xml"
  ip netns exec "$tag-$side" "$support/with-avahi" --here --hostname "$host" -- \
    sh -c 'echo "$DBUS_SYSTEM_BUS_ADDRESS" >"$0"; exec "$@"' "$work/$name.bus" \
    env HOME="$home" USER=ostrel LOGNAME=ostrel XDG_RUNTIME_DIR="$runtime" DISPLAY="$display" \
        WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never \
        "$support/as-unprivileged" dbus-run-session -- \
        sh -c 'echo "$DBUS_SESSION_BUS_ADDRESS" >"$0"; exec "$@"' "$runtime/session.bus" "$app" >"$work/$name.log" 2>&1 &
  machine_pids+=($!)
}

data_of() { echo "$work/$1-home/Library/Application Support/KeelTwo"; }

# wait_for_line NAME TEXT SECONDS
wait_for_line() {
  local name=$1 text=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -qF -- "$text" "$work/$name.log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$name: no line \"$text\" within ${seconds}s"
}

# The first-run window on a display: "ID X Y WIDTH HEIGHT" once it is visible at the given size.
first_run_window() {
  local display=$1 width=$2 height=$3 id info
  for _ in $(seq 1200); do
    for id in $(DISPLAY=$display xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null); do
      info=$(DISPLAY=$display xwininfo -id "$id" 2>/dev/null) || continue
      if [ "$(awk '/^  Width:/ {print $2}' <<<"$info")" = "$width" ] &&
        [ "$(awk '/^  Height:/ {print $2}' <<<"$info")" = "$height" ]; then
        echo "$id $(awk '/Absolute upper-left X:/ {print $4}' <<<"$info") $(awk '/Absolute upper-left Y:/ {print $4}' <<<"$info")"
        return 0
      fi
    done
    sleep 0.1
  done
  return 1
}

# page NAME SIDE COMMAND ARGS: page-control on machine NAME's application (its namespace, session bus and display),
# as the account that runs it. Each command waits for its element within the limit given.
page() {
  local name=$1 side=$2 runtime=$work/$1-runtime
  shift 2
  for _ in $(seq 600); do [ -s "$runtime/session.bus" ] && break; sleep 0.1; done
  ip netns exec "$tag-$side" env DISPLAY="$(cat "$work/$name.display")" \
    DBUS_SESSION_BUS_ADDRESS="$(cat "$runtime/session.bus")" XDG_RUNTIME_DIR="$runtime" HOME="$work/$name-home" \
    "$support/as-unprivileged" "$work/page-control" "$@"
}

# Waits until the window's page has drawn (its area is no longer one flat colour).
wait_drawn() {
  local display=$1 x=$2 y=$3 width=$4 height=$5 deviation
  for _ in $(seq 600); do
    deviation=$(DISPLAY=$display import -window root -crop "${width}x${height}+$x+$y" +repage -colorspace Gray \
      -format '%[fx:standard_deviation]' info: 2>/dev/null)
    awk -v d="${deviation:-0}" 'BEGIN { exit !(d > 0.02) }' && return 0
    sleep 0.2
  done
  return 1
}

shot() { DISPLAY=$1 import -window root "$out/$2.png" 2>/dev/null; }

# The names of the first-run page's controls, as the accessibility tree gives them (a card's name is its text).
SERVER_CARD='Server .*'
CLIENT_CARD='Client .*'
HUB_OF_A='.*http://192\.0\.2\.1:8000.*'
PAIRING_FIELD='PAIRING CODE.*'

# ================================ A: the server ================================================================
display_a=$(start_display) || fail "no display for A"
display_b=$(start_display) || fail "no display for B"
step "A: launching without a role on $display_a"
echo "$display_a" >"$work/a.display"
start_machine a a machine-a "$display_a"
read -r win x y < <(first_run_window "$display_a" 620 640) || fail "A: no first-run picker"
wait_drawn "$display_a" "$x" "$y" 620 640 || fail "A: the picker never drew"
shot "$display_a" a-picker
page a a --timeout 120 press "$SERVER_CARD" || fail "A: could not pick Server"
page a a --timeout 60 press Continue || fail "A: Continue was never enabled"
wait_for_line a "boot stage → ready" 300
shot "$display_a" a-workspace
grep -q '"role": "server"' "$(data_of a)/role.json" || fail "A: role.json does not hold the server role"
step "A: workspace reached"

read -r win x y < <(first_run_window "$display_a" 560 460) || fail "A: no credentials panel after the workspace"
# Xvfb has no window manager to keep the always-on-top panel above the workspace that opened before it: raise it
# as one would.
DISPLAY=$display_a xdotool windowraise "$win"
wait_drawn "$display_a" "$x" "$y" 560 460 || fail "A: the credentials panel never drew"
shot "$display_a" a-credentials
page a a --timeout 60 press Done || fail "A: no Done button on the credentials panel"
for _ in $(seq 600); do [ -f "$(data_of a)/first-run-credentials.ack" ] && break; sleep 0.1; done
[ "$(cat "$(data_of a)/first-run-credentials.ack" 2>/dev/null)" = seen ] || fail "A: Done did not acknowledge"
panel_open() {
  DISPLAY=$display_a xdotool search --onlyvisible --name '^Ostrel$' 2>/dev/null | while read -r id; do
    [ "$(DISPLAY=$display_a xwininfo -id "$id" | awk '/^  Width:/ {print $2}')" = 560 ] && echo open
  done | grep -q open
}
for _ in $(seq 600); do panel_open || break; sleep 0.1; done
panel_open && fail "A: the credentials panel is still open 60 s after Done"
step "A: credentials acknowledged"
code=$(tr -d '[:space:]' <"$(data_of a)/node-pairing.code")
[ -n "$code" ] || fail "A: no pairing code"

# ================================ B: the client ================================================================
join() {
  local name=$1 pairing=$2 display=$3
  step "$name: launching without a role on $display"
  echo "$display" >"$work/$name.display"
  start_machine "$name" b "machine-$name" "$display"
  read -r win x y < <(first_run_window "$display" 620 640) || fail "$name: no first-run picker"
  wait_drawn "$display" "$x" "$y" 620 640 || fail "$name: the picker never drew"
  # What the page's list will hold: A's hub found on the local network.
  local found
  for _ in $(seq 600); do [ -s "$work/$name.bus" ] && break; sleep 0.1; done
  # A responder that has just started may not have heard A's announcement yet: ask again, within a minute.
  for _ in $(seq 60); do
    found=$(ip netns exec "$tag-b" env DBUS_SYSTEM_BUS_ADDRESS="$(cat "$work/$name.bus")" \
      "$probe" "$build/resources/binaries" "$work/probe")
    grep -qF '"address":"http://192.0.2.1:8000","via":"Local network"}' <<<"$found" && break
    sleep 1
  done
  grep -qF '"address":"http://192.0.2.1:8000","via":"Local network"}' <<<"$found" ||
    fail "$name: discovery does not find A's hub on the local network: $found"
  page "$name" b --timeout 120 press "$CLIENT_CARD" || fail "$name: could not pick Client"
  page "$name" b --timeout 60 press Continue || fail "$name: Continue was never enabled"
  # The page's own search lists A's hub as a row; pressing it checks the address.
  page "$name" b --timeout 120 press "$HUB_OF_A" || fail "$name: the page never listed A's hub"
  shot "$display" "$name-hubs"
  page "$name" b --timeout 60 focus "$PAIRING_FIELD" || fail "$name: the pairing field did not take the focus"
  DISPLAY=$display xdotool type --delay 40 -- "$pairing"
  page "$name" b --timeout 60 wait-text "^$PAIRING_FIELD $pairing\$" || fail "$name: the pairing field does not hold the code"
  shot "$display" "$name-checked"
  # Connect is enabled once the check has passed.
  page "$name" b --timeout 120 press Connect || fail "$name: Connect was never enabled (the check did not pass?)"
  for _ in $(seq 600); do [ -f "$(data_of "$name")/role.json" ] && break; sleep 0.1; done
  grep -q '"role": "client"' "$(data_of "$name")/role.json" 2>/dev/null ||
    fail "$name: Connect did not store the client role (the check did not pass?)"
  grep -q '"hub_api_url": "http://192.0.2.1:8000"' "$(data_of "$name")/role.json" ||
    fail "$name: role.json does not name A's hub: $(cat "$(data_of "$name")/role.json")"
  wait_for_line "$name" "boot stage → ready" 300
  grep -qF "hub http://192.0.2.1:8000 is up" "$work/$name.log" || fail "$name: the boot did not wait for A's hub"
  shot "$display" "$name-workspace"
  step "$name: workspace reached"
}

# Stops machine B and everything it started (its namespace holds nothing else).
stop_machine_b() {
  stop_namespaces "$tag-b"
}

join b "$code" "$display_b"
grep -qF 'node agent paired' "$work/b.log" || fail "B: the node agent was not paired"
# A's hub lists B's node (under B's host name) beside its own.
nodes=$(ip netns exec "$tag-a" curl -sS --max-time 10 http://127.0.0.1:8000/api/nodes 2>&1)
grep -qF '"machine-b"' <<<"$nodes" || fail "A's hub does not list B's node: $nodes"
step "A: hub lists B's node"

# ================================ B again, with a wrong code ===================================================
stop_machine_b
join b-wrong "not-$code" "$display_b"
wait_for_line b-wrong "node agent not started — " 120
grep -qF 'sidecar NodeAgent started' "$work/b-wrong.log" && fail "b-wrong: a node agent started without pairing"
step "b-wrong: workspace without a node agent"

echo "two machines: A served and acknowledged its credentials, B joined A's hub with its node paired, a wrong code left B without a node agent"
