#!/usr/bin/env bash
# Where no X display can be opened the app says so on standard error and
# exits with a failure status, instead of crashing.
set -uo pipefail
app=$1
for display in "" ":97"; do
  err=$(if [ -z "$display" ]; then env -u DISPLAY "$app"; else DISPLAY=$display "$app"; fi 2>&1 >/dev/null)
  status=$?
  echo "DISPLAY='$display': status $status, stderr: $err"
  [ "$status" = 1 ] || { echo "FAIL: expected status 1"; exit 1; }
  [ "$(wc -l <<<"$err")" = 1 ] && grep -q "cannot open an X display" <<<"$err" || { echo "FAIL: expected one clear line"; exit 1; }
done
echo PASS
