#!/usr/bin/env bash
# The waitable objects, Linux against Wine: builds waitables_bench for linux-release and
# mingw64, runs it natively and under wine64 in a fresh WINEPREFIX, one after the other, and
# prints both figures with Linux's advantage (Wine's time over Linux's: above 1 means Linux
# is faster).
#   --rounds N   batches of each figure (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/common.sh

rounds=15
while (($#)); do
    case "$1" in
        -h | --help)
            sed -n '2,6p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        --rounds)
            rounds=${2:?--rounds wants a number}
            shift
            ;;
        *)
            echo "waitables_side_by_side.sh: unknown argument '$1' (try --help)" >&2
            exit 2
            ;;
    esac
    shift
done

ensure_packages "${KVETTO_BUILD_PACKAGES[@]}" "${KVETTO_WINDOWS_PACKAGES[@]}"

step "building waitables_bench (linux-release, mingw64)"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target waitables_bench >/dev/null
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 --target waitables_bench >/dev/null

work=$(mktemp -d -t kvetto-waitables.XXXXXX)
wine64=$(find_wine64)
wineserver=$(dirname "$wine64")/wineserver
cleanup() {
    WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

step "Linux"
mkdir -p "$work/root"
KVETTO_ROOT=$work/root build/linux-release/bin/waitables_bench --rounds "$rounds" >"$work/linux.txt"

step "Wine: a fresh WINEPREFIX"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
(unset DISPLAY WAYLAND_DISPLAY && "$wine64" wineboot -i >/dev/null 2>&1)
"$wineserver" -w
(unset DISPLAY WAYLAND_DISPLAY &&
    "$wine64" build/mingw64/bin/waitables_bench.exe --rounds "$rounds" | tr -d '\r' >"$work/wine.txt")

figure() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
row() {  # label, figure, unit
    local linux wine
    linux=$(figure "$2" "$work/linux.txt")
    wine=$(figure "$2" "$work/wine.txt")
    awk -v label="$1" -v l="$linux" -v w="$wine" -v unit="$3" 'BEGIN {
        ratio = w / l
        printf "%-40s %10.3f %10.3f  %-3s %8.1fx  %s\n", label, l, w, unit, ratio,
               (ratio >= 1) ? "Linux faster" : "Wine faster"
    }'
}

echo
printf '%-40s %10s %10s  %-3s %9s\n' "measure (median of $rounds)" Linux Wine unit advantage
row "SetEvent to the waiter's wake" event_wake_us us
row "WaitForSingleObject, signalled event" wait_signalled_ns ns
row "QueueUserWorkItem to the item running" work_item_us us
row "the same, the pool idle 5 ms before" work_item_idle_us us
