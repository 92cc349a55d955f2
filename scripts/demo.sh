#!/usr/bin/env bash
# The station's main job on a fresh machine: set up and build, put twelve simulated boards on
# pseudo-terminals, make a sample firmware package (partition layout with digests), burn all
# twelve boards at once with corvane-burn, and show each board's own verdict beside the
# station's summary. Exits 0 only when every board was burned and found every image byte-exact.
#   scripts/demo.sh [--build-dir DIR] [--no-setup] [--keep] [--open-stagger MS]
#                   [--continuous [--rounds N]]
#   --no-setup uses the programs already built in DIR; --keep leaves the demo's files behind.
#   --open-stagger MS: the station's pause after each port open (0: all twelve open at once).
#   --continuous: the continuous mode instead: each of the twelve sockets takes N boards (default
#   3) in turn, an operator swapping each board as soon as it is done; every board is checked
#   against its own verdict.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
# --gui [options]: the station window on twelve simulated boards instead (scripts/demo-gui.sh).
if [ "${1:-}" = "--gui" ]; then shift; exec "$here/scripts/demo-gui.sh" "$@"; fi
build_dir="$here/build"
keep=0
setup=1
continuous=0
rounds=3
stagger=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --no-setup) setup=0; shift ;;
    --continuous) continuous=1; shift ;;
    --rounds) rounds=$2; shift 2 ;;
    --open-stagger) stagger=$2; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

boards=12
first_com=3

if [ $setup -eq 1 ]; then
  echo "== set-up and build ($build_dir)"
  "$here/scripts/setup.sh" --build-dir "$build_dir"
fi
bin="$build_dir/bin"
. "$here/scripts/demo-common.sh"
need_programs demo.sh corvane-board-sim corvane-burn corvane-package

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo.XXXXXX")
sim_pid=
cleanup() { finish_demo demo.sh $keep "$work" "$sim_pid"; }
trap cleanup EXIT
started=$(date +%s%N)

# ---- a sample package: random images of realistic small sizes, a partition table, digests
images="$work/images"
package="$work/flash_all.bin"
sample_package "$images" "$package"
echo "== package $(basename "$package"): $(stat -c %s "$package") bytes, md5 $(md5sum "$package" | cut -c1-32)"

# ---- the station's folder
station="$work/station"
station_folder "$station"

ports="$work/ports.txt"
verdicts="$work/verdicts"
results="$work/results.jsonl"

if [ $continuous -eq 1 ]; then
  # ---- twelve sockets, each taking its next board as soon as the last one is gone: boards of
  # different speeds (each flash writes at its own pace), half a second to swap one
  case "$rounds" in ''|*[!0-9]*|0) echo "demo.sh: bad --rounds $rounds" >&2; exit 2 ;; esac
  # ---- different speeds (each flash writes at its own pace); a burned board stays in its boot
  # loader, answering start requests, until it is taken out 0.4 s later; half a second to swap
  start_boards demo.sh "$work/sim.out" --boards $boards --first-com $first_com --rounds "$rounds" \
    --after-burn loader --stay-ms 400 --swap-ms 500 --write-ms 0-8 --ports-file "$ports" \
    --results "$verdicts" --reference "$images" --timeout 600 --quiet
  echo "== $boards sockets, $rounds boards each, swapped at a person's pace"
  burn_args=(--continuous --boards $((boards * rounds)))
else
  # ---- twelve boards
  start_boards demo.sh "$work/sim.out" --boards $boards --first-com $first_com \
    --ports-file "$ports" --results "$verdicts" --reference "$images" --timeout 120 --quiet
  echo "== $boards simulated boards: $(head -1 "$ports") ... $(tail -1 "$ports")"
  burn_args=()
fi
if [ -n "$stagger" ]; then burn_args+=(--open-stagger "$stagger"); fi

# ---- the burn
echo "== corvane-burn ${burn_args[*]}"
set +e
burn_started=$(date +%s%N)
"$bin/corvane-burn" --root "$station" --package "$package" --ports-file "$ports" --results "$results" \
  "${burn_args[@]}"
burn_status=$?
burn_ms=$(( ($(date +%s%N) - burn_started) / 1000000 ))
slowest=$(grep -o '"duration_s":[0-9.]*' "$results" 2>/dev/null | cut -d: -f2 | sort -g | tail -1)
printf '== corvane-burn took %d.%03d s (unpacking the package included); slowest board %s s from\n' \
  $((burn_ms / 1000)) $((burn_ms % 1000)) "${slowest:-?}"
echo "   its port's open to its end"
wait "$sim_pid"
sim_status=$?
set -e
sim_pid=

if [ $continuous -eq 1 ]; then
  echo
  echo "== every board's record beside the board's own verdict"
  records_agree=0
  check_board_records "$results" "$verdicts" || records_agree=1
  records=$(board_records "$results" | wc -l)
  elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
  echo "== $records boards recorded, $agreed agree with their own verdicts, $failed_boards failed"
  if [ $burn_status -eq 0 ] && [ $sim_status -eq 0 ] && [ $records_agree -eq 0 ] &&
     [ "$records" -eq $((boards * rounds)) ] && [ $failed_boards -eq 0 ]; then
    printf '== all %d boards burned and verified byte-exact in %d.%02d s (after the build)\n' \
      "$records" $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 10))
    exit 0
  fi
  echo "== FAILED: corvane-burn exit $burn_status, simulator exit $sim_status" >&2
  exit 1
fi

# ---- the boards' own verdicts beside the station's results
echo
echo "== what each board saw, beside what the station reported"
printf '%-6s | %-7s %-11s %-12s %-11s %s | %-7s %s\n' port verdict "items ok" "rate switch" "NAKs sent" \
  "turnaround median/p99" station "bytes"
all_good=1
for com in $(seq $first_com $((first_com + boards - 1))); do
  file="$verdicts/COM$com.json"
  if [ ! -f "$file" ]; then
    printf 'COM%-3s | no verdict\n' "$com"; all_good=0; continue
  fi
  verdict=$(json_field "$file" verdict)
  items=$(grep -c '"position"' "$file" || true)
  items_ok=$(grep -o '"ok": true' "$file" | wc -l)
  rate=$(grep -o '"rate_switch": {[^}]*}' "$file" | grep -o '"seen": [a-z]*' | sed 's/.*: //')
  requested=$(grep -o '"rate_switch": {[^}]*}' "$file" | grep -o '"requested": [0-9]*' | sed 's/.*: //')
  naks=$(json_field "$file" naks_sent)
  median=$(grep -o '"turnaround_us": {[^}]*}' "$file" | grep -o '"median": [0-9.]*' | sed 's/.*: //')
  p99=$(grep -o '"turnaround_us": {[^}]*}' "$file" | grep -o '"p99": [0-9.]*' | sed 's/.*: //')
  line=$(board_records "$results" | grep "\"com\":$com," | tail -1 || true)
  station_result=$(printf '%s' "$line" | grep -o '"result":"[^"]*"' | cut -d'"' -f4)
  station_bytes=$(printf '%s' "$line" | grep -o '"payload_bytes":[0-9]*' | cut -d: -f2)
  [ "$rate" = true ] && rate="$requested" || rate="NOT SEEN"
  printf 'COM%-3s | %-7s %-11s %-12s %-11s %-21s | %-7s %s\n' "$com" "$verdict" "$items_ok/$items" \
    "$rate" "$naks" "${median%.*}/${p99%.*} us" "${station_result:-none}" "${station_bytes:-0}"
  if [ "$verdict" != good ] || [ "$rate" = "NOT SEEN" ] || [ "$station_result" != ok ]; then
    all_good=0
    failure=$(json_field "$file" failure)
    [ -n "$failure" ] && echo "        board: $failure"
  fi
done
elapsed_ms=$(( ($(date +%s%N) - started) / 1000000 ))
echo
if [ $burn_status -eq 0 ] && [ $sim_status -eq 0 ] && [ $all_good -eq 1 ]; then
  printf '== all %d boards burned and verified byte-exact in %d.%02d s (after the build)\n' \
    $boards $((elapsed_ms / 1000)) $((elapsed_ms % 1000 / 10))
  exit 0
fi
echo "== FAILED: corvane-burn exit $burn_status, simulator exit $sim_status" >&2
exit 1
