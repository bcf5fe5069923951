#!/usr/bin/env bash
# Where no X display can be opened the app says so on standard error and
# exits with a failure status, instead of crashing.
set -uo pipefail
app=$1
# Unset DISPLAY would mean :0 to Xlib, which a test running beside this one
# may have started; displays that cannot exist are certain.
for display in ":65001" "unix:65002"; do
  err=$(DISPLAY=$display "$app" 2>&1 >/dev/null)
  status=$?
  echo "DISPLAY='$display': status $status, stderr: $err"
  [ "$status" = 1 ] || { echo "FAIL: expected status 1"; exit 1; }
  [ "$(wc -l <<<"$err")" = 1 ] && grep -q "cannot open an X display" <<<"$err" || { echo "FAIL: expected one clear line"; exit 1; }
done
echo PASS
