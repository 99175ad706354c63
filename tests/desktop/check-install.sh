#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the tree: every
# built plug-in in the plug-in directory under the prefix and every engine
# in its vexo-engines subdirectory, the tools,
# the MIME package (which update-mime-database must accept) and the
# thumbnailer entry; then the uninstall target removes all of it.
set -u
build=$1
source=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
plugindir=$(cmake -L -N "$build" | sed -n 's/^VEXO_INSTALL_PLUGINDIR:STRING=//p')
[ -n "$plugindir" ] || fail "no plug-in directory in the cache"
for plugin in "$build"/plugins/imageformats/vexo_*.so; do
    [ -f "$prefix/$plugindir/$(basename "$plugin")" ] || fail "missing $plugindir/$(basename "$plugin")"
done
for engine in "$build"/plugins/imageformats/vexo-engines/vexo_*_engine.so; do
    [ -e "$engine" ] || continue
    [ -f "$prefix/$plugindir/vexo-engines/$(basename "$engine")" ] ||
        fail "missing $plugindir/vexo-engines/$(basename "$engine")"
done
for file in bin/vexo-convert bin/vexo-thumbnail share/mime/packages/vexo-imageformats.xml \
            share/thumbnailers/vexo.thumbnailer share/man/man1/vexo-convert.1 share/man/man1/vexo-thumbnail.1; do
    [ -f "$prefix/$file" ] || fail "missing $file"
done
unexpected=$(cd "$prefix" && find . -type f | grep -v -E "^\./(bin/vexo-(convert|thumbnail)|share/mime/packages/vexo-imageformats.xml|share/thumbnailers/vexo.thumbnailer|share/man/man1/vexo-(convert|thumbnail)\.1|lib/environment.d/60-vexo-imageformats.conf|etc/profile.d/vexo-imageformats.sh|$plugindir/vexo_[a-z]+\.so|$plugindir/vexo-engines/vexo_[a-z]+_engine\.so)$")
[ -z "$unexpected" ] || fail "unexpected files: $unexpected"
echo "install tree: ok"

# The installed tools find the installed plug-ins without QT_PLUGIN_PATH (a
# file manager's thumbnailer sandbox may not pass it on).
if [ -f "$build/plugins/imageformats/vexo_qoi.so" ]; then
    thumbnail=$(mktemp -d)
    env -u QT_PLUGIN_PATH "$prefix/bin/vexo-thumbnail" -s 32 "$source/examples/sample.qoi" "$thumbnail/t.png" ||
        { rm -rf "$thumbnail"; fail "the installed vexo-thumbnail does not read QOI without QT_PLUGIN_PATH"; }
    rm -rf "$thumbnail"
    env -u QT_PLUGIN_PATH "$prefix/bin/vexo-convert" --list-formats | grep -q " vexo_qoi.so$" ||
        fail "the installed vexo-convert does not list our plug-ins without QT_PLUGIN_PATH"
    echo "installed tools find the installed plug-ins: ok"
fi

# An installed plug-in with an engine loads it from beside itself.
for key in jxl avif ora trv; do
    [ -f "$build/plugins/imageformats/vexo-engines/vexo_${key}_engine.so" ] || continue
    thumbnail=$(mktemp -d)
    env -u QT_PLUGIN_PATH "$prefix/bin/vexo-thumbnail" -s 32 "$source/examples/sample.$key" "$thumbnail/t.png" ||
        { rm -rf "$thumbnail"; fail "the installed vexo-thumbnail does not read sample.$key through its engine"; }
    rm -rf "$thumbnail"
done

if command -v update-mime-database >/dev/null; then
    mime=$(mktemp -d)
    mkdir -p "$mime/packages"
    cp "$source/desktop/vexo-imageformats.xml" "$mime/packages/"
    [ -f /usr/share/mime/packages/freedesktop.org.xml ] && cp /usr/share/mime/packages/freedesktop.org.xml "$mime/packages/"
    update-mime-database "$mime" 2>&1 | grep -i -E "error|warning" && fail "update-mime-database complained"
    for type in image/vnd.radiance image/x-pic image/qoi image/x-pfm image/x-pxr application/x-tarvo; do
        [ -f "$mime/$type.xml" ] || fail "update-mime-database did not register $type"
    done
    grep -q "image/x-hdr image/vnd.radiance" "$mime/aliases" || fail "image/x-hdr is not an alias"
    rm -rf "$mime"
    echo "MIME package: ok"
else
    echo "update-mime-database not installed (Debian package shared-mime-info): MIME check skipped"
fi

grep -q "^Exec=vexo-thumbnail -s %s %i %o$" "$prefix/share/thumbnailers/vexo.thumbnailer" || fail "thumbnailer Exec line"

cmake --build "$build" --target uninstall >/dev/null || fail "uninstall target"
left=$(find "$prefix" -type f)
[ -z "$left" ] || fail "left after uninstall: $left"
[ ! -e "$prefix/$plugindir/vexo-engines" ] || fail "left after uninstall: $plugindir/vexo-engines"
echo "uninstall: ok"
