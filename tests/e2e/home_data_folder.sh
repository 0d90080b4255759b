#!/usr/bin/env bash
# The data folder in the home folder, with the real application run as the unprivileged account, in a mount
# namespace with a /tmp of its own. Needs root (exits 77 without it):
#   1. a home folder open to all (1777) in which another account made "Library/Application Support/KeelTwo",
#      open to all, with its own database password and role: the launch is refused with one line that names the
#      folder and a non-zero code, and the application makes nothing there (no instance lock, no database);
#   2. a data folder of the account's own at 0755, that group members may write, at 0775: the first is narrowed to
#      0700 with an info line and the launch goes on as far as the display (there is none here); the second is
#      refused in one line.
# Usage: home_data_folder.sh BUILD_DIR
set -uo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root to mount a /tmp of its own: skipped"; exit 77; }
if [ "${HOME_FOLDER_E2E_INSIDE:-}" != 1 ]; then
  export HOME_FOLDER_E2E_INSIDE=1
  exec unshare --mount -- "$0" "$@"
fi
mount --make-rprivate /
mount -t tmpfs -o mode=1777 tmpfs /tmp

app="$1/app/keel-bay-v2"
support="$(cd "$(dirname "$0")/../support" && pwd)"
home=/tmp/shared-home
data="$home/Library/Application Support/KeelTwo"
uid=$(id -u ostrel)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The launch as the unprivileged account, with nothing in its environment that names a bus or a display.
launch() {
  env -i PATH=/usr/bin:/bin HOME="$home" SPDLOG_LEVEL=info OSTREL_LOG_STYLE=never \
    "$support/as-unprivileged" timeout 60 "$app" >/tmp/launch.log 2>&1
}

refused() {
  local what=$1 line=$2 status=0
  launch || status=$?
  if [ "$status" -eq 0 ] || [ "$status" -eq 124 ]; then fail "$what: the launch ended with code $status"; fi
  [ "$(wc -l </tmp/launch.log)" -eq 1 ] || fail "$what: not one line: $(cat /tmp/launch.log)"
  grep -qF "Ostrel cannot start: $line" /tmp/launch.log || fail "$what: unexpected line: $(cat /tmp/launch.log)"
  [ -e "$data/instance.lock" ] && fail "$what: the launch used the folder"
  [ -e "$data/pgdata" ] && fail "$what: the launch made a database"
  rm -rf "$home"
}

# ---- 1: another account's folders in a home folder open to all --------------------------------------------------
install -d -m 1777 "$home"
install -d -m 0777 -o nobody "$home/Library" "$home/Library/Application Support" "$data"
printf 'nobodys-password' >"$data/postgres-password"
printf '{"role":"server","hub_api_url":"http://127.0.0.1:8000","api_port":8000}' >"$data/role.json"
chown nobody "$data/postgres-password" "$data/role.json"
chmod 0644 "$data/postgres-password" "$data/role.json"
refused "another account's folders" \
  "the folder $home/Library on the way to the data folder belongs to another account (user id $(id -u nobody))"

# ---- 2: the account's own data folder, open to others ------------------------------------------------------------
install -d -m 0700 -o ostrel "$home"
install -d -m 0755 -o ostrel "$home/Library" "$home/Library/Application Support"
install -d -m 0775 -o ostrel "$data"
refused "a data folder group members may write" \
  "the data folder $data is open to other accounts (mode 0775; it must be 0700)"

install -d -m 0700 -o ostrel "$home"
install -d -m 0755 -o ostrel "$home/Library" "$home/Library/Application Support" "$data"
status=0
launch || status=$?
grep -qF "the data folder $data could be read by other accounts (mode 0755); it is now 0700" /tmp/launch.log ||
  fail "no info line on the narrowed folder: $(cat /tmp/launch.log)"
grep -qF 'cannot open the display' /tmp/launch.log ||
  fail "the launch did not get as far as the display: $(cat /tmp/launch.log)"
[ "$(stat -c '%a %u' "$data")" = "700 $uid" ] || fail "the data folder is $(stat -c '%a %u' "$data")"

echo "home data folder: another account's folders and a folder others may change are refused in one line; one" \
  "others may only read is narrowed to 0700"
