#!/usr/bin/env bash
# Prints the Debian package of clang's sanitizer and libFuzzer runtimes for
# the default clang of this release: Debian 12 names it after clang's
# version, later releases have one unversioned package.
set -euo pipefail
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case $codename in
bookworm) echo libclang-rt-14-dev ;;
*) echo libclang-rt-dev ;;
esac
