#!/usr/bin/env bash
# The test helpers that make temporary folders remove them when they are killed midway, as ctest does at a test's
# time-out (SIGKILL to the process it started) and as a user does with Ctrl-C:
#   - in-netns killed with SIGKILL: the command inside gets SIGTERM and its EXIT trap runs;
#   - with-avahi (its private bus) under in-netns killed with SIGKILL: its folder is gone;
#   - with-avahi's process group sent SIGTERM or SIGINT (Ctrl-C): the command ends and the folder is gone.
# Needs root for the namespaces (exits 77 without it).
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
support=$(cd "$(dirname "$0")/../support" && pwd)
# The test itself runs in a namespace of its own, so that what it started ends with it even when it is killed.
if [ "${KILLED_HELPERS_INSIDE:-}" != 1 ]; then
  export KILLED_HELPERS_INSIDE=1
  exec "$support/in-netns" "$(readlink -f "$0")"
fi
work=$(mktemp -d /tmp/killed-helpers.XXXXXX)
started=()
cleanup() {
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# wait_for WHAT SECONDS COMMAND...: polls COMMAND until it succeeds, or fails the test naming WHAT.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  for _ in $(seq $((seconds * 10))); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what within $seconds s"
}
named_file() { [ -s "$1" ]; }
gone() { [ -n "$(cat "$1")" ] && [ ! -e "$(cat "$1")" ]; }
# Ended: gone, or a zombie that this script has not reaped yet.
ended() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)
  [ -z "$state" ] || [ "$state" = Z ]
}

# A command that makes a folder, names it in $1, removes it on its way out and otherwise waits for ever.
cat >"$work/holder.sh" <<'SH'
#!/usr/bin/env bash
folder=$(mktemp -d /tmp/killed-helpers-holder.XXXXXX)
trap 'rm -rf "$folder"' EXIT
trap 'exit 143' TERM
echo "$folder" >"$1"
while :; do sleep 1; done
SH
chmod +x "$work/holder.sh"

# start REPORT COMMAND...: starts the command in the background with its own process group (as ctest's child is), waits
# for the folder it names, and leaves its id in `pid`.
start() {
  local report=$1
  shift
  # Not ignoring INT, as a background command of this shell otherwise would (and as one started from a terminal
  # does not).
  (
    trap - INT QUIT
    exec setsid "$@" </dev/null >>"$work/out.log" 2>&1
  ) &
  pid=$!
  started+=("$pid")
  wait_for "no folder was named by $report" 60 named_file "$report"
}

# ---- in-netns killed: the command's own trap runs --------------------------------------------------------------
start "$work/netns.folder" "$support/in-netns" "$work/holder.sh" "$work/netns.folder"
kill -KILL "$pid"
wait_for "the folder of the command under a killed in-netns is still there" 60 gone "$work/netns.folder"

# ---- with-avahi's folder under a killed in-netns, and with-avahi stopped by TERM or INT --------------------------
for how in netns-KILL TERM INT; do
  report="$work/avahi-$how.folder"
  # shellcheck disable=SC2016  # expanded by the inner shell
  inner=(sh -c 'echo "$WITH_AVAHI_DIR" >"$0"; exec sleep 100000' "$report")
  if [ "$how" = netns-KILL ]; then
    start "$report" "$support/in-netns" "$support/with-avahi" --no-daemon -- "${inner[@]}"
    kill -KILL "$pid"
  else
    start "$report" "$support/with-avahi" --no-daemon -- "${inner[@]}"
    kill "-$how" -- "-$pid"
    wait_for "with-avahi did not end on SIG$how" 60 ended "$pid"
  fi
  wait_for "with-avahi's folder is still there after $how" 60 gone "$report"
done

echo "killed helpers: in-netns passes the kill on; with-avahi's folder goes with a killed in-netns, TERM and INT"
