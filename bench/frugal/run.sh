#!/usr/bin/env bash
# What the app's recogniser sends while a marker is held in view, with the default (frugal) scheduling and with
# --steady-recognition (the rate before it), and how soon a second marker entering the view is recognised.
# A seeded orbisto-server on a free loopback port; the headless app at 1280x720 on camera clips of demo markers
# lying on a photograph (scripts/fetch-photos.sh). Prints one table.
# Environment: BUILD_DIR (default build-bench), SECONDS_HELD (default 60), JOIN_TRIALS (default 3), SKIP_BUILD=1,
# KEEP=1 keeps the work folder.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
held=${SECONDS_HELD:-60}
trials=${JOIN_TRIALS:-3}

if [ "${SKIP_BUILD:-0}" != 1 ]; then
    if [ ! -f "$build/CMakeCache.txt" ]; then
        cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBISTO_BENCH=ON >/dev/null
    fi
    cmake --build "$build" -j"$(nproc)" --target orbisto orbisto-server >/dev/null
fi
app="$build/src/orbisto"
server="$build/server/orbisto-server"
photos=$(bash "$root/scripts/fetch-photos.sh")
photo="$photos/Wood.jpg"

# shellcheck source=../demo_server.sh
source "$root/bench/demo_server.sh" frugal

# A camera on a tripod: the model marker lying on the photograph for the whole clip; in the second clip the
# video marker is laid down beside it after 10 s.
join_at=10
ffmpeg -v error -y -loop 1 -i "$photo" -i "$markers/demo-model.png" -filter_complex \
    "[0]scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720[bg];[1]scale=520:-1[a];[bg][a]overlay=60:130" \
    -t "$((held + 5))" -r 30 -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p "$work/held.mp4"
ffmpeg -v error -y -loop 1 -i "$photo" -i "$markers/demo-model.png" -i "$markers/demo-landscape.png" -filter_complex \
    "[0]scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720[bg];[1]scale=520:-1[a];[2]scale=520:-1[b];\
[bg][a]overlay=60:130[v];[v][b]overlay=700:130:enable='gte(t,$join_at)'" \
    -t "$((join_at + 15))" -r 30 -c:v libx264 -preset veryfast -crf 16 -pix_fmt yuv420p "$work/join.mp4"
# The same marker held in the hand: moving, on the same photograph.
handheld="synthetic:size=1280x720,scale=0.7,marker=$markers/demo-model.png,background=$photo,frames=$((held * 30 + 300)),script=A:0-$((held * 30 + 300))"

run() {  # NAME CAMERA SECONDS [extra app arguments]
    local name=$1 camera=$2 seconds=$3
    shift 3
    "$app" --server "http://127.0.0.1:$port/" --data-dir "$work/app-$name" --headless --size 1280x720 --seconds "$seconds" \
        --log-file "$work/$name.frames.log" --camera "$camera" "$@" >"$work/$name.log" 2>&1 || {
        echo "run.sh: the $name run failed (see $work/$name.log)" >&2
        KEEP=1
        exit 1
    }
}
traffic() {  # NAME -> "queries bytes"
    sed -n 's/.*Recognition: \([0-9]*\) queries, \([0-9]*\) bytes sent.*/\1 \2/p' "$work/$1.frames.log" | tail -1
}
# Seconds from marker B entering the view to its load after its recognition: scene frames from the camera's
# first frame (the clip advances one frame per scene frame), at the run's own frame rate.
join_latency() {  # NAME SECONDS -> seconds, or "-"
    local log="$work/$1.frames.log" b_uid
    b_uid=$("$server" list --data-dir "$work/server" | awk -F'\t' '$2 == "Demo video landscape" { print $1 }')
    awk -v uid="$b_uid" -v j="$join_at" -v s="$2" '
        /Camera: video file/ && start == "" { start = $1 }
        index($0, "TargetLoad") && index($0, uid) && load == "" { load = $1 }
        /Orbisto stopped after/ { frames = $(NF - 1) }
        END { if (start == "" || load == "" || frames == "") print "-"; else printf "%.2f", (load - start - j * 30) * s / frames }' "$log"
}

row() {  # LABEL NAME
    local q b
    read -r q b <<<"$(traffic "$2")"
    awk -v label="$1" -v q="$q" -v b="$b" -v s="$held" 'BEGIN {
        printf "| %-34s | %6.1f | %9.0f | %7.1f |\n", label, q * 60 / s, b * 60 / s / 1024, (q > 0 ? b / q / 1024 : 0) }'
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for mode in steady frugal; do
    extra=()
    [ "$mode" = steady ] && extra=(--steady-recognition)
    run "held-$mode" "$work/held.mp4" "$held" "${extra[@]}"
    run "hand-$mode" "$handheld" "$held" "${extra[@]}"
    for trial in $(seq 1 "$trials"); do
        run "join-$mode-$trial" "$work/join.mp4" "$((join_at + 12))" "${extra[@]}"
    done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "machine: $cpu, $(nproc) cores; load average before: $load_before, after: $load_after"
echo "$held s per run, headless 1280x720 at 30 fps; the app's own count of what it sent (picture bytes)"
echo
echo "| marker held in view (per minute)   | queries |   KiB    | KiB/query |"
echo "|---|---:|---:|---:|"
row "still camera, steady (before)" held-steady
row "still camera, frugal (now)" held-frugal
row "in the hand, steady (before)" hand-steady
row "in the hand, frugal (now)" hand-frugal
echo
for mode in steady frugal; do
    times=""
    for trial in $(seq 1 "$trials"); do times="$times $(join_latency "join-$mode-$trial" "$((join_at + 12))")"; done
    echo "second marker laid down beside the first, to its recognition and load, $mode (s):$times"
done
