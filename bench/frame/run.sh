#!/usr/bin/env bash
# Frame time per stage of the headless app at 1280x720: a seeded orbisto-server on a free loopback port,
# the app on a synthetic camera clip with --timings, once plain and once recording an mp4; prints a table.
# Environment: BUILD_DIR (default build-bench), SECONDS_PER_RUN (default 30), CAMERA_SCRIPT and MARKER_SCALE
# (the synthetic clip), SKIP_BUILD=1, KEEP=1 keeps the work folder (logs, CSV summaries, the recording).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
seconds=${SECONDS_PER_RUN:-30}

# RelWithDebInfo like the demo (GCC 12 at -O3 trips -Werror on a false restrict warning in the render code).
if [ "${SKIP_BUILD:-0}" != 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBISTO_BENCH=ON >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target orbisto orbisto-server >/dev/null
fi
app="$build/src/orbisto"
server="$build/server/orbisto-server"

# shellcheck source=../demo_server.sh
source "$root/bench/demo_server.sh" frame
# The video marker held still (recognition), then moving in the hand; a gap; the model marker the same way;
# a gap. Longer than the run. The marker's longer side is 0.7 of the frame height: at the default 0.5 the
# 1280x720 query the recogniser sends (longest side 480) holds too few marker pixels to be recognised.
script="${CAMERA_SCRIPT:-A:0-150:still/A:150-420/none:420-450/B:450-600:still/B:600-870/none:870-960}"
camera="synthetic:size=1280x720,scale=${MARKER_SCALE:-0.7},marker=$markers/demo-landscape.png,marker2=$markers/demo-model.png,script=$script"

run() {  # NAME [extra app arguments]
    local name=$1
    shift
    "$app" --server "http://127.0.0.1:$port/" --data-dir "$work/app-$name" --headless --size 1280x720 \
        --seconds "$seconds" --timings "$work/$name.csv" --camera "$camera" "$@" >"$work/$name.log" 2>&1 || {
        echo "run.sh: the $name run failed (see $work/$name.log)" >&2
        KEEP=1
        exit 1
    }
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
run plain
run record --record "$work/record.mp4"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
renderer=$(grep -m1 '^Renderer: ' "$work/plain.log" | sed 's/^Renderer: //' || true)
echo "machine: $cpu, $(nproc) cores; renderer: ${renderer:-unknown}"
echo "load average before: $load_before, after: $load_after; $seconds s per run at 30 fps, 1280x720 headless"
echo

# One row per stage: p50 / p95 / max of the plain run, then of the recording run (milliseconds).
awk -F, '
    FNR == 1 { run++; next }
    {
        name = $1; gsub(/"/, "", name)
        if (!(name in seen)) { seen[name] = 1; extra[++n] = name }
        if ($2 > 0) { p50[run, name] = $4; p95[run, name] = $5; mx[run, name] = $7 " @" $8 }
        budget = $13
    }
    function cells(r, name) {
        if (!((r, name) in p50)) return sprintf(" %8s | %8s | %13s |", "-", "-", "-")
        return sprintf(" %8s | %8s | %13s |", p50[r, name], p95[r, name], mx[r, name])
    }
    function row(name, label) {
        printf "| %-44s |%s%s\n", label, cells(1, name), cells(2, name)
        done[name] = 1
    }
    END {
        printf "| %-44s | %8s | %8s | %13s | %8s | %8s | %13s |\n", "stage (ms)", "p50", "p95", "max @frame", "p50 rec", "p95 rec",
            "max rec"
        print "|---|---:|---:|---:|---:|---:|---:|"
        row("camera_source", "camera: synthetic picture (a device: 0)")
        row("camera_copy", "camera: frame to background texture")
        row("tracking", "tracking")
        row("recognition", "recognition (frames out, results in)")
        row("ar_hooks", "AR stage, all of the above")
        row("logic", "application logic (update, late, routines)")
        row("rendering", "rendering")
        row("readback", "readback (waits for the rasteriser)")
        row("encoding", "mp4 encoding")
        row("render_hooks", "render stage, all of the above")
        for (i = 1; i <= n; i++) if (!(extra[i] in done) && extra[i] != "frame" && extra[i] != "frame_without_camera_source") row(extra[i], extra[i])
        row("frame", "whole frame")
        row("frame_without_camera_source", "whole frame less the synthetic picture")
        printf "\nbudget: %s ms per frame (one camera frame at 30 fps)\n", budget
    }
' "$work/plain.csv" "$work/record.csv"

for name in plain record; do
    awk -F, -v name="$name" '
        $1 == "\"frame\"" { frames = $3; over = $9; budget = $13 }
        $1 == "\"frame_without_camera_source\"" { rest = $9 }
        END { printf "%s run: %d frames; over the %s ms budget: %d whole, %d without the synthetic picture; ",
              name, frames, budget, over, rest }' "$work/$name.csv"
    echo "markers found: $(grep -c 'OnFound' "$work/$name.log" || true)"
done
