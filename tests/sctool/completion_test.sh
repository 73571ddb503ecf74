#!/usr/bin/env bash
# kvetto-sc's bash completion against the built kvetto-sc and a manager of a fresh platform
# root: commands by prefix, option words and their values after `config SERVICE`, each
# command's switches, service names from the running manager, and no manager started by
# completing where none runs.
#   completion_test.sh COMPLETION_FILE BIN_DIR
set -euo pipefail

if [[ $# -ne 2 ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 2
fi
completion=$(realpath "$1")
bin_dir=$(realpath "$2")
work=$(mktemp -d -t kvetto-completion.XXXXXX)
cleanup() {
    local pid
    pid=$(tr -dc '0-9' <"$work/root/scm.lock" 2>/dev/null || true)
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null || true
        for ((i = 0; i < 100; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
passed=0

export PATH=$bin_dir:$PATH
mkdir -m 0755 "$work/root" "$work/idle-root"
export KVETTO_ROOT=$work/root
kvetto-sc create Alpha binPath= '"/bin/true"' >/dev/null
kvetto-sc create AlsoThere binPath= '"/bin/true"' DisplayName= "Also there" >/dev/null
kvetto-sc create Beta binPath= '"/bin/true"' >/dev/null

# shellcheck source=/dev/null
source "$completion"

# complete LINE: COMPREPLY for the cursor at the end of LINE, the words split as bash
# splits them for completion (COMP_WORDBREAKS: "start=" is "start" and "=").
complete_line() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMP_WORDS=()
    local word
    for word in $line; do
        if [[ $word == *=* ]]; then
            COMP_WORDS+=("${word%%=*}" "=")
            [[ -n ${word#*=} ]] && COMP_WORDS+=("${word#*=}")
        else
            COMP_WORDS+=("$word")
        fi
    done
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _kvetto_sc
}

# expect LINE WORDS...: the sorted completions of LINE are exactly WORDS.
expect() {
    local line=$1 got want
    shift
    complete_line "$line"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | xargs)
    want=$(printf '%s\n' "$@" | sort | xargs)
    if [[ $got == "$want" ]]; then
        passed=$((passed + 1))
    else
        echo "FAILED: '$line' completes to [$got], expected [$want]" >&2
        failures=$((failures + 1))
    fi
}

# The commands, from the verb table as --help shows it (mixed case kept).
expect "kvetto-sc qu" query queryex
expect "kvetto-sc q" qc qdescription qfailure qfailureflag query queryex
expect "kvetto-sc Get" GetDisplayName GetKeyName
expect "kvetto-sc --user con" config continue control
expect "kvetto-sc --" --help --host --root --user --version
expect "kvetto-sc -" -H --help --host --root --user --version
# A command's switches, from its lines of --help (an example's "-c" is none).
expect "kvetto-sc stop Alpha --" --no-wait --timeout --with-dependents
expect "kvetto-sc query Alpha --" --json --status-code
expect "kvetto-sc queryex --j" --json
expect "kvetto-sc log -" --json --service --since --source --type --verbose -f -n
expect "kvetto-sc config Alpha -"
expect "kvetto-sc log --service Al" Alpha AlsoThere
# Option words of config, and create's as well, and the values --help names for them.
expect "kvetto-sc config Alpha sta" start=
expect "kvetto-sc config Alpha start= auto D" DisplayName=
expect "kvetto-sc create Gamma binPath= x " binPath= DisplayName= depend= env= error= group= \
    obj= password= start= type=
expect "kvetto-sc config Alpha start= " auto delayed-auto demand disabled
expect "kvetto-sc config Alpha error= n" normal
expect "kvetto-sc query state= " active inactive all
expect "kvetto-sc failure Alpha " actions= reset=
# Service names from the manager that runs, in the first place after the command.
expect "kvetto-sc config Al" Alpha AlsoThere
expect "kvetto-sc stop B" Beta
expect "kvetto-sc query A" Alpha AlsoThere
# Another machine's names are not looked up (that would be an ssh login).
expect 'kvetto-sc \\\\web1 stop Al'
expect 'kvetto-sc -H web1 stop Al'
expect 'kvetto-sc -Hroot@web1 stop Al'
expect 'kvetto-sc //web1 stop Al'
# A machine named by -H is no command: the command still completes after it.
expect 'kvetto-sc -H web1 quer' query queryex
# Where no manager runs, no names, and completing starts none.
KVETTO_ROOT=$work/idle-root expect "kvetto-sc start Al"
if [[ -e $work/idle-root/scm.lock || -e $work/idle-root/scm.sock ]]; then
    echo "FAILED: completing started a manager in a root where none ran" >&2
    failures=$((failures + 1))
fi

echo "completion_test: $passed passed, $failures failed"
((failures == 0))
