#!/usr/bin/env bash
# scripts/bootstrap lists the wayland tests' desktop sessions (GNOME Shell, KWin, their portals) only for the
# tests and only where TESSARY_DESKTOP_SESSIONS=1 asks for them: a developer's own desktop never gets another
# desktop's session. Computed with --print against an empty dpkg folder (a bare machine) and against one
# that has GNOME Shell already (a GNOME desktop), so it needs neither apt's lists nor root.
#   bootstrap-sessions.sh <scripts/bootstrap>
set -euo pipefail
bootstrap="$1"

work="$(mktemp -d -t bootstrap-sessions.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bare" "$work/gnome"
: > "$work/bare/status"
printf 'Package: gnome-shell\nStatus: install ok installed\nVersion: 43.9\nArchitecture: amd64\n\n' \
    > "$work/gnome/status"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The packages only the desktop sessions need: none of them is listed without the variable.
sessions='^(gnome-shell|xdg-desktop-portal-gnome|kwin-wayland|xdg-desktop-portal-kde|plasma-workspace|xwayland|qtwayland5|qml-module-.*|python3-gi|gir1.2-gtk-3.0|x11-xserver-utils)$'

# machine, set, TESSARY_DESKTOP_SESSIONS, the session packages expected in the list (sorted, space-separated)
cases=(
    "bare run 0 -"
    "bare run 1 -"
    "bare test 0 -"
    "bare test - -"
    "bare test 1 gir1.2-gtk-3.0 gnome-shell kwin-wayland plasma-workspace python3-gi qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2 qtwayland5 x11-xserver-utils xdg-desktop-portal-gnome xdg-desktop-portal-kde xwayland"
    "gnome test 0 -"
    "gnome test 1 gir1.2-gtk-3.0 kwin-wayland plasma-workspace python3-gi qml-module-org-kde-kirigami2 qml-module-qtquick-controls2 qml-module-qtquick-layouts qml-module-qtquick-window2 qtwayland5 x11-xserver-utils xdg-desktop-portal-gnome xdg-desktop-portal-kde xwayland"
)
for c in "${cases[@]}"; do
    read -r machine set variable expected <<< "$c"
    [ "$expected" != - ] || expected=""
    if [ "$variable" = - ]; then
        listed="$(env -u TESSARY_DESKTOP_SESSIONS TESSARY_DPKG_ADMINDIR="$work/$machine" "$bootstrap" "$set" --print)"
    else
        listed="$(TESSARY_DESKTOP_SESSIONS="$variable" TESSARY_DPKG_ADMINDIR="$work/$machine" "$bootstrap" "$set" --print)"
    fi
    got="$(grep -E "$sessions" <<< "$listed" | sort | tr '\n' ' ' | sed 's/ $//' || true)"
    [ "$got" = "$expected" ] || fail "$machine, bootstrap $set, TESSARY_DESKTOP_SESSIONS=$variable lists '$got', not '$expected'"
    # The tests' own tools stay whatever the variable says.
    if [ "$set" = test ] && [ "$machine" = bare ]; then
        grep -qx dbus-bin <<< "$listed" || fail "$machine, bootstrap $set, TESSARY_DESKTOP_SESSIONS=$variable leaves out dbus-bin"
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
