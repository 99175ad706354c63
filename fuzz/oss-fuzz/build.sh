#!/bin/bash -eu
# OSS-Fuzz build script: the dependencies once, then every target.
"$SRC/vexo-imageformats/fuzz/oss-fuzz/build-deps.sh"
source "$WORK/deps/environment"
"$SRC/vexo-imageformats/fuzz/build.sh"
