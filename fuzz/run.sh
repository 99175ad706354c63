#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# in parallel on the machine's cores, starting from the seeds: the test
# fixtures, the samples and fuzz/seeds/<key>/. Prints per target: executions,
# executions per second, coverage, and any crash, leak, timeout (an input
# slower than FUZZ_TIMEOUT seconds, default 1; the EPS targets, which run gs
# for every input, get 10) or out-of-memory (over 2 GB). Exit status 1 on any
# finding.
#
#   [FUZZ_TIMEOUT=N] fuzz/run.sh [SECONDS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build-fuzz
work=fuzz/corpus-work

scripts/ensure-packages.sh clang libclang-rt-14-dev || exit 1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_BUILD_FUZZ=ON \
    -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF -DVEXO_PLUGINS_ONLY="${VEXO_PLUGINS_ONLY:-}" >/dev/null || exit 1
cmake --build "$build" >/dev/null || { cmake --build "$build" 2>&1 | tail -30; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do
        [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary")")
    done
fi

# Seeds of a target: what its plug-in's tests and samples hold.
seed_dir() {
    local target=$1 key=${1#fuzz_}
    key=${key%_roundtrip}
    local dir="$work/$target-seeds"
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ "$key" = detect ]; then
        cp examples/* "$dir"/ 2>/dev/null
        find fuzz/seeds -type f -exec cp {} "$dir"/ \; 2>/dev/null
    elif [[ $target != *_roundtrip ]]; then
        find "tests/$key" "fuzz/seeds/$key" -type f ! -name '*.cpp' ! -name '*.h' ! -name 'CMakeLists.txt' \
            -size -2M -exec cp {} "$dir"/ \; 2>/dev/null
        cp examples/sample."$key" "$dir"/ 2>/dev/null
    fi
    echo "$dir"
}

run_one() {
    local target=$1 seconds=$2 build=$3 work=$4
    local key=${target#fuzz_}
    key=${key%_roundtrip}
    local corpus="$work/$target"
    local artifacts="$work/$target-findings/"
    mkdir -p "$corpus" "$artifacts"
    local timeout=${FUZZ_TIMEOUT:-1}
    [ "$key" = eps ] && timeout=$((timeout > 10 ? timeout : 10))
    local dict=()
    [ -f "fuzz/dict/$key.dict" ] && dict=(-dict="fuzz/dict/$key.dict")
    local seeds
    seeds=$(seed_dir "$target")
    ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/$target" "$corpus" "$seeds" "${dict[@]}" -max_total_time="$seconds" -timeout="$timeout" \
        -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
        -artifact_prefix="$artifacts" >"$work/$target.log" 2>&1
    echo $? >"$work/$target.status"
}
export -f run_one seed_dir

mkdir -p "$work"
printf '%s\n' "${targets[@]}" | xargs -P "$(nproc)" -I{} bash -c "run_one {} $seconds $build $work"

status=0
printf '%-24s %12s %10s %8s %8s  %s\n' target executions exec/s cov features findings
for target in "${targets[@]}"; do
    log="$work/$target.log"
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$')
    cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')
    ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+')
    findings=$(ls "$work/$target-findings/" 2>/dev/null | tr '\n' ' ')
    [ "$(cat "$work/$target.status")" = 0 ] || status=1
    [ -z "$findings" ] || status=1
    printf '%-24s %12s %10s %8s %8s  %s\n' "$target" "${execs:-?}" "${rate:-?}" "${cov:-?}" "${ft:-?}" \
        "${findings:-none}"
done
[ $status -eq 0 ] || echo "Findings or failures: see $work/<target>.log and $work/<target>-findings/"
exit $status
