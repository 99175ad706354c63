#!/bin/bash -eu
# Builds every fuzz target into $OUT the way OSS-Fuzz and ClusterFuzzLite
# expect, from their environment: $CC, $CXX, $CFLAGS and $CXXFLAGS compile
# everything (plug-ins included), $LIB_FUZZING_ENGINE links the targets, and
# $WORK (when set) holds the build tree. Beside each target go
# <target>_seed_corpus.zip, <target>.dict (when the target has one) and
# <target>.options.
#
# The targets load the plug-ins from $OUT/vexo-plugins/imageformats (the
# plug-ins their engines from its vexo-engines folder) and Qt's
# offscreen platform from $OUT/vexo-plugins/platforms; the shared libraries
# they need beyond the C library are copied to $OUT/lib, found through the
# targets' run path, so $OUT runs on a machine without Qt or the codecs.
#
# Run by hand, it defaults to clang with libFuzzer, ASan and UBSan:
#   OUT=/tmp/out fuzz/build.sh
set -E
trap 'echo "build.sh: line $LINENO failed: $BASH_COMMAND" >&2' ERR
source_dir=$(cd "$(dirname "$0")/.." && pwd)
: "${OUT:?set OUT to the folder the targets go to}"
export CC=${CC:-clang} CXX=${CXX:-clang++}
default_flags="-O1 -g -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link"
export CFLAGS=${CFLAGS:-$default_flags} CXXFLAGS=${CXXFLAGS:-$default_flags}
engine=${LIB_FUZZING_ENGINE:--fsanitize=fuzzer}
build=${WORK:-$OUT/.build}/vexo-fuzz
plugins=vexo-plugins
jobs=${VEXO_BUILD_JOBS:-$(nproc)}

# The run path of the targets is $OUT/lib (of the plug-ins and engines, the
# same folder from theirs), as DT_RPATH rather than DT_RUNPATH: that one also serves the
# libraries loaded after them, which carry no run path of their own.
new_dtags=-Wl,--disable-new-dtags
cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None -DVEXO_BUILD_FUZZ=ON \
    -DVEXO_FUZZ_ENGINE="$engine" -DVEXO_FUZZ_PLUGIN_DIR="$plugins" -DVEXO_BUILD_TESTS=OFF \
    -DVEXO_BUILD_BENCH=OFF '-DCMAKE_BUILD_RPATH=$ORIGIN/lib;$ORIGIN/../../lib;$ORIGIN/../../../lib' \
    -DCMAKE_EXE_LINKER_FLAGS="$new_dtags" -DCMAKE_MODULE_LINKER_FLAGS="$new_dtags" \
    -DCMAKE_SHARED_LINKER_FLAGS="$new_dtags" >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$OUT/$plugins/imageformats" "$OUT/$plugins/platforms" "$OUT/lib"
cp "$build"/plugins/imageformats/vexo_*.so "$OUT/$plugins/imageformats/"
rm -rf "$OUT/$plugins/imageformats/vexo-engines"
if [ -d "$build/plugins/imageformats/vexo-engines" ]; then
    cp -r "$build/plugins/imageformats/vexo-engines" "$OUT/$plugins/imageformats/"
fi
qt_plugins=""
for tool in qtpaths6 qtpaths qmake6 qmake; do
    command -v "$tool" >/dev/null && qt_plugins=$("$tool" -query QT_INSTALL_PLUGINS 2>/dev/null) && [ -n "$qt_plugins" ] && break
done
cp "$qt_plugins/platforms/libqoffscreen.so" "$OUT/$plugins/platforms/"

source "$source_dir/fuzz/targets.sh"
targets=()
for binary in "$build"/fuzz/fuzz_*; do
    [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$(basename "$binary")")
done
seeds=$(mktemp -d)
trap 'rm -rf "$seeds"' EXIT
for target in "${targets[@]}"; do
    cp "$build/fuzz/$target" "$OUT/"
    {
        echo "[libfuzzer]"
        fuzz_options "$target" | sed 's/=/ = /'
    } >"$OUT/$target.options"
    rm -f "$OUT/$target.dict"
    fuzz_dict "$target" "$source_dir" >"$seeds/dict"
    [ -s "$seeds/dict" ] && cp "$seeds/dict" "$OUT/$target.dict"
    rm -rf "$seeds/corpus" "$OUT/${target}_seed_corpus.zip"
    fuzz_seeds "$target" "$source_dir" "$seeds/corpus"
    if [ -n "$(ls -A "$seeds/corpus")" ]; then
        (cd "$seeds/corpus" && zip -q -r "$OUT/${target}_seed_corpus.zip" .)
    fi
done

# Shared libraries beyond the C library's own, for a runner without them.
for object in "${targets[@]/#/$OUT/}" $(find "$OUT/$plugins" -name '*.so'); do
    ldd "$object" | awk '/=> \// { print $3 }'
done | sort -u | while read -r library; do
    case $(basename "$library") in
    libc.so.* | libm.so.* | libdl.so.* | libpthread.so.* | librt.so.* | libresolv.so.* | ld-linux*) ;;
    *) cp -L "$library" "$OUT/lib/" ;;
    esac
done
echo "Built ${#targets[@]} targets into $OUT"
