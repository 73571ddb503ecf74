#!/bin/sh
# Runs a test program in a network namespace of its own when it may make one (root), so
# that the abstract socket names it binds or squats are its own and not those of another
# test run or of a Kvetto that serves this machine. Elsewhere it runs the program as it is.
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
    exec unshare --net -- "$@"
fi
exec "$@"
