#!/usr/bin/env bash
# Runs the package unpacker's libFuzzer target for a bounded time.
#   fuzz-package.sh --fuzzer FILE [--seconds N]
#   fuzz-package.sh --build-dir DIR [--seconds N] [--build-only]
# --fuzzer runs a fuzzer a clang tree built (CORVANE_BUILD_FUZZ). --build-dir configures DIR as a
# clang tree with the fuzzer on (clang++ or $CORVANE_FUZZ_CXX) and builds the fuzzer there first.
# The run time defaults to $CORVANE_FUZZ_SECONDS or 60 s. Everything the run writes (corpus,
# crash files, the unpacker's folders) stays in one temporary folder, removed afterwards unless
# the fuzzer found something. Exit 77 (skipped) when no clang with libFuzzer is available.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build_dir=""
fuzzer=""
seconds="${CORVANE_FUZZ_SECONDS:-60}"
build_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --fuzzer) fuzzer="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,9p' "$0"; exit 0 ;;
    *) echo "fuzz-package.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$build_dir" ] && [ -z "$fuzzer" ]; then
  echo "fuzz-package.sh: --build-dir or --fuzzer is required" >&2
  exit 2
fi
case "$seconds" in
  ''|*[!0-9]*) echo "fuzz-package.sh: --seconds needs a whole number" >&2; exit 2 ;;
esac

if [ -z "$fuzzer" ]; then
  clang="${CORVANE_FUZZ_CXX:-}"
  if [ -z "$clang" ]; then
    for candidate in /usr/bin/clang++ /usr/bin/clang++-14 clang++; do
      if command -v "$candidate" >/dev/null 2>&1; then clang=$(command -v "$candidate"); break; fi
    done
  fi
  if [ -z "$clang" ]; then
    echo "fuzz-package.sh: no clang++ found, skipping" >&2
    exit 77
  fi
  clang_c="${clang/clang++/clang}"
  mkdir -p "$build_dir"
  build_dir=$(cd "$build_dir" && pwd)
  log="$build_dir/package_fuzzer.build.log"
  generator=()
  if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  # Only what the fuzzer needs; the build is incremental, so an unchanged tree costs seconds.
  if ! { cmake -S "$here" -B "$build_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
           -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="$clang_c" -DCORVANE_BUILD_FUZZ=ON \
           -DCORVANE_BUILD_GUI=OFF -DCORVANE_BUILD_BENCH=OFF -DCORVANE_SANITIZE= &&
         cmake --build "$build_dir" --target package_fuzzer; } >"$log" 2>&1; then
    cat "$log" >&2
    if grep -q "libclang_rt.fuzzer\|fsanitize=fuzzer" "$log"; then
      echo "fuzz-package.sh: this clang has no libFuzzer, skipping" >&2
      exit 77
    fi
    echo "fuzz-package.sh: building the fuzzer failed in $build_dir" >&2
    exit 1
  fi
  fuzzer="$build_dir/bin/package_fuzzer"
fi
[ "$build_only" -eq 1 ] && exit 0

work=$(mktemp -d "${TMPDIR:-/tmp}/package-fuzz-run-XXXXXX")
mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
# Seeds: well-formed packages and the record forms the unpacker must refuse.
printf 'boot.bin\n5\nhellospl.bin\n0\n' >"$work/corpus/good"
printf 'boot.bin\r\n3\nabc' >"$work/corpus/cr"
printf '../x.bin\n1\nx' >"$work/corpus/parent"
printf 'a.bin\n-1\n' >"$work/corpus/negative"
printf 'a.bin\n100\nshort' >"$work/corpus/short"
printf 'C:a.bin\n1\nx' >"$work/corpus/colon"

seed=${CORVANE_FUZZ_SEED:-$(( $(date +%s) % 100000 ))}
echo "== fuzzing the unpacker for ${seconds}s, seed $seed (set CORVANE_FUZZ_SEED to replay)"
status=0
( cd "$work" && CORVANE_FUZZ_TMP="$work/tmp" \
    ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
    "$fuzzer" -seed="$seed" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=1024 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" ) || status=$?

if [ $status -ne 0 ]; then
  echo "fuzz-package.sh: the fuzzer failed (status $status); inputs kept in $work/artifacts" >&2
  exit 1
fi
# The fuzzer's own folders must be gone; anything else left in tmp was written by the unpacker.
leftovers=$(ls -A "$work/tmp")
rm -rf "$work"
if [ -n "$leftovers" ]; then
  echo "fuzz-package.sh: the run left files behind: $leftovers" >&2
  exit 1
fi
echo "== no crash, nothing written outside the image folder"
