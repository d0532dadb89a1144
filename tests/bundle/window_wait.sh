# Sourced by bundle_test.sh and scripts/package-test.sh.
# wait_for_window PID: waits (up to 20 s) until the window with process id PID has made its
# temporary folder in $TMPDIR, which it does at start-up, or has ended; then returns.
wait_for_window() {
    local pid=$1 i
    for ((i = 0; i < 200; i++)); do
        compgen -G "$TMPDIR/~zktemp*~" >/dev/null && return 0
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
}
