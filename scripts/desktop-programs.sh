#!/usr/bin/env bash
# A look at our plug-ins in real Qt 6 programs: lximage-qt, nomacs and
# photoqt each open one sample of every format (examples/) through the
# plug-ins of build/plugins, on a virtual X display, and a screenshot of each
# window goes to out/desktop/PROGRAM-FORMAT.png, with one contact sheet per
# program (out/desktop/PROGRAM.png). A manual check, for Debian 13 and newer
# (Qt 6.8): as root, in a chroot of it,
#
#   scripts/platform.sh --no-checks trixie scripts/desktop-programs.sh [--without-ours]
#
# With --without-ours the programs run without our plug-ins (screenshots in
# out/desktop-without/): what still shows there, a program reads by itself.
# The programs are installed without recommended packages, after apt-get
# has shown that none of them brings another project's image-format
# plug-ins (photoqt recommends such a collection); Qt's plug-in directories
# are checked after installing.
set -euo pipefail
cd "$(dirname "$0")/.."
plugin_path=$PWD/build/plugins
out=out/desktop
if [ "${1:-}" = --without-ours ]; then
    plugin_path=
    out=out/desktop-without
fi
programs=(lximage-qt nomacs photoqt)
# photoqt's package lacks its Qt SQL driver and the QML modules it imports
extras=(libqt6sql6-sqlite qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-controls
    qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qtquick-templates qml6-module-qtquick-shapes
    qml6-module-qtquick-effects qml6-module-qtquick-particles qml6-module-qtqml-workerscript qml6-module-qtqml-models
    qml6-module-qtcore qml6-module-qt5compat-graphicaleffects qml6-module-qt-labs-folderlistmodel)
tools=(xvfb xauth dbus x11-utils imagemagick)
export DEBIAN_FRONTEND=noninteractive

apt-get update -qq
simulation=$(apt-get -s install --no-install-recommends "${programs[@]}" "${extras[@]}" "${tools[@]}")
if grep -E '^Inst (kimageformat|qt6-image-formats-plugins-extra)' <<<"$simulation"; then
    echo "These programs bring another project's image-format plug-ins: not installed." >&2
    exit 1
fi
apt-get install -y -qq --no-install-recommends "${programs[@]}" "${extras[@]}" "${tools[@]}" >/dev/null
scripts/check-qt-plugins.sh
scripts/setup.sh --run build

rm -rf "$out"
mkdir -p "$out/home/.config/nomacs"
# The programs start as on a new account, less nomacs's welcome dialog.
export HOME=$PWD/$out/home XDG_CONFIG_HOME=$PWD/$out/home/.config
printf '[AppSettings]\nfirstTime.nomacs.3=false\n' >"$out/home/.config/nomacs/Image Lounge.conf"
display=:57
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
    xdpyinfo -display "$display" >/dev/null 2>&1 && break
    sleep 0.1
done

# One program with one file: its window after it has had time to draw.
shoot() {
    local program=$1 file=$2 shot=$3 pid
    DISPLAY=$display QT_PLUGIN_PATH=$plugin_path QT_QUICK_BACKEND=software \
        "$program" "$PWD/$file" >"$shot.log" 2>&1 &
    pid=$!
    sleep "${DESKTOP_WAIT:-6}"
    if kill -0 "$pid" 2>/dev/null; then
        import -display "$display" -window root "$shot"
        kill "$pid"
        wait "$pid" 2>/dev/null || true
    else
        echo "$program exited before its window was taken ($file)" | tee -a "$shot.log"
    fi
}

session() {
    local program file key
    for program in "${programs[@]}"; do
        for file in examples/sample.*; do
            key=${file##*.}
            shoot "$program" "$file" "$out/$program-$key.png"
        done
        montage -label "%t" -geometry 320x240+4+4 -tile 6x "$out/$program"-*.png "$out/$program.png" 2>/dev/null ||
            montage -geometry 320x240+4+4 -tile 6x "$out/$program"-*.png "$out/$program.png"
    done
}
export -f shoot session
export programs_list="${programs[*]}" display out plugin_path
# lximage-qt exits at once without a session bus.
dbus-run-session -- bash -c 'programs=($programs_list); session'
ls "$out"/*.png | wc -l
echo "Screenshots: $out/"
