#!/usr/bin/env bash
# Installs what the build, the tests and the benchmarks need on Debian 12
# (only what is missing; silent when everything is present), then configures
# and builds the project.
#
#   scripts/setup.sh BUILD_DIR [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
    # build
    cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools libgl-dev
    libjxl-dev libavif-dev libzip-dev
    # converters the EPS plug-in runs
    ghostscript poppler-utils
    # tests: independent tools that read and write our formats
    qoi libjxl-tools libavif-bin imagemagick python3-pil python3-pyqt6 openimageio-tools
    libxml2-utils shared-mime-info
    # benchmarks: the peers we measure against
    libbenchmark-dev libqoi-dev libstb-dev libmagickcore-6.q16-dev libopenimageio-dev
)

"$(dirname "$0")/ensure-packages.sh" "${packages[@]}"

build=${1:?build directory}
shift
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build"
