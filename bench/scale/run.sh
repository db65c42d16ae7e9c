#!/bin/sh
# Builds and runs the scale-out benchmark (Release): PostgreSQL and nginx are started by the benchmark.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orbisto_bench_scale orbisto-server >/dev/null
exec "$build/bench/scale/orbisto_bench_scale" "$@"
