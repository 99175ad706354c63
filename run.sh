#!/usr/bin/env bash
# Builds the plug-ins, then decodes the given files (or the bundled samples)
# through them into out/, printing a table and writing out/index.html.
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh build

if [ $# -gt 0 ]; then
    files=("$@")
else
    files=(examples/*)
fi
rm -rf out
mkdir -p out
QT_PLUGIN_PATH="$PWD/build/plugins" QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} \
    build/tools/vexo-convert --table --html out/index.html -o out "${files[@]}"
echo
echo "Decoded pictures: out/index.html"
