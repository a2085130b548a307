# shellcheck shell=bash
# Sourced by the benchmark scripts: a private temporary directory for everything a run starts
# (sockets, HOME, XDG_RUNTIME_DIR and the other XDG directories), the processes it started in
# `pids`, all stopped and the directory removed when the script ends, Ctrl-C included.
#   bench_env PREFIX       sets `work` (the directory) and `run` (halvex's socket directory)
#   wait_for_socket PATH PID

bench_env() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  chmod 0700 "$work"
  run="$work/run"
  mkdir -p "$run" "$work/graphs"
  export HALVEX_SOCKET_DIR="$run" XDG_RUNTIME_DIR="$work" HOME="$work" \
    XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" XDG_CACHE_HOME="$work/cache" \
    XDG_CONFIG_HOME="$work/config"
  unset FAMILY_ID HALVEX_FAMILY_ID HALVEX_MODE HALVEX_INSECURE VANTLE_BIND_MODE NEURAL_API_SOCKET
  pids=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}

# Waits, boundedly, for a socket file to appear while its process is alive.
wait_for_socket() {
  local path=$1 pid=$2
  for _ in $(seq 200); do
    [ -S "$path" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "$(basename "$0"): $path did not appear" >&2
  return 1
}
