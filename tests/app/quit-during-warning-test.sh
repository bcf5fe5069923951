#!/usr/bin/env bash
# A person who closes the app while the warning before an update is up meant
# to quit: the app ends at once and the Velmora receives no request at all.
# The same holds for a quit request from the system (SIGTERM).
set -euo pipefail
app=$1 sim=$2 how=$3
source "$(dirname "$0")/window-helpers.sh"

"$sim" --fast-sleep --trace "$work/trace" -- "$app" >"$work/out" 2>"$work/err" &
app_pid=$!
win=$(wait_for_window '^VelmoraUpdater$')
[ -n "$win" ] || { cat "$work/err"; fail "no window"; }

# The button is the 40-pixel strip along the bottom of the 800 x 600 area.
xdotool mousemove --window "$win" 400 580
sleep 0.2
xdotool click 1
warning=$(wait_for_window '^Firmware Update$')
[ -n "$warning" ] || fail "no warning dialog"

case $how in
  close) wmctrl -i -c "$win" ;;
  sigterm) kill -TERM "$app_pid" ;;
esac
wait_for_exit "$app_pid" 5
[ "$exit_status" = 0 ] || fail "exit status: $exit_status"
expected=$'UpdateThread constructor\nUpdateThread destructor'
[ "$(cat "$work/out")" = "$expected" ] || { cat "$work/out"; fail "the update started"; }
if grep -qE '^21 (f2|f3|01) ' "$work/trace"; then cat "$work/trace"; fail "the device received a request"; fi
echo PASS
