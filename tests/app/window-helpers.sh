# Sourced by the window tests, which CTest runs on a private X server with
# openbox (scripts/x-session): a scratch directory and helpers to find the
# app's window and see it end. Cleans up whatever the test started when it
# exits.
x_session=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)/x-session
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no DISPLAY; run this test under $x_session"; exit 1; }
read -r screen_w screen_h < <(xwininfo -root | awk '/Width:/ {w = $2} /Height:/ {h = $2} END {print w, h}')
work=$(mktemp -d)
cleanup() { kill ${app_pid:-} 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The id of the visible window whose title matches $1, once it has stayed
# put; nothing if none has within 90 s, as long as the end-to-end cases give a
# start among other tests on loaded cores (what these time is not the start).
wait_for_window() { "$x_session" wait-window --timeout 90 "$1" || true; }

# Waits up to $2 seconds for process $1 to end and sets exit_status to its
# status, or to "still-running". (Not a $(...) call: only this shell can wait
# for its own children.)
wait_for_exit() {
  for _ in $(seq $(( $2 * 20 ))); do kill -0 "$1" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$1" 2>/dev/null; then exit_status=still-running; return; fi
  exit_status=0
  wait "$1" || exit_status=$?
}

fail() { echo "FAIL: $*"; exit 1; }
