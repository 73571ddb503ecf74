#!/usr/bin/env bash
# --version of every program of the build: "NAME VERSION" on standard output and exit 0,
# without a display and without touching the platform root (a framework program answers
# before it reads its registry); -Version and /version of the framework's programs too. The
# manual pages made from --help and --version, where help2man made them, render without a
# warning.
#   program_versions.sh BIN_DIR VERSION [MAN_DIR]
set -euo pipefail

if [[ $# -lt 2 ]]; then
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
    exit 2
fi
bin_dir=$1
version=$2
man_dir=${3:-}
work=$(mktemp -d -t kvetto-versions.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -m 0755 "$work/root"
failures=0

# check PROGRAM ARGUMENT: the answer and the exit status.
check() {
    local program=$1 argument=$2 out status=0
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY KVETTO_ROOT="$work/root" \
        "$bin_dir/$program" "$argument" 2>"$work/stderr") || status=$?
    if ((status != 0)) || [[ $out != "$program $version" ]]; then
        echo "FAILED: $program $argument gave status $status and '$out' (wanted '$program $version')" >&2
        sed 's/^/  /' "$work/stderr" >&2
        failures=$((failures + 1))
    fi
}

for program in kvetto-sc kvetto-scm kvetto-services ToneClient wavinfo KvettoTone Heartbeat; do
    [[ -x $bin_dir/$program ]] || continue
    check "$program" --version
done
for argument in -Version /version; do
    check KvettoTone "$argument"
done
for store in registry.db eventlog.db; do
    if [[ -e $work/root/$store ]]; then
        echo "FAILED: a --version opened the platform root's $store" >&2
        failures=$((failures + 1))
    fi
done

if [[ -n $man_dir && -d $man_dir ]]; then
    pages=0
    for page in "$man_dir"/*.gz; do
        warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
        if [[ -n $warnings ]]; then
            echo "FAILED: man finds faults in $(basename "$page"):" >&2
            echo "$warnings" | sed 's/^/  /' >&2
            failures=$((failures + 1))
        fi
        pages=$((pages + 1))
    done
    ((pages == 6)) || { echo "FAILED: $pages manual pages in $man_dir, wanted 6" >&2; failures=$((failures + 1)); }
fi
((failures == 0)) && echo "program_versions: every program answered --version"
