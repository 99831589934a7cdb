#!/usr/bin/env bash
# What the package installs for desktops and software centres, as their own tools read it: the AppStream
# metadata valid for appstreamcli (no warning, no error) and naming the desktop entry and the project's
# version; the desktop entry as written for /usr valid for desktop-file-validate with Exec the installed
# program; the manual page formatted by man without a warning, and naming every --action name the program
# knows and every environment variable its sources read.
#   package-metadata.sh <source folder> <project version>
set -uo pipefail
source_dir="$1" version="$2"
metainfo="$source_dir/resources/org.tessary.InterviewTessary.metainfo.xml"
manpage="$source_dir/resources/interview-tessary.1"

for tool in appstreamcli desktop-file-validate man cmake; do
    command -v "$tool" >/dev/null || { echo "SKIP: no $tool (scripts/bootstrap test installs it)"; exit 77; }
done
work="$(mktemp -d -t package-metadata.XXXXXX)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# AppStream: infos are notes on style (an older appstreamcli's unknown tags among them), warnings and
# errors are faults.
output="$(appstreamcli validate --no-net --no-color "$metainfo" 2>&1)"
status=$?
echo "$output"
[ "$status" = 0 ] || fail "appstreamcli validate exits $status"
! grep -qE '^(E|W): ' <<< "$output" || fail "appstreamcli validate warns or errs"
grep -q '<launchable type="desktop-id">org.tessary.InterviewTessary.desktop</launchable>' "$metainfo" ||
    fail "the metadata does not launch the installed desktop entry"
grep -q "<release version=\"$version\" date=\"[0-9-]*\"" "$metainfo" ||
    fail "the metadata has no release $version, the project's version"
grep -q '<screenshot type="default">' "$metainfo" || fail "the metadata has no default screenshot"

# The desktop entry as the package installs it.
entry="$work/org.tessary.InterviewTessary.desktop"
cmake -DTEMPLATE="$source_dir/resources/org.tessary.InterviewTessary.desktop.in" -DOUTPUT="$entry" \
    -DPROGRAM=/usr/bin/interview-tessary -P "$source_dir/cmake/TessaryDesktopEntry.cmake" ||
    fail "the desktop entry could not be written"
output="$(desktop-file-validate "$entry" 2>&1)"
status=$?
[ "$status" = 0 ] && [ -z "$output" ] || fail "desktop-file-validate exits $status: $output"
grep -qx 'Exec=/usr/bin/interview-tessary' "$entry" || fail "the entry's Exec: $(grep '^Exec=' "$entry")"
grep -qx "Name=$(sed -n 's:.*<name>\(.*\)</name>.*:\1:p' "$metainfo" | head -1)" "$entry" ||
    fail "the entry and the metadata name the program differently"

# The manual page: groff's warnings as man passes them on, then what the page must say.
warnings="$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$manpage" 2>&1 >/dev/null)"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
text="$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$manpage" 2>/dev/null | col -b)"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES; do
    grep -qx "$section" <<< "$text" || fail "the manual page has no $section section"
done
for option in --action --help --version; do
    grep -qe "$option" <<< "$text" || fail "the manual page does not name $option"
done
# The action names as the program spells them.
actions="$(grep -o '"[a-z]*-[a-z-]*"' "$source_dir/src/Overlay/DesktopShortcutKeys.h" | tr -d '"' | sort -u)"
[ "$(wc -l <<< "$actions")" = 4 ] || fail "expected the four action names in DesktopShortcutKeys.h, read: $actions"
for action in $actions; do
    grep -qw -e "$action" <<< "$text" || fail "the manual page does not name the action $action"
done
# Every variable the program's sources read (the end-to-end report's aside, which only tests set).
variables="$(grep -rhoE '(qgetenv|qEnvironmentVariable[A-Za-z]*|getenv)\("[A-Z_]+"' "$source_dir/src" |
    sed 's/.*("\([A-Z_]*\)"/\1/' | sort -u)"
variables+=$'\n'"$(grep -rhoE 'static inline const char\* const [a-zA-Z]+ = "[A-Z_]+"' "$source_dir/src" |
    sed 's/.*= "\([A-Z_]*\)"/\1/' | grep -v '^TESSARY_E2E_' | sort -u)"
for variable in $variables; do
    grep -qw -e "$variable" <<< "$text" || fail "the manual page does not name the variable $variable"
done
grep -q "^\.TH INTERVIEW-TESSARY 1 [0-9-]* \"interview-tessary $version\"" "$manpage" ||
    fail "the manual page's header names another version than $version: $(grep '^\.TH' "$manpage")"
for exit_code in 0 1 2; do
    sed -n '/^EXIT STATUS$/,/^ENVIRONMENT$/p' <<< "$text" | grep -qE "^ +$exit_code +" ||
        fail "the manual page's exit status has no $exit_code"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
