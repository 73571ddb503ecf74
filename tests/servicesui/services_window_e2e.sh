#!/usr/bin/env bash
# The services window end to end, in Xvfb, driven by the keyboard with xdotool, against a
# kvetto-scm of its own in a fresh platform root:
#   - two services of the test host, WinSvcB depending on WinSvcA;
#   - WinSvcA picked by type-ahead in the table, started with Alt+S and stopped with Alt+T
#     (the states read back with kvetto-sc; WinSvcB stays stopped);
#   - the properties dialog (Alt+O): start type "Automatic (Delayed Start)", recovery
#     restart after 1500 ms, restart after 2500 ms, then no action, reset after 3600 s; OK,
#     and the change read back with kvetto-sc qc and qfailure;
#   - a start that hangs (a program that never connects; the manager waits StartTimeout
#     for it): another row chosen meanwhile is handled before the start returns, and a
#     service started beside the window shows in the table meanwhile; the error box that
#     follows leaves the table live: the service stopped beside the window shows as
#     stopped while the box is open;
#   - Connect to another machine that never answers (the root's [Remote] SshProgram is a
#     program that says nothing): a row chosen meanwhile is handled before the connect
#     gives up, the error box comes, and the window carries on with this machine; the
#     "This machine" choice connects to the local manager again;
#   - Ctrl+Q while a start hangs ends the window with 0, without waiting for the start.
# The window traces what it handled (KVETTO_SERVICES_TRACE); the time from each key or
# change to its handling, and from Ctrl+Q to the window's end, is printed, not checked.
# Screenshots go to the artifacts directory.
#
# Usage: services_window_e2e.sh BIN_DIR [ARTIFACT_DIR]
#   BIN_DIR       where kvetto-services, kvetto-scm, kvetto-sc and scm_testhost were built
#   ARTIFACT_DIR  where the screenshots go (default: BIN_DIR/../artifacts)
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help || $# -lt 1 ]]; then
    sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'
    [[ $# -ge 1 ]] && exit 0 || exit 2
fi
bin=$(cd "$1" && pwd)
artifacts=${2:-$bin/../artifacts}
mkdir -p "$artifacts"
artifacts=$(cd "$artifacts" && pwd)
for tool in Xvfb xdotool xwd xwdtopnm pnmtopng; do
    command -v "$tool" >/dev/null || { echo "services_window_e2e: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d -t kvetto-services-e2e.XXXXXX)
export KVETTO_ROOT=$work/root
mkdir -m 0755 "$KVETTO_ROOT"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
# Qt and the X libraries keep caches for the whole process; what is left at the end is
# theirs (see the file).
here=$(cd "$(dirname "$0")" && pwd)
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
scm_pid=
xvfb_pid=
window_pid=
cleanup() {
    local status=$?
    if [[ -n $window_pid ]]; then kill "$window_pid" 2>/dev/null || true; fi
    if [[ -n $scm_pid ]]; then
        kill "$scm_pid" 2>/dev/null || true
        wait "$scm_pid" 2>/dev/null || true
    fi
    if [[ -n $xvfb_pid ]]; then kill "$xvfb_pid" 2>/dev/null || true; fi
    if ((status != 0)); then
        echo "--- the window's output"
        tail -n 40 "$work/window.log" 2>/dev/null || true
        echo "--- the manager's output"
        tail -n 20 "$work/scm.log" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR

passed=0
fail() { echo "FAIL: $*" >&2; exit 1; }
ok() { passed=$((passed + 1)); echo "ok $passed - $*"; }
step() { echo "# $*"; }
sc() { "$bin/kvetto-sc" "$@"; }

# Polls a command every 50 ms until it succeeds; false after SECONDS.
wait_for() {
    local seconds=$1
    shift
    local i
    for ((i = 0; i < seconds * 20; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}
state_is() { sc query "$1" | grep -q "STATE *: *[0-9]* *$2\$"; }
window_gone() { ! xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
find_window() { timeout 30 xdotool search --sync --onlyvisible --name "$1" | head -n 1; }
screenshot() { xwd -id "$1" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/$2"; }
keys() { xdotool key --clearmodifiers --delay 30 "$@"; }
now_ms() { date +%s%3N; }
# The window's trace: a line for what it handled and when. `mark` notes where it is now;
# the others look at the lines after a mark only.
mark() { wc -l <"$work/window.log"; }
trace_after() { tail -n "+$(($1 + 1))" "$work/window.log" | grep -n "^kvetto-services: $2 at " | head -n 1; }
traced() { [[ -n $(trace_after "$1" "$2") ]]; }
trace_time() { trace_after "$1" "$2" | sed 's/.* at \([0-9]*\) ms$/\1/'; }
# Whether $2 was handled before $3 (both after mark $1): its line comes first, or $3's has
# not come yet.
handled_before() {
    local first second
    first=$(trace_after "$1" "$2" | cut -d: -f1)
    second=$(trace_after "$1" "$3" | cut -d: -f1)
    [[ -n $first ]] && { [[ -z $second ]] || ((first < second)); }
}
# Machine > Connect to another machine..., focused for the keys that follow.
open_connect_dialog() {
    local ask
    keys alt+m c
    ask=$(find_window '^Connect to another machine$') || true
    [[ -n $ask ]] || fail "the machine's name was not asked for"
    xdotool windowfocus --sync "$ask"
}
close_error_box() {
    local box
    box=$(find_window '^Services$') || true
    [[ -n $box ]] || fail "no error box $1"
    screenshot "$box" "$2"
    xdotool windowfocus --sync "$box"
    keys Return
    wait_for 20 window_gone '^Services$' || fail "the error box did not close"
}

step "a manager of its own in $KVETTO_ROOT, three services"
# A program in place of ssh that never answers: a machine that is silent.
printf '#!/bin/sh\nexec sleep 600\n' >"$work/silent-ssh"
chmod 0755 "$work/silent-ssh"
cat >"$KVETTO_ROOT/platform.ini" <<EOF
[ServiceManager]
StartTimeout=8000
[Remote]
SshProgram=$work/silent-ssh
ConnectTimeout=5
ConnectionPersist=0
EOF
"$bin/kvetto-scm" --foreground >"$work/scm.log" 2>&1 &
scm_pid=$!
wait_for 20 sc query || fail "kvetto-scm did not answer"
host="\"$bin/scm_testhost\""
sc create WinSvcA binPath= "$host WinSvcA" DisplayName= "Window test service" >/dev/null
sc create WinSvcB binPath= "$host WinSvcB" DisplayName= "Window test dependent" \
    depend= WinSvcA >/dev/null
sc description WinSvcA "The service that the window starts, stops and configures" >/dev/null
# Its program never connects to the manager: a start waits StartTimeout (8 s) for it.
sc create Hang binPath= "/bin/sleep 600" DisplayName= "Never connects" >/dev/null
ok "Hang, WinSvcA and WinSvcB registered"

step "the window on a display of its own"
# Xvfb picks a free display number and writes it to the file.
Xvfb -displayfd 4 -screen 0 1024x768x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
DISPLAY=:$(tr -dc '0-9' <"$work/display")
export DISPLAY
# A machine that is no host name is refused before any window opens, with the forms that work.
set +e
refused=$("$bin/kvetto-services" -H 'web1;id' 2>&1)
status=$?
set -e
((status == 2)) && [[ $refused == *"'web1;id' is no machine name"*"-H HOST"* ]] ||
    fail "kvetto-services -H 'web1;id' gave $status: $refused"
ok "a machine name that is none is refused with the forms that work"
KVETTO_SERVICES_TRACE=1 "$bin/kvetto-services" >"$work/window.log" 2>&1 &
window_pid=$!
main=$(find_window '^Services - This machine$') || true
[[ -n $main ]] || fail "the window did not open"
# No window manager: the window gets the keyboard by itself.
xdotool windowfocus --sync "$main"
# The rows come from the worker after the window has opened; the first is selected then.
wait_for 20 traced 0 "selected Hang" || fail "the window did not show the services"
# A click on the table below its lines gives it the keyboard (without a window manager
# the first button has it).
xdotool mousemove --window "$main" 450 300 click 1
ok "the window is open"

step "WinSvcA by type-ahead, started and stopped from the window"
# The table has the focus; the line that matches what was typed becomes the selection.
keys ctrl+Home
xdotool type --delay 40 WinSvcA
keys alt+s
wait_for 20 state_is WinSvcA RUNNING || fail "WinSvcA did not start from the window"
state_is WinSvcB STOPPED || fail "WinSvcB started: the wrong line was selected"
ok "Alt+S started WinSvcA (WinSvcB stayed stopped)"
# The table shows the state at its next refresh (every second): F5 refreshes it now, and
# the picture waits for the repaint.
keys F5
sleep 0.5
screenshot "$main" services-window.png
keys alt+t
wait_for 30 state_is WinSvcA STOPPED || fail "WinSvcA did not stop from the window"
ok "Alt+T stopped WinSvcA"

step "the properties dialog: start type and recovery"
keys alt+o
dialog=$(find_window '^WinSvcA Properties$') || true
[[ -n $dialog ]] || fail "the properties dialog did not open"
xdotool windowfocus --sync "$dialog"
# Start type: the first choice, Automatic (Delayed Start).
keys alt+y Home
# Recovery: first and second failure restart the service, later ones take no action.
keys alt+r alt+f End Tab ctrl+a
xdotool type --delay 40 1500
keys alt+s End Tab ctrl+a
xdotool type --delay 40 2500
keys alt+u Home alt+o ctrl+a
xdotool type --delay 40 3600
sleep 0.3  # for the picture only: the last digits are painted
screenshot "$dialog" services-properties.png
keys Return
wait_for 20 window_gone '^WinSvcA Properties$' || fail "OK did not close the dialog"
config=$(sc qc WinSvcA)
grep -q 'START_TYPE *: *2 *AUTO_START *(DELAYED)' <<<"$config" ||
    fail "the start type was not saved: $config"
ok "kvetto-sc qc: AUTO_START (DELAYED)"
failure=$(sc qfailure WinSvcA)
expected='RESET_PERIOD (in seconds)    : 3600
RESTART -- Delay = 1500 milliseconds.
RESTART -- Delay = 2500 milliseconds.
NONE -- Delay = 0 milliseconds.'
actual=$(sed -n 's/^ *\(RESET_PERIOD.*\)$/\1/p; s/^.*\(RESTART --.*\|NONE --.*\)$/\1/p' <<<"$failure")
[[ $actual == "$expected" ]] || fail "the recovery actions: $failure"
ok "kvetto-sc qfailure: reset 3600 s, restart 1500 ms, restart 2500 ms, none"

step "a start that hangs: another row is handled meanwhile"
xdotool windowfocus --sync "$main"
at=$(mark)
keys ctrl+Home # Hang, the first line
wait_for 10 traced "$at" "selected Hang" || fail "the window did not select Hang"
keys alt+s
wait_for 10 state_is Hang START_PENDING || fail "Hang's start did not begin"
sent=$(now_ms)
keys Down # WinSvcA
wait_for 5 traced "$at" "selected WinSvcA" || fail "the row chosen during the start was not handled"
handled_before "$at" "selected WinSvcA" "start Hang returned" ||
    fail "the row chosen during the start was handled only after the start returned"
state_is Hang START_PENDING || fail "Hang's start ended before the check"
ok "a row chosen while the start hangs is handled in $(($(trace_time "$at" "selected WinSvcA") - sent)) ms, the start still pending"
# The table stays live: a service started beside the window shows while the start hangs.
sc start WinSvcA >/dev/null
wait_for 6 traced "$at" "the table shows WinSvcA RUNNING" ||
    fail "the table did not show WinSvcA running while the start of Hang hung"
handled_before "$at" "the table shows WinSvcA RUNNING" "start Hang returned" ||
    fail "the table showed WinSvcA running only after the start of Hang returned"
ok "the table showed WinSvcA running (started beside the window) while the start hung"
wait_for 20 traced "$at" "start Hang returned" || fail "the start of Hang did not return"
wait_for 10 traced "$at" "the error box opened" || fail "no error box for Hang's start"
ok "the start gave up after StartTimeout with the error box"
# The box waits for the user without freezing the table: a service stopped beside the
# window shows as stopped behind the open box.
at=$(mark)
sent=$(now_ms)
sc stop WinSvcA >/dev/null
wait_for 10 traced "$at" "the table shows WinSvcA STOPPED" ||
    fail "the table did not show WinSvcA stopped while the error box was open"
window_gone '^Services$' && fail "the error box closed by itself"
ok "the table showed WinSvcA stopped (beside the window) $(($(trace_time "$at" "the table shows WinSvcA STOPPED") - sent)) ms after kvetto-sc stop, the error box open"
close_error_box "for Hang's start" services-start-error.png

step "a machine that never answers: the window stays free and shows the error box"
xdotool windowfocus --sync "$main"
at=$(mark)
open_connect_dialog
# "This machine" is chosen and selected: the name typed replaces it.
xdotool type --delay 20 'silent.example'
keys Return
wait_for 10 window_gone '^Connect to another machine$' || fail "the machine dialog stayed"
xdotool windowfocus --sync "$main"
sent=$(now_ms)
keys Up # Hang
wait_for 5 traced "$at" "selected Hang" || fail "the row chosen during the connect was not handled"
handled_before "$at" "selected Hang" "connect to '.*silent.example' returned" ||
    fail "the row chosen during the connect was handled only after the connect returned"
ok "a row chosen while the connect waits is handled in $(($(trace_time "$at" "selected Hang") - sent)) ms, the connect still waiting"
wait_for 20 traced "$at" "connect to '.*silent.example' returned" ||
    fail "the connect did not give up"
close_error_box "for the machine that does not answer" services-connect-error.png
xdotool search --onlyvisible --name '^Services - This machine$' >/dev/null ||
    fail "the window left this machine"
ok "the error box came and the window still shows this machine"

step "This machine, chosen in the dialog"
xdotool windowfocus --sync "$main"
at=$(mark)
open_connect_dialog
keys Return
wait_for 10 traced "$at" "connect to '' returned" ||
    fail "This machine did not connect to the local manager"
xdotool search --onlyvisible --name '^Services - This machine$' >/dev/null ||
    fail "the window does not name This machine"
ok "\"This machine\" connects to the local manager"

step "the window closes while a start hangs"
# The connect selected the first line, Hang.
wait_for 10 traced "$at" "selected Hang" || fail "Hang is not selected"
xdotool windowfocus --sync "$main"
keys alt+s
wait_for 10 state_is Hang START_PENDING || fail "Hang's start did not begin"
keys ctrl+q
closed_at=$(now_ms)
# Ended once it is a zombie: the shell may reap it only later.
window_ended() {
    local state
    state=$(sed 's/^.*) //' "/proc/$window_pid/stat" 2>/dev/null | cut -d' ' -f1) || return 0
    [[ -z $state || $state == Z ]]
}
for ((i = 0; i < 1000; i++)); do
    window_ended && break
    sleep 0.01
done
ended_in=$(($(now_ms) - closed_at))
window_ended || fail "kvetto-services did not end within 10 s of Ctrl+Q"
status=0
wait "$window_pid" || status=$?
window_pid=
((status == 0)) || fail "kvetto-services ended with $status"
state_is Hang START_PENDING || fail "Hang's start ended before the window did"
ok "Ctrl+Q ended kvetto-services with 0 in $ended_in ms, the start still pending"

echo "all $passed checks passed; screenshots in $artifacts"
