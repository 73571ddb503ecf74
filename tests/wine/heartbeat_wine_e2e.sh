#!/usr/bin/env bash
# The heartbeat example built for Windows, end to end under wine64 against Wine's service
# manager: -Install -Interval:1, start, beats counted in the registry, pause (no beats),
# continue, custom control 128 (a beat on request), stop, -UnInstall (service and settings
# gone). Uses the WINEPREFIX of the caller (tools/test makes a fresh one).
#   heartbeat_wine_e2e.sh BIN_DIR TEST_BIN_DIR
#   BIN_DIR       where Heartbeat.exe lies
#   TEST_BIN_DIR  where svcctl.exe lies (pause, continue and custom controls)
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help || $# -lt 2 ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    [[ $# -ge 2 ]] && exit 0 || exit 2
fi
bin_dir=$(cd "$1" && pwd)
test_bin_dir=$(cd "$2" && pwd)
wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || wine64=$(command -v wine64)
wineserver=$(dirname "$wine64")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)

passed=0
fail() { echo "FAILED: $*" >&2; exit 1; }
pass() { passed=$((passed + 1)); echo "ok $passed - $*"; }
wine() { "$wine64" "$@"; }
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR
cleanup() {
    wine "$bin_dir/Heartbeat.exe" -UnInstall >/dev/null 2>&1 || true
    "$wineserver" -k 2>/dev/null || true
}
trap cleanup EXIT
# A session that stays while no program of ours runs: Wine ends its session, with the
# services it launched, once the last other process is gone.
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
"$wineserver" -p

state() {  # the state word of "sc query Heartbeat", or MISSING
    local report
    report=$(wine sc query Heartbeat 2>&1 | tr -d '\r') || true
    if [[ $report =~ STATE[[:space:]]*:[[:space:]]*[0-9]+[[:space:]]+([A-Z_]+) ]]; then
        echo "${BASH_REMATCH[1]}"
    else
        echo MISSING
    fi
}
wait_state() {  # state, seconds
    local i now
    for ((i = 0; i < $2 * 10; i++)); do
        now=$(state)
        [[ $now == "$1" ]] && return 0
        sleep 0.1
    done
    fail "Heartbeat did not reach $1 within $2 s (last: $now)"
}
value() {  # a REG_DWORD of the service's key as a decimal number, or empty
    local hex
    hex=$(wine reg query 'HKLM\Software\Kvetto\Heartbeat' /v "$1" 2>/dev/null | tr -d '\r' |
        awk -v v="$1" '$1 == v { print $3 }')
    [[ $hex == 0x* ]] && echo $((16#${hex#0x}))
    return 0
}
wait_value() {  # name, at least, seconds
    local i n=
    for ((i = 0; i < $3 * 10; i++)); do
        n=$(value "$1")
        [[ -n $n ]] && ((n >= $2)) && return 0
        sleep 0.1
    done
    fail "$1 did not reach $2 within $3 s (last: ${n:-none})"
}
control() { wine "$test_bin_dir/svcctl.exe" Heartbeat "$1" || fail "svcctl $1 failed"; }

wine "$bin_dir/Heartbeat.exe" -Install -Interval:1 || fail "-Install failed"
[[ $(state) == STOPPED ]] || fail "after -Install the service is $(state)"
[[ $(value IntervalSeconds) == 1 ]] || fail "IntervalSeconds is '$(value IntervalSeconds)'"
pass "-Install -Interval:1 registers the service and keeps its interval"

control start
wait_state RUNNING 20
wait_value Beats 2 10
pass "started: it beats ($(value Beats) beats)"

control pause
wait_state PAUSED 10
paused_at=$(value Beats)
sleep 2.5
[[ $(value Beats) == "$paused_at" ]] || fail "beats went on while paused: $paused_at -> $(value Beats)"
pass "paused: no beat in 2.5 s"

control continue
wait_state RUNNING 10
wait_value Beats $((paused_at + 1)) 5
pass "continued: it beats again"

control 128
wait_value RequestedBeats 1 5
pass "custom control 128: a beat on request"

control stop
wait_state STOPPED 20
pass "stopped"

wine "$bin_dir/Heartbeat.exe" -UnInstall || fail "-UnInstall failed"
[[ $(state) == MISSING ]] || fail "after -UnInstall the service is $(state)"
[[ -z $(value Beats) ]] || fail "the settings key outlived -UnInstall"
pass "-UnInstall removes the service and its settings"
echo "all $passed checks passed"
