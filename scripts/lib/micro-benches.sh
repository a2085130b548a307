# shellcheck shell=bash
# The microbenchmarks of the capability-call path: scripts/bench runs them, and the profile of the
# profiled release build records them (scripts/build release-profiled).
# shellcheck disable=SC2034
micro_benches=(bench_json bench_route bench_reply bench_wire bench_frames bench_translation bench_log)
