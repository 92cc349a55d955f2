#!/usr/bin/env bash
# A simulated shift of a small line: several stations, each with twelve simulated boards on
# pseudo-terminals, burning a sample package round after round with corvane-burn. A few faults
# are injected at random (a board that never answers, a pulled plug, a cancelled transfer) and
# one socket is bad: COM7 of station line-2 fails most of its burns. A last round burns the factory
# test firmware and runs the factory tests, a few of which fail. Every station writes its own
# results file; corvane-report then merges them into a table, line-report.csv and line-report.html.
# With --screenshot PNG the page is also photographed in headless Chromium (when installed).
#   scripts/simulate-shift.sh [--build-dir DIR] [--out DIR] [--stations N] [--rounds N]
#                             [--pause S] [--seed N] [--screenshot PNG]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
out=""
stations=3
rounds=6
pause=0
seed=$RANDOM
screenshot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --stations) stations=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --pause) pause=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --screenshot) screenshot=$2; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "simulate-shift.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
bin="$build_dir/bin"
. "$here/scripts/demo-common.sh"
for program in corvane-board-sim corvane-burn corvane-package corvane-report; do
  [ -x "$bin/$program" ] || { echo "simulate-shift.sh: $bin/$program was not built" >&2; exit 1; }
done
[ -n "$out" ] || out=$(mktemp -d "${TMPDIR:-/tmp}/corvane-shift.XXXXXX")
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "simulate-shift.sh: seed $seed, files in $out"
RANDOM=$seed

sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

images="$out/images"
package="$out/flash_all.bin"
sample_package "$images" "$package"
# The factory test firmware, and what the simulator compares it with.
factory_images="$out/factory-images"
mkdir -p "$factory_images"
head -c $((20 * 1024 + 311)) /dev/urandom > "$factory_images/boot_spl.bin"
head -c $((80 * 1024 + 97)) /dev/urandom > "$factory_images/rtthread.bin"
cp "$factory_images/boot_spl.bin" "$factory_images/boot.bin"

# A fault for one board now and then: about one board in twenty.
random_fault() {
  case $((RANDOM % 60)) in
    0) echo "start=never" ;;
    1) echo "drop=$((RANDOM % 20 + 3))" ;;
    2) echo "can=$((RANDOM % 20 + 3))" ;;
    *) echo "" ;;
  esac
}

for round in $(seq 1 "$rounds"); do
  for s in $(seq 1 "$stations"); do
    name="line-$s"
    station="$out/$name"
    if [ ! -f "$station/tarvikdebug.ini" ]; then
      station_folder "$station"
      printf '[STATION]\nSTATIONID=%s\n' "$name" >> "$station/tarvikdebug.ini"
    fi
    faults=()
    for com in $(seq 3 14); do
      fault=$(random_fault)
      # The bad socket: a worn cable drops the line in most burns.
      if [ "$name" = line-2 ] && [ "$com" = 7 ] && [ $((RANDOM % 4)) -ne 0 ]; then
        fault="drop=$((RANDOM % 30 + 3))"
      fi
      [ -n "$fault" ] && faults+=(--fault "COM$com:$fault")
    done
    start_boards simulate-shift.sh "$out/sim.out" --boards 12 --first-com 3 \
      --ports-file "$out/ports-$name.txt" --results "$out/verdicts/$name-$round" \
      --reference "$images" --timeout 120 --quiet "${faults[@]}"
    "$bin/corvane-burn" --root "$station" --package "$package" --ports-file "$out/ports-$name.txt" \
      --results "$out/$name.jsonl" --quiet --wait-handshake 300 > "$out/burn-$name-$round.out" 2>&1 || true
    # A board that never answered keeps the simulator waiting for its time limit; the burn is over.
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=
    echo "round $round $name: $(grep -c '"result":"ok"' "$out/$name.jsonl") boards burned so far"
    [ "$pause" = 0 ] || sleep "$pause"
  done
done

for s in $(seq 1 "$stations"); do
  name="line-$s"
  mkdir -p "$out/$name/factorytest"
  cp "$factory_images"/{boot_spl,rtthread}.bin "$out/$name/factorytest/"
  start_boards simulate-shift.sh "$out/sim.out" --boards 12 --first-com 3 --factory \
    --ports-file "$out/ports-$name.txt" --results "$out/verdicts/$name-factory" \
    --reference "$factory_images" --timeout 120 --quiet \
    --fault "COM$((RANDOM % 12 + 3)):adc=fail" --fault "COM$((RANDOM % 12 + 3)):gpio=silent"
  "$bin/corvane-burn" --root "$out/$name" --factory --test --ports-file "$out/ports-$name.txt" \
    --results "$out/$name.jsonl" --quiet --wait-handshake 300 --wait-mic 20 --test-limit 500 \
    > "$out/burn-$name-factory.out" 2>&1 || true
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=
  passed=$(grep '"kind":"factory-test"' "$out/$name.jsonl" | grep -c '"result":"ok"' || true)
  echo "factory round $name: $passed boards passed the factory test"
done

"$bin/corvane-report" --html "$out/line-report.html" --csv "$out/line-report.csv" "$out"/line-*.jsonl

if [ -n "$screenshot" ]; then
  if ! command -v chromium >/dev/null; then
    echo "simulate-shift.sh: chromium is not installed; no screenshot" >&2
    exit 1
  fi
  profile=$(mktemp -d "${TMPDIR:-/tmp}/corvane-chromium.XXXXXX")
  chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$profile" --hide-scrollbars --window-size=1240,2300 \
    --screenshot="$screenshot" "file://$out/line-report.html" 2>/dev/null
  rm -rf "$profile"
  echo "simulate-shift.sh: page photographed in $screenshot"
fi
