#!/usr/bin/env bash
# Runs fuzz/build.sh with the environment OSS-Fuzz gives a libFuzzer ASan
# build, into a temporary $OUT, checks what it produced, and runs each target
# on its seed corpus for a few seconds with its options, on a runner's terms:
# no library path, nothing but $OUT.
#
#   test-build.sh SOURCE_DIR WORK_DIR    (exit 77: no clang, skipped)
set -uo pipefail
source_dir=$1
work=$2
seconds=${VEXO_FUZZ_TEST_SECONDS:-3}
for tool in clang clang++ zip unzip; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$(clang -print-file-name=libclang_rt.fuzzer-x86_64.a)" ] || { echo "SKIP: no libFuzzer runtime"; exit 77; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$work"
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
if ! env CC=clang CXX=clang++ CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
    OUT="$out" WORK="$work" VEXO_BUILD_JOBS="${VEXO_BUILD_JOBS:-4}" "$source_dir/fuzz/build.sh" >"$work/build.log" 2>&1; then
    tail -40 "$work/build.log"
    echo "FAIL: build.sh"
    exit 1
fi

source "$source_dir/fuzz/targets.sh"
status=0
targets=()
for binary in "$out"/fuzz_*; do
    [ -x "$binary" ] && [ -f "$binary" ] && targets+=("$(basename "$binary")")
done
[ ${#targets[@]} -gt 0 ] || { echo "FAIL: no targets in \$OUT"; exit 1; }
for target in "${targets[@]}"; do
    [ -f "$out/$target.options" ] || { echo "FAIL: $target.options missing"; status=1; }
    if [[ $target != *_roundtrip ]]; then
        [ -s "$out/${target}_seed_corpus.zip" ] || { echo "FAIL: ${target}_seed_corpus.zip missing"; status=1; }
        [ -s "$out/$target.dict" ] || { echo "FAIL: $target.dict missing"; status=1; }
    fi
done
[ -d "$out/vexo-plugins/imageformats" ] && [ -f "$out/vexo-plugins/platforms/libqoffscreen.so" ] ||
    { echo "FAIL: plug-ins missing from \$OUT"; status=1; }

# A plug-in that cannot load its engine reads nothing, which a fuzz run would
# not notice: each target whose plug-in has an engine reads its sample once.
for engine in "$work"/vexo-fuzz/plugins/imageformats/vexo-engines/vexo_*_engine.so; do
    [ -e "$engine" ] || continue
    key=$(basename "$engine" _engine.so)
    key=${key#vexo_}
    [ -x "$out/fuzz_$key" ] && [ -f "$source_dir/examples/sample.$key" ] || continue
    log=$(cd "$out" && env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH ASAN_OPTIONS=detect_leaks=0 VEXO_FUZZ_VERBOSE=1 \
        "./fuzz_$key" "$source_dir/examples/sample.$key" 2>&1)
    if grep -q "cannot load" <<<"$log"; then
        echo "FAIL: fuzz_$key does not load its engine:"
        grep "cannot load" <<<"$log"
        status=1
    fi
done

run_target() {
    local out=$1 target=$2 seconds=$3
    local corpus
    corpus=$(mktemp -d)
    [ -f "$out/${target}_seed_corpus.zip" ] && unzip -q "$out/${target}_seed_corpus.zip" -d "$corpus"
    local options=()
    mapfile -t options < <(sed -n 's/^\([a-z_]*\) = \(.*\)$/-\1=\2/p' "$out/$target.options")
    local dict=()
    [ -f "$out/$target.dict" ] && dict=(-dict="$out/$target.dict")
    (cd "$out" && env -u LD_LIBRARY_PATH -u QT_PLUGIN_PATH ASAN_OPTIONS=detect_leaks=0 \
        "./$target" "$corpus" "${options[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=30 \
        -artifact_prefix="$corpus/" >"$corpus.log" 2>&1)
    local result=$?
    if [ $result -ne 0 ] || ! grep -q '^Done\|DONE' "$corpus.log"; then
        echo "FAIL: $target (exit $result)"
        tail -25 "$corpus.log"
        result=1
    else
        echo "ok: $target $(grep -o 'Done [0-9]* runs' "$corpus.log")"
    fi
    rm -rf "$corpus" "$corpus.log"
    return $result
}
export -f run_target
printf '%s\n' "${targets[@]}" | xargs -P "${VEXO_BUILD_JOBS:-4}" -I{} bash -c "run_target '$out' {} $seconds" ||
    status=1
[ $status -eq 0 ] && echo "All ${#targets[@]} targets built and ran"
exit $status
