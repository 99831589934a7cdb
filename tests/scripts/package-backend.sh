#!/usr/bin/env bash
# scripts/package without TESSARY_BACKEND_URL (unset or empty): one line saying what it needs, status 1, and
# nothing built or packaged, in a checkout of its own.
#   package-backend.sh <scripts/package>
set -uo pipefail
work="$(mktemp -d -t package-backend.XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp "$1" "$work/scripts/package"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
for how in unset empty; do
    if [ $how = unset ]; then
        output="$(env -u TESSARY_BACKEND_URL bash "$work/scripts/package" 2>&1)"
    else
        output="$(TESSARY_BACKEND_URL='' bash "$work/scripts/package" 2>&1)"
    fi
    status=$?
    [ "$status" = 1 ] || fail "$how: exits $status"
    [ "$(wc -l <<< "$output")" = 1 ] && grep -q 'TESSARY_BACKEND_URL' <<< "$output" ||
        fail "$how: not one line naming TESSARY_BACKEND_URL: $output"
    [ ! -e "$work/build" ] || fail "$how: it made $(ls "$work/build")"
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
