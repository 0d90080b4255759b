#!/usr/bin/env bash
# The same bring-up as the supervisor's, written as a plain shell script: the baseline of the services benchmark.
# Same tools, same order, same arguments and the same poll intervals (connect attempts every 250 ms until
# PostgreSQL accepts, then readiness probes every 500 ms).
#   plain-boot.sh up   DATA_DIR PG_BINDIR BIN_DIR   -> returns once PostgreSQL and hub-api are ready
#   plain-boot.sh down DATA_DIR PG_BINDIR           -> stops both
set -uo pipefail
mode=$1 data=$2 pg=$3
pgdata=$data/pgdata
export LC_ALL=C

tcp_open() { (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null; }

if [ "$mode" = down ]; then
  "$pg/pg_ctl" stop -D "$pgdata" -m fast -t 20 >/dev/null 2>&1
  if [ -f "$data/plain-hub-api.pid" ]; then
    pid=$(cat "$data/plain-hub-api.pid")
    kill -TERM "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  fi
  exit 0
fi

bin=$4
if [ ! -e "$pgdata/PG_VERSION" ]; then
  mkdir -p "$pgdata" || exit 1
  "$pg/initdb" -D "$pgdata" -U keelbay_v2 --encoding=UTF8 --locale=C --auth=scram-sha-256 \
    --pwfile="$data/postgres-password" >/dev/null 2>&1 || exit 1
  printf "\nunix_socket_directories = ''\n" >>"$pgdata/postgresql.conf"
fi

"$pg/postgres" -D "$pgdata" -p 54329 -c listen_addresses=127.0.0.1 >>"$data/plain-postgres.log" 2>&1 &
until tcp_open 54329; do sleep 0.25; done

printf '127.0.0.1:54329:*:keelbay_v2:%s\n' "$(cat "$data/postgres-password")" >"$data/plain-pgpass"
chmod 600 "$data/plain-pgpass"
if ! out=$(PGPASSFILE=$data/plain-pgpass "$pg/createdb" -h 127.0.0.1 -p 54329 -U keelbay_v2 keelbay_v2 2>&1 </dev/null); then
  case $out in *"already exists"*) ;; *) echo "createdb failed: $out" >&2; exit 1 ;; esac
fi

password=$(cat "$data/postgres-password")
KEELBAY_V2_PORT=8000 \
KEELBAY_V2_DB_URL="postgresql://keelbay_v2:$password@127.0.0.1:54329/keelbay_v2" \
KEELBAY_V2_AUTO_MIGRATE=1 KEELBAY_V2_AUTO_BOOTSTRAP=1 \
KEELBAY_V2_SECRET=$(cat "$data/server-secret") KEELBAY_V2_PAIRING_CODE=$(cat "$data/node-pairing.code") \
KEELBAY_V2_DATA_DIR=$data KEELBAY_V2_STATIC_DIR=$(dirname "$bin")/frontend \
KEELBAY_V2_SYNCTHING_URL=http://127.0.0.1:8384 KEELBAY_V2_SYNCTHING_HOME=$data/syncthing \
  "$bin/hub-api" >>"$data/plain-hub-api.log" 2>&1 &
echo $! >"$data/plain-hub-api.pid"

until tcp_open 54329; do sleep 0.5; done
until curl -sf -o /dev/null http://127.0.0.1:8000/api/health; do sleep 0.5; done
