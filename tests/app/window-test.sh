#!/usr/bin/env bash
# The real binary on a private X server with openbox: the window is titled
# "VelmoraUpdater", is the only top-level window the app maps from its start
# until it has settled (no first window shown and then replaced), has an
# 800 x 600 content area centred on the screen, and closing it through the
# window manager ends the process with status 0.
set -euo pipefail
app=$1
source "$(dirname "$0")/window-helpers.sh"

# Every 20 ms, the app's visible windows: one that lives a tenth of a second
# is seen several times.
( while :; do xdotool search --onlyvisible --name '^VelmoraUpdater' 2>/dev/null || true; sleep 0.02; done ) >"$work/seen" &
poller=$!
"$app" >"$work/out" 2>"$work/err" &
app_pid=$!
win=$(wait_for_window '^VelmoraUpdater$')
[ -n "$win" ] || { cat "$work/err"; fail "no window titled VelmoraUpdater"; }
sleep 0.5
kill "$poller"
wait "$poller" 2>/dev/null || true
windows=$(sort -u "$work/seen" | grep -c . || true)
echo "top-level windows mapped: $windows ($(sort -u "$work/seen" | tr '\n' ' '))"
[ "$windows" = 1 ] || fail "the app mapped $windows windows before it settled"

geometry=$(xwininfo -id "$win")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
x=$(awk '/Absolute upper-left X:/ {print $4}' <<<"$geometry")
y=$(awk '/Absolute upper-left Y:/ {print $4}' <<<"$geometry")
echo "window $win: ${width}x${height} at $x,$y"
[ "$width" = 800 ] && [ "$height" = 600 ] || fail "content area ${width}x${height}"
# Centred: the content area sits within the title bar's height of the middle.
dx=$(( x - (screen_w - 800) / 2 )); dy=$(( y - (screen_h - 600) / 2 ))
[ "${dx#-}" -le 2 ] && [ "${dy#-}" -le 40 ] || fail "not centred (off by $dx,$dy)"

wmctrl -i -c "$win"
wait_for_exit "$app_pid" 5
[ "$exit_status" = 0 ] || fail "exit status after close: $exit_status"
[ ! -s "$work/out" ] || { cat "$work/out"; fail "unexpected standard output"; }
echo PASS
