#!/usr/bin/env bash
# The Windows tone system end to end under wine64, against Wine's own service manager, in a
# fresh WINEPREFIX:
#   - the host's error exits (exit code 1 and one line naming the failure);
#   - KvettoTone.INI with two instances, -Install, -start:ToneSvcA, the data file;
#   - the melody posted by the client's click logic (toneclick.exe) and by a real click on
#     ToneClient.exe in Xvfb (xdotool); a click with the service stopped shows the error box;
#   - -stop:ToneSvcA and the data file, -Debug under Tracehost.dll, -UnInstall.
# Wine's Beep returns at once and plays nothing, so the notes are observed where they end:
# Wine's relay trace, limited to KERNEL32.Beep, records every Beep call of the service
# processes with the calling thread, and the test compares those calls with the melody.
#
# Usage: tone_wine_e2e.sh BIN_DIR TEST_BIN_DIR [ARTIFACT_DIR]
#   BIN_DIR       where KvettoTone.exe, ToneClient.exe and Tracehost.dll were built
#   TEST_BIN_DIR  where toneclick.exe was built
#   ARTIFACT_DIR  where the screenshots go (default: BIN_DIR/../artifacts)
set -euo pipefail

if [[ ${1:-} == -h || ${1:-} == --help || $# -lt 2 ]]; then
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'
    [[ $# -ge 2 ]] && exit 0 || exit 2
fi
bin_dir=$(cd "$1" && pwd)
test_bin_dir=$(cd "$2" && pwd)
artifacts=${3:-$bin_dir/../artifacts}
mkdir -p "$artifacts"
artifacts=$(cd "$artifacts" && pwd)

wine64=/usr/lib/wine/wine64
[[ -x $wine64 ]] || wine64=$(command -v wine64)
wineserver=$(dirname "$wine64")/wineserver
[[ -x $wineserver ]] || wineserver=$(command -v wineserver)
for tool in Xvfb xdotool xwd xwdtopnm pnmtopng; do
    command -v "$tool" >/dev/null || { echo "tone_wine_e2e: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d -t kvetto-wine-e2e.XXXXXX)
app=$work/app
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
relay_log=$work/relay.log
xvfb_pid=
client_pid=
debug_pid=
cleanup() {
    local status=$?
    [[ -n $client_pid ]] && kill "$client_pid" 2>/dev/null || true
    [[ -n $debug_pid ]] && kill "$debug_pid" 2>/dev/null || true
    "$wineserver" -k 2>/dev/null || true
    [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
    if ((status != 0)); then
        echo "--- relay log (last lines)"
        tail -n 20 "$relay_log" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR

passed=0
fail() { echo "FAILED: $*" >&2; exit 1; }
pass() { passed=$((passed + 1)); echo "ok $passed - $*"; }
wine() { "$wine64" "$@"; }

# Runs the host with the given arguments; sets out (standard error, one line) and code.
host() {
    code=0
    out=$(cd "$app" && wine KvettoTone.exe "$@" 2>&1 >/dev/null | tr -d '\r') || code=$?
}

expect_host_error() {  # description, expected text, arguments...
    local what=$1 text=$2
    shift 2
    host "$@"
    ((code == 1)) || fail "$what: exit code $code, expected 1 (output: $out)"
    [[ $out == "KvettoTone: "*"$text"* ]] || fail "$what: '$out' does not carry '$text'"
    pass "$what: exit 1, \"$out\""
}

service_state() {  # name -> the state word of "sc query", or "MISSING"
    local report
    report=$(wine sc query "$1" 2>&1 | tr -d '\r') || true
    if [[ $report =~ STATE[[:space:]]*:[[:space:]]*[0-9]+[[:space:]]+([A-Z_]+) ]]; then
        echo "${BASH_REMATCH[1]}"
    else
        echo MISSING
    fi
}

wait_state() {  # name, state, seconds
    local i state
    for ((i = 0; i < $3 * 10; i++)); do
        state=$(service_state "$1")
        [[ $state == "$2" ]] && return 0
        sleep 0.1
    done
    fail "$1 did not reach $2 within $3 s (last: $state)"
}

thread_of() {  # service -> "ThreadId" of its section in the data file, or empty
    [[ -f $app/KvettoTone.DAT ]] || return 0
    tr -d '\r' <"$app/KvettoTone.DAT" |
        awk -v s="[$1]" 'tolower($0) == tolower(s) {in_s = 1; next} /^\[/ {in_s = 0}
                         in_s && tolower($0) ~ /^threadid=/ {sub(/^[^=]*=/, ""); print}'
}

# The Beep calls that thread $1 (decimal) made, as "<frequency> <duration>" lines.
beeps_of() {
    local tid frequency duration
    tid=$(printf '%04x' "$1")
    sed -n "s/^$tid:Call KERNEL32\.Beep(\([0-9a-f]*\),\([0-9a-f]*\)).*/\1 \2/p" "$relay_log" |
        while read -r frequency duration; do
            echo "$((16#$frequency)) $((16#$duration))"
        done
}

# Waits until thread $1 has made $2 Beep calls in all; fails when it makes more.
wait_beeps() {
    local i n=0
    for ((i = 0; i < 300; i++)); do
        n=$(beeps_of "$1" | wc -l)
        ((n >= $2)) && break
        sleep 0.1
    done
    ((n == $2)) || fail "thread $1 made $n Beep calls, expected $2"
}

step() { echo "# $*"; }

step "a fresh prefix in $WINEPREFIX, on a display of its own"
# Wine's desktop belongs to the session: the display must exist before its first process.
# Xvfb picks a free display number and writes it to the file.
Xvfb -displayfd 4 -screen 0 800x600x24 -nolisten tcp 4>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for ((i = 0; i < 100; i++)); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start"
export DISPLAY=:$(tr -dc '0-9' <"$work/display")
mkdir -p "$app"
cp "$bin_dir/KvettoTone.exe" "$bin_dir/ToneClient.exe" "$bin_dir/Tracehost.dll" \
    "$test_bin_dir/toneclick.exe" "$app/"
wine wineboot -i >/dev/null 2>&1
# Debian's Wine does not find the font of its own caption buttons; the prefix gets a copy.
marlett=/usr/share/wine/fonts/marlett.ttf
[[ -f $marlett ]] && cp "$marlett" "$WINEPREFIX/drive_c/windows/Fonts/"
# Trace Beep alone; Wine draws the windows' own frames, so the screenshots show the caption.
wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d KERNEL32.Beep /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /t REG_SZ /d N /f >/dev/null 2>&1
"$wineserver" -k 2>/dev/null || true
"$wineserver" -w
# The first process of the new session starts Wine's service manager, which passes its
# environment and standard error to the services it launches: they trace into the log.
"$wineserver" -p
WINEDEBUG=-all,+relay "$wine64" cmd /c exit 0 2>>"$relay_log" </dev/null

step "error exits before anything is installed"
expect_host_error "a run without a recorded instance list" "Failed to get data for 'Count'"
expect_host_error "-ReInstall -Install" "/REINSTALL switch is not supported" -ReInstall -Install
expect_host_error "-start of an unknown service" "Win32 Error.  Code: 1060." -start:NoSuchTone
expect_host_error "-stop of an unknown service" "Win32 Error.  Code: 1060." -stop:NoSuchTone
expect_host_error "-start: with an empty name" "Win32 Error.  Code: " -start:
printf '[Options]\nCount=2\nName1=ToneSvcA\n' >"$app/KvettoTone.INI"
expect_host_error "-Install with no Name2" "Service name missed for the service 2" -Install
printf '[Options]\nCount=1\nName1=Tone-A\n' >"$app/KvettoTone.INI"
expect_host_error "-Install with a name that is no identifier" "Tone-A" -Install
[[ $(service_state ToneSvcA) == MISSING ]] || fail "a failed install left ToneSvcA registered"

step "install two instances"
printf '[Options]\r\nCount=2\r\nName1=ToneSvcA\r\nDisplayName1=Kvetto tone service A\r\nName2=ToneSvcB\r\n' \
    >"$app/KvettoTone.INI"
host -Install
((code == 0)) || fail "-Install: exit code $code ($out)"
for name in ToneSvcA ToneSvcB; do
    [[ $(service_state $name) == STOPPED ]] || fail "$name is not installed and stopped"
done
record=$(wine reg query 'HKLM\Software\Kvetto\ToneDemo' 2>/dev/null | tr -d '\r')
for value in 'Count.*REG_DWORD.*0x2' 'Name1.*REG_SZ.*ToneSvcA' 'DisplayName1.*REG_SZ.*Kvetto tone service A' \
    'Name2.*REG_SZ.*ToneSvcB' 'DisplayName2.*REG_SZ.*ToneSvcB'; do
    grep -Eq "$value" <<<"$record" || fail "the registry record lacks /$value/: $record"
done
pass "-Install registers ToneSvcA and ToneSvcB and records them (DisplayName2 falls back to the name)"
expect_host_error "-Install of installed services" "ToneSvcA is already installed; -UnInstall removes it" \
    -Install
expect_host_error "-stop of an installed service that is not running" "Win32 Error.  Code: 1062." \
    -stop:ToneSvcB

step "start ToneSvcA"
host -start:ToneSvcA
((code == 0)) || fail "-start:ToneSvcA: exit code $code ($out)"
wait_state ToneSvcA RUNNING 30
thread=$(thread_of ToneSvcA)
[[ $thread =~ ^[1-9][0-9]*$ ]] || fail "the data file holds no thread for ToneSvcA: '$thread'"
[[ -z $(thread_of ToneSvcB) ]] || fail "ToneSvcB has an entry in the data file without starting"
[[ $(service_state ToneSvcB) == STOPPED ]] || fail "ToneSvcB started with ToneSvcA"
pass "-start:ToneSvcA runs it; KvettoTone.DAT holds its thread $thread"
expect_host_error "-start of a running service" "Win32 Error.  Code: 1056." -start:ToneSvcA

step "the melody through the click logic"
melody=$(cd "$app" && wine toneclick.exe --melody | tr -d '\r')
(($(wc -l <<<"$melody") == 55)) || fail "the melody has $(wc -l <<<"$melody") rows"
clicked=$(cd "$app" && wine toneclick.exe | tr -d '\r')
[[ $clicked == "thread $thread" ]] || fail "toneclick: '$clicked', expected 'thread $thread'"
wait_beeps "$thread" 55
[[ $(beeps_of "$thread") == "$melody" ]] || fail "the service beeped another tune:
$(diff <(echo "$melody") <(beeps_of "$thread") | head)"
pass "one click of the click logic: the service thread beeps the 55 notes in table order"

step "the melody through a real click on ToneClient in Xvfb"
(cd "$app" && exec "$wine64" ToneClient.exe) >/dev/null 2>&1 &
client_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name '^ClientForm$' | head -n 1) || true
[[ -n $window ]] || fail "ToneClient's window did not appear"
eval "$(xdotool getwindowgeometry --shell "$window")"
# Wine draws the frame inside the window: the client area, 324 x 48, sits at its bottom,
# between equal side borders.
border=$(((WIDTH - 324) / 2))
caption=$((HEIGHT - 48 - border))
((border >= 0 && caption >= 0)) || fail "the window is ${WIDTH}x$HEIGHT, smaller than its client area"
# The button spans 16..309 x 12..37 of the client area: press its middle.
press_play() { xdotool mousemove --window "$window" $((border + 162)) $((caption + 24)) click 1; }
sleep 0.5
xwd -id "$window" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/toneclient-wine.png"
pass "ToneClient shows \"ClientForm\" with a 324 x 48 client area (window ${WIDTH}x$HEIGHT); screenshot saved"
press_play
wait_beeps "$thread" 110
[[ $(beeps_of "$thread" | tail -n 55) == "$melody" ]] || fail "the click played another tune"
pass "a click on \"Play >>\" plays the 55 notes again, in order"

step "stop ToneSvcA"
host -stop:ToneSvcA
((code == 0)) || fail "-stop:ToneSvcA: exit code $code ($out)"
wait_state ToneSvcA STOPPED 30
[[ $(thread_of ToneSvcA) == 0 ]] || fail "after the stop the data file holds '$(thread_of ToneSvcA)'"
pass "-stop:ToneSvcA stops it; its ThreadId is 0"

clicked=0
(cd "$app" && wine toneclick.exe >/dev/null 2>"$work/click.err") || clicked=$?
said=$(tr -d '\r' <"$work/click.err")
[[ $clicked == 1 && $said == "toneclick: Service ToneSvcA is not started." ]] ||
    fail "a click with the service stopped: exit $clicked, '$said'"
press_play
box=$(timeout 30 xdotool search --sync --onlyvisible --name '^ToneClient$' | head -n 1) || true
[[ -n $box ]] || fail "no error box titled ToneClient after a click with the service stopped"
sleep 0.5
xwd -id "$box" -silent | xwdtopnm 2>/dev/null | pnmtopng >"$artifacts/toneclient-wine-error.png"
xdotool key --window "$box" Return 2>/dev/null
for ((i = 0; i < 50; i++)); do
    xdotool search --onlyvisible --name '^ToneClient$' >/dev/null 2>&1 || break
    sleep 0.1
done
xdotool search --onlyvisible --name '^ClientForm$' >/dev/null ||
    fail "ToneClient ended after its error box"
(($(beeps_of "$thread" | wc -l) == 110)) || fail "notes were played with the service stopped"
pass "with the service stopped a click shows the error box \"ToneClient\" and posts nothing; the client goes on"
kill "$client_pid" 2>/dev/null || true
client_pid=

step "-Debug under Tracehost.dll"
mkfifo "$work/debug.in"
(cd "$app" && exec "$wine64" KvettoTone.exe -Debug <"$work/debug.in" 2>"$work/debug.log" >/dev/null) &
debug_pid=$!
exec 3>"$work/debug.in"
for ((i = 0; i < 300; i++)); do
    (($(grep -c 'RUNNING' "$work/debug.log" 2>/dev/null || true) >= 2)) && break
    sleep 0.1
done
(($(grep -c 'RUNNING' "$work/debug.log") >= 2)) || fail "-Debug: the services did not run: $(cat "$work/debug.log")"
debug_thread=$(thread_of ToneSvcA)
[[ $debug_thread =~ ^[1-9][0-9]*$ && $(thread_of ToneSvcB) =~ ^[1-9][0-9]*$ ]] ||
    fail "-Debug: the data file holds '$debug_thread' and '$(thread_of ToneSvcB)'"
echo stop >&3
exec 3>&-
debug_code=0
wait "$debug_pid" || debug_code=$?
debug_pid=
((debug_code == 0)) || fail "-Debug ended with $debug_code: $(tr -d '\r' <"$work/debug.log")"
[[ $(thread_of ToneSvcA) == 0 && $(thread_of ToneSvcB) == 0 ]] ||
    fail "-Debug: after the stop the data file holds '$(thread_of ToneSvcA)' and '$(thread_of ToneSvcB)'"
pass "-Debug runs both services in the foreground (threads written), 'stop' ends them with 0 written"

step "remove the services"
host -UnInstall
((code == 0)) || fail "-UnInstall: exit code $code ($out)"
for name in ToneSvcA ToneSvcB; do
    [[ $(service_state $name) == MISSING ]] || fail "$name is still registered after -UnInstall"
done
wine reg query 'HKLM\Software\Kvetto\ToneDemo' /v Count >/dev/null 2>&1 ||
    fail "-UnInstall removed the registry record"
pass "-UnInstall removes both services and keeps the registry record"
expect_host_error "-start after the removal" "Win32 Error.  Code: 1060." -start:ToneSvcA

echo "all $passed checks passed; screenshots in $artifacts"
