#!/bin/sh
# Builds (Release) and runs the tracking benchmark; extra arguments go to the benchmark (--help lists them).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orbisto_bench_tracking >/dev/null
exec "$build/bench/tracking/orbisto_bench_tracking" "$@"
