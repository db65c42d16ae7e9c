#!/bin/sh
# Builds and runs the download benchmark: a 200 MB file in a temporary directory, served on loopback,
# fetched alternately by DownloadClient and by the curl program. Extra arguments go to the binary.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target orbisto_bench_download >/dev/null
exec "$build/bench/download/orbisto_bench_download" --size-mb 200 --rounds 5 "$@"
