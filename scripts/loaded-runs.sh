#!/usr/bin/env bash
# The whole test suite several times in a row on cores that are all busy: stress-ng keeps every one of the
# chosen cores at full load while ctest runs there too, so each test sees a machine with no idle core.
# Usage: scripts/loaded-runs.sh [--preset normal|sanitize] [--runs N] [--cores LIST] [--no-build] [-- CTEST ARGS...]
#   --cores: a taskset list (default 2-$(nproc - 1)); the suite runs with as many jobs as it names cores,
#   and stress-ng with one worker per core on the same cores.
# Each run's summary line and failed tests go to <build dir>/loaded-runs.log; exits 1 when any run failed.
# Leave the sources alone while it runs: the packaging test's cpack builds whatever is out of date, in the
# middle of the other tests.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

preset=normal
runs=3
cores="2-$(($(nproc) - 1))"
build=1
while [ $# -gt 0 ]; do
    case "$1" in
        --preset) preset="$2"; shift 2 ;;
        --runs) runs="$2"; shift 2 ;;
        --cores) cores="$2"; shift 2 ;;
        --no-build) build=0; shift ;;
        --) shift; break ;;
        *) echo "loaded-runs.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

# How many cores a taskset list names ("8-14", "2,4-6").
count_cores() {
    local n=0 part
    IFS=, read -ra parts <<<"$1"
    for part in "${parts[@]}"; do
        if [[ "$part" == *-* ]]; then n=$((n + ${part#*-} - ${part%-*} + 1)); else n=$((n + 1)); fi
    done
    echo "$n"
}
jobs="$(count_cores "$cores")"

case "$preset" in
    normal) dir=build; configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
    sanitize)
        dir=build-sanitize
        configure=(-DORBISTO_SANITIZE=ON -DORBISTO_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
        export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
        export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
        ;;
    *) echo "loaded-runs.sh: --preset is normal or sanitize, not $preset" >&2; exit 2 ;;
esac
command -v stress-ng >/dev/null || { echo "loaded-runs.sh: stress-ng is missing (packages.txt)" >&2; exit 2; }

if [ "$build" = 1 ]; then
    taskset -c "$cores" cmake -S . -B "$dir" "${configure[@]}"
    taskset -c "$cores" cmake --build "$dir" -j "$jobs"
fi

log="$here/$dir/loaded-runs.log"
stress_pid=""
stop_stress() {
    if [ -n "$stress_pid" ]; then
        kill "$stress_pid" 2>/dev/null || true
        wait "$stress_pid" 2>/dev/null || true
        stress_pid=""
    fi
}
trap stop_stress EXIT
trap 'exit 130' INT TERM

failed_runs=0
for ((run = 1; run <= runs; run++)); do
    stress-ng --cpu "$jobs" --taskset "$cores" --timeout 0 --quiet &
    stress_pid=$!
    start=$(date +%s)
    status=0
    (cd "$dir" && taskset -c "$cores" ctest --output-on-failure -j "$jobs" --timeout 900 "$@") \
        >"$dir/loaded-run-$run.out" 2>&1 || status=$?
    stop_stress
    minutes=$(( ($(date +%s) - start + 30) / 60 ))
    summary="$(grep -E 'tests passed|tests failed' "$dir/loaded-run-$run.out" | tail -1)"
    echo "$(date -u +%FT%TZ) $preset run $run of $runs on cores $cores (stress-ng --cpu $jobs there): status $status, ${minutes} min: ${summary:-no summary}" | tee -a "$log"
    if [ "$status" != 0 ]; then
        failed_runs=$((failed_runs + 1))
        sed -n '/The following tests FAILED/,$p' "$dir/loaded-run-$run.out" | tee -a "$log"
    fi
done
[ "$failed_runs" = 0 ]
