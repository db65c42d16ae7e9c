#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer), seeds them and runs each for a bounded time.
#   fuzz/run.sh [--seconds N] [--jobs N] [TARGET...]
# Each target keeps its growing corpus in build-fuzz/corpus/<target>; a finding is written to
# build-fuzz/findings/<target>/ and makes the script fail. FUZZ_BUILD_DIR and FUZZ_BUILD_JOBS choose the build
# folder and the compile jobs (default: every core). FUZZ_SEED (default 1) fixes libFuzzer's random seed, so
# that a short run in the test script is the same run every time; FUZZ_SEED=0 picks a new one per run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds=25
jobs=2
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds="$2"; shift 2 ;;
        --jobs) jobs="$2"; shift 2 ;;
        *) targets+=("$1"); shift ;;
    esac
done

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBISTO_FUZZ=ON \
    -DORBISTO_BENCH=OFF -DORBISTO_WERROR=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target orbisto_fuzzers
bash "$root/fuzz/make-seeds.sh" "$build/seeds" >/dev/null
if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do targets+=("$(basename "$binary")"); done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
run_one() {
    local target="$1" corpus="$build/corpus/$1" findings="$build/findings/$1/"
    local dictionary=()
    [ -f "$root/fuzz/$target.dict" ] && dictionary=(-dict="$root/fuzz/$target.dict")
    mkdir -p "$corpus" "$findings"
    if "$build/fuzz/$target" "$corpus" "$build/seeds/$target" "${dictionary[@]}" -max_total_time="$seconds" -timeout=10 \
        -seed="${FUZZ_SEED:-1}" \
        -rss_limit_mb=2048 -malloc_limit_mb=1024 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$findings" >"$build/findings/$target.log" 2>&1; then
        echo "fuzz: $target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/findings/$target.log" | grep -o '[0-9]*$') runs, no finding"
    else
        echo "fuzz: $target: FINDING (log: $build/findings/$target.log)"
        tail -n 40 "$build/findings/$target.log"
        return 1
    fi
}

failed=0
pids=()
for target in "${targets[@]}"; do
    run_one "$target" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
        wait "${pids[0]}" || failed=1
        pids=("${pids[@]:1}")
    fi
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
