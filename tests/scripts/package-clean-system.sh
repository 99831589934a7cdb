#!/usr/bin/env bash
# The release's package in a clean minimal system of that release (scripts/in-debian --clean): installed
# with apt, started from its menu entry, signed in against the stand-in, purged (package-install.sh).
#   package-clean-system.sh <scripts/in-debian> <release>
# The package is scripts/package's for that release, built for the stand-in at STANDIN_PORT (18787):
#   TESSARY_BACKEND_URL=http://127.0.0.1:18787/ scripts/package                    (12, build/)
#   TESSARY_BACKEND_URL=http://127.0.0.1:18787/ scripts/in-debian 13 scripts/package (13, build/debian-13/)
# with the stand-in from the same release's build tree. Without them (or a package built for another backend),
# or without root, it skips.
set -uo pipefail
in_debian="$1" release="$2"
root="$(cd "$(dirname "$in_debian")/.." && pwd)"
port="${STANDIN_PORT:-18787}"

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: scripts/in-debian needs root"; exit 77; fi
if [ -n "${TESSARY_IN_DEBIAN:-}" ]; then echo "SKIP: already inside scripts/in-debian"; exit 77; fi
# This machine's release builds in build/, the other release's in build/debian-RELEASE/.
own="$(. /etc/os-release && echo "$VERSION_ID")"
builds="$root/build"
[ "$release" = "$own" ] || builds="$root/build/debian-$release"
debs=("$builds"/interview-tessary_*~deb"$release"_*.deb)
standin="$builds/release/tools/standin-backend/standin-backend"
if [ ! -f "${debs[-1]}" ] || [ ! -x "$standin" ]; then
    echo "SKIP: no package for Debian $release in $builds, or no stand-in beside it" \
         "(TESSARY_BACKEND_URL=http://127.0.0.1:$port/ scripts/package makes both)"
    exit 77
fi
deb="${debs[-1]}"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/bin/interview-tessary | grep -ac "\"http://127.0.0.1:$port/\"" >/dev/null || {
    echo "SKIP: $deb is built for another backend than the stand-in at http://127.0.0.1:$port/"
    exit 77
}
exec "$in_debian" --clean "$release" bash "$root/tests/scripts/package-install.sh" "$deb" "$standin" "$port"
