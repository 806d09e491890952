# Sourced by the scripts that start a server on port 0 (the sandbox engine, a live view, a stand-in)
# and then need the port it chose: each prints "listening on HOST:PORT" once it listens.

# Waits up to 30 s for "listening on HOST:PORT" in LOG, written by process PID, and prints PORT; fails
# with what the log holds when PID ends first or the time runs out.
port_of() {
  local log=$1 pid=$2 port=
  for _ in $(seq 600); do
    port=$(sed -n 's/^listening on .*:\([0-9][0-9]*\)\/*$/\1/p' "$log" | head -1)
    [ -n "$port" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "$(basename "$0"): nothing listening in $log: $(cat "$log")" >&2; return 1; }
  echo "$port"
}
