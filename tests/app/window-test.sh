#!/usr/bin/env bash
# The real binary on a private X server with openbox: the window is titled
# "VelmoraUpdater", has an 800 x 600 content area centred on the screen, and
# closing it through the window manager ends the process with status 0.
set -euo pipefail
app=$1
screen_w=1280 screen_h=1024

work=$(mktemp -d)
cleanup() { kill "${app_pid:-}" "${wm_pid:-}" "${x_pid:-}" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# -displayfd picks a free display, so tests can run side by side.
Xvfb -displayfd 3 -screen 0 ${screen_w}x${screen_h}x24 -nolisten tcp 3>"$work/display" 2>/dev/null &
x_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=:$(cat "$work/display")
openbox >/dev/null 2>&1 &
wm_pid=$!
sleep 0.5

"$app" >"$work/out" 2>"$work/err" &
app_pid=$!
win=""
for _ in $(seq 200); do
  win=$(xdotool search --onlyvisible --name '^VelmoraUpdater$' 2>/dev/null | head -n 1 || true)
  [ -n "$win" ] && break
  sleep 0.05
done
[ -n "$win" ] || { echo "FAIL: no window titled VelmoraUpdater"; cat "$work/err"; exit 1; }
# JUCE replaces its first X window when it switches to the native title bar:
# look again once things have settled.
sleep 0.5
win=$(xdotool search --onlyvisible --name '^VelmoraUpdater$' | head -n 1)

geometry=$(xwininfo -id "$win")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")
echo "window $win: ${width}x${height} at $x,$y"
[ "$width" = 800 ] && [ "$height" = 600 ] || { echo "FAIL: content area ${width}x${height}"; exit 1; }
# Centred: the content area sits within the title bar's height of the middle.
dx=$(( x - (screen_w - 800) / 2 )); dy=$(( y - (screen_h - 600) / 2 ))
[ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 40 ] || { echo "FAIL: not centred (off by $dx,$dy)"; exit 1; }

wmctrl -i -c "$win"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.05; done
if kill -0 "$app_pid" 2>/dev/null; then echo "FAIL: still running after close"; exit 1; fi
status=0; wait "$app_pid" || status=$?
app_pid=""
[ "$status" = 0 ] || { echo "FAIL: exit status $status"; exit 1; }
[ ! -s "$work/out" ] || { echo "FAIL: unexpected standard output:"; cat "$work/out"; exit 1; }
echo "PASS"
