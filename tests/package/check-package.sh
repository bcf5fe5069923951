#!/usr/bin/env bash
# Builds the Debian package with cpack and checks it the way a user meets it:
# what it contains, what it depends on, the udev rule and desktop entry it
# installs, its changelog and installation guide, what lintian says of it
# (no errors or warnings), that the installed binary's permission hint names
# the guide it installed, and that it starts, shows its window and quits with
# status 0 on SIGINT. The package is unpacked into a scratch root; the
# system's dpkg database is never touched. The whole check runs on a private
# X display with openbox (scripts/x-session), whose logs join the artefacts.
#
# check-package.sh --cpack CPACK --config CPackConfig.cmake --source SRC
#                  --version X.Y.Z [--sim PATH-TO-velmora-sim]
set -euo pipefail

args=("$@")
cpack="" config="" source="" version="" sim="" on_private_display=""
while [ $# -gt 0 ]; do
  case "$1" in
    --cpack) cpack=$2; shift 2 ;;
    --config) config=$2; shift 2 ;;
    --source) source=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    # This script, run again by itself inside the X session.
    --on-private-display) on_private_display=yes; shift ;;
    *) echo "check-package: unknown argument $1" >&2; exit 2 ;;
  esac
done

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
die() { echo "FAIL: $*" >&2; exit 1; }

# --- tools ---
echo "== tools"
x_session=$source/scripts/x-session
missing=()
for tool in "$cpack" dpkg-deb dpkg-query dpkg dpkg-parsechangelog lintian desktop-file-validate appstreamcli \
  objdump strings python3 gzip od xdotool xprop import convert tesseract; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
if ! x_missing=$("$x_session" check); then
  read -ra x_missing <<<"$x_missing"
  missing+=("${x_missing[@]}")
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "check-package: missing ${missing[*]} (scripts/install-deps installs them)" >&2
  [ "${CI:-}" = "true" ] && exit 1
  exit 77
fi
[ -f "$config" ] || die "no $config: configure the build first"

# Screenshots and OCR output stay next to the test for a look after a failure.
artefacts=$PWD/package-test
if [ -z "$on_private_display" ]; then
  rm -rf "$artefacts"
  mkdir -p "$artefacts"
  exec "$x_session" --logs "$artefacts" -- bash "${BASH_SOURCE[0]}" "${args[@]}" --on-private-display
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/velmora-package.XXXXXX")
app_pid=""
cleanup() {
  # The app (under the simulator, if any) runs as a job of its own: its
  # process group goes, politely first.
  if [ -n "$app_pid" ]; then
    kill -TERM -- "-$app_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$app_pid" 2>/dev/null || true
  fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# The vendor ID as the app sees it, read here independently of the build.
vid=$(sed -n 's/.*kOrvelleVendorId[[:space:]]*=[[:space:]]*0[xX]\([0-9a-fA-F]*\).*/\1/p' \
  "$source/src/DeviceIds.h")
[ -n "$vid" ] || die "no hex kOrvelleVendorId in $source/src/DeviceIds.h"
vid=$(printf '%04x' "$((16#$vid))")

# --- build the package ---
echo "== build the package"
"$cpack" -G DEB --config "$config" -B "$scratch/out" >"$artefacts/cpack.log" 2>&1 \
  || { cat "$artefacts/cpack.log" >&2; die "cpack failed (is the build up to date?)"; }
shopt -s nullglob
debs=("$scratch"/out/*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || die "expected one .deb, cpack made ${#debs[@]}"
deb=${debs[0]}
cp "$deb" "$artefacts/"
pass "built $(basename "$deb")"

# --- contents ---
echo "== contents"
bin=./usr/bin/VelmoraUpdater
app_id=com.orvelle.VelmoraUpdater
desktop=./usr/share/applications/$app_id.desktop
metainfo=./usr/share/metainfo/$app_id.metainfo.xml
manpage=./usr/share/man/man1/VelmoraUpdater.1.gz
icon=./usr/share/icons/hicolor/scalable/apps/velmora-updater.svg
copyright=./usr/share/doc/velmora-updater/copyright
changelog=./usr/share/doc/velmora-updater/changelog.gz
guide=./usr/share/doc/velmora-updater/user-guide.md
rule_name=70-orvelle-velmora.rules
dpkg-deb -c "$deb" >"$artefacts/contents.txt"
files=$(awk '$1 !~ /^d/ { print $6 }' "$artefacts/contents.txt")

rule=""
for candidate in ./usr/lib/udev/rules.d/$rule_name ./lib/udev/rules.d/$rule_name; do
  grep -qxF "$candidate" <<<"$files" && rule=$candidate
done
[ -n "$rule" ] && pass "udev rule at ${rule#.}" || fail "no $rule_name under /usr/lib/udev/rules.d or /lib/udev/rules.d"
for f in "$bin" "$desktop" "$metainfo" "$manpage" "$icon" "$copyright" "$changelog" "$guide"; do
  grep -qxF "$f" <<<"$files" && pass "contains ${f#.}" || fail "missing ${f#.}"
done
# Nothing else ships, and in particular no simulator or test code.
while read -r f; do
  case "$f" in
    "$bin" | "$desktop" | "$metainfo" | "$manpage" | "$icon" | "$copyright" | "$changelog" | "$guide" | "$rule") ;;
    *) fail "unexpected file in the package: $f" ;;
  esac
done <<<"$files"
if grep -iE 'sim|test|gtest|umockdev' <<<"$files"; then
  fail "simulator or test files in the package (above)"
else
  pass "no simulator or test files"
fi
grep -E " \\$bin\$" "$artefacts/contents.txt" | grep -q '^-rwxr-xr-x root/root ' \
  && pass "binary is -rwxr-xr-x root/root" || fail "binary mode/owner: $(grep " \\$bin\$" "$artefacts/contents.txt")"
if awk '{ print $2 }' "$artefacts/contents.txt" | grep -vqx 'root/root'; then
  fail "files not owned by root/root"
fi

# --- metadata ---
echo "== metadata"
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local value
  value=$(field "$1")
  [ "$value" = "$2" ] && pass "$1: $value" || fail "$1 is '$value', expected '$2'"
}
expect_field Package velmora-updater
expect_field Version "$version"
expect_field Maintainer "Orvelle <support@orvelle.example>"
expect_field Section utils
expect_field Architecture "$(dpkg --print-architecture)"
[ -n "$(field Description)" ] && pass "has a Description" || fail "no Description"

depends=$(field Depends)
echo "Depends: $depends"
# Each comma-separated group is satisfiable here (this machine runs the app),
# and the package names it mentions are collected for the checks below.
declare -A named=()
IFS=',' read -ra groups <<<"$depends"
for group in "${groups[@]}"; do
  satisfied=no
  IFS='|' read -ra alternatives <<<"$group"
  for alt in "${alternatives[@]}"; do
    read -r name op ver <<<"$(sed -E 's/[()]/ /g' <<<"$alt")"
    named[$name]=1
    installed=$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null | sed -n 's/^install ok installed //p')
    [ -n "$installed" ] || continue
    if [ -z "${op:-}" ] || dpkg --compare-versions "$installed" "$op" "$ver"; then satisfied=yes; fi
  done
  [ $satisfied = yes ] || fail "Depends '$group' is not satisfied by this system"
done
expect_depends() {
  [ -n "${named[$1]:-}" ] && pass "Depends names $1 ($2)" || fail "Depends lacks $1 ($2)"
}
for p in libusb-1.0-0 libfontconfig1 libsystemd0 libc6 libstdc++6 libgcc-s1 libx11-6 libxext6 fontconfig-config fonts-dejavu-core; do
  expect_depends "$p" "required"
done

# --- lintian ---
echo "== lintian"
# Errors and warnings fail; info and pedantic tags are shown but do not. No
# overrides count (the package ships none) and no lintian configuration
# file is read, so what passes here passes on any machine.
lintian_status=0
lintian --no-cfg --no-override --display-info --fail-on error,warning "$deb" \
  >"$artefacts/lintian.txt" 2>&1 || lintian_status=$?
cat "$artefacts/lintian.txt"
if [ $lintian_status -eq 0 ]; then
  pass "lintian: no errors or warnings"
else
  fail "lintian (exit $lintian_status) reports errors or warnings (above)"
fi

# --- install into a scratch root ---
echo "== install into a scratch root"
root=$scratch/root
dpkg-deb -x "$deb" "$root"
app=$root/usr/bin/VelmoraUpdater
[ -x "$app" ] || die "no executable $app after unpacking"

echo "== libraries"
# Every library the binary links, and every one JUCE dlopen()s by name (the
# names are string literals in the binary), must come from a package named in
# Depends. libXss only serves screen-saver control, which this app never asks for.
needed=$(objdump -p "$app" | awk '$1 == "NEEDED" { print $2 }')
dlopened=$(strings -n 6 "$app" | grep -xE 'lib[A-Za-z0-9_+-]+\.so\.[0-9]+' | sort -u \
  | grep -vxF -e libXss.so.1 $(printf -- '-e %s ' $needed) || true)
# Which package ships each soname for this architecture, in one dpkg -S.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
declare -A owner=()
while read -r so pkg; do
  owner[$so]=$pkg
done < <({ timeout 120 dpkg -S $(printf -- '*/%s ' $needed $dlopened) 2>/dev/null || true; } \
  | awk -v ma="/$multiarch/" 'index($NF, ma) { n = split($NF, part, "/"); sub(/[:,].*/, "", $1); print part[n], $1 }')
check_owner() {
  local pkg=${owner[$1]:-}
  [ -n "$pkg" ] && expect_depends "$pkg" "$2 $1" || fail "no package here ships $1, which the binary $2"
}
for so in $needed; do check_owner "$so" links; done
for so in $dlopened; do check_owner "$so" dlopens; done

# --- the udev rule ---
echo "== the udev rule"
if [ -n "$rule" ]; then
  # udev orders rules files by name, byte by byte.
  [ "$(printf '%s\n' 73-seat-late.rules "$rule_name" | LC_ALL=C sort | head -n 1)" = "$rule_name" ] \
    && pass "$rule_name sorts before 73-seat-late.rules" || fail "$rule_name sorts after 73-seat-late.rules"
  rules=$(grep -vE '^[[:space:]]*(#|$)' "$root/$rule")
  expected="SUBSYSTEM==\"usb\", ATTR{idVendor}==\"$vid\", TAG+=\"uaccess\""
  [ "$rules" = "$expected" ] && pass "rule: $rules" \
    || fail "rule is '$rules', expected '$expected' (vendor from src/DeviceIds.h)"
fi

# The postinst applies the rule to devices already plugged in.
dpkg-deb -e "$deb" "$scratch/control"
if [ -f "$scratch/control/postinst" ]; then
  sh -n "$scratch/control/postinst" && grep -q "idVendor=$vid " "$scratch/control/postinst" \
    && pass "postinst triggers udev for vendor $vid" || fail "postinst does not trigger udev for vendor $vid"
else
  fail "no postinst"
fi
# The user instructions quote the vendor ID too.
install_doc=$source/docs/INSTALL.md
if [ -f "$install_doc" ]; then
  stale=$(grep -oE 'idVendor}=="[0-9a-fA-F]{4}"|idVendor=[0-9a-fA-F]{4}|-d [0-9a-fA-F]{4}:' "$install_doc" | grep -v "$vid" || true)
  [ -z "$stale" ] && pass "docs/INSTALL.md quotes vendor $vid" || fail "docs/INSTALL.md quotes another vendor ID: $stale"
fi

# --- desktop entry and icon ---
echo "== desktop entry and icon"
validate=$(desktop-file-validate "$root/$desktop" 2>&1) && [ -z "$validate" ] \
  && pass "desktop-file-validate is silent" || fail "desktop-file-validate: $validate"
exec_cmd=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$root/$desktop")
[ -x "$root/usr/bin/$exec_cmd" ] && pass "Exec=$exec_cmd is installed" || fail "Exec=$exec_cmd is not in /usr/bin"
icon_name=$(sed -n 's/^Icon=//p' "$root/$desktop")
[ "$root/$icon" -ef "$root/usr/share/icons/hicolor/scalable/apps/$icon_name.svg" ] \
  && pass "Icon=$icon_name is installed" || fail "Icon=$icon_name has no icon in hicolor/scalable/apps"
python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); sys.exit(d.documentElement.tagName != "svg")' \
  "$root/$icon" && pass "icon is an SVG document" || fail "icon is not well-formed SVG"
if grep -q '^MimeType=' "$root/$desktop"; then fail "desktop entry has a MimeType"; fi

# --- AppStream metainfo ---
echo "== AppStream metainfo"
# Errors and warnings fail; pedantic remarks and hints do not.
appstream=$(appstreamcli validate --no-net --no-color "$root/$metainfo" 2>&1) && status=0 || status=$?
echo "$appstream"
if [ $status -eq 0 ] && ! grep -qE '^[EW]:' <<<"$appstream"; then
  pass "appstreamcli validate: no errors or warnings"
else
  fail "appstreamcli validate (exit $status) reports errors or warnings"
fi
# Software centres tie the component to its desktop entry by this ID.
meta() { python3 -c 'import sys, xml.etree.ElementTree as t; r = t.parse(sys.argv[1]).getroot()
print("\n".join((e.text or "").strip() for e in r.iterfind(sys.argv[2])))' "$root/$metainfo" "$1"; }
[ "$(meta id)" = "$app_id" ] && pass "component ID $app_id" || fail "component ID is '$(meta id)', not $app_id"
[ "$(meta "launchable[@type='desktop-id']")" = "$(basename "$desktop")" ] \
  && pass "launchable is the installed desktop entry" || fail "launchable '$(meta launchable)' is not $(basename "$desktop")"
[ "$(meta project_license)" = "GPL-3.0-or-later" ] && pass "project licence GPL-3.0-or-later" \
  || fail "project licence is '$(meta project_license)'"
# Plugging in any Orvelle device can suggest the app: the vendor as udev spells a modalias.
vid_upper=$(tr a-f A-F <<<"$vid")
[ "$(meta provides/modalias)" = "usb:v${vid_upper}p*" ] && pass "provides modalias usb:v${vid_upper}p*" \
  || fail "modalias '$(meta provides/modalias)', expected usb:v${vid_upper}p* (vendor from src/DeviceIds.h)"
release=$(python3 -c 'import sys, xml.etree.ElementTree as t
print(t.parse(sys.argv[1]).getroot().find("releases/release").get("version"))' "$root/$metainfo")
[ "$release" = "$version" ] && pass "newest release is $version" || fail "newest release is $release, not $version"

# --- the manual page ---
echo "== the manual page"
# Made from the binary's --help: it names the command line's options and exit statuses.
page=$(gzip -dc "$root/$manpage" 2>/dev/null || true)
for want in '^\.TH VELMORAUPDATER "1"' '\\-\\-update' '\\-\\-serial' '\\-\\-list' 'Exit status' '^9$'; do
  grep -qE "$want" <<<"$page" && pass "manual page has $want" || fail "manual page lacks $want"
done

# --- the changelog ---
echo "== the changelog"
# (A missing changelog has failed above, under contents.)
if [ -f "$root/$changelog" ]; then
  # Compressed with gzip -9n, so that the same changelog makes the same bytes:
  # no file name (FLG 00) and no time stamp (MTIME 0) in the header, and XFL 02,
  # maximum compression (RFC 1952).
  gz_header=$(od -An -tx1 -N9 "$root/$changelog" | tr -d ' \n')
  [ "$gz_header" = 1f8b08000000000002 ] && pass "changelog.gz is gzip -9n" \
    || fail "changelog.gz header is $gz_header, not 1f8b08000000000002 (gzip -9n)"
  gzip -dc "$root/$changelog" >"$scratch/changelog" 2>/dev/null || fail "changelog.gz does not decompress"
  cmp -s "$scratch/changelog" "$source/packaging/changelog" \
    && pass "changelog is packaging/changelog" || fail "changelog differs from packaging/changelog"
  changelog_field() { dpkg-parsechangelog -l "$scratch/changelog" -S "$1" 2>/dev/null; }
  [ "$(changelog_field Source)" = velmora-updater ] && pass "changelog is velmora-updater's" \
    || fail "changelog is for '$(changelog_field Source)'"
  [ "$(changelog_field Version)" = "$version" ] && pass "changelog's top entry is $version" \
    || fail "changelog's top entry is '$(changelog_field Version)', not $version"
  [ "$(changelog_field Maintainer)" = "Orvelle <support@orvelle.example>" ] && pass "changelog's top entry is Orvelle's" \
    || fail "changelog's top entry is by '$(changelog_field Maintainer)'"
  # The release the changelog's top entry and the metainfo's newest release
  # describe is one release, on one day (the day as the entry writes it).
  changelog_day=$(LC_ALL=C date -u -d "$(changelog_field Date | awk '{ print $2, $3, $4 }')" +%F 2>/dev/null || true)
  release_day=$(python3 -c 'import sys, xml.etree.ElementTree as t
print(t.parse(sys.argv[1]).getroot().find("releases/release").get("date"))' "$root/$metainfo" || true)
  [ -n "$changelog_day" ] && [ "$changelog_day" = "$release_day" ] \
    && pass "changelog and metainfo date the release $release_day" \
    || fail "changelog dates the release '$changelog_day', the metainfo $release_day"
fi

# --- the installation guide ---
echo "== the installation guide"
if [ -f "$root/$guide" ]; then
  cmp -s "$root/$guide" "$source/docs/INSTALL.md" \
    && pass "${guide#.} is docs/INSTALL.md" || fail "the installed ${guide#.} differs from docs/INSTALL.md"
fi

# --- run the installed binary ---
echo "== run the installed binary"
window_limit_s=20 # for the window to come and stay put, under the simulator on a loaded machine
mkdir -p "$scratch/home"

# A Velmora this user may not open: the installed app's hint names the guide
# the package installed beside it, a file the person has. The window's hint
# names the guide the same way.
if [ -n "$sim" ]; then
  hint_status=0
  HOME=$scratch/home "$sim" --without-dac-override --start-in absent --add velmora@2,locked -- \
    "$app" --update >"$artefacts/hint.stdout.txt" 2>"$artefacts/hint.stderr.txt" </dev/null || hint_status=$?
  named=$(sed -n 's/.*this user may not open it (LIBUSB_ERROR_ACCESS); see \(.*\)$/\1/p' \
    "$artefacts/hint.stderr.txt")
  if [ "$named" = "$root/${guide#./}" ] && [ -f "$named" ] && [ "$hint_status" -ne 0 ]; then
    pass "a permission problem points to the installed ${guide#.}"
  else
    fail "with a Velmora it may not open, the installed app (status $hint_status) names '$named', not" \
      "$root/${guide#./}: $(cat "$artefacts/hint.stderr.txt")"
  fi
fi

if [ -n "$sim" ]; then
  run=("$sim" -- "$app")
  echo "running ${run[*]} on $DISPLAY"
else
  run=("$app")
  echo "running $app on $DISPLAY (no simulated Velmora in this build)"
fi
# Job control on, so that the background job does not start with SIGINT
# ignored, as non-interactive shells do it.
set -m
HOME=$scratch/home "${run[@]}" >"$artefacts/app.log" 2>&1 &
app_pid=$!
set +m

# JUCE briefly maps a first window of that name and replaces it: the one that
# has stayed put is the app's.
win=$("$x_session" wait-window --timeout "$window_limit_s" '^VelmoraUpdater$' || true)
[ -n "$win" ] || { cat "$artefacts/app.log" >&2; die "no VelmoraUpdater window appeared"; }
pass "window $win is up"
# Docks and menus match the window to the desktop entry (and its icon) by class.
wm_class=$(sed -n 's/^StartupWMClass=//p' "$root/$desktop")
xprop -id "$win" WM_CLASS | grep -qF "\"$wm_class\"" \
  && pass "StartupWMClass=$wm_class matches the window" \
  || fail "StartupWMClass=$wm_class, window has $(xprop -id "$win" WM_CLASS)"

# Read the window like a person would, until the expected lines are there.
has() { tr -s ' ' <"$artefacts/window.txt" | grep -qiF "$1"; }
seen=no
for attempt in $(seq 15); do
  sleep 1
  timeout 10 import -window "$win" "$artefacts/window.png" 2>/dev/null || continue
  convert "$artefacts/window.png" -resize 200% -colorspace Gray "$artefacts/ocr.png" || continue
  timeout 30 tesseract "$artefacts/ocr.png" "$artefacts/window" >/dev/null 2>&1 || continue
  if has "firmware updater started" && has "Detected Orvelle devices"; then
    if [ -z "$sim" ] || tr -d ' ' <"$artefacts/window.txt" | grep -qi "vId=0x$vid"; then
      seen=yes
      break
    fi
  fi
done
echo "--- window text (OCR, attempt $attempt) ---"
cat "$artefacts/window.txt" 2>/dev/null || true
echo "---"
if [ $seen = yes ]; then
  pass "window shows the start-up line and the device list${sim:+ with the Velmora}"
else
  fail "window text lacks the start-up line or the device list${sim:+ with the Velmora (vId = 0x$vid)}"
fi
if [ -n "$sim" ] && has "Could not find"; then
  fail "the installed app could not open the simulated Velmora"
fi

kill -INT "$app_pid"
status=""
for _ in $(seq 200); do
  if ! kill -0 "$app_pid" 2>/dev/null; then
    wait "$app_pid" && status=0 || status=$?
    break
  fi
  sleep 0.1
done
app_pid_was=$app_pid
app_pid=""
if [ -z "$status" ]; then
  kill -KILL -- "-$app_pid_was" 2>/dev/null || true
  fail "the app did not quit within 20 s of SIGINT"
elif [ "$status" -eq 0 ]; then
  pass "exit status 0 after SIGINT"
else
  fail "exit status $status after SIGINT"
  cat "$artefacts/app.log" >&2
fi

if [ $failures -gt 0 ]; then
  echo "$failures check(s) failed; artefacts in $artefacts" >&2
  exit 1
fi
echo "all package checks passed"
