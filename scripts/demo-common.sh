# Pieces shared by scripts/demo.sh and scripts/demo-gui.sh; sourced, needs $bin (the programs).

# sample_package IMAGES PACKAGE: random images of realistic small sizes in IMAGES, a partition
# table and digest files, packed into PACKAGE.
sample_package() {
  local images=$1 package=$2 image name entry index file size room start
  mkdir -p "$images"
  random_file() {  # NAME BYTES
    head -c "$2" /dev/urandom > "$images/$1"
  }
  le32() {  # VALUE -> four little-endian bytes
    local v=$1 i
    for i in 0 1 2 3; do
      printf "\\$(printf '%03o' $(( (v >> (8 * i)) & 255 )))"
    done
  }
  random_file boot.bin $((14 * 1024 + 311))
  random_file spl.bin $((22 * 1024 + 97))
  random_file config.bin $((2 * 1024 + 45))
  random_file ota.bin $((11 * 1024 + 700))
  for image in app:120 dsp:52 module:27 pcm:16; do
    name=${image%%:*}
    random_file "$name.bin" $(( ${image#*:} * 1024 + RANDOM % 1024 ))
    # A digest file: the image's MD5 in hexadecimal (the 32 bytes the header carries), then the image.
    { md5sum "$images/$name.bin" | cut -c1-32 | tr -d '\n'; cat "$images/$name.bin"; } \
      > "$images/${name}_md5.bin"
  done
  # partition.bin: eight entries of index, start, size, reserved; each partition rounded up to 64 KiB.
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
  "$bin/corvane-package" pack "$package" \
    "$images"/{boot,spl,config,ota,partition,app_md5,dsp_md5,module_md5,pcm_md5}.bin >/dev/null
}

# station_folder STATION: the station's folder with its serial settings.
station_folder() {
  mkdir -p "$1"
  cat > "$1/tarvikdebug.ini" <<'INI'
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
}

# start_boards DEMO OUT ARGS...: corvane-board-sim in the background (its pid in sim_pid), its
# output in OUT; returns once it says ready, exits the demo when it fails.
start_boards() {
  local demo=$1 out=$2
  shift 2
  "$bin/corvane-board-sim" "$@" > "$out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 200); do
    grep -qx ready "$out" 2>/dev/null && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$out" >&2; echo "$demo: simulator failed" >&2; exit 1; }
    sleep 0.05
  done
  grep -qx ready "$out" || { echo "$demo: simulator not ready" >&2; exit 1; }
}

# need_programs NAME PROGRAM...: exits NAME when a program was not built in $bin.
need_programs() {
  local name=$1 program
  shift
  for program in "$@"; do
    [ -x "$bin/$program" ] || { echo "$name: $bin/$program was not built" >&2; exit 1; }
  done
}

# finish_demo NAME KEEP WORK PID...: ends the programs still running, then removes WORK (or,
# with KEEP 1, says where it is).
finish_demo() {
  local name=$1 keep=$2 work=$3 pid
  shift 3
  for pid in "$@"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  done
  if [ "$keep" -eq 1 ]; then echo "$name: files kept in $work"; else rm -rf "$work"; fi
}

# json_field FILE KEY -> the first value of "KEY": ... in FILE (quotes removed).
json_field() {
  grep -o "\"$2\": *[^,}]*" "$1" | head -1 | sed 's/^[^:]*: *//; s/"//g'
}

# board_records RECORDS: the records of the boards' burns (one JSON line per board), without the
# records of their removals ("kind":"board-removed") that corvane-burn --continuous adds.
board_records() {
  grep -v '"kind":"board-removed"' "$1" || true
}

# check_board_records RECORDS VERDICTS: every record of corvane-burn --continuous (one JSON line
# per board) beside the simulator's verdict of that very board (VERDICTS/COMn-rR.json, R the
# slot's count of boards): ok only where the board found itself good. Prints each disagreement;
# sets agreed, disagreed and failed_boards; returns 1 when any record disagrees, a verdict has no
# record or a record no board.
check_board_records() {
  local records=$1 verdicts=$2 summary
  summary=$(
    {
      grep -H -o '"verdict": "[a-z]*"' "$verdicts"/COM*-r*.json 2>/dev/null |
        sed -E 's|.*/(COM[0-9]+-r[0-9]+)\.json:"verdict": "([a-z]+)"|verdict \1 \2|'
      # Field by field: a record's keys may come in any order.
      board_records "$records" | awk '{
          com = board = result = ""
          if (match($0, /"com":[0-9]+/)) com = substr($0, RSTART + 6, RLENGTH - 6)
          if (match($0, /"board":[0-9]+/)) board = substr($0, RSTART + 8, RLENGTH - 8)
          if (match($0, /"result":"[^"]*"/)) result = substr($0, RSTART + 10, RLENGTH - 11)
          if (com == "" || board == "" || result == "") print "record ? unreadable"
          else print "record COM" com "-r" board " " result }'
    } | awk '
      $1 == "verdict" { verdict[$2] = $3; next }
      { if ($2 in seen) { print "  " $2 ": recorded twice"; bad++ } seen[$2] = 1
        v = ($2 in verdict) ? verdict[$2] : "none"
        if (($3 == "ok" && v == "good") || ($3 != "ok" && v == "bad")) { good++; if ($3 != "ok") failed++ }
        else { print "  " $2 ": station " $3 ", board'"'"'s own verdict " v; bad++ } }
      END { for (b in verdict) if (!(b in seen)) { print "  " b ": the board has a verdict but the station no record"; bad++ }
            printf "%d %d %d\n", good, bad, failed }')
  printf '%s\n' "$summary" | sed '$d'
  read -r agreed disagreed failed_boards <<< "$(printf '%s\n' "$summary" | tail -1)"
  [ "$disagreed" -eq 0 ]
}
