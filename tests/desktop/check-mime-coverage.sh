#!/usr/bin/env bash
# Every bundled sample, under each name its plug-in reads (sample.ras also as
# .sun, .im8, ...), must be typed by the system's MIME database, with our
# package added, as a type vexo.thumbnailer lists: file managers only start
# the thumbnailer for the types it lists. Exit 77 (skipped) without gio or
# update-mime-database.
#
#   check-mime-coverage.sh SOURCE_DIR VEXO_CONVERT
set -u
source=$1
convert=$2
for tool in gio update-mime-database; do
    command -v "$tool" >/dev/null || { echo "$tool not installed: skipped"; exit 77; }
done
[ -f /usr/share/mime/packages/freedesktop.org.xml ] || { echo "no freedesktop.org.xml: skipped"; exit 77; }

data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
mkdir -p "$data/mime/packages" "$data/files"
cp /usr/share/mime/packages/freedesktop.org.xml "$source/desktop/vexo-imageformats.xml" "$data/mime/packages/"
update-mime-database "$data/mime" >/dev/null 2>&1 || { echo "FAIL: update-mime-database"; exit 1; }

listed=$(sed -n 's/^MimeType=//p' "$source/desktop/vexo.thumbnailer" | tr ';' '\n')
formats=$("$convert" --list-formats --json) || { echo "FAIL: vexo-convert --list-formats"; exit 1; }
status=0
for sample in "$source"/examples/*; do
    plugin=$(grep "\"key\":\"${sample##*.}\"" <<<"$formats" | sed -n 's/.*"plugin":"\(vexo_[a-z]*\.so\)".*/\1/p')
    [ -n "$plugin" ] || continue
    for key in $(grep "\"plugin\":\"$plugin\"" <<<"$formats" | sed 's/.*"key":"\([^"]*\)".*/\1/'); do
        file="$data/files/sample.$key"
        cp "$sample" "$file"
        type=$(XDG_DATA_DIRS="$data" XDG_DATA_HOME="$data" gio info -a standard::content-type "$file" |
               sed -n 's/.*standard::content-type: //p')
        if grep -qxF "$type" <<<"$listed"; then
            echo "sample.$key: $type"
        else
            echo "FAIL: sample.$key is typed $type, which vexo.thumbnailer does not list"
            status=1
        fi
    done
done
exit $status
