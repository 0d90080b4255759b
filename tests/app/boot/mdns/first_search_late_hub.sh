#!/usr/bin/env bash
# A new client's first hub search finds a hub whose responder answers late. Two network namespaces joined by a
# veth pair, each with its own system bus and avahi-daemon (tests/support/with-avahi): the hub's side announces
# "Keel-Bay@hubbox"; on the client's side every round starts a fresh avahi-daemon (an empty cache, as on a client
# that has just launched) and searches once at once. During the search the hub's daemon is held stopped for a
# moment, so its answer to the client's first query comes well after the first 200 ms of the search.
# Every round's first search must list the hub.
#
# Usage (as root): first_search_late_hub.sh DISCOVER_PROBE [ROUNDS]
set -uo pipefail
probe=$(readlink -f "$1")
rounds=${2:-20}
here=$(cd "$(dirname "$0")" && pwd)
support=$(cd "$here/../../../support" && pwd)
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (network namespaces and a veth pair)"; exit 77; }
[ -x "$probe" ] || { echo "FAIL: $probe is not built" >&2; exit 1; }

# How long the hub's responder is held: past the first 200 ms of the search, inside Avahi's first query round.
late=0.5
tag=mls$$
work=$(mktemp -d /tmp/ostrel-late-hub-XXXXXX)
hub_pid=

hub_daemon() { cat "$work/hub-daemon.pid" 2>/dev/null; }
cleanup() {
  local ns pid
  [ -z "$(hub_daemon)" ] || kill -CONT "$(hub_daemon)" 2>/dev/null
  # Everything left in a namespace of this test is one of its own processes: SIGTERM first, so that each
  # with-avahi stops its daemons and removes its folder, then SIGKILL to what is still there after a generous while.
  for ns in "$tag-hub" "$tag-client"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  for _ in $(seq 300); do
    [ -z "$(ip netns pids "$tag-hub" 2>/dev/null)$(ip netns pids "$tag-client" 2>/dev/null)" ] && break
    sleep 0.1
  done
  for ns in "$tag-hub" "$tag-client"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  [ -z "$hub_pid" ] || { kill -TERM "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null; }
  ip netns del "$tag-hub" 2>/dev/null
  ip netns del "$tag-client" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/hub.log" ] && { echo "--- hub"; tail -n 20 "$work/hub.log"; } >&2
  exit 1
}

if ! ip netns add "$tag-hub" || ! ip netns add "$tag-client"; then fail "cannot create network namespaces"; fi
ip link add "$tag-h" type veth peer name "$tag-c" || fail "cannot create the veth pair"
ip link set "$tag-h" netns "$tag-hub"
ip link set "$tag-c" netns "$tag-client"
ip -n "$tag-hub" addr add 192.0.2.1/24 dev "$tag-h"
ip -n "$tag-client" addr add 192.0.2.2/24 dev "$tag-c"
for side in hub:h client:c; do
  ip -n "$tag-${side%%:*}" link set lo up
  ip -n "$tag-${side%%:*}" link set "$tag-${side##*:}" up
done

# The hub: its daemon's pid comes out through a file (the daemon's pid file is in the namespace's own /run).
# shellcheck disable=SC2016 # expanded by the inner shell
ip netns exec "$tag-hub" "$support/with-avahi" --here --hostname hubbox -- \
  sh -c 'cat /run/avahi-daemon/pid >"$0.tmp" && mv "$0.tmp" "$0" && exec avahi-publish -s Keel-Bay@hubbox _keeltwo._tcp 8000' \
  "$work/hub-daemon.pid" >"$work/hub.log" 2>&1 &
hub_pid=$!
for _ in $(seq 100); do [ -n "$(hub_daemon)" ] && break; sleep 0.1; done
[ -n "$(hub_daemon)" ] || fail "the hub's avahi-daemon did not start"
for _ in $(seq 100); do grep -q "Established under name" "$work/hub.log" && break; sleep 0.1; done
grep -q "Established under name" "$work/hub.log" || fail "the hub's service was not established"

wanted='[{"name":"hubbox.local.","address":"http://192.0.2.1:8000","via":"Local network"}]'
for round in $(seq "$rounds"); do
  # A fresh daemon on the client's side; with-avahi starts the command once the daemon is running.
  # shellcheck disable=SC2016 # expanded by the inner shell
  found=$(ip netns exec "$tag-client" "$support/with-avahi" --here --hostname "client$round" -- \
    sh -c 'kill -STOP "$0"; (sleep "$1"; kill -CONT "$0") & "$2" /nonexistent /nonexistent; wait' \
    "$(hub_daemon)" "$late" "$probe" 2>&1)
  kill -CONT "$(hub_daemon)" 2>/dev/null
  [ "$found" = "$wanted" ] || fail "round $round: the first search found $found"
  echo "round $round: $found"
done
echo "the first search found the late hub in each of $rounds rounds"
