#!/usr/bin/env bash
# Linux against Wine, side by side: builds side_by_side for linux-release and mingw64, runs
# the same scenario natively against a kvetto-scm in a fresh platform root and under wine64
# against Wine's service manager in a fresh WINEPREFIX, one after the other, and prints
# both figures with Linux's advantage (Wine's time over Linux's, or Linux's rate over
# Wine's: above 1 means Linux is faster).
#   --rounds N   start and stop rounds for each side (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/lib/common.sh

rounds=30
while (($#)); do
    case "$1" in
        -h | --help)
            sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
            exit 0
            ;;
        --rounds)
            rounds=${2:?--rounds wants a number}
            shift
            ;;
        *)
            echo "side_by_side.sh: unknown argument '$1' (try --help)" >&2
            exit 2
            ;;
    esac
    shift
done

ensure_packages "${KVETTO_BUILD_PACKAGES[@]}" "${KVETTO_WINDOWS_PACKAGES[@]}"

step "building side_by_side (linux-release, mingw64)"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target side_by_side kvetto-scm >/dev/null
cmake --preset mingw64 >/dev/null
cmake --build --preset mingw64 --target side_by_side >/dev/null

work=$(mktemp -d -t kvetto-sbs.XXXXXX)
wine64=$(find_wine64)
wineserver=$(dirname "$wine64")/wineserver
cleanup() {
    if [[ -f $work/root/scm.lock ]]; then
        scm_pid=$(tr -dc '0-9' <"$work/root/scm.lock" || true)
        [[ -n $scm_pid ]] && kill "$scm_pid" 2>/dev/null || true
    fi
    WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

step "Linux: kvetto-scm in a fresh platform root"
mkdir -p "$work/root"
KVETTO_ROOT=$work/root build/linux-release/bin/side_by_side --rounds "$rounds" >"$work/linux.txt"

step "Wine: a fresh WINEPREFIX"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
(unset DISPLAY WAYLAND_DISPLAY && "$wine64" wineboot -i >/dev/null 2>&1)
# Let the first session end: its service manager is still busy starting the prefix's own
# services, and refuses starts meanwhile.
"$wineserver" -w
step "Wine: its own service manager"
(unset DISPLAY WAYLAND_DISPLAY &&
    "$wine64" build/mingw64/bin/side_by_side.exe --rounds "$rounds" | tr -d '\r' >"$work/wine.txt")

figure() { awk -v k="$1" '$1 == k {print $2}' "$2"; }
row() {  # label, figure, unit, "time" or "rate"
    local linux wine
    linux=$(figure "$2" "$work/linux.txt")
    wine=$(figure "$2" "$work/wine.txt")
    awk -v label="$1" -v l="$linux" -v w="$wine" -v unit="$3" -v kind="$4" 'BEGIN {
        ratio = (kind == "time") ? w / l : l / w
        digits = (kind == "time") ? 2 : 0
        printf "%-34s %12.*f %12.*f  %-5s %8.1fx  %s\n", label, digits, l, digits, w, unit, ratio,
               (ratio >= 1) ? "Linux faster" : "Wine faster"
    }'
}

echo
printf '%-34s %12s %12s  %-5s %9s\n' "measure ($rounds rounds)" Linux Wine unit advantage
row "start to RUNNING, with a launch" start_ms ms time
row "stop to STOPPED" stop_ms ms time
row "cycle of 100 services" cycle100_ms ms time
row "cross-process posts" posts_per_s 1/s rate
# Recovery is a behaviour first: a manager that does not restart the killed host says so.
printf '%-34s %12s %12s  %-5s\n' "failure actions kept" \
    "$(figure recovery_actions_kept "$work/linux.txt")" "$(figure recovery_actions_kept "$work/wine.txt")" 1=yes
printf '%-34s %12s %12s  %-5s\n' "killed host back RUNNING (200 ms)" \
    "$(figure recovery_ms "$work/linux.txt")" "$(figure recovery_ms "$work/wine.txt")" ms
