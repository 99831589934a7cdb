#!/usr/bin/env bash
# scripts/bootstrap lists the wayland tests' desktop sessions (GNOME Shell, KWin, their portals) only for the
# tests and only where TESSARY_DESKTOP_SESSIONS=1 asks for them: a developer's own desktop never gets another
# desktop's session. Computed with --print against an empty dpkg folder (a bare machine) and against one
# that has GNOME Shell already (a GNOME desktop), for each release set-up knows (their package names differ),
# so it needs neither apt's lists nor root. On another distribution set-up says so and stops.
#   bootstrap-sessions.sh <scripts/bootstrap>
set -euo pipefail
bootstrap="$1"

work="$(mktemp -d -t bootstrap-sessions.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bare" "$work/gnome"
printf 'ID=debian\nVERSION_ID="12"\nPRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\n' > "$work/12"
printf 'ID=debian\nVERSION_ID="13"\nPRETTY_NAME="Debian GNU/Linux 13 (trixie)"\n' > "$work/13"
: > "$work/bare/status"
printf 'Package: gnome-shell\nStatus: install ok installed\nVersion: 43.9\nArchitecture: amd64\n\n' \
    > "$work/gnome/status"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The packages only the desktop sessions need: none of them is listed without the variable.
sessions='^(gnome-shell|xdg-desktop-portal-gnome|kwin-wayland|xdg-desktop-portal-kde|plasma-workspace|xwayland|qtwayland5|qt6-wayland|libkf5globalaccel-bin|kglobalacceld|qml-module-.*|qml6-module-.*|python3-gi|gir1.2-gtk-3.0|x11-xserver-utils)$'

# Each release's own: Plasma 5's QML modules, Qt 5's Wayland platform and kglobalaccel5 on 12, Plasma 6's, Qt
# 6's and the daemon's library on 13.
common="gir1.2-gtk-3.0 kwin-wayland plasma-workspace python3-gi x11-xserver-utils xdg-desktop-portal-gnome xdg-desktop-portal-kde xwayland"
on12="libkf5globalaccel-bin qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2 qtwayland5"
on13="kglobalacceld qml6-module-org-kde-kirigami qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-window qt6-wayland"
sorted() { tr ' ' '\n' <<< "$*" | sort | tr '\n' ' ' | sed 's/ $//'; }

# release, machine, set, TESSARY_DESKTOP_SESSIONS, the session packages expected in the list
cases=()
for release in 12 13; do
    own="on$release"
    cases+=(
        "$release|bare|run|0|"
        "$release|bare|run|1|"
        "$release|bare|test|0|"
        "$release|bare|test|-|"
        "$release|bare|test|1|$(sorted gnome-shell $common ${!own})"
        "$release|gnome|test|0|"
        "$release|gnome|test|1|$(sorted $common ${!own})"
    )
done
for c in "${cases[@]}"; do
    IFS='|' read -r release machine set variable expected <<< "$c"
    if [ "$variable" = - ]; then
        listed="$(env -u TESSARY_DESKTOP_SESSIONS TESSARY_OS_RELEASE="$work/$release" TESSARY_DPKG_ADMINDIR="$work/$machine" "$bootstrap" "$set" --print)"
    else
        listed="$(TESSARY_DESKTOP_SESSIONS="$variable" TESSARY_OS_RELEASE="$work/$release" TESSARY_DPKG_ADMINDIR="$work/$machine" "$bootstrap" "$set" --print)"
    fi
    got="$(grep -E "$sessions" <<< "$listed" | sort | tr '\n' ' ' | sed 's/ $//' || true)"
    [ "$got" = "$expected" ] || fail "Debian $release, $machine, bootstrap $set, TESSARY_DESKTOP_SESSIONS=$variable lists '$got', not '$expected'"
    # The fuzzers' clang is the release's own.
    clang="$(grep -E '^clang-[0-9]+$' <<< "$listed" || true)"
    if [ "$set" = test ] && [ "$clang" != "clang-$([ "$release" = 12 ] && echo 16 || echo 19)" ]; then
        fail "Debian $release, bootstrap test lists '$clang' for the fuzzers"
    fi
    # The tests' own tools stay whatever the variable says.
    if [ "$set" = test ] && [ "$machine" = bare ]; then
        grep -qx dbus-bin <<< "$listed" || fail "$machine, bootstrap $set, TESSARY_DESKTOP_SESSIONS=$variable leaves out dbus-bin"
    fi
done

# Any other system: one line naming the releases set-up knows and the README, status 1, nothing installed.
for other in 'ID=fedora|VERSION_ID=41|PRETTY_NAME="Fedora Linux 41"' 'ID=debian|VERSION_ID=11|PRETTY_NAME="Debian GNU/Linux 11"' \
             'ID=ubuntu|VERSION_ID="24.04"|PRETTY_NAME="Ubuntu 24.04 LTS"'; do
    tr '|' '\n' <<< "$other" > "$work/other"
    status=0
    said="$(TESSARY_OS_RELEASE="$work/other" TESSARY_DPKG_ADMINDIR="$work/bare" "$bootstrap" test --print 2>&1)" || status=$?
    [ "$status" = 1 ] || fail "on '$other' bootstrap exits $status, not 1"
    [ "$(wc -l <<< "$said")" = 1 ] && grep -q 'Debian 12 and 13' <<< "$said" && grep -q README <<< "$said" \
        || fail "on '$other' bootstrap says '$said'"
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
