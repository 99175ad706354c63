# What each fuzz target is run with, for fuzz/run.sh and fuzz/build.sh
# (sourced by both). Targets are named fuzz_<key>, fuzz_<key>_large,
# fuzz_<key>_roundtrip, fuzz_<key>_diff and fuzz_detect.

# The plug-in key of a target ("detect" for format detection).
fuzz_key() {
    local key=${1#fuzz_}
    key=${key%_roundtrip}
    key=${key%_large}
    echo "${key%_diff}"
}

# libFuzzer options, one name=value a line. The large variants take inputs up
# to 1 MiB (with Qt's default 256 MiB allocation limit in the target); the
# others up to 64 KiB. Memory beyond 2 GiB (2.5 GiB for the large variants,
# whose pictures may take 256 MiB and a decoder's copy) is a finding.
fuzz_options() {
    case $1 in
    *_large)
        echo max_len=1048576
        echo rss_limit_mb=2560
        echo malloc_limit_mb=2560
        ;;
    *)
        echo max_len=65536
        echo rss_limit_mb=2048
        echo malloc_limit_mb=2048
        ;;
    esac
}

# Per-input time bound in seconds, for a hang (the reader targets check the
# processor time of a read themselves): BASE, or at least 10 for the targets
# that run gs for every input, read pictures of up to 256 MiB, or decode
# every input twice (the differential ones, which look at pixels, not time).
fuzz_timeout() {
    local target=$1 base=$2
    local floor=0
    if [ "$(fuzz_key "$target")" = eps ] || [[ $target == *_large || $target == *_diff ]]; then
        floor=10
    fi
    echo $((base > floor ? base : floor))
}

# The dictionary of a target, written to standard output (nothing for the
# round trips, whose input is not a file; every format's for detection).
fuzz_dict() {
    local target=$1 source=$2
    local key
    key=$(fuzz_key "$target")
    case $target in
    *_roundtrip) ;;
    fuzz_detect) cat "$source"/fuzz/dict/*.dict ;;
    *) if [ -f "$source/fuzz/dict/$key.dict" ]; then cat "$source/fuzz/dict/$key.dict"; fi ;;
    esac
}

# (The functions succeed whatever is missing: build.sh runs under set -e.)

# Copies a target's seeds into DIR: its plug-in's test fixtures, sample and
# committed corpus (every plug-in's for detection; none for the round trips).
fuzz_seeds() {
    local target=$1 source=$2 dir=$3
    local key
    key=$(fuzz_key "$target")
    mkdir -p "$dir"
    if [ "$key" = detect ]; then
        cp "$source"/examples/* "$dir"/ 2>/dev/null || true
        find "$source/fuzz/seeds" -type f -exec cp {} "$dir"/ \; 2>/dev/null || true
    elif [[ $target != *_roundtrip ]]; then
        find "$source/tests/$key" "$source/fuzz/seeds/$key" -type f ! -name '*.cpp' ! -name '*.h' \
            ! -name 'CMakeLists.txt' -size -2M -exec cp {} "$dir"/ \; 2>/dev/null || true
        cp "$source/examples/sample.$key" "$dir"/ 2>/dev/null || true
    fi
    return 0
}
