# shellcheck shell=bash disable=SC2154  # $root, $hub_api and $hub_static_dir come from the script that sources this
# Shared by the hub benchmarks: a throwaway PostgreSQL cluster run by the unprivileged account and hub-api on
# 127.0.0.1:18080 in front of it. Source it inside the benchmark's network namespace with $root and $hub_api set
# ($hub_static_dir, when set, is the hub's static folder).

work=$(mktemp -d /tmp/hub-bench-XXXXXX)
chmod 0755 "$work"
[ "$(id -u)" -ne 0 ] || chown ostrel:ostrel "$work"
pg=/usr/lib/postgresql/15/bin
hub_pid=

as_pg() { HOME=$work LC_ALL=C "$root/tests/support/as-unprivileged" "$@"; }

hub_bench_cleanup() {
  [ -z "$hub_pid" ] || { kill -TERM "$hub_pid" 2>/dev/null; wait "$hub_pid" 2>/dev/null || true; }
  as_pg "$pg/pg_ctl" -D "$work/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap hub_bench_cleanup EXIT

hub_bench_start_database() {
  as_pg "$pg/initdb" -D "$work/data" -U postgres -A trust -E UTF8 --no-sync --no-instructions >/dev/null
  as_pg "$pg/pg_ctl" -D "$work/data" -l "$work/pg.log" -w \
    -o "-p 54391 -c listen_addresses=127.0.0.1 -k $work -F" start >/dev/null
}

hub_bench_start_hub() {
  KEELBAY_V2_BIND=127.0.0.1 KEELBAY_V2_PORT=18080 \
    KEELBAY_V2_DB_URL=postgresql://postgres@127.0.0.1:54391/postgres \
    KEELBAY_V2_AUTO_MIGRATE=1 KEELBAY_V2_AUTO_BOOTSTRAP=1 KEELBAY_V2_DATA_DIR="$work/hub-data" \
    KEELBAY_V2_PAIRING_CODE=bench-pairing-code-0123456789 KEELBAY_V2_STATIC_DIR="${hub_static_dir:-}" \
    SPDLOG_LEVEL=warn "$hub_api" 2>"$work/hub.log" &
  hub_pid=$!
  for _ in $(seq 1 100); do
    curl -fs http://127.0.0.1:18080/api/health >/dev/null 2>&1 && break
    sleep 0.1
  done
  curl -fs http://127.0.0.1:18080/api/health >/dev/null || {
    echo "hub-api did not become healthy" >&2; cat "$work/hub.log" >&2; exit 1; }
}
