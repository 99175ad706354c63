#!/usr/bin/env bash
# Installs what is needed on Debian 12 (bookworm), 13 (trixie) or testing
# (only what is missing; silent when everything is present), then configures
# and builds the project.
#
#   scripts/setup.sh BUILD_DIR [cmake options...]         everything: plug-ins, tools, tests, benchmarks
#   scripts/setup.sh --run BUILD_DIR [cmake options...]   only the plug-ins and vexo-convert, which ./run.sh
#                                                         shows (a new build directory is configured without
#                                                         tests and benchmarks; an existing one keeps its options)
set -euo pipefail
cd "$(dirname "$0")/.."

run_only=false
if [ "${1:-}" = --run ]; then
    run_only=true
    shift
fi

packages=(
    # build
    cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
    libjxl-dev libavif-dev libzip-dev zlib1g-dev
    # converters the EPS plug-in runs
    ghostscript poppler-utils
)
test_packages=(
    # tests: independent tools that read and write our formats
    qoi libjxl-tools libavif-bin imagemagick python3-pil python3-pyqt6 openimageio-tools
    libxml2-utils shared-mime-info
    # tests of the desktop files and the sample page: gio, a headless browser
    libglib2.0-bin chromium
    # Qt's own TGA plug-in among others: the tests of our TGA reader beside it
    qt6-image-formats-plugins
    # the comma-locale test of the EPS reader builds a German locale
    locales
    # the reference decoders of the differential tests
    libstb-dev libqoi-dev
    # the fuzz targets' build test: clang with libFuzzer, the seed archives
    clang zip unzip "$(scripts/clang-runtime-package.sh)"
)

build=${1:?build directory}
shift
if $run_only; then
    "$(dirname "$0")/ensure-packages.sh" "${packages[@]}"
    first_time=()
    [ -f "$build/CMakeCache.txt" ] || first_time=(-DVEXO_BUILD_TESTS=OFF -DVEXO_BUILD_BENCH=OFF)
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "${first_time[@]}" "$@" >/dev/null
    cmake --build "$build" --target vexo-samples
else
    "$(dirname "$0")/ensure-packages.sh" "${packages[@]}" "${test_packages[@]}"
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_BUILD_TESTS=ON -DVEXO_BUILD_BENCH=ON \
          "$@" >/dev/null
    cmake --build "$build"
fi
