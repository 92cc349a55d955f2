#!/usr/bin/env bash
# The station window on twelve simulated boards. With a display the window opens and the operator
# presses 烧录 (the boards emulate real serial lines, so the progress can be followed). Without a
# display (under Xvfb when installed, else Qt's offscreen platform) the window burns by itself
# and saves a picture of itself mid-burn, with some boards slowed down and one failing.
#   scripts/demo-gui.sh [--build-dir DIR] [--no-setup] [--screenshot FILE] [--lang zh|en]
#                       [--continuous] [--size WxH] [--stopped] [--keep]
#   --screenshot FILE also takes the picture when a display exists; --lang picks the window's
#   language instead of the locale's; --continuous ticks "连续烧录": each socket takes four boards
#   of different speeds in turn; a burned board waits 0.8 s in its socket (still answering, so
#   its row asks for it to be taken out), then the socket stays empty half a second. --size shows
#   the window filling a virtual screen of that size (default: its own size on a 1280x800 one).
#   --stopped: the picture is taken after pressing Stop mid-burn (boards cut short beside finished
#   and failed ones).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
setup=1
keep=0
screenshot=
lang=()
continuous=0
size=
stopped=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --no-setup) setup=0; shift ;;
    --screenshot) screenshot=$(realpath -m "$2"); shift 2 ;;
    --lang) lang=(--lang "$2"); shift 2 ;;
    --continuous) continuous=1; shift ;;
    --size) size=$2; shift 2 ;;
    --stopped) stopped=(--screenshot-stopped); shift ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo-gui.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $setup -eq 1 ]; then
  echo "== set-up and build ($build_dir)"
  "$here/scripts/setup.sh" --build-dir "$build_dir"
fi
bin="$build_dir/bin"
. "$here/scripts/demo-common.sh"
for program in corvane-board-sim corvane-package CorvaneBurnTool; do
  [ -x "$bin/$program" ] || {
    echo "demo-gui.sh: $bin/$program was not built (the window needs -DCORVANE_BUILD_GUI=ON)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/corvane-demo-gui.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid" 2>/dev/null || true; fi
  if [ $keep -eq 1 ]; then echo "demo-gui.sh: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- a sample package: partition layout with digests, random images of realistic small sizes
images="$work/images"
station="$work/station"
station_folder "$station"
sample_package "$images" "$station/flash_all.bin"

# ---- how the window is shown
platform=()
runner=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ -z "$screenshot" ]; then
    screenshot="$work/station-window.png"
    keep=1
  fi
  if command -v xvfb-run >/dev/null; then
    runner=(xvfb-run -a -s "-screen 0 ${size:-1280x800}x24")
  else
    platform=(-platform offscreen)
  fi
fi

sim_args=(--boards 12 --first-com 3 --ports-file "$work/ports.txt" --results "$work/verdicts"
          --reference "$images" --quiet)
tool_args=()
# Qt's own -geometry option: the window fills the (virtual) screen.
[ -z "$size" ] || tool_args+=(-geometry "$size+0+0")
if [ $continuous -eq 1 ]; then
  # The simulator plays the operator: boards that flash at their own pace, one that fails, burned
  # boards taken out a moment after their rows ask for it.
  sim_args+=(--rounds 4 --stay-ms 800 --after-burn loader --swap-ms 500 --write-ms 0-12
            --fault COM9@1:can=2.1 --timeout 600)
  [ -n "$screenshot" ] || sim_args+=(--pace 115200)
  tool_args+=(--continuous)
elif [ -n "$screenshot" ]; then
  # A picture worth looking at: quick boards done, slow ones on their way, one board failed.
  sim_args+=(--timeout 120 --fault COM4:slow=15 --fault COM7:slow=25 --fault COM9:slow=10
             --fault COM12:slow=20 --fault COM14:slow=30 --fault COM6:slow=20
             --fault COM11:can=2.1)
else
  sim_args+=(--timeout 3600 --pace 115200)
fi
start_boards demo-gui.sh "$work/sim.out" "${sim_args[@]}"
echo "== 12 simulated boards: $(head -1 "$work/ports.txt") ... $(tail -1 "$work/ports.txt")"

# Its own instance folder, so the demo never meets a station already running on this machine.
export CORVANE_INSTANCE_DIR="$work"
export CORVANE_PORTS_DISCOVERY=0
tool=("$bin/CorvaneBurnTool" --root "$station" --ports-file "$work/ports.txt" "${lang[@]}"
      "${tool_args[@]}" "${platform[@]}")
if [ -n "$screenshot" ]; then
  echo "== CorvaneBurnTool --screenshot $screenshot"
  "${runner[@]}" "${tool[@]}" --screenshot "$screenshot" "${stopped[@]}" --wait-handshake 400 \
    --wait-open 20
  echo "== picture of the window mid-burn: $screenshot"
else
  echo "== CorvaneBurnTool: press 烧录 to burn the twelve boards; close the window to end"
  "${tool[@]}"
fi
