#!/usr/bin/env bash
# Builds the plug-ins and vexo-convert (nothing else: ./test.sh builds the
# tests, bench/run.sh the benchmarks), then decodes the given files (or the
# bundled samples) through them into out/, printing a table and writing
# out/index.html: a card per input with every frame, linked to its
# full-size PNG, the decode time, and the error of inputs that failed.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh --run build

if [ $# -gt 0 ]; then
    files=("$@")
else
    files=(examples/*)
fi
rm -rf out
mkdir -p out
status=0
QT_PLUGIN_PATH="$PWD/build/plugins" build/tools/vexo-convert --table --html out/index.html -o out "${files[@]}" ||
    status=$?
echo
echo "Decoded pictures: out/index.html"
exit $status
