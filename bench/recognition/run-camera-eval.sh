#!/bin/sh
# Builds (Release) and runs the camera evaluation of recognition; arguments go to the program
# (--quick: 20 and 1,000 markers in a few minutes; no arguments: 20 / 1,000 / 10,000).
# BUILD_DIR picks another build folder (the default keeps its own, so an engine under work elsewhere
# can be measured from its worktree with the same command).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORBISTO_BENCH=ON >/dev/null
cmake --build "$build" -j4 --target orbisto_camera_eval_bench >/dev/null
exec "$build/bench/recognition/orbisto_camera_eval_bench" "$@"
