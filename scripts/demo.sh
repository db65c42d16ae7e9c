#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts orbisto-server with demo content and runs the app
# on a synthetic camera clip that visits a video marker, a model marker and a second video marker.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
jobs="${ORBISTO_JOBS:-$(nproc 2>/dev/null || echo 2)}"  # ORBISTO_JOBS=2: fewer cores for the build and tests
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs" --target orbisto orbisto-server

work="${ORBISTO_DEMO_DIR:-$here/out/demo}"
server_dir="$work/server"
app_dir="$work/app"
mkdir -p "$work"
# The app refuses a data directory it did not mark; one left by an older run of this script is the script's own.
if [ -d "$app_dir" ] && [ ! -f "$app_dir/.orbisto-data" ]; then rm -rf "$app_dir"; fi
port="${ORBISTO_DEMO_PORT:-5050}"

if [ ! -f "$server_dir/orbisto.db" ]; then
    ./build/server/orbisto-server init --data-dir "$server_dir"
    ./build/server/orbisto-server seed-demo --data-dir "$server_dir"
fi

./build/server/orbisto-server serve --data-dir "$server_dir" --bind 127.0.0.1 --port "$port" &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$port/" >/dev/null 2>&1 && break
    sleep 0.1
done

markers="$server_dir/demo-assets/markers"
camera="synthetic:marker=$markers/demo-landscape.png,marker2=$markers/demo-model.png,marker3=$markers/demo-portrait.png"
camera="$camera,marker4=$markers/demo-special-1.png"
camera="$camera,script=A:0-300:still/none:300-330/B:330-600:still/none:600-630/C:630-930:still/none:930-960/D:960-1500:still"
args=(--server "http://127.0.0.1:$port/" --data-dir "$app_dir" --camera "$camera")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ "${ORBISTO_HEADLESS:-0}" != "1" ]; then
    ./build/src/orbisto "${args[@]}" --seconds "${ORBISTO_DEMO_SECONDS:-52}"
else
    record="$work/orbisto-demo.mp4"
    # Headless, a short script stands in for the person: close the first-launch panel, then open the
    # first video fullscreen and come back with the back key.
    printf '45 key escape\n200 click FullscreenButton\n260 key escape\n' > "$work/demo-input.txt"
    ./build/src/orbisto "${args[@]}" --input-script "$work/demo-input.txt" --headless --seconds "${ORBISTO_DEMO_SECONDS:-52}" --record "$record"
    echo "The view was recorded to $record"
fi
