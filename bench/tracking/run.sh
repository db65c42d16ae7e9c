#!/bin/sh
# Builds (Release) and runs the tracking benchmark, or with "detection" first the detection benchmark
# on photographs; other arguments go to the benchmark (--help lists them).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
program=orbisto_bench_tracking
if [ "${1:-}" = detection ]; then
    program=orbisto_bench_detection
    shift
fi
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4  # a shared machine
cmake --build "$build" -j"$jobs" --target "$program" >/dev/null
exec "$build/bench/tracking/$program" "$@"
