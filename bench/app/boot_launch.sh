#!/usr/bin/env bash
# The boot, measured against plain programs doing the same work, all in one run (ratios are only meaningful
# between numbers taken together):
#   - warm server launch: process start to "main-0" loaded and shown (the hand-off's "boot stage → ready"), against
#     a plain script that starts the same services with the same tools and waits for them as the boot does
#     (PostgreSQL until it accepts, hub-api until /api/health answers, then the node agent, the Tailscale stand-in
#     and Syncthing), then a plain GTK + WebKit program loading the same hub page;
#   - client launch against a running hub: start to "main-0" loaded, against the plain program loading that page;
#   - memory: PSS of the application and its web processes with the workspace open, against the plain program
#     showing the same page;
#   - stop: SIGTERM to the last service gone.
# Runs in a loopback-only namespace on its own Xvfb display, the services as the unprivileged account.
# Usage: boot_launch.sh BUILD_DIR [RUNS]   (build keel-bay-v2, ostrel_resources and bench_gtk_plain_webview first)
set -uo pipefail
self=$(readlink -f "$0")
root=$(cd "$(dirname "$self")/../.." && pwd)
support="$root/tests/support"
build=$(readlink -f "$1")
runs=${2:-5}
if [ "${BOOT_BENCH_INSIDE:-}" != 1 ]; then
  export BOOT_BENCH_INSIDE=1
  exec "$support/in-netns" "$self" "$build" "$runs"
fi

app="$build/app/keel-bay-v2"
plain="$build/bench/gtk/bench_gtk_plain_webview"
bin="$build/resources/binaries"
pg_bin=$(tr -d '[:space:]' <"$bin/pgsql/BINDIR")
work=$(mktemp -d /tmp/ostrel-boot-bench-XXXXXX)
chmod 0755 "$work"
# Every process the bench starts, and every service it sees started below them, as "PID:TICKS" (the id and the
# start time): the bench signals only these, and never a later holder of one of their ids.
owned=()
ident() {  # PID: "PID:TICKS" of a process that runs (not a zombie)
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -ra fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] || return 1
  echo "$1:${fields[19]}"
}
alive() { [ "$(ident "${1%%:*}")" = "$1" ]; }
signal_ids() {  # SIGNAL ID...
  local signal=$1 id
  shift
  for id in "$@"; do alive "$id" && kill "-$signal" "${id%%:*}" 2>/dev/null; done
  return 0
}
wait_gone() {  # ID...
  local id
  for id in "$@"; do while alive "$id"; do sleep 0.01; done; done
}
own_last() { owned+=("$(ident "$!")"); }  # the process just started in the background
cleanup() {
  local id
  for id in "${owned[@]}"; do
    alive "$id" || continue
    signal_ids KILL $(tree_ids "${id%%:*}")
  done
  rm -rf "$work"
}
trap cleanup EXIT

for number in $(seq 60 99); do
  [ -e "/tmp/.X$number-lock" ] && continue
  Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp -ac >/dev/null 2>&1 &
  own_last
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
  if alive "${owned[-1]}"; then export DISPLAY=":$number"; break; fi
done
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1 OSTREL_LOG_STYLE=never
unset XAUTHORITY
mkdir -p "$work/plain"
[ "$(id -u)" -ne 0 ] || chown ostrel:ostrel "$work/plain"

as_account() { "$support/as-unprivileged" "$@"; }
now_ms() { date +%s%3N; }
wait_for() {  # FILE TEXT SECONDS
  for _ in $(seq $(($3 * 100))); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.01; done
  echo "bench: no \"$2\" in $1 within $3 s" >&2
  return 1
}
services='postgres|hub-api|keelbay-v2-agent|tailscaled|syncthing'
# PSS in KiB of a process and the processes below it, leaving out the services (the application's children too):
# the shell and its web processes against the plain program and its web processes.
descendants() {
  local child
  echo "$1"
  for child in $(pgrep -P "$1"); do descendants "$child"; done
}
tree_pss() {
  local total=0 pid
  for pid in $(descendants "$1"); do
    grep -qE "$services" "/proc/$pid/cmdline" 2>/dev/null && continue
    total=$((total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
tree_ids() {  # PID: the process and every process below it
  local pid
  for pid in $(descendants "$1"); do ident "$pid"; done
}
service_ids() {  # PID: the services below the process
  local pid
  for pid in $(descendants "$1"); do
    grep -qE "$services" "/proc/$pid/cmdline" 2>/dev/null && ident "$pid"
  done
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

make_home() {  # NAME ROLE HUB
  local data="$work/$1/Library/Application Support/KeelTwo"
  mkdir -p "$data"
  printf '{\n  "role": "%s",\n  "hub_api_url": "%s",\n  "api_port": 8000,\n  "external_db_url": null\n}' "$2" "$3" \
    >"$data/role.json"
  printf 'seen\n' >"$data/first-run-credentials.ack"
  [ "$(id -u)" -ne 0 ] || chown -R ostrel:ostrel "$work/$1"
}

start_app() {  # HOME_NAME LOG: sets app_launcher
  HOME="$work/$1" SPDLOG_LEVEL=info as_account dbus-run-session -- "$app" >"$2" 2>&1 &
  own_last
  app_launcher=$!
}
app_pid() {  # the application below the last launcher
  local pid
  for pid in $(descendants "$app_launcher"); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = keel-bay-v2 ] && echo "$pid" && return 0
  done
  return 1
}
# Stops the application with SIGTERM and waits until it and every service it ran are gone.
stop_app() {
  local pid ids
  pid=$(app_pid) || return 0
  ids=($(ident "$pid") $(service_ids "$pid"))
  owned+=("${ids[@]}")
  kill -TERM "$pid"
  wait_gone "${ids[@]}"
}

# ---- a warm data folder -------------------------------------------------------------------------------------
make_home server server http://127.0.0.1:8000
start_app server "$work/prepare.log"
wait_for "$work/prepare.log" 'boot stage → ready' 90 || exit 1
stop_app
data="$work/server/Library/Application Support/KeelTwo"

app_ms=() plain_ms=() stop_ms=() app_kib=() plain_kib=() client_ms=() plain_client_ms=()

plain_program() {  # LOG: loads the hub page at main-0's size and stays; sets plain_pid
  HOME="$work/plain" as_account "$plain" --sandbox --hold --size 1232x752 --url 'http://127.0.0.1:8000/?monitor=0' >"$1" 2>/dev/null &
  own_last
  plain_pid=$!
}
end_plain_program() {
  local ids
  ids=($(tree_ids "$plain_pid"))
  signal_ids KILL "${ids[@]}"
  wait_gone "${ids[@]}"
}

# The same services with the same tools, then the plain program; leaves everything running. Sets plain_elapsed.
plain_script() {  # LOG
  local started
  plain_services=()
  started=$(now_ms)
  HOME="$work/server" LC_ALL=C as_account "$pg_bin/postgres" -D "$data/pgdata" -p 54329 \
    -c listen_addresses=127.0.0.1 -c unix_socket_directories= >/dev/null 2>&1 &
  own_last
  plain_services+=($!)
  until pg_isready -q -h 127.0.0.1 -p 54329; do sleep 0.01; done
  HOME="$work/server" KEELBAY_V2_PORT=8000 \
    KEELBAY_V2_DB_URL="postgresql://keelbay_v2:$(cat "$data/postgres-password")@127.0.0.1:54329/keelbay_v2" \
    KEELBAY_V2_AUTO_MIGRATE=1 KEELBAY_V2_AUTO_BOOTSTRAP=1 KEELBAY_V2_SECRET="$(cat "$data/server-secret")" \
    KEELBAY_V2_PAIRING_CODE="$(cat "$data/node-pairing.code")" KEELBAY_V2_DATA_DIR="$data" \
    KEELBAY_V2_STATIC_DIR="$build/resources/frontend" as_account "$bin/hub-api" >/dev/null 2>&1 &
  own_last
  plain_services+=($!)
  until curl -sf --max-time 1 http://127.0.0.1:8000/api/health >/dev/null; do sleep 0.01; done
  (cd "$data" && KEELBAY_V2_AGENT_CONFIG="$data/node-agent/config.json" KEELBAY_V2_API_URL=http://127.0.0.1:8000 \
    as_account "$bin/keelbay-v2-agent" run >/dev/null 2>&1) &
  own_last
  plain_services+=($!)
  as_account "$bin/tailscaled" --tun=userspace-networking --state "$data/tailscale/tailscaled.state" \
    --socket "$data/tailscale/tailscaled.sock" >/dev/null 2>&1 &
  own_last
  plain_services+=($!)
  HOME="$work/server" as_account "$bin/syncthing" serve --home "$data/syncthing" --no-browser --no-upgrade \
    --gui-address=127.0.0.1:8384 >/dev/null 2>&1 &
  own_last
  plain_services+=($!)
  plain_program "$1"
  wait_for "$1" loaded 60 || exit 1
  plain_elapsed=$(($(now_ms) - started))
}

# Ends the plain program, and with SIGTERM the services of the plain script and of the killed client.
end_plain() {
  local ids=("${client_services[@]}") launcher
  end_plain_program
  for launcher in "${plain_services[@]}"; do ids+=($(tree_ids "$launcher")); done
  signal_ids TERM "${ids[@]}"
  wait_gone "${ids[@]}"
}

for run in $(seq "$runs"); do
  # The application's warm server launch, its memory, and its stop.
  started=$(now_ms)
  start_app server "$work/app-$run.log"
  wait_for "$work/app-$run.log" 'boot stage → ready' 60 || exit 1
  app_ms+=($(($(now_ms) - started)))
  sleep 2
  app_kib+=($(tree_pss "$(app_pid)"))
  stopping=$(now_ms)
  stop_app
  stop_ms+=($(($(now_ms) - stopping)))

  # The plain script and program; then, with that hub running, a client launch and the plain program alone.
  # Not in a command substitution: the services would hold its pipe open.
  plain_script "$work/plain-$run.log" </dev/null >/dev/null
  plain_ms+=("$plain_elapsed")
  sleep 2
  plain_kib+=($(tree_pss "$plain_pid"))
  end_plain_program
  [ "$run" = 1 ] && make_home client client http://127.0.0.1:8000
  started=$(now_ms)
  start_app client "$work/client-$run.log"
  wait_for "$work/client-$run.log" 'boot stage → ready' 60 || exit 1
  client_ms+=($(($(now_ms) - started)))
  # The client is killed outright; its services are ended with the plain script's.
  client=$(app_pid)
  client_services=($(service_ids "$client"))
  owned+=("${client_services[@]}")
  client_ids=($(tree_ids "$client"))
  signal_ids KILL "${client_ids[@]}"
  wait_gone "${client_ids[@]}"
  started=$(now_ms)
  plain_program "$work/plain-client-$run.log"
  wait_for "$work/plain-client-$run.log" loaded 60 || exit 1
  plain_client_ms+=($(($(now_ms) - started)))
  end_plain
done

m() { printf '%s\n' "$@" | median; }
# "median (range low–high)" of the values
mr() { printf '%s (range %s–%s)' "$(m "$@")" "$(printf '%s\n' "$@" | sort -n | head -1)" "$(printf '%s\n' "$@" | sort -n | tail -1)"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
a=$(m "${app_ms[@]}") p=$(m "${plain_ms[@]}") c=$(m "${client_ms[@]}") pc=$(m "${plain_client_ms[@]}")
am=$(m "${app_kib[@]}") pm=$(m "${plain_kib[@]}") s=$(m "${stop_ms[@]}")
echo "medians of $runs runs, ranges beside them; ratios of the medians"
echo "warm server launch to main-0 shown: app $(mr "${app_ms[@]}") ms, plain script + program $(mr "${plain_ms[@]}") ms," \
  "ratio $(ratio "$a" "$p") (goal <= 1.05)"
echo "client launch to main-0 shown:      app $(mr "${client_ms[@]}") ms, plain program $(mr "${plain_client_ms[@]}") ms," \
  "ratio $(ratio "$c" "$pc") (goal <= 1.10)"
echo "PSS with the workspace open:        app $(mr "${app_kib[@]}") KiB, plain program $(mr "${plain_kib[@]}") KiB," \
  "ratio $(ratio "$am" "$pm") (goal <= 1.0)"
echo "SIGTERM to the last service gone:   $(mr "${stop_ms[@]}") ms"
