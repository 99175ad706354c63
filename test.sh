#!/usr/bin/env bash
# Builds everything and runs the whole test suite, first on the normal build,
# then on a build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -uo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

status=0
scripts/setup.sh build || exit 1
(cd build && ctest --output-on-failure -j "$jobs") || status=1

echo
echo "== Sanitizer build (AddressSanitizer, UndefinedBehaviorSanitizer) =="
scripts/setup.sh build-sanitize -DVEXO_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXO_BUILD_BENCH=OFF || exit 1
(cd build-sanitize && ctest --output-on-failure -j "$jobs") || status=1

exit $status
