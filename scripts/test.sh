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
if [ "${ORBISTO_TSAN:-0}" = "1" ]; then
    # Not in the default run: a third build of the tree does not fit CI's time on two cores. The threaded
    # test programs only; tests/tsan.supp names the library reports left out.
    echo "== threaded tests with ThreadSanitizer =="
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=4:suppressions=$here/tests/tsan.supp"
    tsan_tests="orbisto_ar_tests orbisto_media_tests orbisto_audio_tests orbisto_content_tests orbisto_net_tests orbisto_server_tests"
    cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBISTO_THREAD_SANITIZE=ON -DORBISTO_BENCH=OFF
    # shellcheck disable=SC2086
    cmake --build build-tsan -j "$jobs" --target $tsan_tests orbisto-server
    for t in $tsan_tests; do
        filter='*'
        [ "$t" = orbisto_server_tests ] && filter='HttpLayer.*:RecognitionService.*:ServersOnOneDatabase.*:StoreEngines.*:QueryFloods.*:AdminApiTest.*'
        "build-tsan/tests/$t" --gtest_filter="$filter" --gtest_brief=1
    done
fi
if command -v clang++ >/dev/null 2>&1 && [ "${ORBISTO_SKIP_FUZZ:-0}" != "1" ]; then
    echo "== fuzz targets, a short run each =="
    bash fuzz/run.sh --seconds "${ORBISTO_FUZZ_SECONDS:-20}" --jobs "$jobs"
fi
# arm64: cross-built, and tests run under user-mode emulation (scripts/cross-build.sh). A whole emulated run
# takes about 40 min on 15 busy cores, more than CI's time allows beside the rest, so CI builds everything
# and runs the arch-specific kernels' tests; ORBISTO_CROSS_TESTS=all runs every test that fits emulation
# (left out: the end-to-end runs and the checks that count frames or seconds, set for real hardware, and
# the known arm64 cases in the README). ORBISTO_SKIP_CROSS=1 skips the stage.
if [ "${ORBISTO_SKIP_CROSS:-0}" != "1" ]; then
    echo "== arm64: cross build and tests under emulation =="
    unfit='EndToEnd|AudioNotTakenIsBounded|ServersOnOneDatabase|ScaleOut|CloudRecognizerTest.LogsARepeatedMalformedAnswerOnce'
    cross_status=0
    if [ "${ORBISTO_CROSS_TESTS:-kernels}" = "all" ]; then
        bash scripts/cross-build.sh arm64 --jobs "$jobs" -- -E "$unfit" || cross_status=$?
    else
        bash scripts/cross-build.sh arm64 --jobs "$jobs" -- -R 'PopcountPaths|HammingMatcher' || cross_status=$?
    fi
    # A machine whose package mirror has no arm64 packages skips the stage; a build or test failure fails.
    if [ "$cross_status" = 3 ]; then
        echo "== arm64 stage skipped: no arm64 sysroot could be downloaded here =="
    elif [ "$cross_status" != 0 ]; then
        exit "$cross_status"
    fi
fi
echo "== all tests passed =="
