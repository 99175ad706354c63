#!/usr/bin/env bash
# Time to convert N small TGA files (default 200) to PNG: vexo-convert with
# -j (every core, then one), and ImageMagick's mogrify, in turns, in one run.
#
#   tools/timing/convert-batch-timing.sh BUILD_DIR [N] [ROUNDS]
set -euo pipefail
build=$(cd "$1" && pwd)
count=${2:-200}
rounds=${3:-3}
source=$(cd "$(dirname "$0")/../.." && pwd)
command -v mogrify >/dev/null || { echo "mogrify (Debian package imagemagick) is not installed"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QT_PLUGIN_PATH="$build/plugins"
convert="$build/tools/vexo-convert"

mkdir -p "$work/in"
# Small pictures of different content: the TGA sample at several sizes.
for i in $(seq 1 "$count"); do
    side=$((32 + (i * 7) % 97))
    "$convert" --resize "${side}x" "$source/examples/sample.tga" "$work/in/picture-$i.tga"
done

seconds() { local start=$EPOCHREALTIME; "$@" >/dev/null 2>&1; awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }'; }
printf '%-34s %s\n' "run ($count TGA files to PNG)" "seconds per round"
declare -A times
for round in $(seq 1 "$rounds"); do
    rm -rf "$work/out"*; mkdir -p "$work/out-mogrify"
    times[vexo]+=" $(seconds "$convert" -o "$work/out-vexo" "$work"/in/*.tga)"
    times[vexo1]+=" $(seconds "$convert" -j 1 -o "$work/out-vexo1" "$work"/in/*.tga)"
    times[mogrify]+=" $(seconds mogrify -path "$work/out-mogrify" -format png "$work"/in/*.tga)"
done
[ "$(ls "$work/out-vexo" | wc -l)" -eq "$count" ] && [ "$(ls "$work/out-mogrify" | wc -l)" -eq "$count" ] ||
    { echo "not every file was converted"; exit 1; }
printf '%-34s %s\n' "vexo-convert -j $(nproc)" "${times[vexo]}"
printf '%-34s %s\n' "vexo-convert -j 1" "${times[vexo1]}"
printf '%-34s %s\n' "mogrify -format png" "${times[mogrify]}"
