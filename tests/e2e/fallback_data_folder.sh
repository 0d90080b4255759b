#!/usr/bin/env bash
# The data folder under /tmp that a launch falls back to when no home folder can be found, with the real application
# run as an account that has no entry in the user database (so no home folder) and no HOME, in a mount namespace
# with a /tmp of its own. Needs root (exits 77 without it):
#   1. /tmp/KeelTwo made by another account, open to this account's, or a link in its place to a private folder of
#      this account: the launch is refused with one line that names the folder and a non-zero code, and nothing is
#      created in the folder;
#   2. no /tmp/KeelTwo: the launch makes it 0700, its own, takes its instance lock there, and goes on as far as the
#      display (there is none here).
# Usage: fallback_data_folder.sh BUILD_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root to mount a /tmp of its own: skipped"; exit 77; }
if [ "${FALLBACK_E2E_INSIDE:-}" != 1 ]; then
  export FALLBACK_E2E_INSIDE=1
  exec unshare --mount -- "$0" "$@"
fi
mount --make-rprivate /
# The account runs a copy of the program from a folder of this test's own: it may not pass through the folders above
# the clone (a clone in root's 0700 home), and a clone under /tmp disappears under the fresh /tmp. The build stays
# reachable through a descriptor opened before the mount.
exec 3<"$1/app" || { echo "FAIL: no app folder in $1" >&2; exit 1; }
mount -t tmpfs -o mode=1777 tmpfs /tmp
install -d -m 0755 /tmp/program
install -m 0755 "/proc/self/fd/3/keel-bay-v2" /tmp/program/keel-bay-v2
exec 3<&-

app=/tmp/program/keel-bay-v2
folder=/tmp/KeelTwo
# An account without an entry in the user database: it has no home folder at all.
account=4242
while getent passwd "$account" >/dev/null; do account=$((account + 1)); done

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The launch, with nothing in its environment that names a home, a bus or a display.
launch() {
  env -i PATH=/usr/bin:/bin OSTREL_LOG_STYLE=never \
    setpriv --reuid="$account" --regid="$account" --clear-groups -- timeout 120 "$app" >/tmp/launch.log 2>&1
}

refused() {
  local what=$1 reason=$2 status=0
  launch || status=$?
  if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then fail "$what: the launch ended with code $status"; fi
  [ "$(wc -l </tmp/launch.log)" -eq 1 ] || fail "$what: not one line: $(cat /tmp/launch.log)"
  grep -qF "Ostrel cannot start: the data folder $folder $reason" /tmp/launch.log ||
    fail "$what: unexpected line: $(cat /tmp/launch.log)"
  [ -e "$folder/instance.lock" ] || [ -e /tmp/private/instance.lock ] && fail "$what: the launch used the folder"
  rm -rf "$folder" /tmp/private
}

# ---- 1: folders this account must not use -----------------------------------------------------------------------
install -d -m 0700 -o root -g root "$folder"
refused "another account's folder" "belongs to another account (user id 0)"
install -d -m 0755 -o "$account" -g "$account" "$folder"
refused "a folder open to others" "is open to other accounts (mode 0755; it must be 0700)"
install -d -m 0700 -o "$account" -g "$account" /tmp/private
ln -s /tmp/private "$folder"
refused "a link to a private folder" "is not a folder of its own"

# ---- 2: no folder yet -------------------------------------------------------------------------------------------
status=0
launch || status=$?
grep -qF 'cannot open the display' /tmp/launch.log || fail "the launch did not get as far as the display: $(cat /tmp/launch.log)"
[ "$(stat -c '%a %u %F' "$folder")" = "700 $account directory" ] ||
  fail "the folder made is $(stat -c '%a %u %F' "$folder")"
[ "$(stat -c '%a %u' "$folder/instance.lock")" = "600 $account" ] || fail "no instance lock of the account's own in it"

echo "fallback data folder: another account's, an open one and a link are refused in one line; a missing one is" \
  "made 0700 and locked"
