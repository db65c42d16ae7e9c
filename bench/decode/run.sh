#!/bin/sh
# Builds and runs the decoding benchmark: a 20 s 1080p30 H.264 clip (made once with ffmpeg in a temporary
# cache directory), decoded by VideoPlayer into an RGBA texture and by `ffmpeg -benchmark ... -f null -`.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orbisto_bench_decode >/dev/null
exec "$build/bench/decode/orbisto_bench_decode" --seconds 20 --rounds 3 "$@"
