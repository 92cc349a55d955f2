#!/usr/bin/env bash
# The station window on twelve simulated boards. With a display the window opens and the operator
# presses 烧录 (the boards emulate real serial lines, so the progress can be followed). Without a
# display (under Xvfb when installed, else Qt's offscreen platform) the window burns by itself
# and saves a picture of itself mid-burn, with some boards slowed down and two failing.
#   scripts/demo-gui.sh [--build-dir DIR] [--no-setup] [--screenshot FILE] [--keep]
#   --screenshot FILE also takes the picture when a display exists.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build_dir="$here/build"
setup=1
keep=0
screenshot=
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir=$2; shift 2 ;;
    --no-setup) setup=0; shift ;;
    --screenshot) screenshot=$(realpath -m "$2"); shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo-gui.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

if [ $setup -eq 1 ]; then
  echo "== set-up and build ($build_dir)"
  "$here/scripts/setup.sh" --build-dir "$build_dir"
fi
bin="$build_dir/bin"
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
mkdir -p "$images"
random_file() { head -c "$2" /dev/urandom > "$images/$1"; }
le32() {
  local v=$1 i
  for i in 0 1 2 3; do printf "\\$(printf '%03o' $(( (v >> (8 * i)) & 255 )))"; done
}
random_file boot.bin $((14 * 1024 + 311))
random_file spl.bin $((22 * 1024 + 97))
random_file config.bin $((2 * 1024 + 45))
random_file ota.bin $((11 * 1024 + 700))
for image in app:120 dsp:52 module:27 pcm:16; do
  name=${image%%:*}
  random_file "$name.bin" $(( ${image#*:} * 1024 + RANDOM % 1024 ))
  { md5sum "$images/$name.bin" | cut -c1-32 | tr -d '\n'; cat "$images/$name.bin"; } \
    > "$images/${name}_md5.bin"
done
{
  start=$((0x40000))
  for entry in 0:spl.bin 1:config.bin 2:ota.bin 3:partition 4:app_md5.bin 5:dsp_md5.bin \
               6:module_md5.bin 7:pcm_md5.bin; do
    index=${entry%%:*}
    file=${entry#*:}
    if [ "$file" = partition ]; then size=4096; else size=$(stat -c %s "$images/$file"); fi
    room=$(( (size + 0xFFFF) & ~0xFFFF ))
    le32 "$index"; le32 "$start"; le32 "$room"; le32 0
    start=$((start + room))
  done
} > "$images/partition.bin"
station="$work/station"
mkdir -p "$station"
"$bin/corvane-package" pack "$station/flash_all.bin" \
  "$images"/{boot,spl,config,ota,partition,app_md5,dsp_md5,module_md5,pcm_md5}.bin >/dev/null
cat > "$station/tarvikdebug.ini" <<'INI'
[UARTOPTION]
PORT=1
BAUDRATE=115200
HBAUDRATE=921600
DATABIT=8
CHECK=None
STOPBIT=1
[DOWNLOAD_OPTION]
DONOT_CHECK_MD5=0
INI

# ---- how the window is shown
platform=()
runner=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  if [ -z "$screenshot" ]; then
    screenshot="$work/station-window.png"
    keep=1
  fi
  if command -v xvfb-run >/dev/null; then
    runner=(xvfb-run -a -s "-screen 0 1280x800x24")
  else
    platform=(-platform offscreen)
  fi
fi

sim_args=(--boards 12 --first-com 3 --ports-file "$work/ports.txt" --results "$work/verdicts"
          --reference "$images" --quiet)
if [ -n "$screenshot" ]; then
  # A picture worth looking at: quick boards done, slow ones on their way, two failures.
  sim_args+=(--timeout 120 --fault COM4:slow=15 --fault COM7:slow=25 --fault COM9:slow=10
             --fault COM12:slow=20 --fault COM14:slow=30 --fault COM6:start=never
             --fault COM11:can=2.1)
else
  sim_args+=(--timeout 3600 --pace 115200)
fi
"$bin/corvane-board-sim" "${sim_args[@]}" > "$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  grep -qx ready "$work/sim.out" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out" >&2; echo "demo-gui.sh: simulator failed" >&2; exit 1; }
  sleep 0.05
done
grep -qx ready "$work/sim.out" || { echo "demo-gui.sh: simulator not ready" >&2; exit 1; }
echo "== 12 simulated boards: $(head -1 "$work/ports.txt") ... $(tail -1 "$work/ports.txt")"

# Its own instance folder, so the demo never meets a station already running on this machine.
export CORVANE_INSTANCE_DIR="$work"
export CORVANE_PORTS_DISCOVERY=0
tool=("$bin/CorvaneBurnTool" --root "$station" --ports-file "$work/ports.txt" "${platform[@]}")
if [ -n "$screenshot" ]; then
  echo "== CorvaneBurnTool --screenshot $screenshot"
  "${runner[@]}" "${tool[@]}" --screenshot "$screenshot" --wait-handshake 400 --wait-open 20
  echo "== picture of the window mid-burn: $screenshot"
else
  echo "== CorvaneBurnTool: press 烧录 to burn the twelve boards; close the window to end"
  "${tool[@]}"
fi
