# shellcheck shell=bash disable=SC2154,SC2034  # $root, $hub_api and $hub_static_dir come from the script that sources this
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

# nginx as Debian ships it (sendfile and tcp_nopush on, the stock types, a worker per processor) on
# 127.0.0.1:18081, serving $1 as its root and answering /api/health from memory with a body like hub-api's. The
# write limit is set to hub-api's (10 s) so that what both do when it passes can be compared. Sets $nginx_pid.
hub_bench_start_nginx() {
  local root_dir=$1 workers=$2
  local nginx_bin
  nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
  [ -x "$nginx_bin" ] || { echo "nginx is not installed (run scripts/setup)" >&2; exit 1; }
  mkdir -p "$work/nginx/logs"
  cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 20000;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 8192; }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  send_timeout 10s;
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:18081;
    root $root_dir;
    location = /api/health {
      default_type application/json;
      return 200 '{"ok":true,"service":"hub-api","version":"0.2.33"}';
    }
  }
}
CONF
  "$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" -g 'daemon on;' 2>"$work/nginx/start.log" || {
    cat "$work/nginx/start.log" >&2; exit 1; }
  nginx_pid=$(cat "$work/nginx/nginx.pid")
  curl -fs http://127.0.0.1:18081/api/health >/dev/null || { echo "nginx does not answer" >&2; exit 1; }
}

# The static folder both servers serve: a file about the size of the health answer, one of 10 KB and one of
# 8 MiB. Sets $hub_static_dir.
hub_bench_static_files() {
  hub_static_dir=$(mktemp -d /tmp/hub-bench-static-XXXXXX)
  chmod 0755 "$hub_static_dir"
  printf '{"ok":true,"service":"hub-api","version":"0.2.33"}' >"$hub_static_dir/small.json"
  head -c 10240 /dev/urandom >"$hub_static_dir/10k.bin"
  head -c $((8 * 1024 * 1024)) /dev/urandom >"$hub_static_dir/8m.bin"
  chmod 0644 "$hub_static_dir"/*
}
