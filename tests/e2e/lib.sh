# shellcheck shell=bash disable=SC2154  # self, support and work are the sourcing script's
# Shared set-up of the end-to-end scripts; sourced, never run. The sourcing script sets `self` (its own path) and
# `support` (tests/support) first.

# Runs the calling script again inside a loopback-only network namespace with a PID namespace of its own, unless
# the variable named by $1 says it is there already. The remaining arguments are the script's own.
e2e_enter_namespace() {
  local marker=$1
  shift
  if [ "${!marker:-}" != 1 ]; then
    export "$marker=1"
    exec "$support/in-netns" "$self" "$@"
  fi
}

# Empties the folder named by $1 and lets the unprivileged account pass through it.
e2e_fresh_work() {
  rm -rf "$1"
  mkdir -p "$1"
  chmod 0755 "$1"
}

# Writes role.json into the data folder $1 exactly as the application writes it: role $2, hub URL $3, port 8000.
e2e_write_role() {
  mkdir -p "$1"
  printf '{\n  "role": "%s",\n  "hub_api_url": "%s",\n  "api_port": 8000,\n  "external_db_url": null\n}' "$2" "$3" \
    >"$1/role.json"
}

# Starts Xvfb on the first free display of the numbers given ($@), logging to $work/xvfb.log; sets `xvfb_pid` and
# exports DISPLAY. Run it in the script's own shell, not in a command substitution, or the id is lost.
e2e_start_xvfb() {
  local number
  for number in "$@"; do
    [ -e "/tmp/.X$number-lock" ] && continue
    Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp -ac >"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.1; done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$number" ]; then
      export DISPLAY=":$number"
      return 0
    fi
    xvfb_pid=
  done
  return 1
}
