#!/usr/bin/env bash
# scripts/bootstrap leaves a machine's sound server alone. Three machines, each a dpkg folder as apt leaves
# it after installing onto an empty one: a PipeWire desktop (pipewire-audio), a PulseAudio desktop
# (pulseaudio) and a bare one. For each, the lists of `bootstrap run`, `bootstrap test` and `bootstrap test`
# with the desktop sessions (TESSARY_DESKTOP_SESSIONS=1, as CI has it) are computed against it (--print),
# then `apt-get -s` installs them as bootstrap would: on a desktop no sound server is installed (with the
# desktop sessions the PulseAudio desktop's tests get PipeWire's media daemon, GNOME Shell's dependency, and
# no more) and nothing at all is removed; on the bare machine the tests get both servers, side by side,
# without the pipewire-audio metapackage.
#   bootstrap-sound-stack.sh <scripts/bootstrap>
set -euo pipefail
bootstrap="$1"

if ! apt-cache show --no-all-versions pipewire-audio pulseaudio >/dev/null 2>&1; then
    echo "SKIP: apt knows no pipewire-audio or pulseaudio (no package lists: apt-get update)"
    exit 77
fi

work="$(mktemp -d -t bootstrap-sound.XXXXXX)"
trap 'rm -rf "$work"' EXIT
sound_stack='^(pulseaudio|pulseaudio-module-.*|pipewire|pipewire-bin|pipewire-pulse|pipewire-alsa|pipewire-jack|pipewire-audio|pipewire-media-session|wireplumber)$'
# What makes a sound server. GNOME Shell (the wayland test's) depends on PipeWire's media daemon (pipewire,
# pipewire-bin) for its screen cast, which serves no sound without pipewire-pulse and a session manager.
sound_server='^(pulseaudio|pulseaudio-module-.*|pipewire-pulse|pipewire-alsa|pipewire-jack|pipewire-audio|pipewire-media-session|wireplumber)$'
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# A dpkg folder holding what apt installs for "$@" (with their recommends, as on a desktop) on an empty one.
machine() {
    local dir="$work/$1"
    shift
    mkdir -p "$dir"
    : > "$dir/status"
    [ $# -eq 0 ] && return 0
    apt-get -s -o Dir::State::status="$dir/status" install "$@" \
        | sed -n 's/^Inst \([^ ]*\) (\([^ ]*\) .*/\1=\2/p' > "$dir/plan"
    # Their records as dpkg keeps them: the control fields and an installed status.
    xargs apt-cache show < "$dir/plan" | awk '
        BEGIN { RS = ""; FS = "\n" }
        {
            out = ""
            skip = 0
            for (i = 1; i <= NF; ++i) {
                if ($i ~ /^[ \t]/) {  # a continuation line, of the field before
                    if (!skip) out = out $i "\n"
                    continue
                }
                skip = $i ~ /^(Filename|Size|MD5sum|SHA1|SHA256|SHA512|Description-md5|Tag|Homepage):/
                if (skip) continue
                out = out $i "\n"
                if ($i ~ /^Package:/) out = out "Status: install ok installed\n"
            }
            print out
        }' > "$dir/status"
}

# The packages of `apt-get -s` lines starting with "$2" (Inst, Remv) for installing "$1"'s list.
simulate() {
    local dir="$1" list="$2"
    [ -s "$list" ] || { : > "$list.sim"; return 0; }
    xargs apt-get -s -o Dir::State::status="$dir/status" install --no-install-recommends < "$list" > "$list.sim"
}
lines() { sed -n "s/^$1 \([^ :]*\).*/\1/p" "$2"; }

machine pipewire-desktop pipewire-audio
machine pulseaudio-desktop pulseaudio
machine bare

for m in pipewire-desktop pulseaudio-desktop bare; do
    dir="$work/$m"
    if [ "$m" != bare ]; then
        grep -q '^Package: \(pipewire-pulse\|pulseaudio\)$' "$dir/status" || fail "$m: no sound server in its status"
    fi
    for set in run test test+sessions; do
        list="$dir/$set.list"
        sessions=0
        [ "$set" != test+sessions ] || sessions=1
        TESSARY_DESKTOP_SESSIONS="$sessions" TESSARY_DPKG_ADMINDIR="$dir" "$bootstrap" "${set%+sessions}" --print > "$list"
        simulate "$dir" "$list"
        removed="$(lines Remv "$list.sim" | tr '\n' ' ')"
        [ -z "$removed" ] || fail "$m, bootstrap $set removes: $removed"
        listed="$(grep -E "$sound_stack" "$list" | sort | tr '\n' ' ' || true)"
        installed="$(lines Inst "$list.sim" | grep -E "$sound_stack" | sort | tr '\n' ' ' || true)"
        servers="$(lines Inst "$list.sim" | grep -E "$sound_server" | sort | tr '\n' ' ' || true)"
        if [ "$m" = bare ] && [ "$set" != run ]; then
            [ "$listed" = "pipewire pipewire-pulse pulseaudio wireplumber " ] \
                || fail "$m, bootstrap $set lists the servers: '$listed'"
            case " $installed " in *" pipewire-audio "*) fail "$m, bootstrap $set installs pipewire-audio" ;; esac
        else
            [ -z "$listed" ] || fail "$m, bootstrap $set lists: $listed"
            [ -z "$servers" ] || fail "$m, bootstrap $set installs: $servers"
            # Only the desktop sessions bring the media daemon, and only where it is missing.
            if [ "$set" = run ] || [ "$m" = pipewire-desktop ] || { [ "$set" = test ] && [ "$m" = pulseaudio-desktop ]; }; then
                [ -z "$installed" ] || fail "$m, bootstrap $set installs: $installed"
            fi
        fi
        echo "$m, bootstrap $set: $(wc -l < "$list") packages listed, $(lines Inst "$list.sim" | wc -l) installed," \
             "removed: ${removed:-none}; sound stack installed: ${installed:-none}"
    done
done
[ "$failures" -eq 0 ] || exit 1
echo "PASS"
