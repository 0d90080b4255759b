#!/usr/bin/env bash
# The part of update_end_to_end.sh that runs as the application's account inside Xvfb.
# Usage: update_end_to_end_inside.sh INSTALLED_EXECUTABLE LOG SCREENSHOT_FOLDER
set -uo pipefail
app=$1
log=$2
shots=$3
folder=$(dirname "$app")

# Beside this script in the test's own folder (update_end_to_end.sh copies both there).
page_control="$(dirname "$(readlink -f "$0")")/page-control"

fail() {
  import -window root "$shots/update-end-to-end-failed.png" 2>/dev/null
  echo "update end to end: $*" >&2
  # The page as the accessibility tree has it: the web client's last update message is in it.
  echo "---- the application's pages ----" >&2
  "$page_control" --timeout 10 dump >&2 2>&1
  echo "---- beside the installed folder ----" >&2
  ls -la "$(dirname "$folder")" >&2
  du -sh "$(dirname "$folder")"/.bin.update-* >&2 2>/dev/null
  echo "---- application log (last lines) ----" >&2
  tail -n 60 "$log" >&2
  exit 1
}
# Waits up to $1 seconds for the command after it to succeed.
wait_until() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 5))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.2
  done
  return 1
}
hub_up() { curl -sf --max-time 2 http://127.0.0.1:8000/api/health; }
log_has() { grep -qF "$1" "$log"; }

"$app" >"$log" 2>&1 &
first=$!
wait_until 300 hub_up || fail "the hub did not come up"
wait_until 120 xdotool search --name '^Ostrel$' || fail "no main window"
# The web client wires its buttons in the same step that fills in this screen's role, and shows this screen's frame
# only after that: the frame's text is the sign that "Check for updates" does something.
"$page_control" --timeout 180 wait-text ' at .*\(monitor 0\)' || fail "the web client did not show this screen's frame"
"$page_control" --timeout 60 press 'Check for updates' || fail "no \"Check for updates\" button to press"
wait_until 120 log_has "update available: 0.2.33 -> 0.3.0" || fail "the web client's check found no update"
import -window root "$shots/update-end-to-end-clicked.png" 2>/dev/null

wait_until 120 log_has "installing update 0.3.0" || fail "the web client's check did not start an install"
wait_until 300 log_has "update 0.3.0 installed — stopping sidecars before restart" || fail "the install did not finish"
wait_until 120 log_has "sidecar HubApi stopped" || fail "the services were not stopped"
wait_until 120 bash -c "! kill -0 $first" || fail "the old process did not end"
[ "$(cat "$folder/resources/update-marker" 2>/dev/null)" = "0.3.0" ] || fail "the installed folder is not the new version"
# The restarted application: a new process of the same path, with its services up again.
wait_until 120 pgrep -f -x "$app" || fail "the application did not restart"
wait_until 300 hub_up || fail "the hub did not come up again after the restart"
ready_twice() { [ "$(grep -c "boot stage → ready" "$log")" -ge 2 ]; }
wait_until 180 ready_twice || fail "the restarted application did not finish its bring-up"
[ ! -e "$(dirname "$folder")/.bin.update-previous" ] || fail "the replaced version was not removed after the start"
echo "update end to end: the new version runs with its services up"
