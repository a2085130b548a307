#!/usr/bin/env bash
# Runs the routed capability call through the instrumented build in BUILD (the release-train
# preset, which feeds release-profiled), so that its profile records the code a call runs, then
# keeps that profile in a directory of its own under OUT and prints the directory's path.
#   scripts/lib/train-profile.sh BUILD PROFILE_DIR OUT
# The routers are the ones scripts/bench-floor compares: halvex and both forms of bench_floor,
# each at 64 callers and at one, each ended by SIGTERM so that it writes what it counted, and
# then the microbenchmarks of the call path.
set -euo pipefail
build=$1 recorded=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$recorded"
mkdir -p "$recorded" "$out"

# One router under the load, at `concurrency` callers, in a private directory of its own.
train() {
  local concurrency=$1
  shift
  (
    # shellcheck source-path=SCRIPTDIR source=bench-env.sh
    source "$here/bench-env.sh"
    bench_env halvex-train
    "$build/bench/load/bench_provider" --socket "$work/provider.sock" --threads 2 \
      >"$work/provider.log" 2>&1 &
    pids+=($!)
    wait_for_socket "$work/provider.sock" "${pids[-1]}"
    local args=("$@")
    args=("${args[@]//@WORK@/$work}")
    "${args[@]}" --socket "$work/router.sock" >"$work/router.log" 2>&1 &
    local router=$!
    wait_for_socket "$work/router.sock" "$router"
    if ! "$build/bench/load/bench_load" --provider "$work/provider.sock" --halvex "$work/router.sock" \
      --halvex-pid "$router" --idle 0 --no-syscalls --concurrency "$concurrency" --duration 2 \
      >"$work/load.md" 2>&1; then
      echo "train-profile: the load against $1 failed:" >&2
      tail -n 5 "$work/load.md" >&2
      kill "$router" 2>/dev/null || true
      exit 1
    fi
    kill -TERM "$router"
    wait "$router"
  )
}

for concurrency in 64 1; do
  train "$concurrency" "$build/halvex" neural-api --family-id bench --graphs-dir @WORK@/graphs
  train "$concurrency" "$build/bench/load/bench_floor" --coroutines
  train "$concurrency" "$build/bench/load/bench_floor"
done
# The microbenchmarks feed the call path's pieces other inputs than the load's one request and
# answer (other answers, errors, other methods): recorded too, briefly, so that those inputs are
# not laid out as if they never came.
for micro in "$build"/bench/micro/bench_*; do
  [ -x "$micro" ] || continue
  if ! "$micro" --benchmark_min_time=0.05 >/dev/null 2>&1; then
    echo "train-profile: $(basename "$micro") failed" >&2
    exit 1
  fi
done

kept="$out/$(date +%s%N)"
cp -r "$recorded" "$kept"
# Only the newest profile is built from; the older ones go.
find "$out" -mindepth 1 -maxdepth 1 -type d ! -path "$kept" -exec rm -rf {} +
echo "$kept"
