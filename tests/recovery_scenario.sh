#!/usr/bin/env bash
# The recovery scenario of bench/side_by_side (--recovery) as a test, against either
# manager: a service gets the failure action "restart after 200 ms", its host is killed
# outright, and the manager's answer is checked.
#   recovery_scenario.sh linux BIN_DIR   kvetto-scm in a fresh platform root: the actions
#                                        are kept and the service runs again in a new host
#   recovery_scenario.sh wine BIN_DIR    Wine's manager, in the caller's WINEPREFIX: the
#                                        scenario runs through and Wine takes the actions;
#                                        where it differs from kvetto-scm is printed
# BIN_DIR is where side_by_side (or side_by_side.exe) lies.
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help || $# -ne 2 || ! ${1:-} =~ ^(linux|wine)$ ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    [[ ${1:-} == -h || ${1:-} == --help ]] && exit 0 || exit 2
fi
mode=$1
bin_dir=$(cd "$2" && pwd)
work=$(mktemp -d -t kvetto-recovery.XXXXXX)
passed=0
fail() {
    echo "FAILED: $*" >&2
    sed 's/^/  /' "$work/out.txt" >&2 2>/dev/null || true
    exit 1
}
pass() { passed=$((passed + 1)); echo "ok $passed - $*"; }

if [[ $mode == linux ]]; then
    cleanup() {
        local pid
        pid=$(tr -dc '0-9' <"$work/root/scm.lock" 2>/dev/null || true)
        [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
        rm -rf "$work"
    }
    trap cleanup EXIT
    mkdir -m 0755 "$work/root"
    KVETTO_ROOT=$work/root "$bin_dir/side_by_side" --recovery >"$work/out.txt" ||
        fail "side_by_side --recovery exited with $?"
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
    "$wine64" "$bin_dir/side_by_side.exe" --recovery | tr -d '\r' >"$work/out.txt" ||
        fail "side_by_side.exe --recovery exited with $?"
fi

figure() { awk -v k="$1" '$1 == k { print $2 }' "$work/out.txt"; }
for name in recovery_actions_set recovery_actions_kept recovery_read_error recovery_ms \
    recovery_state_after recovery_pid_after; do
    [[ -n $(figure "$name") ]] || fail "side_by_side printed no $name"
done
[[ $(figure recovery_actions_set) == 1 ]] || fail "ChangeServiceConfig2A refused the failure actions"
pass "ChangeServiceConfig2A takes the failure action: restart after 200 ms"

if [[ $mode == linux ]]; then
    [[ $(figure recovery_actions_kept) == 1 ]] ||
        fail "the actions were not read back (error $(figure recovery_read_error))"
    pass "QueryServiceConfig2A gives the action back"
    [[ $(figure recovery_ms) =~ ^[0-9.]+$ ]] || fail "the killed host was not restarted within 10 s"
    [[ $(figure recovery_state_after) == 4 && $(figure recovery_pid_after) =~ ^[0-9]+$ ]] ||
        fail "after the restart the service is in state $(figure recovery_state_after)"
    pass "the killed host is back RUNNING in a new process after $(figure recovery_ms) ms"
else
    # Wine's answers, as they are: each is printed, so that a Wine that changes shows here.
    if [[ $(figure recovery_actions_kept) == 1 ]]; then
        echo "note: Wine gives the failure actions back"
    else
        echo "note: Wine differs: QueryServiceConfig2A gives error $(figure recovery_read_error)" \
            "for the failure actions it took"
    fi
    if [[ $(figure recovery_ms) == none ]]; then
        echo "note: Wine differs: the killed host is not restarted; after 10 s the service is" \
            "in state $(figure recovery_state_after), process $(figure recovery_pid_after)"
    else
        echo "note: Wine restarted the killed host after $(figure recovery_ms) ms"
    fi
    pass "the scenario runs through against Wine's manager and the service is removed"
fi
echo "all $passed checks passed"
