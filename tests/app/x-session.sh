# Sourced by the window tests: a private X server with openbox, and helpers to
# find the app's window. Cleans up whatever it started when the test exits.
screen_w=1280 screen_h=1024
work=$(mktemp -d)
cleanup() { kill ${app_pid:-} ${wm_pid:-} ${x_pid:-} 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# -displayfd picks a free display, so tests can run side by side.
Xvfb -displayfd 3 -screen 0 ${screen_w}x${screen_h}x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
x_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")
openbox >/dev/null 2>&1 &
wm_pid=$!
# A window mapped before the window manager runs is placed again when it
# starts: wait until it answers.
for _ in $(seq 200); do wmctrl -m >/dev/null 2>&1 && break; sleep 0.05; done

# Waits for a visible window whose title matches $1 and prints its id, once
# the same window has kept the same place and size for half a second: JUCE
# replaces its first X window when it switches to the native title bar, and a
# slow app (a sanitizer build, a loaded machine) is mapped before openbox has
# placed it.
wait_for_window() {
  local id="" seen="" last="" steady=0
  for _ in $(seq 300); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1 || true)
    seen=""
    [ -n "$id" ] && seen="$id $(xwininfo -id "$id" 2>/dev/null | awk '/Absolute upper-left|Width:|Height:/ {print $NF}' | tr '\n' ' ')"
    if [ -n "$id" ] && [ "$seen" = "$last" ]; then
      steady=$((steady + 1))
      [ "$steady" -ge 5 ] && { echo "$id"; return; }
    else
      steady=0
    fi
    last=$seen
    sleep 0.1
  done
}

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
