#!/usr/bin/env bash
# A long shift of the continuous mode: twelve sockets take 100 boards each on unpaced lines, about
# one board in ten showing a random fault of the simulator's (a NAK, line noise, a cancelled
# transfer, a stray byte; with --links also a pulled plug). Checks that every record of
# corvane-burn agrees with the simulator's own verdict of that board, and that the station's open
# descriptors, threads and resident memory after the last board are what they were after the
# first hundred (with --links: no more than that, as the devices are gone by then). Not part of
# the test suite: it takes minutes.
#   bench/soak-continuous.sh [--build-dir DIR] [--sockets N] [--boards-per-socket N]
#                            [--fault-share P] [--seed N] [--swap-ms MS] [--request-interval MS]
#                            [--links] [--pace BAUD] [--recoverable] [--keep]
# --links: the devices come and go with the boards (stable links re-pointed for each board).
# --pace BAUD: real line speed (the boards ask with runs of "C" every few milliseconds, one of
# which crosses each item's first packet). --recoverable: only faults a station must recover
# from (NAKs, line noise, slow answers); then every board must be burned.
# Exits 0 only when every record agrees and nothing grew.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
sockets=12
per_socket=100
share=0.1
seed=1
swap_ms=400  # a person swaps a board in a third of a second at the fastest
request_ms=100
links=0
pace=0
recoverable=0
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --sockets) sockets=$2; shift 2 ;;
    --boards-per-socket) per_socket=$2; shift 2 ;;
    --fault-share) share=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --swap-ms) swap_ms=$2; shift 2 ;;
    --request-interval) request_ms=$2; shift 2 ;;
    --links) links=1; shift ;;
    --pace) pace=$2; shift 2 ;;
    --recoverable) recoverable=1; shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "soak-continuous.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
for n in "$sockets" "$per_socket"; do
  case "$n" in ''|*[!0-9]*|0) echo "soak-continuous.sh: bad count $n" >&2; exit 2 ;; esac
done
[ "$per_socket" -ge 2 ] || { echo "soak-continuous.sh: at least 2 boards per socket" >&2; exit 2; }
bin="$build_dir/bin"
. "$here/scripts/demo-common.sh"
need_programs soak-continuous.sh corvane-board-sim corvane-burn corvane-package

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-soak.XXXXXX")
sim_pid=
burn_pid=
cleanup() { finish_demo soak-continuous.sh $keep "$work" "$burn_pid" "$sim_pid"; }
trap cleanup EXIT

images="$work/images"
package="$work/flash_all.bin"
sample_package "$images" "$package"
station="$work/station"
station_folder "$station"
ports="$work/ports.txt"
verdicts="$work/verdicts"
results="$work/results.jsonl"
: > "$results"
total=$((sockets * per_socket))
first_sample=$(( total < 100 ? total / 2 : 100 ))

link_args=()
[ $links -eq 1 ] && link_args=(--links "$work/by-path")
[ "$pace" -gt 0 ] && link_args+=(--pace "$pace" --c-cadence 2 --c-cross)
[ $recoverable -eq 1 ] && link_args+=(--recoverable)
# The simulator keeps its lines a while after the last board, so the station is measured at rest.
start_boards soak-continuous.sh "$work/sim.out" --boards "$sockets" --rounds "$per_socket" \
  --swap-ms "$swap_ms" --random-faults "$share" --seed "$seed" --ports-file "$ports" \
  --results "$verdicts" --reference "$images" --timeout 7200 --linger 600000 --quiet "${link_args[@]}"
echo "== $sockets sockets x $per_socket boards, $([ "$pace" -gt 0 ] && echo "paced at $pace baud" || echo unpaced)," \
     "$([ $recoverable -eq 1 ] && echo recoverable) random faults on about $share of them" \
     "(seed $seed)$([ $links -eq 1 ] && echo ', devices come and go')"

"$bin/corvane-burn" --root "$station" --package "$package" --ports-file "$ports" --results "$results" \
  --continuous --request-interval "$request_ms" --quiet > "$work/burn.out" 2>&1 &
burn_pid=$!
started=$(date +%s)

# fds threads rss_kib of the station
usage() {
  local fds threads rss
  fds=$(ls "/proc/$burn_pid/fd" | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$burn_pid/status")
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$burn_pid/status")
  echo "$fds $threads $rss"
}
# Waits until the records file has N lines; false when the station ended first.
wait_records() {
  local last=-1 now
  while [ "$(board_records "$results" | wc -l)" -lt "$1" ]; do
    kill -0 "$burn_pid" 2>/dev/null || return 1
    now=$(board_records "$results" | wc -l)
    if [ $((now / 100)) -ne $((last / 100)) ]; then
      echo "   $now boards recorded after $(( $(date +%s) - started )) s ($(usage | cut -d' ' -f3) KiB resident)"
    fi
    last=$now
    sleep 1
  done
}
status=0
if ! wait_records "$first_sample"; then
  cat "$work/burn.out" >&2; echo "soak-continuous.sh: the station ended early" >&2; exit 1
fi
read -r fds1 threads1 rss1 < <(usage)
echo "== after $first_sample boards: $fds1 open descriptors, $threads1 threads, $rss1 KiB resident"
if ! wait_records "$total"; then
  cat "$work/burn.out" >&2; echo "soak-continuous.sh: the station ended early" >&2; exit 1
fi
seconds=$(( $(date +%s) - started ))
sleep 1  # the last board's record is written before its slot settles
read -r fds2 threads2 rss2 < <(usage)
echo "== after $total boards ($seconds s): $fds2 open descriptors, $threads2 threads, $rss2 KiB resident"
kill -TERM "$burn_pid"
set +e
wait "$burn_pid"
burn_status=$?
kill -TERM "$sim_pid"
wait "$sim_pid"
set -e
burn_pid=
sim_pid=
echo "   corvane-burn ended with status $burn_status on SIGTERM"

echo "== every record beside the board's own verdict"
if check_board_records "$results" "$verdicts"; then
  echo "   $agreed records agree with their boards ($failed_boards failed boards, each failed in both)"
else
  echo "   $disagreed disagreements" >&2
  status=1
fi
faulted=$(grep -l '"faults": \["' "$verdicts"/*.json | wc -l)
echo "   $faulted boards had a random fault"
if [ $recoverable -eq 1 ]; then
  echo "   $failed_boards boards lost to recoverable faults"
  [ "$failed_boards" -eq 0 ] || status=1
fi
# With --links every device is gone after the last board, so its port is closed: fewer
# descriptors and threads than with boards in the sockets, never more.
if { [ $links -eq 0 ] && { [ "$fds1" -ne "$fds2" ] || [ "$threads1" -ne "$threads2" ]; }; } ||
   [ "$fds2" -gt "$fds1" ] || [ "$threads2" -gt "$threads1" ]; then
  echo "== FAILED: descriptors $fds1 -> $fds2, threads $threads1 -> $threads2" >&2
  status=1
fi
# Resident memory: the allocator keeps what it once had, so a few pages either way are noise;
# growth with the boards is not.
if [ $((rss2 - rss1)) -gt 1024 ]; then
  echo "== FAILED: resident memory grew from $rss1 to $rss2 KiB" >&2
  status=1
fi
[ $status -eq 0 ] && echo "== soak passed: $total boards, $((total * 3600 / (seconds > 0 ? seconds : 1))) boards/h"
exit $status
