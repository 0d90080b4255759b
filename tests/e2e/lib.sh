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

# Starts an X server, the command "$2"..., on a display number that the server picks itself; its output goes to
# $work/$1.log. Sets `display_pid` and exports DISPLAY. Run it in the script's own shell, not in a command
# substitution, or the id is lost.
#
# With -displayfd the server takes the first number whose lock file it can create (an atomic step) and writes the
# number only once it accepts connections. Choosing the number from lock and socket files here instead, and
# taking a socket file's presence for a server that answers, let an application start against a display that was
# not (or not yet) this test's own when the machine was busy: it ended at once, with nothing logged but GTK's
# complaint.
e2e_start_display() {
  local name=$1 out=$work/$1.display number=''
  shift
  : >"$out"
  "$@" -displayfd 3 3>"$out" >"$work/$name.log" 2>&1 &
  display_pid=$!
  # A generous wait: a loaded machine may take many seconds to start a server.
  for _ in $(seq 600); do
    number=$(cat "$out")
    if [[ $number =~ ^[0-9]+$ ]]; then
      export DISPLAY=":$number"
      return 0
    fi
    kill -0 "$display_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$display_pid" 2>/dev/null
  display_pid=''
  return 1
}

# Starts a 1280x800 Xvfb as above, its output in $work/xvfb.log; sets `xvfb_pid` and exports DISPLAY.
#
# -noreset: by default the server resets whenever its last client leaves, and drops the connections it is setting
# up meanwhile. The scripts poll the display with short-lived clients (xdotool, xwininfo), so an application that
# connected just as one of them left could end with "cannot open the display".
e2e_start_xvfb() {
  e2e_start_display xvfb Xvfb -screen 0 1280x800x24 -nolisten tcp -ac -noreset
  local started=$?
  # shellcheck disable=SC2034  # the sourcing script's cleanup ends it
  xvfb_pid=$display_pid
  return "$started"
}

# Gives this mount namespace a private X socket folder, so no key press or window of this test lands on another
# test's display (nor theirs on this one). Needs root; e2e_release_x_sockets undoes it in the cleanup.
#
# The folder of compiled keymaps is made private too: servers in other PID namespaces take each other's lock files
# for stale and so serve the same display number, and a server compiles its keymap into /var/lib/xkb under a name
# made of that number; two servers starting together then failed with "Failed to compile keymap".
e2e_private_x_sockets() {
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix || return 1
  [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb
}
e2e_release_x_sockets() {
  umount /tmp/.X11-unix /var/lib/xkb 2>/dev/null
}

# Prints the log files of the work folder for a failure: the lines matching the extended regular expression $1,
# or, for a log where none match (a program that ended before it logged anything of its own), its last lines.
e2e_show_logs() {
  local log
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $log"
    grep -E "$1" "$log" | tail -60 | grep . || tail -n 20 "$log"
  done
}
