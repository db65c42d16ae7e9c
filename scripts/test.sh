#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: a normal build, then an ASan+UBSan build.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
# The browser test's client, exactly as locked (no browser download: it drives the system's Chromium).
(cd tests/browser && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund)
jobs="${ORBISTO_JOBS:-$(nproc 2>/dev/null || echo 2)}"  # ORBISTO_JOBS=2: fewer cores for the build and tests

run_suite() {
    local dir="$1"; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== build and test =="
run_suite build
if [ "${ORBISTO_SKIP_SANITIZERS:-0}" != "1" ]; then
    echo "== build and test with AddressSanitizer + UndefinedBehaviorSanitizer =="
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    run_suite build-sanitize -DORBISTO_SANITIZE=ON -DORBISTO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
if command -v clang++ >/dev/null 2>&1 && [ "${ORBISTO_SKIP_FUZZ:-0}" != "1" ]; then
    echo "== fuzz targets, a short run each =="
    bash fuzz/run.sh --seconds "${ORBISTO_FUZZ_SECONDS:-20}" --jobs "$jobs"
fi
# arm64: cross-built and its tests run under user-mode emulation (scripts/cross-build.sh). Left out there:
# the end-to-end runs and the audio catch-up check, whose frame counts and deadlines are set for real
# hardware, and the known arm64 cases below (README, "Cross-building for arm64"). It needs about 30 min on
# 15 cores; on fewer than 8 it would not fit CI's time with the rest, so there only the build runs.
# ORBISTO_SKIP_CROSS=1 skips it.
if [ "${ORBISTO_SKIP_CROSS:-0}" != "1" ]; then
    echo "== arm64: cross build and tests under emulation =="
    unfit='EndToEnd|AudioNotTakenIsBounded|ServersOnOneDatabase|ScaleOut|ImageTracker.DetectingInEveryFrameAlsoTracks'
    unfit+='|RecognitionIndexTest.FindsEveryMarkerInCameraLikeViews|CloudRecognizerTest.LogsARepeatedMalformedAnswerOnce'
    if [ "$jobs" -ge 8 ]; then
        bash scripts/cross-build.sh arm64 --jobs "$jobs" -- -E "$unfit"
    else
        bash scripts/cross-build.sh arm64 --jobs "$jobs" --no-test
    fi
fi
echo "== all tests passed =="
