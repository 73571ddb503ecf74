#!/usr/bin/env bash
# Checks the manager's systemd unit with systemd-analyze verify, with its ExecStart pointed
# at the kvetto-scm of the build tree (the installed path does not exist here). Exits 77
# (skipped) where systemd-analyze is not installed.
#   systemd_unit_check.sh UNIT KVETTO_SCM
set -euo pipefail
unit=$1
scm=$2
if ! command -v systemd-analyze >/dev/null; then
    echo "systemd_unit_check.sh: systemd-analyze is not installed; skipped"
    exit 77
fi
grep -q '^KillMode=mixed$' "$unit" || { echo "$unit: KillMode is not mixed" >&2; exit 1; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$scm|" "$unit" >"$dir/kvetto-scm.service"
systemd-analyze verify "$dir/kvetto-scm.service"
echo "systemd_unit_check.sh: $(basename "$unit") verified"
