#!/usr/bin/env bash
# Runs the test suite on another Debian release, in a chroot of it:
#
#   scripts/platform.sh [--fresh] [--working-tree] [--no-checks] SUITE [COMMAND [ARG...]]
#
# SUITE is bookworm (Debian 12), trixie (Debian 13) or forky (testing). The
# chroot lives in $VEXO_PLATFORM_ROOT/SUITE (default /var/tmp/vexo-platforms)
# and is made with debootstrap from the mirror the host's apt uses, or
# refreshed (apt-get upgrade) when it exists; --fresh, or CI=true, makes it
# anew. The committed tree (with --working-tree: the files git tracks or
# would track, as they are now) is copied to /work/vexo inside, beside a
# copy of ../shared without write bits at /work/shared, so that ../shared
# resolves there as it does here. Then, in the copy:
#
#   - ./test.sh, or COMMAND;
#   - the pictures made by other programs and the GIMP 3 documents
#     (.ci/conformance, as on the host), unless --no-checks;
#   - Qt's image plug-in directories of the chroot must hold nothing but
#     Qt's own plug-ins (libq*.so) and ours (vexo_*).
#
# Needs root (debootstrap, bind mounts of /proc, /dev and /sys, which are
# undone on every exit). Runs of one SUITE wait for each other.
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$PWD

fresh=false
working_tree=false
checks=true
while [ $# -gt 0 ]; do
    case $1 in
        --fresh) fresh=true ;;
        --working-tree) working_tree=true ;;
        --no-checks) checks=false ;;
        -*) echo "platform.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
    shift
done
suite=${1:?usage: scripts/platform.sh [--fresh] [--working-tree] [--no-checks] SUITE [COMMAND [ARG...]]}
shift
case $suite in
    bookworm | trixie | forky) ;;
    *) echo "platform.sh: unknown suite $suite (bookworm, trixie or forky)" >&2; exit 2 ;;
esac
[ "${CI:-}" = true ] && fresh=true
if [ "$(id -u)" -ne 0 ]; then
    echo "platform.sh: needs root (debootstrap, mount)" >&2
    exit 1
fi
if [ ! -d ../shared ]; then
    echo "platform.sh: ../shared is missing beside the checkout" >&2
    exit 1
fi

platforms=${VEXO_PLATFORM_ROOT:-/var/tmp/vexo-platforms}
root=$platforms/$suite
mkdir -p "$platforms"
exec 9>"$platforms/$suite.lock"
flock 9

# Everything mounted below the chroot, deepest first.
mounts_below() {
    awk -v dir="$root" '$5 == dir || index($5, dir "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}
unmount_all() {
    local target
    for target in $(mounts_below); do
        umount "$target" 2>/dev/null || umount -l "$target"
    done
}
trap unmount_all EXIT
trap 'exit 130' INT TERM HUP
unmount_all # left by a run that was killed

step() {
    echo
    echo "== $suite: $* =="
}

make_chroot() {
    step "debootstrap"
    local mirror script=()
    mirror=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    mirror=${mirror:-http://deb.debian.org/debian}
    # Debian testing is bootstrapped as unstable is; the registry's testing
    # snapshot is past its Valid-Until date.
    [ "$suite" = forky ] && script=(/usr/share/debootstrap/scripts/sid)
    rm -rf --one-file-system "$root"
    if ! debootstrap --variant=minbase --include=ca-certificates,git "$suite" "$root.new" "$mirror" "${script[@]}" \
        >"$platforms/$suite.debootstrap.log" 2>&1; then
        tail -20 "$platforms/$suite.debootstrap.log"
        rm -rf --one-file-system "$root.new"
        exit 1
    fi
    mv "$root.new" "$root"
    if [ "$suite" = forky ]; then
        echo 'Acquire::Check-Valid-Until "false";' >"$root/etc/apt/apt.conf.d/99valid-until"
    fi
    # Packages installed here start no services.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod +x "$root/usr/sbin/policy-rc.d"
}

if ! command -v debootstrap >/dev/null; then
    scripts/ensure-packages.sh debootstrap
fi
if $fresh || [ ! -x "$root/usr/bin/apt-get" ]; then
    [ -d "$root.new" ] && rm -rf --one-file-system "$root.new"
    make_chroot
fi

bind() {
    mkdir -p "$root$1"
    mount --bind "$1" "$root$1"
    mount --make-private "$root$1"
}
bind /proc
bind /sys
bind /dev
bind /dev/pts
mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
# A link there would point into the host once followed from outside.
rm -f "$root/etc/resolv.conf"
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

in_chroot() {
    chroot "$root" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive CI="${CI:-}" "$@"
}

if ! $fresh; then
    step "apt-get upgrade"
    in_chroot apt-get update -qq
    in_chroot apt-get -y -qq --no-install-recommends dist-upgrade >/dev/null
fi

step "copying the checkout"
rm -rf --one-file-system "$root/work"
mkdir -p "$root/work/vexo"
if $working_tree; then
    git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' file; do
        [ -e "$file" ] && printf '%s\0' "$file"
    done | tar -c --null -T - | tar -x -C "$root/work/vexo"
else
    git archive HEAD | tar -x -C "$root/work/vexo"
fi
cp -a "$(realpath ../shared)" "$root/work/shared"
chmod -R a-w "$root/work/shared"
echo "$(git rev-parse --short HEAD)$($working_tree && echo ' and the working tree') in /work/vexo"

status=0
if [ $# -gt 0 ]; then
    step "$*"
    in_chroot /bin/sh -c 'cd /work/vexo && exec "$@"' sh "$@" || status=1
else
    step "./test.sh"
    in_chroot /bin/sh -c 'cd /work/vexo && exec ./test.sh' || status=1
fi
if $checks; then
    in_chroot /bin/sh -c 'cd /work/vexo && exec .ci/conformance' || status=1
fi
step "Qt's image plug-in directories"
scripts/check-qt-plugins.sh "$root" || status=1
exit $status
