#!/bin/sh
# Builds (Release) and runs the scale-out benchmark; PostgreSQL and nginx are started by the benchmark.
# Environment: BUILD_DIR (default build-bench), SKIP_BUILD=1 to use what BUILD_DIR holds.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
if [ "${SKIP_BUILD:-0}" != 1 ]; then
    cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
    cmake --build "$build" -j"$(nproc)" --target orbisto_bench_scale orbisto-server >/dev/null
fi
exec "$build/bench/scale/orbisto_bench_scale" "$@"
