#!/usr/bin/env bash
# Installs the build into a temporary prefix and shows, with Qt's own TGA
# plug-in in Qt's plug-in directory, that a Qt program given the environment
# of the installed drop-ins reads TGA files with our reader: the session one
# (lib/environment.d, through systemd's own generator when present) and the
# login-shell one (etc/profile.d). Skipped (77) without Qt's TGA plug-in.
#
#   check-beside-qt-install.sh BUILD_DIR PROBE QT_PLUGIN_DIR
set -u
build=$1
probe=$2
qtplugins=$3
[ -f "$qtplugins/imageformats/libqtga.so" ] || { echo "Qt's TGA plug-in is not installed: skipped"; exit 77; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Its own component manifest, so that this runs beside the other install test.
cmake --install "$build" --prefix "$prefix" --component Unspecified >/dev/null || fail "cmake --install"
plugindir=$(cmake -L -N "$build" | sed -n 's/^VEXO_INSTALL_PLUGINDIR:STRING=//p')
[ -f "$prefix/$plugindir/vexo_tga.so" ] || fail "no vexo_tga.so in $plugindir"
sessiondropin=$prefix/lib/environment.d/60-vexo-imageformats.conf
shelldropin=$prefix/etc/profile.d/vexo-imageformats.sh
[ -f "$sessiondropin" ] || fail "no environment.d drop-in"
[ -f "$shelldropin" ] || fail "no profile.d drop-in"
expected=$prefix/$(dirname "$plugindir")

check() { # check WHAT QT_PLUGIN_PATH
    [ "$2" = "$expected" ] || fail "$1 sets QT_PLUGIN_PATH=$2, not $expected"
    result=$(env -u QT_PLUGIN_PATH QT_PLUGIN_PATH="$2" QT_QPA_PLATFORM=offscreen "$probe" 2>/dev/null)
    [ "$result" = "$(printf 'read ok\nused vexo_tga.so')" ] || fail "$1: the probe says: $result"
    echo "$1: our TGA reader, with Qt's in $qtplugins/imageformats"
}

generator=/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator
if [ -x "$generator" ]; then
    config=$prefix/xdg-config
    mkdir -p "$config/environment.d"
    cp "$sessiondropin" "$config/environment.d/"
    check "session drop-in" \
        "$(env -u QT_PLUGIN_PATH XDG_CONFIG_HOME="$config" "$generator" | sed -n 's/^QT_PLUGIN_PATH=//p')"
else
    check "session drop-in" "$(env -u QT_PLUGIN_PATH sh -c "set -a; . '$sessiondropin'; echo \"\$QT_PLUGIN_PATH\"")"
fi
check "login-shell drop-in" "$(env -u QT_PLUGIN_PATH sh -c ". '$shelldropin'; . '$shelldropin'; echo \"\$QT_PLUGIN_PATH\"")"
