#!/bin/sh
# Runs the attack-and-load bench against the orbisto-server of a build folder (default: build/).
# Extra arguments go to the bench, e.g. --server /other/orbisto-server --seconds 10.
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$here/build}
cmake --build "$build" -j4 --target orbisto_bench_server_attack orbisto-server >/dev/null
exec "$build/bench/server/orbisto_bench_server_attack" --server "$build/server/orbisto-server" "$@"
