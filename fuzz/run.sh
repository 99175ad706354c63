#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for SECONDS (default 60),
# in parallel on the machine's cores (FUZZ_JOBS of them), starting from the
# seeds: the test fixtures, the samples, fuzz/seeds/<key>/ and, when given,
# the files of FUZZ_EXTRA_SEEDS/<key>/. Prints per target: executions, executions
# per second, coverage, and any finding: a crash, leak, sanitizer report,
# differential mismatch, read over its work bound, timeout (an input slower
# than FUZZ_TIMEOUT seconds, default 1; at least 10 for the EPS targets,
# which run gs for every input, and the large variants) or out-of-memory
# (see fuzz/targets.sh). Exit status 1 on any finding. The corpora and
# findings go to FUZZ_WORK (default fuzz/corpus-work).
#
#   [FUZZ_TIMEOUT=N] [FUZZ_JOBS=N] [FUZZ_WORK=DIR] [FUZZ_EXTRA_SEEDS=DIR] fuzz/run.sh [SECONDS] [TARGET...]
set -uo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
build=build-fuzz
work=${FUZZ_WORK:-fuzz/corpus-work}

# clang with libFuzzer, and the reference decoders of the differential targets
scripts/ensure-packages.sh clang "$(scripts/clang-runtime-package.sh)" libstb-dev libqoi-dev || exit 1
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_BUILD_FUZZ=ON \
    -DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF -DVEXO_PLUGINS_ONLY="${VEXO_PLUGINS_ONLY:-}" >/dev/null || exit 1
cmake --build "$build" >/dev/null || { cmake --build "$build" 2>&1 | tail -30; exit 1; }

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for binary in "$build"/fuzz/fuzz_*; do
        [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary")")
    done
fi

run_one() {
    local target=$1 seconds=$2 build=$3 work=$4
    source fuzz/targets.sh
    local corpus="$work/$target"
    local artifacts="$work/$target-findings/"
    local seeds="$work/$target-seeds"
    rm -rf "$seeds"
    mkdir -p "$corpus" "$artifacts"
    fuzz_seeds "$target" . "$seeds"
    # Extra seeds come in one folder per key.
    local key
    key=$(fuzz_key "$target")
    if [ -n "${FUZZ_EXTRA_SEEDS:-}" ] && [[ $target != *_roundtrip ]]; then
        if [ "$key" = detect ]; then
            cp -r "$FUZZ_EXTRA_SEEDS"/. "$seeds"/ 2>/dev/null
        else
            cp -r "$FUZZ_EXTRA_SEEDS/$key"/. "$seeds"/ 2>/dev/null
        fi
    fi
    local dict=()
    fuzz_dict "$target" . >"$work/$target.dict"
    [ -s "$work/$target.dict" ] && dict=(-dict="$work/$target.dict")
    local options=()
    mapfile -t options < <(fuzz_options "$target" | sed 's/^/-/')
    # Leaks are looked for after every input that allocated more than it
    # freed; the check at exit is left out, since it has to stop the plug-ins'
    # idle pool threads and LeakSanitizer's tracer sometimes crashes doing so.
    LSAN_OPTIONS=suppressions=fuzz/lsan.supp ASAN_OPTIONS=detect_leaks=1:leak_check_at_exit=0:allocator_may_return_null=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/fuzz/$target" "$corpus" "$seeds" "${dict[@]}" "${options[@]}" -max_total_time="$seconds" \
        -timeout="$(fuzz_timeout "$target" "${FUZZ_TIMEOUT:-1}")" -print_final_stats=1 \
        -artifact_prefix="$artifacts" >"$work/$target.log" 2>&1
    echo $? >"$work/$target.status"
}
export -f run_one

mkdir -p "$work"
printf '%s\n' "${targets[@]}" | xargs -P "${FUZZ_JOBS:-$(nproc)}" -I{} bash -c "run_one {} $seconds $build $work"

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
