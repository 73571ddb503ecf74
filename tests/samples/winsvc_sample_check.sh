#!/usr/bin/env bash
# A sample Windows service (examples/winsvc-c, examples/winsvc-cpp) through its whole life,
# the same checks on both builds (winsvc_sample_driver): against kvetto-scm in a fresh
# platform root, or against Wine's manager under wine64 in the caller's WINEPREFIX.
#   winsvc_sample_check.sh linux|wine EXE DRIVER NAME INSTALL REMOVE KEY VALUE DESCRIPTION
#                          [--failure-actions] [--log TEXT]...
#   EXE       the sample program; DRIVER the driver program (both of the same build)
#   --log     on Linux, a text that `kvetto-sc log --service NAME` must show afterwards
#             (kvetto-sc is looked for beside the driver)
set -euo pipefail
if [[ ${1:-} == -h || ${1:-} == --help || $# -lt 9 || ! ${1:-} =~ ^(linux|wine)$ ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    [[ ${1:-} == -h || ${1:-} == --help ]] && exit 0 || exit 2
fi
mode=$1 exe=$2 driver=$3 name=$4 install=$5 remove=$6 key=$7 value=$8 description=$9
shift 9
driver_args=()
logs=()
while (($#)); do
    case $1 in
        --failure-actions) driver_args+=(--failure-actions) ;;
        --log) logs+=("$2"); shift ;;
        *) echo "winsvc_sample_check.sh: unknown argument '$1'" >&2; exit 2 ;;
    esac
    shift
done
work=$(mktemp -d -t kvetto-winsvc.XXXXXX)

if [[ $mode == linux ]]; then
    cleanup() {
        local pid
        pid=$(tr -dc '0-9' <"$work/root/scm.lock" 2>/dev/null || true)
        [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
        rm -rf "$work"
    }
    trap cleanup EXIT
    mkdir -m 0755 "$work/root"
    export KVETTO_ROOT=$work/root
    "$driver" "$exe" "$name" "$install" "$key" "$value" "$description" "${driver_args[@]}"
    kvetto_sc=$(dirname "$driver")/kvetto-sc
    "$kvetto_sc" log --service "$name" >"$work/log.txt"
    n=0
    for text in "${logs[@]}"; do
        n=$((n + 1))
        if ! grep -qF -- "$text" "$work/log.txt"; then
            echo "FAILED: the log of $name does not show '$text':" >&2
            sed 's/^/  /' "$work/log.txt" >&2
            exit 1
        fi
        echo "ok log $n - the log shows '$text'"
    done
    "$driver" --remove "$exe" "$name" "$remove"
else
    wine64=/usr/lib/wine/wine64
    [[ -x $wine64 ]] || wine64=$(command -v wine64)
    wineserver=$(dirname "$wine64")/wineserver
    [[ -x $wineserver ]] || wineserver=$(command -v wineserver)
    cleanup() {
        "$wineserver" -k 2>/dev/null || true
        rm -rf "$work"
    }
    trap cleanup EXIT
    # A session that stays while no program of ours runs: Wine ends its session, with the
    # services it launched, once the last other process is gone.
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w
    "$wineserver" -p
    win_exe=$("$wine64" winepath -w "$exe" 2>/dev/null | tr -d '\r')
    "$wine64" "$driver" "$win_exe" "$name" "$install" "$key" "$value" "$description" \
        "${driver_args[@]}" | tr -d '\r'
    ((PIPESTATUS[0] == 0)) || exit "${PIPESTATUS[0]}"
    "$wine64" "$driver" --remove "$win_exe" "$name" "$remove" | tr -d '\r'
    exit "${PIPESTATUS[0]}"
fi
