#!/usr/bin/env bash
# The sample page of ./run.sh in a real browser (headless Chromium): a card
# per input, with same-named inputs from two folders on cards of their own;
# every frame of an animation; tiny pictures enlarged with crisp pixels;
# failed inputs with their error; and every picture shown. Leaves a
# screenshot in the working directory. Exit 77 (skipped) without Chromium.
#
#   check-sample-page.sh SOURCE_DIR VEXO_CONVERT PLUGIN_DIR
set -u
source=$1
convert=$2
plugins=$3
browser=$(command -v chromium || command -v chromium-browser) || { echo "chromium not installed: skipped"; exit 77; }
[ -f "$plugins/vexo_qoi.so" ] || { echo "the QOI plug-in is not built: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir -p "$work/a" "$work/b"
cp "$source/examples/sample.qoi" "$work/a/"
cp "$source/examples/sample.qoi" "$work/b/"
echo "not a picture" > "$work/bad.qoi"
"$convert" --resize 3x2 "$source/examples/sample.qoi" "$work/tiny.png" || fail "making the tiny picture"
samples=()
for sample in "$source"/examples/*; do
    [ -f "$plugins/vexo_${sample##*.}.so" ] && samples+=("$sample")
done
inputs=("${samples[@]}" "$work/a/sample.qoi" "$work/b/sample.qoi" "$work/bad.qoi" "$work/tiny.png")
"$convert" --table -o "$work/out" --html "$work/out/index.html" "${inputs[@]}" >"$work/table.txt"
[ $? -eq 1 ] || fail "a failed input must make --table exit with 1"

flags=(--headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
       --disable-sync --hide-scrollbars)
[ "$(id -u)" -ne 0 ] || flags+=(--no-sandbox)
"$browser" "${flags[@]}" --user-data-dir="$work/profile-dom" --dump-dom "file://$work/out/index.html" \
    >"$work/dom.html" 2>/dev/null || fail "chromium --dump-dom"
dom=$(tr '\n' ' ' <"$work/dom.html" | sed 's/<figure/\n<figure/g')

grep -q 'data-broken-images="0"' "$work/dom.html" || fail "pictures the browser could not show: $(grep -o 'img[^>]*broken[^>]*' "$work/dom.html")"
cards=$(grep -c '^<figure class="card' <<<"$dom")
[ "$cards" -eq ${#inputs[@]} ] || fail "$cards cards for ${#inputs[@]} inputs"
failed=$(grep '^<figure class="card failed"' <<<"$dom")
[ "$(grep -c . <<<"$failed")" -eq 1 ] || fail "one failed card expected"
grep -q "unknown picture format" <<<"$failed" || fail "the failed card does not show its error"
grep -q "bad.qoi" <<<"$failed" || fail "the failed card does not name its input"
while read -r card; do
    grep -q '<img src=' <<<"$card" || fail "a card without a picture: ${card:0:200}"
    grep -q 'decoded in [0-9.]* ms' <<<"$card" || fail "a card without its decode time: ${card:0:200}"
done < <(grep '^<figure class="card"' <<<"$dom")
for folder in a b; do
    grep -q "<b>$work/$folder/sample.qoi</b>" <<<"$dom" || fail "no card for $folder/sample.qoi"
done
[ "$(grep -o 'src="sample.qoi[^"]*"' <<<"$dom" | sort -u | wc -l)" -eq 3 ] || fail "same-named inputs share a picture"
ani=$(grep "<b>$source/examples/sample.ani</b>" <<<"$dom")
if [ -n "$ani" ]; then
    [ "$(grep -o '<img ' <<<"$ani" | wc -l)" -eq 6 ] || fail "the animation card does not show its 6 frames"
fi
tiny=$(grep "<b>$work/tiny.png</b>" <<<"$dom")
grep -q 'class="crisp" width="192" height="128"' <<<"$tiny" || fail "the tiny picture is not enlarged crisply"
grep -o 'href="[^"]*"' <<<"$dom" | sed 's/href="//; s/"$//' | while read -r link; do
    [ -f "$work/out/$link" ] || fail "link to a missing file: $link"
done || exit 1

screenshot="$PWD/sample-page.png"
"$browser" "${flags[@]}" --user-data-dir="$work/profile-shot" --window-size=1400,2400 \
    --screenshot="$screenshot" "file://$work/out/index.html" >/dev/null 2>&1 || fail "chromium --screenshot"
[ "$(head -c 8 "$screenshot" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "no screenshot"
echo "sample page: $cards cards, every picture shown; screenshot: $screenshot"
