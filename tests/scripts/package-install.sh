#!/usr/bin/env bash
# Inside a clean minimal Debian system (scripts/in-debian --clean, as root; package-clean-system.sh runs
# it): the package installs as a user installs it, with `apt-get install ./the.deb` pulling every package it
# needs; the installed program answers --version; started under Xvfb by its menu entry's command, it signs
# in against the stand-in backend and shows the hints panel; `apt-get purge` leaves none of its files.
#   package-install.sh <the .deb> <standin-backend> <the stand-in's port, the one the package was built for>
set -uo pipefail
deb="$1" standin="$2" port="$3"
[ -n "${TESSARY_IN_DEBIAN:-}" ] || { echo "package-install: runs inside scripts/in-debian --clean only" >&2; exit 2; }
export DEBIAN_FRONTEND=noninteractive
work="$(mktemp -d)"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
step() { echo "== $*"; }
finish() {
    [ -n "${app:-}" ] && kill "$app" 2>/dev/null
    [ -n "${standin_pid:-}" ] && kill "$standin_pid" 2>/dev/null
    [ -n "${xvfb:-}" ] && kill "$xvfb" 2>/dev/null
    [ "$failures" -eq 0 ] || { echo "FAILED: $failures"; exit 1; }
    echo "PASS"
    exit 0
}

step "Debian $(cat /etc/debian_version): $(dpkg-query -W -f='${Status}\n' | grep -c 'install ok installed') packages, none of the build's"
for p in libqt6core6 libqt6gui6 qt6-base-dev; do
    ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
        { fail "the system is not clean: $p is installed"; finish; }
done
apt-get update -qq || fail "apt-get update failed"

# _apt reads the file it installs: a copy it can read, as a download would be.
cp "$deb" "$work/" && chmod 644 "$work/$(basename "$deb")"
step "apt-get install ./$(basename "$deb")"
if ! apt-get install -y --no-install-recommends "$work/$(basename "$deb")" > "$work/install.log" 2>&1; then
    cat "$work/install.log"
    fail "apt-get install of the package failed"
    finish
fi
grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/install.log"
dpkg-query -W -f='${Package} ${Version} ${Status}\n' interview-tessary
# Its own files, directories aside, for the purge below.
dpkg -L interview-tessary | while read -r f; do [ -d "$f" ] && [ ! -L "$f" ] || echo "$f"; done > "$work/files"
echo "$(wc -l < "$work/files") files"
missing="$(ldd /usr/bin/interview-tessary /usr/libexec/interview-tessary/interview-tessary-captcha | grep 'not found')"
[ -z "$missing" ] || fail "libraries not found: $missing"

# What the program loads at run time, in no binary's NEEDED: only the package's Depends bring it here.
for pattern in /usr/lib/*/qt6/plugins/platforms/libqxcb.so /usr/lib/*/qt6/plugins/imageformats/libqsvg.so \
    /usr/lib/*/qt6/plugins/iconengines/libqsvgicon.so /usr/lib/*/qt6/plugins/tls/libqopensslbackend.so \
    /usr/lib/*/libtesseract.so.5 /usr/lib/*/libsecret-1.so.0 /usr/share/tesseract-ocr/*/tessdata/eng.traineddata \
    /usr/share/tesseract-ocr/*/tessdata/rus.traineddata /usr/share/icons/Adwaita/index.theme; do
    compgen -G "$pattern" >/dev/null || fail "not installed with the package: $pattern"
done

step "/usr/bin/interview-tessary --version"
version="$(/usr/bin/interview-tessary --version 2>&1)"
status=$?
echo "$version"
[ "$status" = 0 ] || fail "--version exits $status"
grep -qE '^interview-tessary [0-9]+\.[0-9]+\.[0-9]+$' <<< "$version" || fail "--version names no version"

entry=/usr/share/applications/org.tessary.InterviewTessary.desktop
exec_line="$(sed -n 's/^Exec=//p' "$entry")"
step "the menu entry's command: $exec_line"
[ "$exec_line" = /usr/bin/interview-tessary ] || fail "the entry's Exec is $exec_line"

# What the run needs beyond the package, installed after it so that it can hide no missing dependency.
step "the run's own tools: Xvfb, xauth, xdotool, jq"
apt-get install -y -qq --no-install-recommends xvfb xauth xdotool jq > "$work/tools.log" 2>&1 ||
    { cat "$work/tools.log"; fail "the run's tools could not be installed"; finish; }

export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
export DISPLAY=:57 XAUTHORITY="$HOME/.Xauthority"
touch "$XAUTHORITY" && xauth -q add "$DISPLAY" . "$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -auth "$XAUTHORITY" > "$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done

"$standin" --port "$port" > "$work/standin.log" 2>&1 &
standin_pid=$!
for _ in $(seq 100); do grep -q '^standin-backend listening on ' "$work/standin.log" && break; sleep 0.1; done
grep '^standin-backend listening on ' "$work/standin.log" || { cat "$work/standin.log"; fail "the stand-in did not start"; finish; }

report="$work/report.jsonl"
: > "$report"
# The report's first line from line $1 on that the jq condition $2 holds for, within 30 s.
wait_for() {
    local from="$1" condition="$2" found
    for _ in $(seq 300); do
        found="$(tail -n +"$from" "$report" | jq -c "select($condition)" 2>/dev/null | head -1)"
        [ -n "$found" ] && { echo "$found"; return 0; }
        kill -0 "$app" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
has() { echo "any(.widgets[]?; .id == \"$1\")"; }
centre() { jq -r ".widgets[] | select(.id == \"$1\") | .rect | \"\(.[0] + (.[2] / 2 | floor)) \(.[1] + (.[3] / 2 | floor))\"" <<< "$2"; }
lines() { wc -l < "$report"; }
failed_at() { fail "$1; the report's last line: $(tail -n 1 "$report" | cut -c1-600)"; finish; }

step "started as the menu starts it, signed in against the stand-in"
XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" TESSARY_E2E_REPORT="$report" \
    "$exec_line" > "$work/app.log" 2>&1 &
app=$!
line="$(wait_for 1 "$(has signin-email)")" || failed_at "no sign-in screen"
email=clean-system@example.com
read -r x y <<< "$(centre signin-email "$line")"
xdotool mousemove --sync "$x" "$y" click 1
from=$(($(lines) + 1))
xdotool type --delay 30 -- "$email" && xdotool key Return
code=""
for _ in $(seq 300); do
    code="$(sed -n "s/^\[standin\] one-time code for $email: \([0-9]\{6\}\)$/\1/p" "$work/standin.log" | tail -1)"
    [ -n "$code" ] && break
    sleep 0.1
done
[ -n "$code" ] || failed_at "the stand-in printed no code"
wait_for "$from" "$(has signin-code)" >/dev/null || failed_at "no code field"
from=$(($(lines) + 1))
xdotool type --delay 30 -- "$code"
wait_for "$from" "$(has language-choice-continue)" >/dev/null || failed_at "no language chooser after the code"
from=$(($(lines) + 1))
xdotool key Return
line="$(wait_for "$from" "any(.widgets[]?; .id == \"start-listening\" and .enabled)")" ||
    failed_at "no home with Start enabled"
echo "signed in as $email"

step "Start: the hints panel"
from=$(($(lines) + 1))
read -r x y <<< "$(centre start-listening "$line")"
xdotool mousemove --sync "$x" "$y" click 1
wait_for "$from" "$(has hints-view)" >/dev/null || failed_at "no hints panel after Start"
echo "the hints panel is shown"
kill "$app" 2>/dev/null
wait "$app" 2>/dev/null
app=""
kill "$standin_pid" "$xvfb" 2>/dev/null
standin_pid="" xvfb=""

step "apt-get purge interview-tessary"
apt-get purge -y -qq interview-tessary > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "apt-get purge failed"; }
! dpkg-query -W -f='${Status}' interview-tessary 2>/dev/null | grep -q installed ||
    fail "still installed: $(dpkg-query -W -f='${Status}' interview-tessary)"
left=0
while read -r f; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "left behind: $f"; left=$((left + 1)); fi
done < "$work/files"
for d in /usr/libexec/interview-tessary /usr/share/doc/interview-tessary; do
    [ ! -e "$d" ] || fail "left behind: $d"
done
echo "$(wc -l < "$work/files") files removed, $left left"
finish
