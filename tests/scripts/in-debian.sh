#!/usr/bin/env bash
# scripts/in-debian leaves nothing behind: after a run whose command fails and leaves a process running, and
# after one interrupted as Ctrl+C would (SIGINT to its process group) or a SIGTERM would, no process is left
# in the run's mount namespace (so its mounts are gone with it), the host never saw them, and no process of
# the run is left. A checkout in /tmp is seen in the run, and a --clean run starts from the pristine system.
#   in-debian.sh <scripts/in-debian>
# Needs root and a machine that can run it (debootstrap or apt); inside such a system itself it skips.
set -uo pipefail
in_debian="$1"

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: scripts/in-debian needs root"; exit 77; fi
if [ -n "${TESSARY_IN_DEBIAN:-}" ]; then echo "SKIP: already inside scripts/in-debian"; exit 77; fi
if ! command -v debootstrap >/dev/null && ! command -v apt-get >/dev/null; then
    echo "SKIP: neither debootstrap nor apt-get here"; exit 77
fi
release=13
target="${TESSARY_DEBIAN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/interview-tessary}/debian-$release"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
left() { pgrep -f "$1" || true; }
# The processes, anywhere on the machine, still in mount namespace "$1", and those that see a mount in the
# system's folder among them (other runs of scripts/in-debian at the same time have their own namespaces).
in_namespace() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/ns/mnt" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
    done
    return 0
}
check_clean() {
    local what="$1" marker="$2" namespace="$3" holders
    [ -n "$namespace" ] || { fail "$what: its mount namespace was never seen"; return; }
    [ "$namespace" != "$(readlink /proc/self/ns/mnt)" ] || fail "$what: it ran in the host's mount namespace"
    holders="$(in_namespace "$namespace" | tr '\n' ' ')"
    [ -z "$holders" ] || fail "$what: processes $holders are still in its mount namespace $namespace"
    [ -z "$(left "$marker")" ] || fail "$what: its processes ($(left "$marker" | tr '\n' ' ')) are left"
    ! grep -qF " $target/" /proc/self/mountinfo || fail "$what: the host sees its mounts"
    return 0
}

# Made (or brought up to date) first, so that the runs below time only themselves.
"$in_debian" "$release" true || { fail "a run of true exits $?"; exit 1; }

# A command that fails and leaves a process behind: its status, and nothing left.
status=0
namespace="$("$in_debian" "$release" bash -c 'readlink /proc/self/ns/mnt; sleep 301 >/dev/null & exit 3')" || status=$?
[ "$status" = 3 ] || fail "a command that exits 3 makes scripts/in-debian exit $status"
check_clean "a failed run" "sleep 301" "$namespace"

# Interrupted while its command runs: SIGINT to the run's process group, as Ctrl+C sends it (from a process
# whose SIGINT is not ignored, as a terminal's shell starts it), and a SIGTERM to the script alone.
for signal in INT TERM; do
    marker="sleep 30$([ $signal = INT ] && echo 2 || echo 3)"
    setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV' "$in_debian" "$release" bash -c "$marker; echo not interrupted" &
    runner=$!
    namespace=""
    for _ in $(seq 300); do
        pid="$(left "^$marker\$" | head -1)"
        [ -n "$pid" ] && namespace="$(readlink "/proc/$pid/ns/mnt")" && break
        sleep 0.1
    done
    if [ $signal = INT ]; then kill -INT -- "-$runner"; else kill -TERM "$runner"; fi
    status=0
    for _ in $(seq 300); do kill -0 "$runner" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$runner" 2>/dev/null; then
        fail "$signal: scripts/in-debian still runs 30 s after the signal"
        kill -KILL -- "-$runner"
    fi
    wait "$runner" || status=$?
    [ "$status" = 130 ] || fail "$signal: an interrupted run exits $status, not 130"
    check_clean "a run interrupted with SIG$signal" "$marker" "$namespace"
done

# A checkout inside /tmp, which the run's private /tmp must not hide: the command starts in it and sees its
# files and its build/.
checkout="$(mktemp -d /tmp/in-debian-checkout.XXXXXX)"
mkdir -p "$checkout/scripts"
cp "$in_debian" "$checkout/scripts/in-debian"
echo marker > "$checkout/marker"
status=0
seen="$("$checkout/scripts/in-debian" "$release" bash -c 'pwd && cat marker && touch build/made-inside')" || status=$?
[ "$status" = 0 ] || fail "a checkout in /tmp: the run exits $status"
[ "$seen" = "$checkout"$'\n'marker ] || fail "a checkout in /tmp: the command saw '$seen'"
[ -e "$checkout/build/debian-$release/made-inside" ] || fail "a checkout in /tmp: its build/ was not the release's"
rm -rf "$checkout"

# --clean: every run starts from the pristine minimal system, which no run changes; none of the development
# system's packages are there; the checkout's build/ is its own; the run's overlay goes with it, also when
# the command fails.
cache="$(dirname "$target")"
"$in_debian" --clean "$release" bash -c 'touch /left-by-a-run; exit 4'
status=$?
[ "$status" = 4 ] || fail "--clean: a command that exits 4 makes scripts/in-debian exit $status"
seen="$("$in_debian" --clean "$release" bash -c '
    [ -e /left-by-a-run ] && echo "a file of the run before"
    command -v cmake >/dev/null && echo "cmake"
    [ -e build/debian-'"$release"' ] || echo "not the checkout'"'"'s own build/"
    dpkg-query -W -f="\${Status}\n" libqt6core6 2>/dev/null | grep -q "install ok" && echo "Qt"
    true')" || fail "--clean: a run of the checks exits $?"
[ -z "$seen" ] || fail "--clean: the run saw: $(tr '\n' ',' <<< "$seen")"
[ ! -e "$cache/debian-$release-minimal/left-by-a-run" ] || fail "--clean: the pristine system was changed"
[ -z "$(ls -A "$cache/runs" 2>/dev/null)" ] || fail "--clean: left in $cache/runs: $(ls "$cache/runs")"

[ "$failures" -eq 0 ] || exit 1
echo "PASS"
