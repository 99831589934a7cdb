#!/usr/bin/env bash
# scripts/package with and without TESSARY_BACKEND_URL, in a checkout of its own with stand-ins for bootstrap
# and cmake that only record what they were asked: without an address (unset or empty) it says in one line
# that the package opens on its Services page and builds with an empty address, never refusing; with one,
# it says nothing of the kind and builds with that address.
#   package-backend.sh <scripts/package>
set -uo pipefail
work="$(mktemp -d -t package-backend.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/bin"
cp "$1" "$work/scripts/package"
printf '#!/bin/sh\nexit 0\n' > "$work/scripts/bootstrap"
# The configure step is recorded; the build step stops the script there.
cat > "$work/bin/cmake" <<'STUB'
#!/bin/sh
if [ "$1" = "--build" ]; then exit 3; fi
printf '%s\n' "$@" > "$CMAKE_LOG"
STUB
chmod +x "$work/scripts/bootstrap" "$work/bin/cmake"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for how in unset empty given; do
    log="$work/cmake-$how.log"
    case $how in
    unset) output="$(env -u TESSARY_BACKEND_URL CMAKE_LOG="$log" PATH="$work/bin:$PATH" bash "$work/scripts/package" 2>&1)" ;;
    empty) output="$(TESSARY_BACKEND_URL='' CMAKE_LOG="$log" PATH="$work/bin:$PATH" bash "$work/scripts/package" 2>&1)" ;;
    given) output="$(TESSARY_BACKEND_URL='https://api.example.org/' CMAKE_LOG="$log" PATH="$work/bin:$PATH" bash "$work/scripts/package" 2>&1)" ;;
    esac
    status=$?
    [ "$status" = 3 ] || fail "$how: stopped with $status before the build step: $output"
    [ -f "$log" ] || { fail "$how: never configured"; continue; }
    if [ $how = given ]; then
        grep -qx -- '-DTESSARY_BACKEND_URL=https://api.example.org/' "$log" || fail "$how: configured with $(grep BACKEND "$log")"
        ! grep -q 'Services page' <<< "$output" || fail "$how: speaks of the Services page: $output"
    else
        grep -qx -- '-DTESSARY_BACKEND_URL=' "$log" || fail "$how: configured with $(grep BACKEND "$log")"
        [ "$(grep -c 'Services page' <<< "$output")" = 1 ] && grep -q 'TESSARY_BACKEND_URL' <<< "$output" ||
            fail "$how: not one line naming TESSARY_BACKEND_URL and the Services page: $output"
    fi
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
