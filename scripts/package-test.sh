#!/usr/bin/env bash
# The station as a Debian user gets it: builds the package, checks it with lintian, installs it
# with apt-get, burns twelve simulated boards with the installed corvane-burn as a non-root
# operator in group dialout from a fresh station folder (the operator's default one), takes a
# picture of the installed window offscreen, then purges the package and checks that nothing is
# left behind. Installs and removes software: run it as root on a disposable machine.
#   scripts/package-test.sh [--build-dir DIR] [--screenshot FILE]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
screenshot=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --screenshot) screenshot=$(realpath -m "$2"); shift 2 ;;
    -h|--help) sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package-test.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
say() { echo "== $*"; }
fail() { echo "package-test.sh: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || { echo "package-test.sh: run as root (it installs and removes a package)" >&2; exit 2; }
status=$(dpkg-query -W -f='${Status}' corvane-station 2>/dev/null || true)
if [[ $status == *"install ok"* ]]; then
  fail "corvane-station is installed already; this test would remove it"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-package-test.XXXXXX")
chmod 755 "$work"
operator="corvane-op$$"
installed=0
# What apt-get pulled in with the package (recommended dfu-util, missing libraries).
pulled_in() {
  dpkg-query -W -f='${Package}\n' | sort | comm -13 "$work/packages.before" - | tr '\n' ' '
}
cleanup() {
  set +e
  if [ $installed -eq 1 ]; then
    apt-get purge -y -qq corvane-station >/dev/null 2>&1
    pulled=$(pulled_in)
    # shellcheck disable=SC2086
    [ -n "$pulled" ] && apt-get purge -y -qq $pulled >/dev/null 2>&1
  fi
  id "$operator" >/dev/null 2>&1 && userdel -r "$operator" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# ---- the package
say "build and package ($build_dir)"
"$here/scripts/setup.sh" --build-dir "$build_dir"
rm -f "$build_dir"/corvane-station_*.deb
cmake --build "$build_dir" --target package >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log" >&2; fail "packaging failed"; }
deb=$(ls "$build_dir"/corvane-station_*.deb)
say "$(basename "$deb"): $(stat -c %s "$deb") bytes, $(dpkg-deb -c "$deb" | wc -l) entries"
dpkg-deb -f "$deb" Package Version Architecture Depends Recommends Installed-Size
say "lintian"
lintian_out=$(lintian --info "$deb" 2>&1) || true
printf '%s\n' "${lintian_out:-(nothing to report)}"
if grep -q '^E: ' <<<"$lintian_out"; then fail "lintian reports errors"; fi

# ---- install as a Debian user would
dpkg-query -W -f='${Package}\n' | sort > "$work/packages.before"
say "apt-get install ./$(basename "$deb")"
cp "$deb" "$work/"
export DEBIAN_FRONTEND=noninteractive
installed=1
(cd "$work" && apt-get install -y -qq "./$(basename "$deb")") >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get install failed"; }
dpkg -L corvane-station | sort > "$work/files"
for program in CorvaneBurnTool corvane-burn corvane-ports corvane-package corvane-board-sim; do
  [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program not installed"
done
# Every installed program finds its libraries through its own RUNPATH, never through the build.
for program in /usr/bin/CorvaneBurnTool /usr/bin/corvane-burn; do
  libraries=$(ldd "$program")
  if grep -q 'not found' <<<"$libraries"; then echo "$libraries" >&2; fail "$program misses a library"; fi
  grep -q 'lib/corvane-station/libZemCommon.so' <<<"$libraries" || fail "$program does not use the installed libraries"
done
man -w corvane-burn >/dev/null 2>&1 || [ -f /usr/share/man/man1/corvane-burn.1.gz ] || fail "no manual page for corvane-burn"

# ---- a non-root operator in group dialout burns twelve boards from a fresh station folder
useradd --create-home --groups dialout --shell /bin/bash "$operator"
home=$(getent passwd "$operator" | cut -d: -f6)
say "operator $operator ($(id -nG "$operator")), home $home"
cp "$here/scripts/demo-common.sh" "$work/"
chown -R "$operator" "$work"
as_operator() {
  runuser -u "$operator" -- env -i HOME="$home" USER="$operator" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    TMPDIR="$work" "$@"
}
as_operator bash -c '
  set -euo pipefail
  cd "$1"
  bin=/usr/bin
  . ./demo-common.sh
  sample_package images flash_all.bin >/dev/null
  sim_pid=
  trap '\''[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null'\'' EXIT
  start_boards package-test sim.out --boards 12 --first-com 3 --ports-file ports.txt \
    --results verdicts --reference images --timeout 120 --quiet
  set +e
  corvane-burn --package flash_all.bin --ports-file ports.txt --results results.jsonl --quiet \
    >burn.out 2>burn.err
  echo $? > burn.status
  wait "$sim_pid"
  echo $? > sim.status
  sim_pid=
' package-test "$work" || fail "the operator's burn did not run"
cat "$work/burn.err" "$work/burn.out"
station="$home/.local/share/corvane-station"
grep -q "station folder: $station" "$work/burn.err" || fail "corvane-burn did not say where the station folder is"
[ -d "$station/Logs" ] || fail "no Logs folder in the operator's station folder $station"
ok=$(grep -c '"result":"ok"' "$work/results.jsonl" || true)
good=$(grep -l '"verdict": *"good"' "$work"/verdicts/*.json 2>/dev/null | wc -l)
say "corvane-burn exit $(cat "$work/burn.status"), simulator exit $(cat "$work/sim.status"): $ok boards ok, $good boards verified byte-exact"
[ "$(cat "$work/burn.status")" = 0 ] && [ "$(cat "$work/sim.status")" = 0 ] && [ "$ok" = 12 ] && [ "$good" = 12 ] ||
  fail "the installed corvane-burn did not burn all twelve boards"

# ---- the installed window, offscreen
picture="$work/station-window.png"
as_operator bash -c '
  set -euo pipefail
  cd "$1"
  bin=/usr/bin
  . ./demo-common.sh
  sim_pid=
  trap '\''[ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null'\'' EXIT
  start_boards package-test sim2.out --boards 12 --first-com 3 --ports-file ports2.txt \
    --results verdicts2 --reference images --timeout 120 --quiet --fault COM6:start=never
  cp flash_all.bin "$HOME/.local/share/corvane-station/"
  CORVANE_INSTANCE_DIR="$1" CORVANE_PORTS_DISCOVERY=0 QT_QPA_PLATFORM=offscreen \
    CorvaneBurnTool --ports-file ports2.txt --screenshot "$2" --wait-handshake 400 --wait-open 20 \
    >window.out 2>&1 || { cat window.out >&2; exit 1; }
' package-test "$work" "$picture" || fail "the installed window did not take its picture"
[ -s "$picture" ] || fail "no picture of the window"
say "picture of the installed window: $(stat -c %s "$picture") bytes"
if [ -n "$screenshot" ]; then cp "$picture" "$screenshot"; say "kept as $screenshot"; fi

# ---- remove everything again
userdel -r "$operator" 2>/dev/null || true
[ ! -e "$home" ] || fail "the operator's home $home is left behind"
say "apt-get purge corvane-station"
apt-get purge -y -qq corvane-station >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "apt-get purge failed"; }
installed=0
pulled=$(pulled_in)
if [ -n "$pulled" ]; then
  say "purging what the package pulled in: $pulled"
  # shellcheck disable=SC2086
  apt-get purge -y -qq $pulled >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; fail "could not purge $pulled"; }
fi
left=()
while read -r path; do
  [ -e "$path" ] || [ -L "$path" ] || continue
  dpkg -S "$path" >/dev/null 2>&1 || left+=("$path")
done < "$work/files"
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
[ -z "$(pulled_in)" ] || fail "packages left behind: $(pulled_in)"
say "package purged; nothing left behind"
