#!/usr/bin/env bash
# Runs the set-up of docs/remote.md, every command in order (tools/lib/guide_check.sh),
# with this machine as "h1": an sshd of the check's own on a loopback port, in a mount
# namespace where root's home is a throw-away directory, so that the caller's ~/.ssh and
# h1's root login both find that one and the machine's own is never read or written. The
# steps done on h1 itself are the check's: the tone services registered, the reading
# login kvreader made for the run, the caller's key let in (h1_authorize). Everything is
# undone at the end, /etc/kvetto/platform.ini included.
# Called by tools/lib/package_check.sh while the packages (kvetto, kvetto-tone) are
# installed; needs root, openssh-server and a mount namespace (unshare).
#   remote_check.sh
set -euo pipefail
cd "$(dirname "$0")/../.."

case "${1:-}" in
    -h | --help)
        awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
        exit 0
        ;;
esac

fail() {
    echo "remote_check: $*" >&2
    exit 1
}

reader=kvreader
reader_comment="kvetto remote check"

# ---- inside the mount namespace: h1's sshd and the walkthrough
if [[ ${1:-} == --inside ]]; then
    work=$2
    home=$(getent passwd root | cut -d: -f6)
    install -d -m 700 "$work/root-home"
    mount --bind "$work/root-home" "$home"
    export HOME=$home
    h1=$work/h1
    mkdir -p "$h1" /run/sshd
    ssh-keygen -q -t ed25519 -N '' -C h1 -f "$h1/ssh_host_ed25519_key"
    sshd_pid=
    export XDG_RUNTIME_DIR=$work/run # the master connections, in a directory of the run's own
    install -d -m 700 "$XDG_RUNTIME_DIR"
    # Whatever happened: the masters ended, then h1's sshd.
    # shellcheck disable=SC2317 # called by the trap
    end_h1() {
        local socket
        for socket in "$XDG_RUNTIME_DIR"/kvetto-ssh/*; do
            if [[ -S $socket ]]; then
                timeout 10 ssh -S "$socket" -O exit h1 2>/dev/null || true
            fi
        done
        if [[ -n $sshd_pid ]]; then
            kill "$sshd_pid" 2>/dev/null || true
            wait "$sshd_pid" 2>/dev/null || true
        fi
    }
    trap end_h1 EXIT
    for _ in 1 2 3 4 5; do
        port=$((20000 + RANDOM % 40000))
        cat >"$h1/sshd_config" <<EOF
Port $port
ListenAddress 127.0.0.1
HostKey $h1/ssh_host_ed25519_key
PidFile $h1/sshd.pid
AuthorizedKeysFile .ssh/authorized_keys
UsePAM no
StrictModes no
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
LogLevel VERBOSE
EOF
        : >"$h1/sshd.log"
        /usr/sbin/sshd -D -e -f "$h1/sshd_config" 2>>"$h1/sshd.log" &
        sshd_pid=$!
        for ((i = 0; i < 100; i++)); do
            grep -q 'Server listening' "$h1/sshd.log" && break 2
            kill -0 "$sshd_pid" 2>/dev/null || break
            sleep 0.05
        done
        kill "$sshd_pid" 2>/dev/null || true
        wait "$sshd_pid" 2>/dev/null || true
        sshd_pid=
    done
    [[ -n $sshd_pid ]] || fail "h1's sshd did not start: $(cat "$h1/sshd.log")"

    export H1_ADDRESS=127.0.0.1 H1_PORT=$port H1_HOST_KEY=$h1/ssh_host_ed25519_key.pub
    export H1_SSHD_LOG=$h1/sshd.log
    # What the page's h1 step does with the public key, there for root and for the reader.
    # shellcheck disable=SC2317 # called by the page's hidden commands
    h1_authorize() {
        install -d -m 700 "$HOME/.ssh"
        cat "$1" >>"$HOME/.ssh/authorized_keys"
        local reader_home
        reader_home=$(getent passwd kvreader | cut -d: -f6)
        install -d -m 700 -o kvreader "$reader_home/.ssh"
        install -m 600 -o kvreader "$1" "$reader_home/.ssh/authorized_keys"
    }
    # How many times a login of USER was let in.
    # shellcheck disable=SC2317
    h1_logins() { grep -c "Accepted publickey for $1 " "$H1_SSHD_LOG" || true; }
    export -f h1_authorize h1_logins

    mkdir "$work/walk"
    status=0
    # The copies: the checkout may lie in root's home, which the mount above hid.
    "$work/guide_check.sh" "$work/remote.md" "$work/walk" || status=$?
    if ((status != 0)); then
        echo "h1's sshd log:" >&2
        tail -n 40 "$h1/sshd.log" | sed 's/^/    /' >&2
    fi
    exit "$status"
fi

# ---- outside: what h1 needs, and the namespace
((EUID == 0)) || fail "needs root (an sshd, a test user, a mount namespace)"
[[ -x /usr/sbin/sshd ]] || fail "/usr/sbin/sshd is missing (package openssh-server)"
command -v kvetto-sc >/dev/null || fail "kvetto-sc is not installed"
if ! unshare --mount true 2>/dev/null; then
    [[ ${CI:-} != true ]] || fail "CI must run it, and this machine makes no mount namespace"
    echo "remote_check: skipped: this machine makes no mount namespace (unshare --mount)"
    exit 0
fi
if entry=$(getent passwd "$reader"); then
    [[ $(cut -d: -f5 <<<"$entry") == "$reader_comment" ]] ||
        fail "a user $reader exists that this check did not make"
    userdel "$reader" # left by a check that was killed
fi

started=$(date +%s%N)
work=$(mktemp -d /tmp/kvr.XXXXXX) # short: socket paths lie below it
chmod 755 "$work"
cp /etc/kvetto/platform.ini "$work/platform.ini.saved"
# Inside the namespace root's home is another directory, and the checkout may lie in it.
cp docs/remote.md tools/lib/guide_check.sh "$work/"
cleanup() {
    cp "$work/platform.ini.saved" /etc/kvetto/platform.ini
    kvetto-sc stop ToneSvcA >/dev/null 2>&1 || true
    (cd / && KvettoTone -UnInstall >/dev/null 2>&1) || true
    userdel "$reader" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
useradd --no-create-home --home-dir "$work/$reader" --shell /bin/sh --password '*' \
    --no-user-group --gid users --comment "$reader_comment" "$reader"
install -d -m 755 -o "$reader" "$work/$reader"
# The manager runs outside the namespace; the tone services are h1's service to start.
kvetto-sc query >/dev/null
(cd / && KvettoTone -Install >/dev/null)

unshare --mount --propagation private -- bash "$0" --inside "$work"
echo "remote_check: every command of docs/remote.md's set-up ran against h1 in" \
    "$((($(date +%s%N) - started) / 1000000)) ms"
