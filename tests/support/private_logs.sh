#!/bin/sh
# Runs a test program in a mount namespace of its own when it may make one (root), where
# /dev/log and /run/systemd are free names on file systems of the namespace's own: the
# program's sockets there stand in for the machine's syslog and journal, which it never
# reaches, and nothing it makes there is seen outside. Every other entry of /dev and /run
# stays reachable. The program learns it runs so from KVETTO_PRIVATE_LOGS=1; elsewhere it
# runs as it is.
set -eu
if [ -n "${KVETTO_PRIVATE_LOGS_STASH:-}" ]; then
    # Inside the namespace: the old /dev and /run are kept reachable under the stash.
    stash=$KVETTO_PRIVATE_LOGS_STASH
    unset KVETTO_PRIVATE_LOGS_STASH
    mount -t tmpfs -o mode=0700 tmpfs "$stash"
    # Replaces the directory $1 by a tmpfs holding every entry of the old one but $2:
    # links and device nodes as copies (in one go: a process or a mount for each would
    # cost more than the test), directories and any other file as bind mounts of the old.
    cover() {
        old="$stash${1}"
        mkdir -p "$old"
        mount --rbind "$1" "$old"
        mount -t tmpfs -o mode=0755 tmpfs "$1"
        find "$old" -mindepth 1 -maxdepth 1 ! -name "$2" \( -type l -o -type c -o -type b \) \
            -exec cp -a -t "$1" {} + 2>/dev/null || true
        for entry in "$old"/* "$old"/.[!.]*; do
            name=${entry##*/}
            if [ "$name" = "$2" ] || { [ ! -e "$entry" ] && [ ! -L "$entry" ]; }; then
                continue
            elif [ -d "$entry" ] && [ ! -L "$entry" ]; then
                # mount itself may have made the name meanwhile (/run/mount/utab).
                mkdir -p "$1/$name"
                mount --rbind "$entry" "$1/$name"
            elif [ ! -e "$1/$name" ] && [ ! -L "$1/$name" ]; then
                : >"$1/$name"
                mount --bind "$entry" "$1/$name"
            fi
        done
    }
    cover /dev log
    cover /run systemd
    export KVETTO_PRIVATE_LOGS=1
    exec "$@"
fi
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    exec "$@"
fi
# The stash's mount point is all the namespace leaves outside; it goes when the program ends.
stash=$(mktemp -d)
status=0
KVETTO_PRIVATE_LOGS_STASH=$stash unshare --mount --propagation private -- sh "$0" "$@" ||
    status=$?
rmdir "$stash"
exit "$status"
