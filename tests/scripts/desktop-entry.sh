#!/usr/bin/env bash
# The desktop entry's Exec, as the install writes it for a program at a given path, read by the programs that
# read it: desktop-file-validate, and GLib's launcher (gio launch), which must start that very file. The paths
# hold what the format must quote or escape.
set -uo pipefail
writer="$1" template="$2"
command -v desktop-file-validate >/dev/null && command -v gio >/dev/null || { echo "skip: needs desktop-file-validate and gio"; exit 77; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failed=0
while IFS= read -r folder; do
    program="$work/$folder/interview-tessary"
    mkdir -p "$(dirname "$program")"
    printf '#!/bin/sh\nprintf "%%s" "$0" > "%s/launched"\n' "$work" >"$program"
    chmod +x "$program"
    entry="$work/org.tessary.InterviewTessary.desktop"
    rm -f "$work/launched"
    if ! cmake -DTEMPLATE="$template" -DOUTPUT="$entry" -DPROGRAM="$program" -P "$writer"; then
        echo "FAIL [$folder]: the entry was not written"; failed=1; continue
    fi
    if ! out="$(desktop-file-validate "$entry" 2>&1)" || [ -n "$out" ]; then
        echo "FAIL [$folder]: desktop-file-validate: $out"; failed=1
    fi
    # gio launch returns before the program has run.
    if ! gio launch "$entry"; then
        echo "FAIL [$folder]: gio launch could not start it ($(grep '^Exec=' "$entry"))"; failed=1; continue
    fi
    for _ in $(seq 50); do [ -s "$work/launched" ] && break; sleep 0.1; done
    if [ "$(cat "$work/launched" 2>/dev/null)" != "$program" ]; then
        echo "FAIL [$folder]: gio launch started '$(cat "$work/launched" 2>/dev/null)', not '$program'"; failed=1
    else
        echo "ok [$folder]: $(grep '^Exec=' "$entry")"
    fi
done <<'PATHS'
usr/bin
home/user/.local/bin
with space/bin
a"quote'and`tick/bin
dollar$HOME/back\slash/bin
semi;amp&pipe|(paren)/bin
é ü ñ/bin
PATHS
exit "$failed"
