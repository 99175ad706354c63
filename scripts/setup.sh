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

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build=${1:?build directory}
shift
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
cmake --build "$build"
