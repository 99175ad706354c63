#!/usr/bin/env bash
# Checks that Qt's image plug-in directories of a system (ROOT, default /)
# hold nothing but Qt's own plug-ins (libq*.so) and ours (vexo_*), and that
# no collection of image-format plug-ins of another project is installed:
# the tests must read our formats through our plug-ins alone.
#
#   scripts/check-qt-plugins.sh [ROOT]
set -euo pipefail
root=${1:-/}
root=${root%/}
status=0
dirs=$(find "$root/usr/lib" "$root/usr/local/lib" "$root/opt" -type d -name imageformats 2>/dev/null || true)
for dir in $dirs; do
    strangers=$(find "$dir" -mindepth 1 -maxdepth 1 ! -name 'libq*.so' ! -name 'vexo_*' ! -name 'vexo-engines' \
        -printf '%f\n')
    if [ -n "$strangers" ]; then
        echo "Foreign image plug-ins in ${dir#"$root"}: $(echo $strangers)"
        status=1
    fi
done
packages=$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Status} ${Package}\n' \
    'kimageformat*' 'qt6-image-formats-plugins-extra*' 2>/dev/null | awk '$1 == "installed" { print $2 }' || true)
if [ -n "$packages" ]; then
    echo "Installed collections of image-format plug-ins of another project: $(echo $packages)"
    status=1
fi
[ $status -ne 0 ] || echo "Qt's image plug-in directories: Qt's own and ours only ($(echo $dirs | wc -w) checked)"
exit $status
