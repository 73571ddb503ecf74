#!/usr/bin/env bash
# Runs every command of a guide in order, as a reader would, and fails on the first one
# that fails. Commands are the lines of its ```sh blocks (a line with a here-document
# takes the lines up to its end word with it); a line "<!-- check: COMMAND -->"
# (invisible on the rendered page) is a check run at that point, and a line
# "<!-- run: COMMAND -->" a command the page does not show: what the check does in place
# of a step the reader does elsewhere (on another machine). `sudo` runs the command
# directly where the caller is root already (CI has no sudo).
#   guide_check.sh GUIDE.md WORKDIR
set -euo pipefail

case "${1:-}" in
    -h | --help | "")
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
        [[ -n ${1:-} ]] && exit 0 || exit 2
        ;;
esac
guide=$(realpath "$1")
work=$2

script=$(mktemp -t kvetto-guide.XXXXXX)
trap 'rm -f "$script"' EXIT
{
    echo 'set -euo pipefail'
    echo 'if ((EUID == 0)); then sudo() { "$@"; }; fi'
    # Each command and check is shown with the guide's clock (ms since its start).
    echo 'guide_start=$(date +%s%N)'
    echo 'clock() { printf "guide [%6d ms]" $((($(date +%s%N) - guide_start) / 1000000)); }'
    in_block=0
    commands=0
    command=
    end_word=
    while IFS= read -r line; do
        if [[ -n $end_word ]]; then
            command+=$'\n'$line
            [[ $line == "$end_word" ]] || continue
            end_word=
            line=$command
        fi
        if ((in_block)); then
            if [[ $line == '```' ]]; then
                in_block=0
            elif [[ $line =~ (^|[^<])\<\<-?[\'\"]?([A-Za-z_]+) && $line != *$'\n'* ]]; then
                command=$line
                end_word=${BASH_REMATCH[2]}
            elif [[ -n $line ]]; then
                printf 'printf "%%s$ %%s\\n" "$(clock)" %q\n%s\n' "$line" "$line"
                commands=$((commands + 1))
            fi
        elif [[ $line == '```sh' ]]; then
            in_block=1
        elif [[ $line =~ ^'<!-- check: '(.*)' -->'$ ]]; then
            check=${BASH_REMATCH[1]}
            printf 'if ! { %s; }; then echo %q >&2; exit 1; fi\n' "$check" \
                "guide check failed: $check"
            printf 'printf "%%s check passed: %%s\\n" "$(clock)" %q\n' "$check"
        elif [[ $line =~ ^'<!-- run: '(.*)' -->'$ ]]; then
            printf 'printf "%%s (run) %%s\\n" "$(clock)" %q\n%s\n' "${BASH_REMATCH[1]}" \
                "${BASH_REMATCH[1]}"
        fi
    done <"$guide"
    if [[ -n $end_word ]]; then
        echo "guide_check.sh: a here-document in $guide does not end (no line $end_word)" >&2
        exit 1
    fi
    if ((commands == 0)); then
        echo "guide_check.sh: no commands found in $guide" >&2
        exit 1
    fi
} >"$script"

cd "$work"
bash "$script" </dev/null
echo "guide_check.sh: every command of $(basename "$guide") ran"
