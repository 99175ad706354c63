#!/usr/bin/env bash
# Formats the project's C++ sources with the .clang-format at the top of the tree.
#
#   scripts/format.sh           rewrites every tracked source file that is not formatted
#   scripts/format.sh --check   changes nothing; lists the files that are not formatted and
#                               fails when there is one
#
# Only files under version control are formatted, so build directories and anything
# generated stay out. CLANG_FORMAT names another clang-format program.
set -euo pipefail
cd "$(dirname "$0")/.."

check=false
case "${1:-}" in
    --check) check=true ;;
    '') ;;
    *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

clang_format=${CLANG_FORMAT:-clang-format}
command -v "$clang_format" >/dev/null || { echo "$0: $clang_format not found" >&2; exit 2; }

mapfile -t sources < <(git ls-files -- '*.cpp' '*.h' | grep -v '^build')

unformatted=0
for file in "${sources[@]}"; do
    if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
        unformatted=$((unformatted + 1))
        if $check; then
            echo "$file"
        else
            "$clang_format" --style=file -i "$file"
        fi
    fi
done

if $check && [ "$unformatted" -gt 0 ]; then
    echo "$unformatted of ${#sources[@]} files are not formatted; scripts/format.sh formats them" >&2
    exit 1
fi
