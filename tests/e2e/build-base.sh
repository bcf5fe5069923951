#!/usr/bin/env bash
# Builds the app as it was at an earlier commit, for cases that compare this
# build with it: build-base.sh SOURCE COMMIT DIR prints the binary's path.
# The commit's tree is taken from SOURCE's git history, built in DIR, and
# reused while DIR holds a build of that commit.
set -euo pipefail
source_dir=$1 commit=$2 dir=$3
binary=$dir/build/src/VelmoraUpdater_artefacts/RelWithDebInfo/VelmoraUpdater
if [ "$(cat "$dir/commit" 2>/dev/null)" != "$commit" ] || [ ! -x "$binary" ]; then
  rm -rf "$dir"
  mkdir -p "$dir/src"
  git -C "$source_dir" archive "$commit" | tar -x -C "$dir/src"
  cmake -S "$dir/src" -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir/configure.log" 2>&1 ||
    { cat "$dir/configure.log" >&2; exit 1; }
  cmake --build "$dir/build" --target VelmoraUpdater -j "${JOBS:-2}" >"$dir/build.log" 2>&1 ||
    { tail -40 "$dir/build.log" >&2; exit 1; }
  echo "$commit" >"$dir/commit"
fi
echo "$binary"
