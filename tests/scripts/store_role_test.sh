#!/usr/bin/env bash
# The role writer of `scripts/run --role` (scripts/store-role), run as the unprivileged account with an ordinary
# umask: both roles' files come out owner-only in a data folder of the owner's alone, with the application's exact
# bytes; an existing file readable by others is tightened and keeps its external database URL.
# Usage: store_role_test.sh
set -uo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/../.." && pwd)
work=$(mktemp -d /tmp/ostrel-store-role-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"
[ "$(id -u)" -ne 0 ] || chown ostrel:ostrel "$work"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

store() { "$root/tests/support/as-unprivileged" sh -c 'umask 022 && exec "$@"' sh "$root/scripts/store-role" "$@"; }
modes() { stat -c '%a' "$1" "$1/role.json" | tr '\n' ' '; }

for role in server client; do
  data="$work/$role/Library/Application Support/KeelTwo"
  url=http://127.0.0.1:8000
  [ "$role" = client ] && url=http://office-mac:8000
  store "$data" "$role" "$url" || fail "$role: the writer failed"
  [ "$(modes "$data")" = "700 600 " ] || fail "$role: folder and file are $(modes "$data")"
  expected=$(printf '{\n  "role": "%s",\n  "hub_api_url": "%s",\n  "api_port": 8000,\n  "external_db_url": null\n}' \
    "$role" "$url")
  [ "$(cat "$data/role.json")" = "$expected" ] || fail "$role: wrote $(cat "$data/role.json")"
done

# A file an older run left readable by every account, with an external database: tightened, the URL kept.
data="$work/client/Library/Application Support/KeelTwo"
printf '{"role":"server","hub_api_url":"x","api_port":8000,"external_db_url":"postgresql://k:pw@db/k"}' \
  >"$data/role.json"
chmod 0644 "$data/role.json"
chmod 0755 "$data"
store "$data" client http://office-mac:8000 || fail "the rewrite failed"
[ "$(stat -c '%a' "$data/role.json")" = 600 ] || fail "the rewrite left $(stat -c '%a' "$data/role.json")"
grep -qF '"external_db_url": "postgresql://k:pw@db/k"' "$data/role.json" || fail "the external URL was lost"
# An existing data folder is the user's own business.
[ "$(stat -c '%a' "$data")" = 755 ] || fail "an existing data folder was changed"

echo "store-role: both roles 0600 in a 0700 folder with the application's bytes; an exposed file is tightened"
